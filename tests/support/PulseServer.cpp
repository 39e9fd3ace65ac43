#include "PulseServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <sstream>

namespace tarvendo::testing {
namespace {

using Clock = std::chrono::steady_clock;

// How far the feeder writes ahead of the wall clock, so the source never starves:
// two of the test PipeWire's quanta (1024 frames, 21 ms at 48 kHz), which its pipe
// source reads whole and pads with silence when the FIFO holds less. With much more,
// it now and then drops a quantum and pads the next one with silence instead.
constexpr double kFeedLeadSeconds = 0.045;

bool waitForExit(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < deadline) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD))
            return true;
        usleep(10000);
    }
    return false;
}

// Writes signal into fd at rateHz, a little ahead of the wall clock, until running
// turns false or the reader goes away.
void feedLoop(int fd, const PulseServer::FrameBytes& bytesAt, double rateHz, std::atomic<bool>& running,
              std::atomic<uint64_t>& framesFed, std::atomic<int64_t>* beganNs = nullptr)
{
    // A server that vanished must end the feed with EPIPE, not end the test with SIGPIPE.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    // A full pipe (a server frozen, a source suspended) must not hold a stopFeeding().
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    struct RestoreFlags {
        int fd, flags;
        ~RestoreFlags() { ::fcntl(fd, F_SETFL, flags); }
    } restore{fd, flags};
    // The lead leaves the feed about 24 ms of slack before the pipe source pads a
    // quantum with silence; a loaded machine's scheduler can take that much. Where the
    // test may, the feeder runs ahead of ordinary threads (the servers' own data threads
    // run real-time too).
    sched_param realTime{};
    realTime.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime);
    const uint64_t lead = static_cast<uint64_t>(kFeedLeadSeconds * rateHz);
    const auto begin = Clock::now();
    if (beganNs)
        beganNs->store(std::chrono::duration_cast<std::chrono::nanoseconds>(begin.time_since_epoch()).count());
    uint64_t fed = 0;
    while (running.load()) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
        const uint64_t due = static_cast<uint64_t>(elapsed * rateHz) + lead;
        if (due > fed) {
            const std::string chunk = bytesAt(fed, static_cast<std::size_t>(due - fed));
            // Whole frames of at most PIPE_BUF bytes a write: such a write is atomic, so the
            // reader never finds part of a frame (PipeWire's pipe source reads on from it
            // out of step, and every sample after is garbage).
            const std::size_t frameBytes = std::max<std::size_t>(chunk.size() / std::size_t(due - fed), 1);
            const std::size_t piece = PIPE_BUF / frameBytes * frameBytes;
            std::size_t written = 0;
            while (written < chunk.size()) {
                const ssize_t n = ::write(fd, chunk.data() + written, std::min(piece, chunk.size() - written));
                if (n < 0 && errno == EAGAIN) {
                    if (!running.load())
                        return;
                    pollfd room{fd, POLLOUT, 0};
                    ::poll(&room, 1, 20);
                    continue;
                }
                if (n <= 0) {
                    if (n < 0 && errno == EINTR)
                        continue;
                    running.store(false);
                    return;
                }
                written += static_cast<std::size_t>(n);
            }
            fed = due;
            framesFed.store(fed);
        }
        usleep(5000);
    }
}

// True while a process of group pgid runs; a zombie has let go of everything already
// (sockets, the FIFO), and reaping orphans is init's business.
bool groupRuns(pid_t pgid)
{
    if (::kill(-pgid, 0) != 0)
        return false;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return true;
    bool runs = false;
    while (dirent* entry = ::readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        std::getline(stat, text);
        // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(text.substr(close + 1));
        char state = 0;
        long parent = 0;
        long group = 0;
        if (fields >> state >> parent >> group && group == pgid && state != 'Z' && state != 'X') {
            runs = true;
            break;
        }
    }
    ::closedir(proc);
    return runs;
}

bool waitForGroupEnd(pid_t pgid, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (groupRuns(pgid)) {
        if (Clock::now() > deadline)
            return false;
        usleep(10000);
    }
    return true;
}

// Starts the three daemons in order, each once the one it talks to is there, and ends
// them all (the whole process group) once the test's lifeline on fd 3 closes, however
// the test ended.
constexpr const char* kPipeWireScript = R"(d="$1"
pipewire >"$d/pipewire.log" 2>&1 &
daemon=$!
while [ ! -S "$XDG_RUNTIME_DIR/pipewire-0" ]; do
    kill -0 "$daemon" 2>/dev/null || exit 1
    sleep 0.01
done
wireplumber >"$d/wireplumber.log" 2>&1 &
pipewire-pulse >"$d/pipewire-pulse.log" 2>&1 &
read -r _ <&3
kill 0
)";

// The session manager watches no device of the machine: the tests' sources are their own.
constexpr const char* kWirePlumberMain = "alsa_monitor.enabled = false\n"
                                         "v4l2_monitor.enabled = false\n"
                                         "libcamera_monitor.enabled = false\n";
constexpr const char* kWirePlumberBluetooth = "bluez_monitor.enabled = false\n";

// One graph quantum whatever the streams ask for, so the feed's lead (kFeedLeadSeconds)
// fits the pipe source whichever streams join.
constexpr const char* kPipeWireClock = "context.properties = {\n"
                                       "    default.clock.quantum = 1024\n"
                                       "    default.clock.min-quantum = 1024\n"
                                       "    default.clock.max-quantum = 1024\n"
                                       "}\n";

// A session bus in the server's own directory that starts no services.
std::string sessionBusConfig(const std::string& directory)
{
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:dir=" + directory + "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

// Quotes text for one level of PulseAudio's argument syntax. Property lists take
// escaped backslashes; module arguments keep a backslash as it is unless a quote follows.
std::string quotedWith(const std::string& text, char quote, bool escapeBackslash)
{
    std::string out(1, quote);
    for (char ch : text) {
        if (ch == quote || (escapeBackslash && ch == '\\'))
            out.push_back('\\');
        out.push_back(ch);
    }
    return out + quote;
}

// "device.description=..." as a module argument value, or nothing when the server
// cannot carry that text. pipewire-pulse keeps a backslash that escapes a quote as part
// of the value, so a description under PipeWire can hold no quote, nor end in a backslash.
std::optional<std::string> describedBy(PulseServer::Kind kind, const std::string& description)
{
    if (kind == PulseServer::Kind::PulseAudio)
        return quotedWith("device.description=" + quotedWith(description, '"', true), '\'', false);
    if (description.find_first_of("'\"") != std::string::npos ||
        (!description.empty() && description.back() == '\\'))
        return std::nullopt;
    return "'device.description=\"" + description + "\"'";
}

} // namespace

std::string PulseServer::kindName(Kind kind)
{
    return kind == Kind::PipeWire ? "PipeWire" : "PulseAudio";
}

uint32_t PulseServer::serverRateHz(Kind kind)
{
    return kind == Kind::PipeWire ? 48000 : 44100;
}

PulseServer::Options PulseServer::optionsFor(Kind kind)
{
    Options options;
    options.kind = kind;
    options.rateHz = serverRateHz(kind);
    return options;
}

PulseServer::PulseServer() = default;

PulseServer::~PulseServer()
{
    stop();
}

std::string PulseServer::serverAddress() const
{
    return m_dir ? "unix:" + m_dir->file("run/pulse/native") : std::string();
}

std::string PulseServer::logText() const
{
    if (!m_dir)
        return {};
    const std::vector<std::string> logs =
        m_options.kind == Kind::PipeWire
            ? std::vector<std::string>{"session.log", "pipewire.log", "wireplumber.log", "pipewire-pulse.log"}
            : std::vector<std::string>{"pulseaudio.log"};
    std::stringstream text;
    for (const std::string& log : logs) {
        std::ifstream in(m_dir->file(log));
        if (logs.size() > 1)
            text << "-- " << log << ":\n";
        if (in && in.peek() != std::ifstream::traits_type::eof())
            text << in.rdbuf();
    }
    return text.str();
}

std::vector<std::string> PulseServer::clientEnvironment() const
{
    return environmentWith({"PULSE_SERVER=" + serverAddress(), "PULSE_CLIENTCONFIG=" + m_dir->file("client.conf")});
}

bool PulseServer::start(const Options& options)
{
    if (isRunning()) {
        m_error = "the server is already running";
        return false;
    }
    m_options = options;
    m_dir = std::make_unique<TempDir>(options.kind == Kind::PipeWire ? "tarvendo-pipewire" : "tarvendo-pulse");
    const std::string home = m_dir->file("home");
    const std::string runtime = m_dir->file("run");
    if (mkdir(home.c_str(), 0700) != 0 || mkdir(runtime.c_str(), 0700) != 0) {
        m_error = "cannot create the server's directories";
        return false;
    }
    // A client that finds no server must fail, not start one of its own.
    std::ofstream(m_dir->file("client.conf")) << "autospawn = no\n";

    if (!(options.kind == Kind::PipeWire ? launchPipeWire() : launchPulseAudio()))
        return false;
    if (!waitUntilReady() || (options.kind == Kind::PipeWire && !loadSourceAndSink())) {
        const std::string reason = m_error;
        stop();
        m_error = reason + "\n" + logText();
        return false;
    }
    if (!makeDefault("source", options.sourceName)) {
        stop();
        return false;
    }
    // The server holds the FIFO open for reading, so a non-blocking open succeeds.
    const std::string fifo = m_dir->file("feed.fifo");
    m_fifoFd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_fifoFd < 0) {
        m_error = std::string("cannot open the source's FIFO: ") + std::strerror(errno);
        stop();
        return false;
    }
    fcntl(m_fifoFd, F_SETFL, fcntl(m_fifoFd, F_GETFL) & ~O_NONBLOCK);
    return true;
}

namespace {

std::string pipeSourceArguments(const std::string& name, const std::string& fifo, uint32_t rateHz, uint32_t channels)
{
    return "source_name=" + name + " file=" + fifo + " format=s16le rate=" + std::to_string(rateHz) +
           " channels=" + std::to_string(channels);
}

} // namespace

bool PulseServer::launchPulseAudio()
{
    const std::string home = m_dir->file("home");
    const std::vector<std::string> argv = {
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
        "--use-pid-file=no", "--disallow-module-loading=false", "--log-level=info",
        "-L", "module-native-protocol-unix auth-anonymous=1",
        "-L", "module-pipe-source " + pipeSourceArguments(m_options.sourceName, m_dir->file("feed.fifo"),
                                                          m_options.rateHz, m_options.channels),
        "-L", "module-null-sink sink_name=tarvendo_null"};
    const std::vector<std::string> env = environmentWith({
        "HOME=" + home, "XDG_RUNTIME_DIR=" + m_dir->file("run"), "XDG_CONFIG_HOME=" + home + "/.config",
        "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS=disabled:", "DISPLAY"});
    m_ownGroup = false;
    m_pid = spawnProcess(argv, env, m_dir->file("pulseaudio.log"));
    if (m_pid <= 0) {
        m_error = "cannot run pulseaudio (is it installed?)";
        m_pid = -1;
        return false;
    }
    return true;
}

bool PulseServer::launchPipeWire()
{
    const std::string home = m_dir->file("home");
    const std::string config = home + "/.config";
    const std::string bus = m_dir->file("bus");
    std::error_code failed;
    std::filesystem::create_directories(config + "/wireplumber/main.lua.d", failed);
    std::filesystem::create_directories(config + "/wireplumber/bluetooth.lua.d", failed);
    std::filesystem::create_directories(bus, failed);
    std::filesystem::create_directories(config + "/pipewire/pipewire.conf.d", failed);
    std::ofstream(config + "/pipewire/pipewire.conf.d/60-tarvendo-test.conf") << kPipeWireClock;
    // Read after the system's 50-*-config and before its 90-enable-all, which acts on them.
    std::ofstream(config + "/wireplumber/main.lua.d/60-tarvendo-test.lua") << kWirePlumberMain;
    std::ofstream(config + "/wireplumber/bluetooth.lua.d/60-tarvendo-test.lua") << kWirePlumberBluetooth;
    std::ofstream(m_dir->file("session-bus.conf")) << sessionBusConfig(bus);
    std::ofstream(m_dir->file("start-pipewire.sh")) << kPipeWireScript;
    if (failed) {
        m_error = "cannot create the server's directories: " + failed.message();
        return false;
    }

    int lifeline[2];
    if (pipe2(lifeline, O_CLOEXEC) != 0) {
        m_error = std::string("cannot make the server's lifeline: ") + std::strerror(errno);
        return false;
    }
    const std::vector<std::string> argv = {"dbus-run-session", "--config-file=" + m_dir->file("session-bus.conf"),
                                           "--", "sh", m_dir->file("start-pipewire.sh"), m_dir->path()};
    // Nothing of the user's: no session or system bus, no display, no other server.
    const std::vector<std::string> env = environmentWith({
        "HOME=" + home, "XDG_RUNTIME_DIR=" + m_dir->file("run"), "XDG_CONFIG_HOME=" + config,
        "XDG_STATE_HOME=" + home + "/.local/state", "XDG_DATA_HOME=" + home + "/.local/share",
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + m_dir->file("no-system-bus"), "DBUS_SESSION_BUS_ADDRESS",
        "PULSE_SERVER", "PULSE_RUNTIME_PATH", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DISPLAY",
        "WAYLAND_DISPLAY"});
    m_ownGroup = true;
    m_pid = spawnProcessGroup(argv, env, m_dir->file("session.log"), lifeline[0]);
    ::close(lifeline[0]);
    if (m_pid <= 0) {
        ::close(lifeline[1]);
        m_error = "cannot run dbus-run-session (are dbus and pipewire installed?)";
        m_pid = -1;
        return false;
    }
    m_lifeline = lifeline[1];
    return true;
}

bool PulseServer::loadSourceAndSink()
{
    if (loadModule("module-pipe-source", pipeSourceArguments(m_options.sourceName, m_dir->file("feed.fifo"),
                                                             m_options.rateHz, m_options.channels)) < 0 ||
        loadModule("module-null-sink", "sink_name=tarvendo_null") < 0)
        return false;
    return makeDefault("sink", "tarvendo_null");
}

bool PulseServer::makeDefault(const std::string& kind, const std::string& name)
{
    // PipeWire keeps defaults through its session manager, which may still be starting
    // ("Not supported") and applies a choice a moment later: wait until it is in force.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    ProcessResult set;
    for (;;) {
        set = pactl({"set-default-" + kind, name});
        if (set.exitCode == 0 && pactl({"get-default-" + kind}).output == name)
            return true;
        if (Clock::now() > deadline)
            break;
        usleep(20000);
    }
    m_error = "cannot make " + name + " the default " + kind + ": " + set.output + "\n" + logText();
    return false;
}

bool PulseServer::waitUntilReady()
{
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_error = kindName() + " ended at start";
            return false;
        }
        if (access(m_dir->file("run/pulse/native").c_str(), F_OK) == 0 && pactl({"info"}).exitCode == 0)
            return true;
        usleep(50000);
    }
    m_error = kindName() + " did not answer within 20 s";
    return false;
}

ProcessResult PulseServer::pactl(const std::vector<std::string>& args) const
{
    if (!m_dir)
        return {-1, "no server"};
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, clientEnvironment());
}

std::vector<uint32_t> PulseServer::sourceVolume() const
{
    const ProcessResult result = pactl({"get-source-volume", m_options.sourceName});
    std::vector<uint32_t> volumes;
    if (result.exitCode != 0)
        return volumes;
    // "Volume: front-left: 65536 / 100% / 0.00 dB,   front-right: 65536 / 100% / 0.00 dB"
    const std::string firstLine = result.output.substr(0, result.output.find('\n'));
    // Each channel's raw value stands between ": " and " /".
    for (std::size_t colon = firstLine.find(": "); colon != std::string::npos;
         colon = firstLine.find(": ", colon + 1)) {
        std::size_t digits = colon + 2;
        std::size_t end = digits;
        while (end < firstLine.size() && std::isdigit(static_cast<unsigned char>(firstLine[end])))
            ++end;
        if (end > digits && firstLine.compare(end, 2, " /") == 0)
            volumes.push_back(static_cast<uint32_t>(std::stoul(firstLine.substr(digits, end - digits))));
    }
    return volumes;
}

bool PulseServer::setSourceVolume(uint32_t volume) const
{
    return pactl({"set-source-volume", m_options.sourceName, std::to_string(volume)}).exitCode == 0;
}

bool PulseServer::startFeeding(const KnownSignal& signal)
{
    return startFeeding([signal](uint64_t first, std::size_t count) { return signal.bytes(first, count); });
}

bool PulseServer::startFeeding(FrameBytes bytesAt)
{
    if (m_fifoFd < 0 || m_feeding.load())
        return false;
    m_framesFed.store(0);
    m_feeding.store(true);
    m_feeder = std::thread([this, bytesAt = std::move(bytesAt)] { feed(bytesAt); });
    return true;
}

uint64_t PulseServer::stopFeeding()
{
    m_feeding.store(false);
    if (m_feeder.joinable())
        m_feeder.join();
    return m_framesFed.load();
}

void PulseServer::feed(const FrameBytes& bytesAt)
{
    feedLoop(m_fifoFd, bytesAt, m_options.rateHz, m_feeding, m_framesFed);
}

int PulseServer::loadModule(const std::string& name, const std::string& arguments)
{
    const ProcessResult result = pactl({"load-module", name, arguments});
    if (result.exitCode != 0) {
        m_error = "cannot load " + name + " " + arguments + ": " + result.output + "\n" + logText();
        return -1;
    }
    return std::atoi(result.output.c_str());
}

int PulseServer::addPipeSource(const std::string& name, const std::string& description, uint32_t channels)
{
    if (!isRunning() || m_extraSources.count(name) != 0) {
        m_error = "no server, or the source exists";
        return -1;
    }
    const auto properties = describedBy(m_options.kind, description);
    if (!properties) {
        m_error = kindName() + " cannot take this description: " + description;
        return -1;
    }
    const std::string fifo = m_dir->file("feed-" + std::to_string(m_extraSources.size()) + ".fifo");
    const int module = loadModule("module-pipe-source", pipeSourceArguments(name, fifo, m_options.rateHz, channels) +
                                                            " source_properties=" + *properties);
    if (module < 0)
        return -1;
    auto source = std::make_unique<ExtraSource>();
    source->module = module;
    source->channels = channels;
    source->fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (source->fd < 0) {
        m_error = std::string("cannot open the source's FIFO: ") + std::strerror(errno);
        pactl({"unload-module", std::to_string(module)});
        return -1;
    }
    fcntl(source->fd, F_SETFL, fcntl(source->fd, F_GETFL) & ~O_NONBLOCK);
    m_extraSources[name] = std::move(source);
    return module;
}

bool PulseServer::startFeedingSource(const std::string& name, const KnownSignal& signal, double rateFactor)
{
    return startFeedingSource(
        name, [signal](uint64_t first, std::size_t count) { return signal.bytes(first, count); }, rateFactor);
}

bool PulseServer::startFeedingSource(const std::string& name, FrameBytes bytesAt, double rateFactor)
{
    const auto found = m_extraSources.find(name);
    if (found == m_extraSources.end() || found->second->feeding.load() || !(rateFactor > 0))
        return false;
    ExtraSource& source = *found->second;
    source.fed.store(0);
    source.beganNs.store(0);
    source.feeding.store(true);
    const double rate = m_options.rateHz * rateFactor;
    source.feeder = std::thread([&source, bytesAt = std::move(bytesAt), rate] {
        feedLoop(source.fd, bytesAt, rate, source.feeding, source.fed, &source.beganNs);
    });
    // The feeder notes its start before it writes anything.
    while (source.beganNs.load() == 0)
        std::this_thread::yield();
    return true;
}

std::chrono::steady_clock::time_point PulseServer::feedBeganAt(const std::string& name) const
{
    const auto found = m_extraSources.find(name);
    if (found == m_extraSources.end())
        return {};
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(found->second->beganNs.load()));
}

uint64_t PulseServer::framesFedTo(const std::string& name) const
{
    const auto found = m_extraSources.find(name);
    return found == m_extraSources.end() ? 0 : found->second->fed.load();
}

uint64_t PulseServer::framesWaitingIn(const std::string& name) const
{
    const auto found = m_extraSources.find(name);
    int bytes = 0;
    if (found == m_extraSources.end() || ::ioctl(found->second->fd, FIONREAD, &bytes) < 0)
        return 0;
    return uint64_t(bytes) / (2 * found->second->channels);
}

int PulseServer::addNullSink(const std::string& name, const std::string& description)
{
    const auto properties = describedBy(m_options.kind, description);
    if (!properties) {
        m_error = kindName() + " cannot take this description: " + description;
        return -1;
    }
    return loadModule("module-null-sink", "sink_name=" + name + " sink_properties=" + *properties);
}

bool PulseServer::unloadModule(int index)
{
    // A source nobody records from stops reading its pipe, and its feeder may sit in
    // a full pipe's write: the unload takes the reader away, which frees the writer.
    const bool unloaded = pactl({"unload-module", std::to_string(index)}).exitCode == 0;
    for (auto it = m_extraSources.begin(); it != m_extraSources.end(); ++it) {
        if (it->second->module == index) {
            it->second->feeding.store(false);
            if (it->second->feeder.joinable())
                it->second->feeder.join();
            ::close(it->second->fd);
            m_extraSources.erase(it);
            break;
        }
    }
    return unloaded;
}

void PulseServer::stopExtraSources()
{
    for (auto& [name, source] : m_extraSources) {
        source->feeding.store(false);
        if (source->feeder.joinable())
            source->feeder.join();
        if (source->fd >= 0)
            ::close(source->fd);
    }
    m_extraSources.clear();
}

void PulseServer::exportClientEnvironment() const
{
    setenv("PULSE_SERVER", serverAddress().c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", m_dir->file("client.conf").c_str(), 1);
}

void PulseServer::clearClientEnvironment()
{
    unsetenv("PULSE_SERVER");
    unsetenv("PULSE_CLIENTCONFIG");
}

void PulseServer::signalServer(int signalNumber) const
{
    if (m_pid > 0)
        ::kill(m_ownGroup ? -m_pid : m_pid, signalNumber);
}

void PulseServer::freeze()
{
    signalServer(SIGSTOP);
}

void PulseServer::thaw()
{
    signalServer(SIGCONT);
}

bool PulseServer::startListening(const std::string& source, int latencyMs)
{
    const auto outputs = [this] {
        const std::string list = pactl({"list", "short", "source-outputs"}).output;
        return list.empty() ? 0 : std::count(list.begin(), list.end(), '\n') + 1;
    };
    const auto before = outputs();
    const pid_t listener = spawnProcess({"parec", "--device=" + source, "--raw", "--latency-msec=" + std::to_string(latencyMs)},
                                        clientEnvironment(), "/dev/null");
    if (listener <= 0) {
        m_error = "cannot run parec";
        return false;
    }
    m_listeners.push_back(listener);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (outputs() <= before) {
        if (Clock::now() > deadline) {
            m_error = "the listener on " + source + " did not connect";
            return false;
        }
        usleep(20000);
    }
    return true;
}

void PulseServer::endServer(int signalNumber)
{
    for (pid_t listener : m_listeners) {
        ::kill(listener, SIGKILL);
        waitForExit(listener, std::chrono::seconds(5));
    }
    m_listeners.clear();
    if (m_pid > 0) {
        signalServer(signalNumber);
        const auto limit = std::chrono::seconds(5);
        bool ended = waitForExit(m_pid, limit) && (!m_ownGroup || waitForGroupEnd(m_pid, limit));
        if (!ended) {
            signalServer(SIGKILL);
            waitForExit(m_pid, limit);
            if (m_ownGroup)
                waitForGroupEnd(m_pid, limit);
        }
        m_pid = -1;
    }
    if (m_lifeline >= 0) {
        ::close(m_lifeline);
        m_lifeline = -1;
    }
    stopFeeding();
    stopExtraSources();
    if (m_fifoFd >= 0) {
        ::close(m_fifoFd);
        m_fifoFd = -1;
    }
}

void PulseServer::stop()
{
    // The server first, as in kill(): a feeder stuck in a full pipe then gets EPIPE.
    thaw();
    endServer(SIGTERM);
}

void PulseServer::kill()
{
    // The server first: feeders blocked in a full pipe's write then fail with EPIPE.
    endServer(SIGKILL);
}

CapturedApart::CapturedApart(const PulseServer& server, std::string first, std::string second)
    : m_server(server), m_first(std::move(first)), m_second(std::move(second))
{
}

void CapturedApart::note()
{
    // Kept: a source unloaded later forgets when its feed began.
    const auto began = [this](const std::string& name, std::atomic<int64_t>& kept) {
        if (const auto at = m_server.feedBeganAt(name); at.time_since_epoch().count() != 0)
            kept.store(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
    };
    began(m_first, m_firstBegan);
    began(m_second, m_secondBegan);
    m_heldFirst.store(m_heldFirst.load() + double(m_server.framesWaitingIn(m_first)));
    m_heldSecond.store(m_heldSecond.load() + double(m_server.framesWaitingIn(m_second)));
    m_notes.store(m_notes.load() + 1);
}

void CapturedApart::noteWhile(const std::function<void()>& during)
{
    m_heldFirst.store(0.0);
    m_heldSecond.store(0.0);
    m_notes.store(0);
    std::atomic<bool> running{true};
    std::thread noter([&] {
        while (running.load()) {
            note();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    during();
    running.store(false);
    noter.join();
}

double CapturedApart::seconds(double firstFrame, double secondFrame, double secondFaster) const
{
    const auto at = [](const std::atomic<int64_t>& ns) { return double(ns.load()) * 1e-9; };
    const double rate = m_server.options().rateHz;
    const int notes = m_notes.load();
    const double held = notes > 0 ? (m_heldFirst.load() / rate - m_heldSecond.load() / (rate * secondFaster)) / notes : 0.0;
    return at(m_firstBegan) + firstFrame / rate - (at(m_secondBegan) + secondFrame / (rate * secondFaster)) + held;
}

} // namespace tarvendo::testing
