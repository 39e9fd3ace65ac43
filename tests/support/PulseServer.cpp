#include "PulseServer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <cctype>
#include <sstream>

namespace tarvendo::testing {
namespace {

using Clock = std::chrono::steady_clock;

// How far the feeder writes ahead of the wall clock, so the source never starves.
constexpr double kFeedLeadSeconds = 0.02;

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
void feedLoop(int fd, const KnownSignal& signal, double rateHz, std::atomic<bool>& running,
              std::atomic<uint64_t>& framesFed)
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
    const uint64_t lead = static_cast<uint64_t>(kFeedLeadSeconds * rateHz);
    const auto begin = Clock::now();
    uint64_t fed = 0;
    while (running.load()) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
        const uint64_t due = static_cast<uint64_t>(elapsed * rateHz) + lead;
        if (due > fed) {
            const std::string chunk = signal.bytes(fed, static_cast<std::size_t>(due - fed));
            std::size_t written = 0;
            while (written < chunk.size()) {
                const ssize_t n = ::write(fd, chunk.data() + written, chunk.size() - written);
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

// "device.description=..." as a module argument value.
std::string describedBy(const std::string& description)
{
    return quotedWith("device.description=" + quotedWith(description, '"', true), '\'', false);
}

} // namespace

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
    std::ifstream in(m_dir->file("pulseaudio.log"));
    std::stringstream text;
    text << in.rdbuf();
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
    m_dir = std::make_unique<TempDir>("tarvendo-pulse");
    const std::string home = m_dir->file("home");
    const std::string runtime = m_dir->file("run");
    if (mkdir(home.c_str(), 0700) != 0 || mkdir(runtime.c_str(), 0700) != 0) {
        m_error = "cannot create the server's directories";
        return false;
    }
    // A client that finds no server must fail, not start one of its own.
    std::ofstream(m_dir->file("client.conf")) << "autospawn = no\n";

    const std::string fifo = m_dir->file("feed.fifo");
    const std::string source = "module-pipe-source source_name=" + options.sourceName + " file=" + fifo +
                               " format=s16le rate=" + std::to_string(options.rateHz) +
                               " channels=" + std::to_string(options.channels);
    const std::vector<std::string> argv = {
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
        "--use-pid-file=no", "--disallow-module-loading=false", "--log-level=info",
        "-L", "module-native-protocol-unix auth-anonymous=1",
        "-L", source,
        "-L", "module-null-sink sink_name=tarvendo_null"};
    const std::vector<std::string> env = environmentWith({
        "HOME=" + home, "XDG_RUNTIME_DIR=" + runtime, "XDG_CONFIG_HOME=" + home + "/.config",
        "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS=disabled:", "DISPLAY"});
    m_pid = spawnProcess(argv, env, m_dir->file("pulseaudio.log"));
    if (m_pid <= 0) {
        m_error = "cannot run pulseaudio (is it installed?)";
        m_pid = -1;
        return false;
    }
    if (!waitUntilReady()) {
        const std::string reason = m_error;
        stop();
        m_error = reason + "\n" + logText();
        return false;
    }
    const ProcessResult setDefault = pactl({"set-default-source", options.sourceName});
    if (setDefault.exitCode != 0) {
        m_error = "cannot make the pipe source the default: " + setDefault.output;
        stop();
        return false;
    }
    // The server holds the FIFO open for reading, so a non-blocking open succeeds.
    m_fifoFd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_fifoFd < 0) {
        m_error = std::string("cannot open the source's FIFO: ") + std::strerror(errno);
        stop();
        return false;
    }
    fcntl(m_fifoFd, F_SETFL, fcntl(m_fifoFd, F_GETFL) & ~O_NONBLOCK);
    return true;
}

bool PulseServer::waitUntilReady()
{
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_error = "pulseaudio ended at start";
            return false;
        }
        if (access(m_dir->file("run/pulse/native").c_str(), F_OK) == 0 && pactl({"info"}).exitCode == 0)
            return true;
        usleep(50000);
    }
    m_error = "pulseaudio did not answer within 20 s";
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
    if (m_fifoFd < 0 || m_feeding.load())
        return false;
    m_framesFed.store(0);
    m_feeding.store(true);
    m_feeder = std::thread([this, signal] { feed(signal); });
    return true;
}

uint64_t PulseServer::stopFeeding()
{
    m_feeding.store(false);
    if (m_feeder.joinable())
        m_feeder.join();
    return m_framesFed.load();
}

void PulseServer::feed(KnownSignal signal)
{
    feedLoop(m_fifoFd, signal, m_options.rateHz, m_feeding, m_framesFed);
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
    const std::string fifo = m_dir->file("feed-" + std::to_string(m_extraSources.size()) + ".fifo");
    const int module = loadModule("module-pipe-source", "source_name=" + name + " file=" + fifo +
                                                            " format=s16le rate=" + std::to_string(m_options.rateHz) +
                                                            " channels=" + std::to_string(channels) +
                                                            " source_properties=" + describedBy(description));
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

bool PulseServer::startFeedingSource(const std::string& name, const KnownSignal& signal)
{
    const auto found = m_extraSources.find(name);
    if (found == m_extraSources.end() || found->second->feeding.load())
        return false;
    ExtraSource& source = *found->second;
    source.fed.store(0);
    source.feeding.store(true);
    const double rate = m_options.rateHz;
    source.feeder = std::thread([&source, signal, rate] { feedLoop(source.fd, signal, rate, source.feeding, source.fed); });
    return true;
}

uint64_t PulseServer::framesFedTo(const std::string& name) const
{
    const auto found = m_extraSources.find(name);
    return found == m_extraSources.end() ? 0 : found->second->fed.load();
}

int PulseServer::addNullSink(const std::string& name, const std::string& description)
{
    return loadModule("module-null-sink", "sink_name=" + name + " sink_properties=" + describedBy(description));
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

void PulseServer::freeze()
{
    if (m_pid > 0)
        ::kill(m_pid, SIGSTOP);
}

void PulseServer::thaw()
{
    if (m_pid > 0)
        ::kill(m_pid, SIGCONT);
}

void PulseServer::stop()
{
    // The server first, as in kill(): a feeder stuck in a full pipe then gets EPIPE.
    thaw();
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        if (!waitForExit(m_pid, std::chrono::seconds(5))) {
            ::kill(m_pid, SIGKILL);
            waitForExit(m_pid, std::chrono::seconds(5));
        }
        m_pid = -1;
    }
    stopFeeding();
    stopExtraSources();
    if (m_fifoFd >= 0) {
        ::close(m_fifoFd);
        m_fifoFd = -1;
    }
}

void PulseServer::kill()
{
    // The server first: feeders blocked in a full pipe's write then fail with EPIPE.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        waitForExit(m_pid, std::chrono::seconds(5));
        m_pid = -1;
    }
    stopFeeding();
    stopExtraSources();
    if (m_fifoFd >= 0) {
        ::close(m_fifoFd);
        m_fifoFd = -1;
    }
}

} // namespace tarvendo::testing
