// tarvendo-rec run as a user runs it, against real devices: a file-fed ALSA PCM
// with known samples and a PulseAudio server of the test's own. Files are read
// back by ffprobe and sox, never by our own reader.
#include "AlsaTestConfig.h"
#include "KnownSignal.h"
#include "Process.h"
#include "PulseServer.h"
#include "TempDir.h"

#include "WaitFor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <span>
#include <algorithm>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <dirent.h>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <pty.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace tarvendo {
namespace {

using testing::AlsaTestConfig;
using testing::CapturedApart;
using testing::KnownSignal;
using testing::ProcessResult;
using testing::PulseServer;
using testing::TempDir;
using testing::environmentWith;
using testing::runProcess;
using testing::waitFor;
using namespace std::chrono_literals;

constexpr uint64_t kSeed = 0x7EC0'0001;
constexpr const char* kRec = TARVENDO_REC;

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

int64_t sizeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// ffprobe's view of the first stream: "codec,rate,channels,frames".
std::string probe(const std::string& path)
{
    const ProcessResult r = runProcess({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                        "stream=codec_name,sample_rate,channels,duration_ts", "-of", "csv=p=0", path},
                                       environmentWith({}));
    return r.exitCode == 0 ? r.output.substr(0, r.output.find_last_not_of("\n") + 1) : "ffprobe failed: " + r.output;
}

// The samples as sox decodes them.
std::vector<int16_t> samplesOf(const std::string& path)
{
    const std::string raw = path + ".raw";
    const ProcessResult r =
        runProcess({"sox", path, "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", raw}, environmentWith({}));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::string bytes = contents(raw);
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// The lines of the program's own messages (ALSA's plug-ins may add their own).
std::vector<std::string> ownLines(const std::string& output)
{
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("tarvendo-rec:", 0) == 0)
            lines.push_back(line);
    }
    return lines;
}

// The process has a handler for the signal: a signal sent now is caught, not fatal.
bool catchesSignal(pid_t pid, int signal)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
    }
    return false;
}

// The exit status of pid, waiting at most `limit`; -1 when it ended otherwise or was
// killed for not ending.
int exitStatusWithin(pid_t pid, std::chrono::milliseconds limit)
{
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Names in a folder, "." and ".." aside.
std::vector<std::string> folderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        ::closedir(d);
    }
    return names;
}

// A stretch of a recording that is one unbroken run of the known signal.
struct SignalRun {
    std::size_t at = 0;        // its first frame in the recording
    uint64_t signalFrame = 0;  // the signal's frame there
    std::size_t frames = 0;
};

// The recording, past the silence it starts with, as runs of the signal one after
// another; each run's start is looked for from the previous one's end on, up to
// searchFrames further (the first from searchFrom). Stops at what is not the signal.
std::vector<SignalRun> signalRuns(const KnownSignal& signal, std::span<const int16_t> samples, uint64_t searchFrom,
                                  uint64_t searchFrames)
{
    const std::size_t frames = samples.size() / signal.channels();
    std::size_t at = signal.leadingSilence(samples);
    std::vector<SignalRun> runs;
    while (at < frames) {
        const std::size_t enough = std::min<std::size_t>(64, frames - at);
        uint64_t found = searchFrom;
        while (found < searchFrom + searchFrames && signal.matchingFrames(samples, at, found) < enough)
            ++found;
        if (found == searchFrom + searchFrames)
            break;
        const std::size_t length = signal.matchingFrames(samples, at, found);
        runs.push_back({at, found, length});
        at += length;
        searchFrom = found + length;
    }
    return runs;
}

// A program on a pseudo-terminal of its own (standard input, output and error), as
// at a user's terminal; what it writes is collected as it comes.
class PtyRun {
public:
    ~PtyRun()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_reader.joinable())
            m_reader.join(); // ends once the program's side of the terminal is closed
        if (m_master >= 0)
            ::close(m_master);
    }

    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd = {})
    {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 200;
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        m_pid = ::forkpty(&m_master, nullptr, nullptr, &size);
        if (m_pid < 0)
            return false;
        if (m_pid == 0) {
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
                ::_exit(127);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        const int master = m_master;
        m_reader = std::thread([this, master] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n > 0) {
                    std::lock_guard lock(m_mutex);
                    m_output.append(buffer, size_t(n));
                } else if (!(n < 0 && errno == EINTR)) {
                    return; // EIO: every end of the terminal's other side is closed
                }
            }
        });
        return true;
    }

    pid_t pid() const { return m_pid; }
    std::string output() const
    {
        std::lock_guard lock(m_mutex);
        return m_output;
    }
    bool waitForOutput(const std::regex& pattern, std::chrono::milliseconds limit) const
    {
        return waitFor([&] { const std::string text = output(); return std::regex_search(text, pattern); }, limit);
    }
    void type(const std::string& keys) { [[maybe_unused]] const auto n = ::write(m_master, keys.data(), keys.size()); }
    // The terminal's mode, as the program left it.
    std::optional<termios> mode() const
    {
        termios t{};
        if (::tcgetattr(m_master, &t) != 0)
            return std::nullopt;
        return t;
    }
    // The exit status; -1 when it ended otherwise or did not end within the limit.
    int wait(std::chrono::milliseconds limit)
    {
        const int status = exitStatusWithin(m_pid, limit);
        m_pid = -1;
        if (m_reader.joinable())
            m_reader.join(); // everything it wrote has been read
        return status;
    }

private:
    pid_t m_pid = -1;
    int m_master = -1;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::string m_output;
};

bool keysOneByOne(const termios& t)
{
    return (t.c_lflag & ICANON) == 0 && (t.c_lflag & ECHO) == 0 && (t.c_lflag & ISIG) != 0;
}

bool linesAndEcho(const termios& t)
{
    return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0;
}

// "HH:MM:SS" of a wall-clock moment, local time.
std::string clockText(std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// A file-fed capture PCM, "tarvendo_file", and no sound server to be found.
class RecFileTest : public ::testing::Test {
protected:
    void prepare(unsigned channels, std::size_t frames = 441000)
    {
        m_signal = KnownSignal(kSeed, channels);
        m_inputFrames = frames;
        ASSERT_TRUE(m_signal.writeRawFile(m_dir.file("input.raw"), frames));
        AlsaTestConfig config(m_dir.file("test.conf"));
        config.addFileCapture("tarvendo_file", "Tarvendo file source", m_dir.file("input.raw"));
        ASSERT_TRUE(config.apply());
        std::ofstream(m_dir.file("client.conf")) << "autospawn = no\n";
        m_env = environmentWith({"ALSA_CONFIG_PATH=" + AlsaTestConfig::systemConfigFile() + ":" + config.path(),
                                 "PULSE_SERVER=unix:" + m_dir.file("no-server"),
                                 "PULSE_CLIENTCONFIG=" + m_dir.file("client.conf")});
    }

    ProcessResult rec(std::vector<std::string> args)
    {
        args.insert(args.begin(), kRec);
        return runProcess(args, m_env, 20000);
    }

    TempDir m_dir{"tarvendo-rec"};
    KnownSignal m_signal{kSeed, 2};
    std::size_t m_inputFrames = 0;
    std::vector<std::string> m_env;
};

TEST_F(RecFileTest, ATimedTakeHoldsExactlyTheCapturedSamplesToTheFrame)
{
    struct Case {
        const char* seconds;
        int rateHz;
        unsigned channels;
        int64_t frames;
    } cases[] = {
        {"1.2345", 44100, 2, 54441},  // 54440.45 rounds up
        {"0.5", 44100, 2, 22050},
        {"0.1", 8000, 1, 800},        // less than one capture buffer
        {"3", 48000, 2, 144000},
        {"0.00002", 48000, 1, 1},     // a single frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.seconds) + " s at " + std::to_string(c.rateHz));
        prepare(c.channels);
        const std::string out = m_dir.file("take-" + std::to_string(c.rateHz) + "-" + c.seconds + ".wav");
        const ProcessResult r = rec({"-D", "tarvendo_file", "-r", std::to_string(c.rateHz), "-c",
                                     std::to_string(c.channels), "-d", c.seconds, out});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(probe(out), "pcm_s16le," + std::to_string(c.rateHz) + "," + std::to_string(c.channels) + "," +
                                  std::to_string(c.frames));
        const auto samples = samplesOf(out);
        ASSERT_EQ(int64_t(samples.size()), c.frames * c.channels);
        EXPECT_EQ(int64_t(m_signal.matchingFrames(samples, 0)), c.frames);
        // Not a terminal: no progress, one summary line naming the file and the format.
        const auto lines = ownLines(r.output);
        ASSERT_EQ(lines.size(), 1u) << r.output;
        EXPECT_NE(lines[0].find(out), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("PCM"), std::string::npos) << lines[0];
        EXPECT_EQ(r.output.find("●"), std::string::npos) << "no progress line without a terminal";
    }
}

TEST_F(RecFileTest, FormatsAreChosenByNumberOrTextFromTheList)
{
    prepare(2);
    const ProcessResult list = rec({"--list-formats", "-r", "22050", "-c", "2"});
    ASSERT_EQ(list.exitCode, 0) << list.output;
    std::string alawNumber;
    std::istringstream in(list.output);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, std::regex(R"((\d+)\tCCITT A-Law\t(.*))")))
            alawNumber = m[1];
    }
    ASSERT_FALSE(alawNumber.empty()) << list.output;
    struct Case {
        std::vector<std::string> format;
        std::string probed;
    } cases[] = {
        {{"-f", alawNumber}, "pcm_alaw,22050,2,22050"},
        {{"-f", "MPEG Layer-3 - 64 kBit/s, 22.050 kHz, Stereo"}, "mp3,22050,2"},
        {{"--format=pcm - 8.000 kHz, 8 bit, mono"}, "pcm_u8,8000,1,8000"},
        {{}, "pcm_s16le,22050,2,22050"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string out = m_dir.file("fmt" + std::to_string(n++) + ".wav");
        std::vector<std::string> args = {"-D", "tarvendo_file", "-r", "22050", "-d", "1"};
        args.insert(args.end(), c.format.begin(), c.format.end());
        args.push_back(out);
        const ProcessResult r = rec(args);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(probe(out).rfind(c.probed, 0), 0u) << probe(out) << " for " << (c.format.empty() ? "default" : c.format.back());
    }
}

#ifdef TARVENDO_FX_FILE
// The same settings give the same samples as fx_file on the same input.
TEST_F(RecFileTest, EffectsGiveTheSamplesOfTheCheckTool)
{
    prepare(2);
    const std::string inWav = m_dir.file("input.wav");
    ASSERT_EQ(runProcess({"sox", "-t", "raw", "-r", "44100", "-c", "2", "-e", "signed-integer", "-b", "16", "-L",
                          m_dir.file("input.raw"), inWav},
                         environmentWith({}))
                  .exitCode,
              0);
    const std::vector<std::vector<std::string>> cases = {
        {"--amp", "6"},
        {"--amp", "-12"},
        {"--echo", "100,0.5"},
        {"--echo", "3000,0.9"},
        {"--phaser", "1,1,0.5,1,4,100"},
        {"--phaser", "-1,0.3,-0.9,1.5,6,1"},
        {"--eq", "12,-12,6,0,3,-3,9"},
        {"--eq", "4,-4"},
        {"--amp", "12", "--echo", "250,0.7", "--phaser", "0.5,0.5,0.2,0.3,3,50", "--eq", "1,2,3,4,5,6,7,8,9,10"},
    };
    int n = 0;
    for (const auto& fx : cases) {
        std::string name;
        for (const auto& a : fx)
            name += a + " ";
        SCOPED_TRACE(name);
        const std::string out = m_dir.file("fx" + std::to_string(n) + ".wav");
        const std::string reference = m_dir.file("ref" + std::to_string(n++) + ".wav");
        std::vector<std::string> args = {"-D", "tarvendo_file", "-d", "4"};
        args.insert(args.end(), fx.begin(), fx.end());
        args.push_back(out);
        const ProcessResult r = rec(args);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        std::vector<std::string> check = {TARVENDO_FX_FILE, inWav, reference};
        check.insert(check.end(), fx.begin(), fx.end());
        const ProcessResult ref = runProcess(check, environmentWith({}));
        ASSERT_EQ(ref.exitCode, 0) << ref.output;
        const auto recorded = samplesOf(out);
        auto expected = samplesOf(reference);
        ASSERT_EQ(recorded.size(), 4u * 44100 * 2);
        expected.resize(recorded.size());
        EXPECT_TRUE(recorded == expected);
        EXPECT_FALSE(recorded == std::vector<int16_t>(m_signal.frames(0, 4 * 44100))) << "the effect did something";
    }
}

#endif

// Bad input: one line, status 2, and nothing on disk created or changed.
TEST_F(RecFileTest, BadArgumentsAreRefusedBeforeAnythingIsTouched)
{
    prepare(2);
    const std::string kept = m_dir.file("kept.wav");
    const std::string earlier = "RIFF an earlier take";
    std::ofstream(kept, std::ios::binary) << earlier;
    const std::string out = m_dir.file("never.wav");
    struct Case {
        std::vector<std::string> args;
        std::string message; // a part of the one line
    } cases[] = {
        {{"--bogus", out}, "--bogus"},
        {{"-x", out}, "-x"},
        {{"-r", "0", out}, "-r"},
        {{"-r", "500", out}, "1000"},
        {{"-r", "999", out}, "1000"},
        {{"-r", "96001", out}, "96000"},
        {{"-r", "44.1", out}, "-r"},
        {{"--rate=", out}, "--rate"},
        {{"-c", "3", out}, "-c"},
        {{"-f", "99", out}, "99"},
        {{"-f", "MPEG Layer-3 - 32 kBit/s, 22.050 kHz, Mono", out}, "22050 Hz"},
        {{"-f", "no such format", out}, "no such format"},
        {{"--amp", "13", out}, "--amp"},
        {{"--amp", "1.5", out}, "--amp"},
        {{"--echo", "0,0.5", out}, "--echo"},
        {{"--echo", "5001,0.5", out}, "5000"},
        {{"--echo", "100,0.95", out}, "0.9"},
        {{"--echo", "100", out}, "--echo"},
        {{"--phaser", "1,1,0.5,1,4,-10.5", out}, "FREQ"},
        {{"--phaser", "1,1,1,1,4,100", out}, "FEEDBACK"},
        {{"--phaser", "1,1,0.5,1,4", out}, "--phaser"},
        {{"--eq", "0,0,12.5", out}, "--eq"},
        {{"--eq", "1,1,1,1,1,1,1,1,1,1,1", out}, "--eq"},
        {{"-d", "0", out}, "-d"},
        {{"-d", "-1", out}, "-d"},
        {{"-d", "soon", out}, "-d"},
        {{"-d", "1e300", out}, "-d"},
        {{"--volume", "101", out}, "--volume"},
        {{"--volume", "50", out}, "--volume"}, // the file source has no recording lines
        {{"-l", "Capture", out}, "Capture"},
        {{"-D", "no_such_device", out}, "no_such_device"},
        {{"-D", "99", out}, "99"},
        {{}, "输出文件"},
        {{out, m_dir.file("second.wav")}, "second.wav"},
        {{m_dir.file("missing/take.wav")}, m_dir.file("missing")},
        {{m_dir.path()}, m_dir.path()},
        {{kept}, "--force"},
        {{"--list-devices", out}, "never.wav"},
        {{"--force=yes", out}, "--force"},
        {{m_dir.file("take.ogg")}, "扩展名"},
        {{"-t", "mp3", "-f", "1", out}, "-f"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-D", "tarvendo_file", "-d", "1"};
        if (!c.args.empty() && c.args[0] == "-D")
            args.clear(), args = {"-d", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string trace;
        for (const auto& a : args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        const ProcessResult r = rec(args);
        EXPECT_EQ(r.exitCode, 2) << r.output;
        const auto lines = ownLines(r.output);
        ASSERT_EQ(lines.size(), 1u) << r.output;
        EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
        EXPECT_FALSE(exists(out));
        EXPECT_FALSE(exists(m_dir.file("second.wav")));
        EXPECT_FALSE(exists(m_dir.file("take.ogg")));
        EXPECT_EQ(contents(kept), earlier);
    }
    // --force is what it takes.
    const ProcessResult forced = rec({"-D", "tarvendo_file", "-d", "0.5", "--force", kept});
    EXPECT_EQ(forced.exitCode, 0) << forced.output;
    EXPECT_EQ(probe(kept), "pcm_s16le,44100,2,22050");
}

TEST_F(RecFileTest, ADeviceThatCannotOpenSaysWhyAndTouchesNoFile)
{
    prepare(2);
    const std::string fresh = m_dir.file("take.wav");
    const std::string kept = m_dir.file("kept.wav");
    std::ofstream(kept, std::ios::binary) << "RIFF an earlier take";
    // Listed like any device; opened, it refuses 44100 Hz (its rate converter is missing).
    std::ofstream(m_dir.file("test.conf"), std::ios::app)
        << "pcm.tarvendo_refuses {\n type plug\n slave { pcm \"null\" rate 48000 }\n"
           " rate_converter \"no_such_converter\"\n hint {\n show on\n description \"Refuses\"\n }\n}\n";
    for (const std::string& out : {fresh, kept}) {
        SCOPED_TRACE(out);
        const ProcessResult r = rec({"-D", "tarvendo_refuses", "-d", "1", "--force", out});
        EXPECT_EQ(r.exitCode, 3) << r.output;
        const auto lines = ownLines(r.output);
        ASSERT_EQ(lines.size(), 1u) << r.output;
        EXPECT_NE(lines[0].find("tarvendo_refuses"), std::string::npos) << lines[0];
        // The device's own words follow what was asked of it.
        EXPECT_TRUE(std::regex_search(lines[0], std::regex("声道）：.*tarvendo_refuses: \\S"))) << lines[0];
    }
    EXPECT_FALSE(exists(fresh));
    EXPECT_EQ(contents(kept), "RIFF an earlier take");
    // Monitoring is refused the same way.
    const ProcessResult monitor = rec({"-D", "tarvendo_refuses", "--monitor"});
    EXPECT_EQ(monitor.exitCode, 3) << monitor.output;
    const auto lines = ownLines(monitor.output);
    ASSERT_EQ(lines.size(), 1u) << monitor.output;
    EXPECT_TRUE(std::regex_search(lines[0], std::regex("无法打开录音设备 .*tarvendo_refuses.*声道）：.*tarvendo_refuses: \\S")))
        << lines[0];
}

// A file size limit acts as a full disk: status 4, the file valid up to the failure.
TEST_F(RecFileTest, AFullDiskEndsTheTakeWithAValidFile)
{
    prepare(2);
    const std::string out = m_dir.file("full.wav");
    const ProcessResult r = runProcess(
        {"/bin/sh", "-c", "ulimit -f 200 && exec \"$0\" -D tarvendo_file -d 5 \"$1\"", kRec, out}, m_env, 20000);
    EXPECT_EQ(r.exitCode, 4) << r.output;
    const int64_t bytes = sizeOf(out);
    ASSERT_GT(bytes, 44);
    EXPECT_LE(bytes, 200 * 1024);
    const auto samples = samplesOf(out);
    ASSERT_GT(samples.size(), 0u);
    EXPECT_EQ(probe(out), "pcm_s16le,44100,2," + std::to_string(samples.size() / 2));
    EXPECT_EQ(m_signal.matchingFrames(samples, 0), samples.size() / 2);
    EXPECT_LE(samples.size() * 2 + 44, size_t(bytes));
}

TEST_F(RecFileTest, ListsAreNumberedTabSeparatedLines)
{
    prepare(2);
    struct Case {
        std::vector<std::string> args;
        std::regex line;
        std::string mustHave; // one whole line of the list
    } cases[] = {
        {{"--list-devices"}, std::regex(R"((\d+)\t[^\t]*\t[^\t]+)"), "\ttarvendo_file\tTarvendo file source"},
        {{"--list-formats"}, std::regex(R"((\d+)\t[^\t]+\t[^\t]+)"), "\tPCM\t44.100 kHz, 16 Bit, Stereo"},
        {{"--list-formats", "-r", "8000", "-c", "1"}, std::regex(R"((\d+)\t[^\t]+\t[^\t]+)"),
         "\tMPEG Layer-3\t8 kBit/s, 8.000 kHz, Mono"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const ProcessResult r = rec(c.args);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        std::istringstream in(r.output);
        int expected = 0;
        bool found = false;
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            // Probing servers that are not running (JACK, PulseAudio) prints nothing here.
            if (!std::regex_match(line, m, c.line)) {
                ADD_FAILURE() << "not a line of the list: " << line;
                continue;
            }
            EXPECT_EQ(m[1], std::to_string(expected++)) << line;
            found = found || line.find(c.mustHave) != std::string::npos;
        }
        EXPECT_GT(expected, 1);
        EXPECT_TRUE(found) << r.output;
    }
    const ProcessResult lines = rec({"--list-lines", "tarvendo_file"});
    EXPECT_EQ(lines.exitCode, 0) << lines.output;
    EXPECT_FALSE(std::regex_search(lines.output, std::regex(R"(^\d+\t)", std::regex::multiline)))
        << "a file has no recording lines: " << lines.output;
}

TEST_F(RecFileTest, VersionIsOneLine)
{
    prepare(2);
    const ProcessResult r = rec({"--version"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(std::regex_match(r.output, std::regex("tarvendo-rec [0-9]+\\.[0-9]+\\.[0-9]+\n?"))) << r.output;
}

TEST_F(RecFileTest, HelpNamesEveryOptionAndExitStatus)
{
    prepare(2);
    const ProcessResult r = rec({"--help"});
    ASSERT_EQ(r.exitCode, 0);
    for (const char* option : {"--device", "--line", "--volume", "--rate", "--channels", "--format", "--duration",
                               "--type", "--compression", "--quiet", "--version",
                               "--gains", "--amp", "--echo", "--phaser", "--eq", "--force", "--strict", "--list-devices",
                               "--list-lines", "--list-formats", "--repair", "退出状态"})
        EXPECT_NE(r.output.find(option), std::string::npos) << option;
    for (int code = 0; code <= 6; ++code)
        EXPECT_TRUE(std::regex_search(r.output, std::regex("\n  " + std::to_string(code) + "  \\S")))
            << "exit status " << code;
}

// The timing options: good values run a take, bad ones are refused with one line and
// status 2 before anything is touched, a timed take's checks come before its wait,
// and --monitor takes no output file and none of a take's own options.
TEST_F(RecFileTest, TimingAndMonitoringOptionsAreCheckedFirst)
{
    prepare(2);
    const std::string kept = m_dir.file("kept.wav");
    std::ofstream(kept, std::ios::binary) << "RIFF an earlier take";
    const std::string out = m_dir.file("never.wav");
    const std::string file = "tarvendo_file";
    struct Bad {
        std::vector<std::string> args;
        std::string message;
    } bad[] = {
        {{"-D", file, "--start-at", "24:00", out}, "--start-at"},
        {{"-D", file, "--start-at", "7:30", out}, "HH:MM"},
        {{"-D", file, "--start-at", "07:60", out}, "--start-at"},
        {{"-D", file, "--start-at", "07:30:60", out}, "--start-at"},
        {{"-D", file, "--start-at", "07:30:5", out}, "--start-at"},
        {{"-D", file, "--start-at", "noon", out}, "noon"},
        {{"-D", file, "--start-at=", out}, "--start-at"},
        {{"-D", file, "--start-after", "-1", out}, "--start-after"},
        {{"-D", file, "--start-after", "soon", out}, "--start-after"},
        {{"-D", file, "--start-after", "1e300", out}, "--start-after"},
        {{"-D", file, "--start-after", "nan", out}, "--start-after"},
        {{"-D", file, "--start-after", "1", "--start-at", "07:30", out}, "一次只能用一个"},
        {{"-D", file, "--vox", "-91", out}, "--vox"},
        {{"-D", file, "--vox", "1", out}, "--vox"},
        {{"-D", file, "--vox", "-30,", out}, "--vox"},
        {{"-D", file, "--vox", "-30,-1", out}, "--vox"},
        {{"-D", file, "--vox", "-30,3601", out}, "--vox"},
        {{"-D", file, "--vox", ",2", out}, "--vox"},
        {{"-D", file, "--vox", "loud", out}, "loud"},
        {{"-D", file, "--vox", "-30,2,1", out}, "--vox"},
        {{"-D", file, "--monitor", out}, "never.wav"},
        {{"-D", file, "--monitor", "-d", "1"}, "-d"},
        {{"-D", file, "--monitor", "--vox", "-30"}, "--vox"},
        {{"-D", file, "--monitor", "--start-after", "1"}, "--start-after"},
        {{"-D", file, "--monitor", "--start-at", "07:30"}, "--start-at"},
        {{"-D", file, "--monitor", "--force"}, "--force"},
        {{"-D", file, "--monitor", "-f", "1"}, "-f"},
        {{"-D", file, "--monitor=yes"}, "--monitor"},
        {{"-D", "no_such_device", "--monitor"}, "no_such_device"},
        // Refused at once, not after the wait.
        {{"-D", file, "--start-after", "60", kept}, "--force"},
        {{"-D", file, "--start-at", clockText(std::chrono::system_clock::now() - 1h), kept}, "--force"},
        {{"-D", "no_such_device", "--start-after", "60", out}, "no_such_device"},
        {{"-D", file, "--start-after", "60", m_dir.file("missing/take.wav")}, m_dir.file("missing")},
        {{"-D", file, "--start-after", "60", "-l", "Capture", out}, "Capture"},
    };
    for (const Bad& c : bad) {
        std::string trace;
        for (const auto& a : c.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), kRec);
        const auto began = std::chrono::steady_clock::now();
        const ProcessResult r = runProcess(args, m_env, 20000);
        EXPECT_EQ(r.exitCode, 2) << r.output;
        EXPECT_LT(std::chrono::steady_clock::now() - began, 15s) << "refused only after the wait";
        const auto lines = ownLines(r.output);
        ASSERT_EQ(lines.size(), 1u) << r.output;
        EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
        EXPECT_FALSE(exists(out));
        EXPECT_EQ(contents(kept), "RIFF an earlier take");
    }
    // Good values: the take runs and holds what it should.
    const std::vector<std::vector<std::string>> good = {
        {"--start-after", "0"},
        {"--start-after", "0.25"},
        {"--start-after=0.1"},
        {"--vox", "-30"},
        {"--vox", "-30,0.5"},
        {"--vox=-1,0"},
        {"--vox", "-90,3600"},
        {"--start-after", "0.1", "--vox", "-60,1"},
    };
    int n = 0;
    for (const auto& extra : good) {
        SCOPED_TRACE(extra[0] + (extra.size() > 1 ? " " + extra[1] : std::string()));
        const std::string take = m_dir.file("good" + std::to_string(n++) + ".wav");
        std::vector<std::string> args = {"-D", file, "-d", "0.5"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(take);
        const ProcessResult r = rec(args);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(probe(take), "pcm_s16le,44100,2,22050");
        // A timed take opens the device a second early, and the file PCM, which runs far
        // faster than real time, has then moved on: its samples are the live tests' to check.
        if (extra[0].rfind("--start-after", 0) == 0)
            continue;
        // The file signal is loud in every buffer, and what a hold cuts is shorter than the
        // pre-roll that comes back with the next sound: even a sound-started take holds it all.
        const auto samples = samplesOf(take);
        ASSERT_EQ(samples.size(), 22050u * 2);
        EXPECT_EQ(m_signal.matchingFrames(samples, 0), 22050u);
    }
}

// Ctrl+C (or SIGTERM) before a timed take starts: nothing written, one line, status 0.
TEST_F(RecFileTest, AStopSignalWhileWaitingCancelsTheTake)
{
    prepare(2);
    struct Case {
        int signal;
        std::vector<std::string> wait;
    } cases[] = {
        {SIGINT, {"--start-after", "30"}},
        {SIGTERM, {"--start-after", "30"}},
        {SIGINT, {"--start-at", clockText(std::chrono::system_clock::now() + 2h)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + " " + c.wait[0]);
        const std::string out = m_dir.file("cancelled.wav");
        std::vector<std::string> args = {kRec, "-D", "tarvendo_file"};
        args.insert(args.end(), c.wait.begin(), c.wait.end());
        args.push_back(out);
        const pid_t pid = testing::spawnProcess(args, m_env, out + ".log");
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(waitFor([&] { return catchesSignal(pid, c.signal); }, 10000ms));
        ::kill(pid, c.signal);
        EXPECT_EQ(exitStatusWithin(pid, 10000ms), 0) << contents(out + ".log");
        EXPECT_FALSE(exists(out));
        const auto lines = ownLines(contents(out + ".log"));
        ASSERT_EQ(lines.size(), 1u) << contents(out + ".log");
        EXPECT_NE(lines[0].find("取消"), std::string::npos) << lines[0];
        ::unlink((out + ".log").c_str());
    }
}

// Records and takes of the kill tests live in the test's own state folder.
class RecCutTakeTest : public RecFileTest {
protected:
    void prepareCut()
    {
        // A minute of signal: the file PCM reads far faster than real time, and the
        // kill must come while the known signal still runs.
        prepare(2, 60 * 44100);
        std::erase_if(m_env, [](const std::string& e) { return e.rfind("XDG_STATE_HOME=", 0) == 0; });
        m_env.push_back("XDG_STATE_HOME=" + m_dir.file("state"));
    }

    std::vector<std::string> records() const
    {
        std::vector<std::string> names;
        const std::string folder = m_dir.file("state/Tarvendo");
        if (DIR* d = ::opendir(folder.c_str())) {
            while (const dirent* e = ::readdir(d)) {
                if (std::string(e->d_name).size() > 4 && std::string(e->d_name).find(".rec") != std::string::npos)
                    names.push_back(e->d_name);
            }
            ::closedir(d);
        }
        return names;
    }

    // Starts a take into `out` and kills it (SIGKILL) once the file holds `bytes`;
    // the file's length as the killed process left it.
    int64_t killMidTake(const std::string& out, int64_t bytes)
    {
        const pid_t pid = testing::spawnProcess({kRec, "-D", "tarvendo_file", out}, m_env, out + ".log");
        EXPECT_GT(pid, 0);
        if (pid <= 0)
            return -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (sizeOf(out) < bytes && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        EXPECT_GE(sizeOf(out), bytes) << "the take never reached " << bytes << " bytes: " << contents(out + ".log");
        EXPECT_EQ(records().size(), 1u) << "a running take keeps a record";
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        return sizeOf(out);
    }
};

uint32_t le32At(const std::string& bytes, size_t at)
{
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

TEST_F(RecCutTakeTest, AKilledTakeIsMendedAtTheNextStartAndToldOnce)
{
    prepareCut();
    const std::string out = m_dir.file("killed.wav");
    const int64_t left = killMidTake(out, 2 * 1024 * 1024);
    ASSERT_GT(left, 2 * 1024 * 1024);

    // Any run mends it, even one that only lists the devices.
    const ProcessResult r = rec({"--list-devices"});
    ASSERT_EQ(r.exitCode, 0) << r.output;

    // The header (46 bytes: an 18-byte format block) covers every whole frame the process had written.
    const std::string bytes = contents(out);
    const int64_t wholeData = (left - 46) / 4 * 4;
    EXPECT_EQ(int64_t(bytes.size()), 46 + wholeData);
    EXPECT_EQ(le32At(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(int64_t(le32At(bytes, 42)), wholeData);
    const int64_t frames = wholeData / 4;
    EXPECT_EQ(probe(out), "pcm_s16le,44100,2," + std::to_string(frames));
    // The samples are the fed ones, up to the end of the feed (silence after it).
    const auto samples = samplesOf(out);
    EXPECT_EQ(int64_t(samples.size()), frames * 2);
    const size_t fed = std::min<size_t>(size_t(frames), m_inputFrames);
    EXPECT_EQ(m_signal.matchingFrames(samples, 0), fed);
    EXPECT_TRUE(std::all_of(samples.begin() + long(std::min(fed * 2, samples.size())), samples.end(),
                            [](int16_t v) { return v == 0; }));

    // Said once, with the file and the length kept; the record is gone.
    const auto lines = ownLines(r.output);
    ASSERT_EQ(lines.size(), 1u) << r.output;
    EXPECT_NE(lines[0].find(out), std::string::npos) << lines[0];
    EXPECT_TRUE(std::regex_search(lines[0], std::regex("(已修复|完好)，保留了 \\d+\\.\\d{3} 秒"))) << lines[0];
    const int64_t ms = (frames * 1000 + 22050) / 44100;
    char seconds[48];
    std::snprintf(seconds, sizeof seconds, "%lld.%03lld 秒", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    EXPECT_NE(lines[0].find(seconds), std::string::npos) << lines[0] << "\nlacks " << seconds;
    EXPECT_TRUE(records().empty()) << "the record is gone";

    // Told once: the next start has nothing to say.
    const ProcessResult again = rec({"--list-devices"});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_TRUE(ownLines(again.output).empty()) << again.output;
    EXPECT_EQ(contents(out), bytes);
}

TEST_F(RecCutTakeTest, AKilledTakeWhoseFileWasChangedSinceIsLeftAlone)
{
    prepareCut();
    const std::string out = m_dir.file("changed.wav");
    ASSERT_GT(killMidTake(out, 1024 * 1024), 0);
    // Another program writes the file anew before the next start.
    const ProcessResult sox =
        runProcess({"sox", "-n", "-r", "22050", "-c", "1", "-b", "16", out, "synth", "0.5", "sine", "440"},
                   environmentWith({}));
    ASSERT_EQ(sox.exitCode, 0) << sox.output;
    const std::string changed = contents(out);

    const ProcessResult r = rec({"--list-devices"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto lines = ownLines(r.output);
    ASSERT_EQ(lines.size(), 1u) << r.output;
    EXPECT_NE(lines[0].find(out), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("未作修改"), std::string::npos) << lines[0];
    EXPECT_EQ(contents(out), changed);
    EXPECT_TRUE(records().empty());
}

// A take whose record cannot be kept (the state folder is a file, or read-only) still
// runs, but the user is told that a crash would leave it unmended.
TEST_F(RecCutTakeTest, ATakeWithoutARecordSaysSoAndRunsAllTheSame)
{
    prepare(2);
    std::ofstream(m_dir.file("not-a-folder")) << "x";
    const struct {
        const char* what;
        std::string state;
        bool told;
    } rows[] = {{"a state folder that is a file", m_dir.file("not-a-folder"), true},
                {"a state folder that can be made", m_dir.file("state"), false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::erase_if(m_env, [](const std::string& e) { return e.rfind("XDG_STATE_HOME=", 0) == 0; });
        m_env.push_back("XDG_STATE_HOME=" + row.state);
        const std::string out = m_dir.file(std::string(row.told ? "unrecorded" : "recorded") + ".wav");
        const ProcessResult r = rec({"-D", "tarvendo_file", "-d", "1", out});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output.find("本次录音将无法修复") != std::string::npos, row.told) << r.output;
        if (row.told) {
            EXPECT_NE(r.output.find(row.state), std::string::npos) << "the folder is named: " << r.output;
        }
        EXPECT_EQ(probe(out), "pcm_s16le,44100,2,44100");
    }
}

TEST_F(RecFileTest, RepairMendsAFileCutShortAndLeavesOthersAlone)
{
    prepare(2);
    const std::string out = m_dir.file("short.wav");
    ASSERT_EQ(rec({"-D", "tarvendo_file", "-d", "1", out}).exitCode, 0);
    // Cut in the middle of the last frame, as a copy that stopped short leaves it.
    ASSERT_EQ(sizeOf(out), 46 + 44100 * 4);
    ASSERT_EQ(::truncate(out.c_str(), 46 + 44100 * 4 - 3), 0);

    const ProcessResult r = rec({"--repair", out});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    ASSERT_EQ(ownLines(r.output).size(), 1u) << r.output;
    EXPECT_NE(ownLines(r.output)[0].find("已修复"), std::string::npos) << r.output;
    EXPECT_NE(ownLines(r.output)[0].find("1.000 秒"), std::string::npos) << r.output;
    EXPECT_EQ(probe(out), "pcm_s16le,44100,2,44099");
    EXPECT_EQ(sizeOf(out), 46 + 44099 * 4);
    EXPECT_EQ(m_signal.matchingFrames(samplesOf(out), 0), 44099u);

    const std::string mended = contents(out);
    const ProcessResult again = rec({"--repair", out});
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_NE(again.output.find("完好"), std::string::npos) << again.output;
    EXPECT_EQ(contents(out), mended);

    std::ofstream(m_dir.file("notes.wav")) << "RIFF and some notes, not a sound file";
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string said;
    } cases[] = {
        {{"--repair", m_dir.file("notes.wav")}, 2, "未作修改"},
        {{"--repair", m_dir.file("missing.wav")}, 2, "不存在"},
        {{"--repair"}, 2, "--repair"},
        {{"--repair", out, m_dir.file("notes.wav")}, 2, "notes.wav"},
        {{"--repair", out, "--list-devices"}, 2, "--repair"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const ProcessResult bad = rec(c.args);
        EXPECT_EQ(bad.exitCode, c.exitCode) << bad.output;
        ASSERT_EQ(ownLines(bad.output).size(), 1u) << bad.output;
        EXPECT_NE(ownLines(bad.output)[0].find(c.said), std::string::npos) << bad.output;
    }
    EXPECT_EQ(contents(m_dir.file("notes.wav")), "RIFF and some notes, not a sound file");
    EXPECT_EQ(contents(out), mended);
}

// A sound server fed in real time; the take ends on a signal.
class RecPulseTest : public ::testing::TestWithParam<PulseServer::Kind> {
protected:
    // Takes run at the server's own rate, so every fed sample reaches the file unchanged.
    const uint32_t m_rateHz = PulseServer::serverRateHz(GetParam());
    const std::string m_rate = std::to_string(m_rateHz);
    // How far a take may trail its feed: the pipe, the server and the client stream hold
    // about this much between them (a stop that dropped the engine's ring of buffers
    // would fall short by more).
    const uint64_t m_latencyFrames = m_rateHz / 5;

    void SetUp() override
    {
        ASSERT_TRUE(m_server.start(PulseServer::optionsFor(GetParam()))) << m_server.error();
        m_server.exportClientEnvironment();
    }
    void TearDown() override { PulseServer::clearClientEnvironment(); }

    // Runs a take until `signal`, sent once the file has `bytes` of audio; returns the status.
    int takeUntil(int signal, const std::string& out, int64_t bytes, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {kRec, "-D", m_server.sourceName(), "-r", m_rate};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out);
        const pid_t pid = testing::spawnProcess(args, environmentWith({}), out + ".log");
        if (pid <= 0)
            return -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (sizeOf(out) < bytes + 44 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(sizeOf(out), bytes + 44) << "the take never grew that far: " << contents(out + ".log");
        m_fedAtSignal = m_server.framesFed();
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        m_fedAtExit = m_server.framesFed();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    PulseServer m_server;
    TempDir m_dir{"tarvendo-rec-pulse"};
    uint64_t m_fedAtSignal = 0;
    uint64_t m_fedAtExit = 0;
};

TEST_P(RecPulseTest, EachStopSignalCompletesTheFileWithEverythingFedBeforeIt)
{
    const KnownSignal signal(kSeed + 1, 2);
    ASSERT_TRUE(m_server.startFeeding(signal));
    // The source runs in real time between the takes too, as a microphone does: the
    // feed never waits in the FIFO, so the frames fed are the frames the server has.
    ASSERT_TRUE(m_server.startListening(m_server.sourceName())) << m_server.error();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string out = m_dir.file(std::string("take-") + std::to_string(sig) + ".wav");
        ASSERT_EQ(takeUntil(sig, out, m_rateHz * 4), 0) << contents(out + ".log");
        const auto samples = samplesOf(out);
        const std::size_t frames = samples.size() / 2;
        EXPECT_EQ(probe(out), "pcm_s16le," + m_rate + ",2," + std::to_string(frames));
        // The feed runs on: past any silence before it reached the server, the take
        // is one unbroken stretch of it.
        std::size_t start = 0;
        while (start < frames && samples[start * 2] == 0 && samples[start * 2 + 1] == 0)
            ++start;
        ASSERT_LT(start, frames) << "the signal is in the take";
        uint64_t signalFrame = 0;
        while (signalFrame < m_fedAtSignal &&
               signal.matchingFrames(samples, start, signalFrame) < std::min<std::size_t>(64, frames - start))
            ++signalFrame;
        ASSERT_LT(signalFrame, m_fedAtSignal) << "the take's first samples are found in the feed";
        EXPECT_EQ(signal.matchingFrames(samples, start, signalFrame), frames - start)
            << "no gap, no damage: " << signal.describe(samples, start, signalFrame) << "\n"
            << contents(out + ".log");
        // What was captured before the signal reached the file: the take runs to within
        // the server's latency of what was fed, not a ring of buffers short of it.
        const uint64_t lastFrame = signalFrame + (frames - start);
        EXPECT_GE(lastFrame + m_latencyFrames, m_fedAtSignal);
        EXPECT_LE(lastFrame, m_fedAtExit);
        const auto lines = ownLines(contents(out + ".log"));
        ASSERT_EQ(lines.size(), 1u) << contents(out + ".log");
        EXPECT_NE(lines[0].find("已保存"), std::string::npos) << lines[0];
    }
}

TEST_P(RecPulseTest, ATerminalSeesAProgressLineFourTimesASecond)
{
    ASSERT_TRUE(m_server.startFeeding(KnownSignal(kSeed + 2, 2)));
    const std::string out = m_dir.file("tty.wav");
    // script gives the program a terminal on its standard error.
    const ProcessResult r =
        runProcess({"script", "-qec", "stty cols 200; exec " + std::string(kRec) + " -D " + m_server.sourceName() +
                                          " -r " + m_rate + " -d 2 --amp 12 '" + out + "'", "/dev/null"},
                   environmentWith({}), 20000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::regex line(R"(\r● \d+:\d\d  \d+ (bytes|KB|MB)  L \[[#.]{20}\][! ]  R \[[#.]{20}\][! ]  丢帧 \d+)");
    const auto count = std::distance(std::sregex_iterator(r.output.begin(), r.output.end(), line), std::sregex_iterator());
    EXPECT_GE(count, 5) << r.output;
    EXPECT_LE(count, 12) << r.output;
    EXPECT_NE(r.output.find("]!"), std::string::npos) << "12 dB on a full-scale signal clips: " << r.output;
    // The progress line is cleared for the summary, which comes once, last.
    const auto summary = r.output.rfind("\r\x1b[Ktarvendo-rec: 已保存 ");
    EXPECT_NE(summary, std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("tarvendo-rec:"), summary + 4) << r.output;
    EXPECT_EQ(r.output.find("●", summary), std::string::npos) << r.output;

    // A 60-column terminal: the bars narrow so that the line never wraps, and -q shows none.
    const ProcessResult narrow =
        runProcess({"script", "-qec", "stty cols 60; exec " + std::string(kRec) + " -D " + m_server.sourceName() +
                                          " -r " + m_rate + " -d 1 --force '" + out + "'", "/dev/null"},
                   environmentWith({}), 20000);
    ASSERT_EQ(narrow.exitCode, 0) << narrow.output;
    const std::regex narrowLine(R"(\r● \d+:\d\d  \d+ (bytes|KB|MB)  L \[[#.]{4,12}\][! ]  R \[[#.]{4,12}\][! ]  丢帧 \d+)");
    EXPECT_TRUE(std::regex_search(narrow.output, narrowLine)) << narrow.output;
    const ProcessResult quiet =
        runProcess({"script", "-qec", std::string(kRec) + " -q -D " + m_server.sourceName() + " -r " + m_rate +
                                          " -d 1 --force '" + out + "'", "/dev/null"},
                   environmentWith({}), 20000);
    ASSERT_EQ(quiet.exitCode, 0) << quiet.output;
    EXPECT_EQ(quiet.output.find("●"), std::string::npos) << quiet.output;
    EXPECT_NE(quiet.output.find("已保存"), std::string::npos) << "the summary stays: " << quiet.output;
}

// SIGUSR1 pauses and resumes: the file holds one unbroken run of the signal before the
// pause and one after, the paused span left out, and -t counts the recorded time only.
TEST_P(RecPulseTest, SigUsr1PausesAndResumesAndTheDurationCountsRecordedTimeOnly)
{
    const KnownSignal signal(kSeed + 7, 2);
    ASSERT_TRUE(m_server.startFeeding(signal));
    ASSERT_TRUE(m_server.startListening(m_server.sourceName())) << m_server.error();
    const std::string out = m_dir.file("paused.wav");
    const pid_t pid = testing::spawnProcess({kRec, "-D", m_server.sourceName(), "-r", m_rate, "-d", "2.5", out},
                                            environmentWith({}), out + ".log");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitFor([&] { return sizeOf(out) >= 44 + int64_t(m_rateHz) * 4 * 4 / 5; }, 10000ms))
        << contents(out + ".log");
    ::kill(pid, SIGUSR1);
    const auto pausedAt = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1200ms); // the pause is the case itself
    ::kill(pid, SIGUSR1);
    const double pausedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - pausedAt).count();
    ASSERT_EQ(exitStatusWithin(pid, 10000ms), 0) << contents(out + ".log");

    const auto samples = samplesOf(out);
    const std::size_t frames = samples.size() / 2;
    EXPECT_EQ(frames, std::size_t(m_rateHz) * 5 / 2) << "-t counts what was recorded, not the pause";
    EXPECT_EQ(probe(out), "pcm_s16le," + m_rate + ",2," + std::to_string(frames));
    const auto runs = signalRuns(signal, samples, 0, m_server.framesFed() + 1);
    ASSERT_EQ(runs.size(), 2u) << signal.describe(samples, signal.leadingSilence(samples));
    EXPECT_EQ(runs[0].at + runs[0].frames, runs[1].at);
    EXPECT_EQ(runs[1].at + runs[1].frames, frames) << "every sample outside the pause is there";
    // The signal picks up later by the paused time: within a few capture buffers, which
    // the pause and the resume each take effect between.
    const double skipped = double(runs[1].signalFrame - (runs[0].signalFrame + runs[0].frames)) / m_rateHz;
    EXPECT_NEAR(skipped, pausedSeconds, 0.25);
}

// On a terminal the space key pauses and resumes; the line says so and keeps the levels,
// and the terminal is given back as it was.
TEST_P(RecPulseTest, TheSpaceKeyPausesOnATerminalAndTheTerminalComesBackAsItWas)
{
    const KnownSignal signal(kSeed + 8, 2);
    ASSERT_TRUE(m_server.startFeeding(signal));
    ASSERT_TRUE(m_server.startListening(m_server.sourceName())) << m_server.error();
    const std::string out = m_dir.file("space.wav");
    PtyRun run;
    ASSERT_TRUE(run.start({kRec, "-D", m_server.sourceName(), "-r", m_rate, "-d", "2", out}, environmentWith({})));
    const auto before = run.mode();
    ASSERT_TRUE(before && linesAndEcho(*before));
    ASSERT_TRUE(waitFor([&] { return sizeOf(out) >= 44 + int64_t(m_rateHz) * 4 / 2; }, 10000ms)) << run.output();
    const auto during = run.mode();
    ASSERT_TRUE(during);
    EXPECT_TRUE(keysOneByOne(*during)) << "keys one by one, no echo, Ctrl+C still a signal";

    run.type(" ");
    const std::regex paused(R"(\r‖ \d+:\d\d  \d+ (bytes|KB|MB)  L \[#+\.*\][! ]  R \[#+\.*\][! ]  丢帧 \d+  已暂停)");
    EXPECT_TRUE(run.waitForOutput(paused, 3000ms)) << "paused, with the levels going on: " << run.output();
    // Paused: the file stands still while the line refreshes.
    const int64_t sizeWhilePaused = sizeOf(out);
    EXPECT_TRUE(run.waitForOutput(std::regex(R"(已暂停[^●]*\r‖[^●]*已暂停)"), 3000ms)) << run.output();
    EXPECT_EQ(sizeOf(out), sizeWhilePaused);
    run.type(" ");
    EXPECT_EQ(run.wait(10000ms), 0) << run.output();
    const std::string output = run.output();
    EXPECT_NE(output.find("\r● ", output.rfind("已暂停")), std::string::npos) << "recording again after: " << output;
    const auto after = run.mode();
    ASSERT_TRUE(after);
    EXPECT_TRUE(linesAndEcho(*after)) << "the terminal's mode is back";
    EXPECT_EQ(after->c_lflag, before->c_lflag);

    const auto samples = samplesOf(out);
    ASSERT_EQ(samples.size(), std::size_t(m_rateHz) * 2 * 2);
    const auto runs = signalRuns(signal, samples, 0, m_server.framesFed() + 1);
    ASSERT_EQ(runs.size(), 2u) << signal.describe(samples, signal.leadingSilence(samples));
    EXPECT_EQ(runs[1].at + runs[1].frames, samples.size() / 2);
    EXPECT_GT(runs[1].signalFrame, runs[0].signalFrame + runs[0].frames + m_rateHz / 5) << "the paused span is left out";
}

// --start-after and --start-at: no file before the start, and the take's first frame is
// what the source played at the time asked for.
TEST_P(RecPulseTest, ATimedTakeStartsOnTimeWithNothingCreatedBefore)
{
    const KnownSignal signal(kSeed + 9, 2);
    ASSERT_TRUE(m_server.startFeeding(signal));
    ASSERT_TRUE(m_server.startListening(m_server.sourceName())) << m_server.error();
    // The feed runs this far ahead of what the source plays.
    const double feedLead = 0.08;
    const int64_t bufferFrames = 10240 / 4; // the capture's buffer, stereo 16-bit
    for (const char* option : {"--start-after", "--start-at"}) {
        SCOPED_TRACE(option);
        const std::string out = m_dir.file(std::string("timed") + option + ".wav");
        const auto steadyNow = std::chrono::steady_clock::now();
        const auto wallNow = std::chrono::system_clock::now();
        std::string value = "2";
        auto target = steadyNow + 2s;
        if (std::string(option) == "--start-at") {
            // A whole second at least three seconds ahead.
            const auto wallTarget = std::chrono::ceil<std::chrono::seconds>(wallNow + 3s);
            value = clockText(wallTarget);
            target = steadyNow + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wallTarget - wallNow);
        }
        const pid_t pid = testing::spawnProcess({kRec, "-D", m_server.sourceName(), "-r", m_rate, option, value, "-d", "1", out},
                                                environmentWith({}), out + ".log");
        ASSERT_GT(pid, 0);
        while (std::chrono::steady_clock::now() < target - 100ms) {
            ASSERT_FALSE(exists(out)) << "created before the start";
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_until(target);
        const uint64_t fedAtTarget = m_server.framesFed();
        ASSERT_TRUE(waitFor([&] { return exists(out); }, 5000ms, 1ms)) << contents(out + ".log");
        const double createdLate = std::chrono::duration<double>(std::chrono::steady_clock::now() - target).count();
        // A wait in seconds counts from the program's launch, which this clock sees a
        // little early (the program's own start-up); a clock time is the wall clock's.
        EXPECT_GT(createdLate, -0.01);
        EXPECT_LT(createdLate, std::string(option) == "--start-at" ? 0.1 : 0.25);
        ASSERT_EQ(exitStatusWithin(pid, 10000ms), 0) << contents(out + ".log");

        const auto samples = samplesOf(out);
        ASSERT_EQ(samples.size(), std::size_t(m_rateHz) * 2);
        const auto runs = signalRuns(signal, samples, 0, m_server.framesFed() + 1);
        ASSERT_EQ(runs.size(), 1u) << signal.describe(samples, signal.leadingSilence(samples));
        EXPECT_EQ(runs[0].at + runs[0].frames, samples.size() / 2);
        // The first frame is what the device handed over at the time: what had been fed
        // by then, less what the server and the stream hold (PipeWire about 0.2 s).
        const double firstFrame = double(runs[0].signalFrame) - double(runs[0].at);
        const double offsetMs = (firstFrame - double(fedAtTarget)) * 1000.0 / m_rateHz;
        EXPECT_LE(firstFrame, double(fedAtTarget + 2 * bufferFrames)) << offsetMs << " ms";
        EXPECT_GE(firstFrame, double(fedAtTarget) - double(m_latencyFrames) - feedLead * m_rateHz - 2.0 * bufferFrames)
            << offsetMs << " ms";
    }
}

// --monitor: the level line on a terminal, nothing written anywhere, status 0 on Ctrl+C.
TEST_P(RecPulseTest, MonitoringShowsLevelsAndWritesNothing)
{
    ASSERT_TRUE(m_server.startFeeding(KnownSignal(kSeed + 10, 2)));
    const std::string folder = m_dir.file("monitor");
    const std::string state = m_dir.file("monitor-state");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    PtyRun run;
    ASSERT_TRUE(run.start({kRec, "--monitor", "-D", m_server.sourceName(), "-r", m_rate, "--amp", "-6"},
                          environmentWith({"XDG_STATE_HOME=" + state}), folder));
    const std::regex levels(R"(\r○ 监听中  L \[#+\.*\][! ]  R \[#+\.*\][! ]  丢帧 \d+)");
    ASSERT_TRUE(run.waitForOutput(levels, 5000ms)) << run.output();
    const std::string shown = run.output();
    EXPECT_EQ(shown.find("●"), std::string::npos) << "no take's line: " << shown;
    EXPECT_EQ(shown.find("MB"), std::string::npos) << "no file size: " << shown;
    ::kill(run.pid(), SIGINT);
    EXPECT_EQ(run.wait(10000ms), 0) << run.output();
    EXPECT_NE(run.output().find("监听结束"), std::string::npos) << run.output();
    EXPECT_TRUE(folderEntries(folder).empty());
    EXPECT_TRUE(folderEntries(state).empty());
}

// --vox: silence, a burst, a long silence, a burst. The file holds each burst whole with
// half a second before it, and the silence after each cut to the hold.
TEST_P(RecPulseTest, ASoundStartedTakeKeepsTheBurstsAndCutsTheSilences)
{
    const int64_t rate = m_rateHz;
    const int64_t burst = rate / 2;
    const int64_t firstBurst = rate * 4 / 5;           // after this much silence
    const int64_t secondBurst = firstBurst + burst + rate * 5 / 2;
    const int64_t hold = rate;                          // --vox -30,1
    const int64_t preRoll = rate / 2;
    const int64_t bufferFrames = 10240 / 4;
    const KnownSignal noise(kSeed + 11, 2);
    // Loud enough at every frame (-30 dBFS is a peak of 1037): the last loud frame is the burst's last.
    // By value: the feeder thread outlives this body until the fixture stops it.
    auto sample = [noise, firstBurst, secondBurst, burst](int64_t frame, unsigned channel) -> int16_t {
        const bool loud = (frame >= firstBurst && frame < firstBurst + burst) ||
                          (frame >= secondBurst && frame < secondBurst + burst);
        if (!loud)
            return 0;
        const int16_t v = noise.sample(uint64_t(frame), channel);
        return v >= 0 ? std::max<int16_t>(v, 2000) : std::min<int16_t>(v, -2000);
    };
    const std::string out = m_dir.file("vox.wav");
    PtyRun run;
    ASSERT_TRUE(run.start({kRec, "-D", m_server.sourceName(), "-r", m_rate, "--vox", "-30,1", out}, environmentWith({})));
    // Waiting with the file made before any sound comes.
    ASSERT_TRUE(run.waitForOutput(std::regex(R"(\r○ \d+:\d\d  .*  丢帧 \d+  等待声音)"), 5000ms)) << run.output();
    EXPECT_TRUE(exists(out));
    ASSERT_TRUE(m_server.startFeeding([sample](uint64_t first, std::size_t count) {
        std::string bytes;
        for (uint64_t f = first; f < first + count; ++f) {
            for (unsigned c = 0; c < 2; ++c) {
                const auto bits = static_cast<uint16_t>(sample(int64_t(f), c));
                bytes.push_back(char(bits & 0xFF));
                bytes.push_back(char(bits >> 8));
            }
        }
        return bytes;
    }));
    ASSERT_TRUE(waitFor([&] { return int64_t(m_server.framesFed()) > secondBurst + burst + hold + rate; }, 15000ms));
    ::kill(run.pid(), SIGINT);
    ASSERT_EQ(run.wait(10000ms), 0) << run.output();
    EXPECT_NE(run.output().find("\r● "), std::string::npos) << "recording while the sound lasts: " << run.output();

    const auto samples = samplesOf(out);
    const int64_t frames = int64_t(samples.size() / 2);
    auto silentFrom = [&](int64_t at) {
        int64_t n = 0;
        while (at + n < frames && samples[size_t(at + n) * 2] == 0 && samples[size_t(at + n) * 2 + 1] == 0)
            ++n;
        return n;
    };
    auto burstMatches = [&](int64_t at, int64_t first) {
        int64_t n = 0;
        while (n < burst && at + n < frames && samples[size_t(at + n) * 2] == sample(first + n, 0) &&
               samples[size_t(at + n) * 2 + 1] == sample(first + n, 1))
            ++n;
        return n;
    };
    // Half a second before the burst; the buffer it begins in starts up to a buffer earlier.
    const int64_t lead = silentFrom(0);
    EXPECT_GE(lead, preRoll);
    EXPECT_LT(lead, preRoll + bufferFrames);
    ASSERT_EQ(burstMatches(lead, firstBurst), burst) << "the first burst, whole";
    // The hold exactly, then the next pre-roll with its buffer's edge.
    const int64_t between = silentFrom(lead + burst);
    EXPECT_GE(between, hold + preRoll);
    EXPECT_LT(between, hold + preRoll + bufferFrames);
    ASSERT_EQ(burstMatches(lead + burst + between, secondBurst), burst) << "the second burst, whole";
    EXPECT_EQ(frames - (lead + burst + between + burst), hold) << "the file ends on the hold after the last sound";
    EXPECT_EQ(silentFrom(lead + burst + between + burst), hold);
}

TEST_P(RecPulseTest, TheLineAndItsVolumeReachTheSource)
{
    // The server's source is its own line; the default device is that same source here.
    std::string lineName;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{kRec, "--list-lines", m_server.sourceName()},
          std::vector<std::string>{kRec, "--list-lines"}, std::vector<std::string>{kRec, "-D", "0", "--list-lines"}}) {
        const ProcessResult r = runProcess(args, environmentWith({}));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.output, m, std::regex("(^|\n)0\t([^\t\n]+)(\n|$)"))) << r.output;
        EXPECT_TRUE(lineName.empty() || lineName == m[2]) << r.output;
        lineName = m[2];
    }
    struct Row {
        const char* percent;
        std::string line;
        uint32_t lowest, highest; // the source's volume afterwards, in the server's units
    } rows[] = {{"100", "0", 65536, 65536}, {"0", lineName, 0, 0}, {"50", "0", 32767, 32769}, {"25", lineName, 16383, 16385}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.percent);
        const std::string out = m_dir.file(std::string("vol") + row.percent + ".wav");
        ASSERT_TRUE(m_server.startFeeding(KnownSignal(kSeed + 4, 2)));
        const ProcessResult r = runProcess({kRec, "-D", m_server.sourceName(), "-r", m_rate, "-l", row.line, "--volume", row.percent,
                                            "-d", "0.2", out},
                                           environmentWith({}), 20000);
        m_server.stopFeeding();
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const auto volume = m_server.sourceVolume();
        ASSERT_EQ(volume.size(), 2u);
        for (uint32_t v : volume) {
            EXPECT_GE(v, row.lowest);
            EXPECT_LE(v, row.highest);
        }
    }
}

// nohup and `trap '' HUP` keep a take going over a logout; a stop signal still ends it.
TEST_P(RecPulseTest, AHangUpIgnoredByTheCallerDoesNotStopTheTake)
{
    ASSERT_TRUE(m_server.startFeeding(KnownSignal(kSeed + 5, 2)));
    const std::string out = m_dir.file("nohup.wav");
    const pid_t pid = testing::spawnProcess(
        {"/bin/sh", "-c", "trap '' HUP; exec \"$0\" -D \"$1\" -r \"$2\" \"$3\"", kRec, m_server.sourceName(), m_rate, out},
        environmentWith({}), out + ".log");
    ASSERT_GT(pid, 0);
    auto waitForSize = [&](int64_t bytes) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (sizeOf(out) < bytes && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return sizeOf(out) >= bytes;
    };
    ASSERT_TRUE(waitForSize(44 + m_rateHz)) << contents(out + ".log");
    ::kill(pid, SIGHUP);
    // Still recording: the file goes on growing well past the hang-up (the header refresh
    // trails by a second, so two seconds more is beyond any doubt).
    const int64_t atHangUp = sizeOf(out);
    EXPECT_TRUE(waitForSize(atHangUp + 2 * m_rateHz * 4)) << contents(out + ".log");
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the hang-up ended the take";
    ::kill(pid, SIGINT);
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << contents(out + ".log");
    const auto samples = samplesOf(out);
    EXPECT_EQ(probe(out), "pcm_s16le," + m_rate + ",2," + std::to_string(samples.size() / 2));
}

// A start refused after the line and volume were set leaves the mixer as the user had it.
TEST_P(RecPulseTest, ARefusedStartLeavesTheVolumeAlone)
{
    ASSERT_TRUE(m_server.setSourceVolume(65536));
    const std::string out = m_dir.file("refused.wav");
    // No room for even the header: the encoder fails at the start, after the mixer was set.
    const ProcessResult r = runProcess({"/bin/sh", "-c", "ulimit -f 0 && exec \"$0\" -D \"$1\" --volume 30 -d 1 \"$2\"",
                                        kRec, m_server.sourceName(), out},
                                       environmentWith({}), 20000);
    EXPECT_EQ(r.exitCode, 4) << r.output;
    for (uint32_t v : m_server.sourceVolume())
        EXPECT_EQ(v, 65536u);
    EXPECT_FALSE(exists(out)) << "no empty file is left behind";
}

// The server keeps about 4 MB of a stream whose reader stopped: at 96 kHz stereo not
// quite 11 s, at 48 kHz (PipeWire's graph, which records only at its own rate without
// resampling) not quite 22 s. A reader stopped for longer (a stalled or suspended
// machine) loses audio; ALSA's plug-in says nothing of it, the steady clock shows it.
// A stall the server holds loses nothing and reports nothing.
class RecPulseStallTest : public ::testing::TestWithParam<PulseServer::Kind> {};

TEST_P(RecPulseStallTest, AudioTheServerDroppedIsCountedAndMeasured)
{
    const bool pipeWire = GetParam() == PulseServer::Kind::PipeWire;
    // The source's own rate: the take's samples are the fed ones.
    const uint32_t rateHz = pipeWire ? 48000 : 96000;
    const int heldSeconds = pipeWire ? 21 : 11;
    // What the server hands over at once when the reader goes on: PulseAudio keeps the
    // newest 4 MB of a stream that overflowed; PipeWire's PulseAudio server throws away
    // all it held (seen with parec too: after a 23 s stall only the new audio comes).
    auto keptSeconds = [&](int stallSeconds) {
        if (stallSeconds <= heldSeconds)
            return stallSeconds;
        return pipeWire ? 0 : heldSeconds;
    };
    struct Row {
        const char* what;
        int stallSeconds;
        bool loses;
    } rows[] = {{"held by the server", 3, false}, {"longer than the server holds", heldSeconds + 3, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PulseServer server;
        PulseServer::Options options = PulseServer::optionsFor(GetParam());
        options.rateHz = rateHz;
        ASSERT_TRUE(server.start(options)) << server.error();
        server.exportClientEnvironment();
        struct Cleanup {
            ~Cleanup() { PulseServer::clearClientEnvironment(); }
        } cleanup;
        const KnownSignal signal(kSeed + 6, 2);
        ASSERT_TRUE(server.startFeeding(signal));
        TempDir dir("tarvendo-rec-stall");
        const std::string out = dir.file("stall.wav");
        const pid_t pid = testing::spawnProcess({kRec, "-D", server.sourceName(), "-r", std::to_string(rateHz), "--strict", out},
                                                environmentWith({}), out + ".log");
        ASSERT_GT(pid, 0);
        const int64_t secondBytes = rateHz * 4;
        auto waitForSize = [&](int64_t bytes) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (sizeOf(out) < bytes && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return sizeOf(out) >= bytes;
        };
        ASSERT_TRUE(waitForSize(44 + secondBytes)) << contents(out + ".log");
        ::kill(pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::seconds(row.stallSeconds)); // the stall is the case itself
        const int64_t atResume = sizeOf(out);
        ::kill(pid, SIGCONT);
        // What the server kept arrives at once; then three seconds more in real time,
        // for the lag to settle with the reader caught up.
        ASSERT_TRUE(waitForSize(atResume + (keptSeconds(row.stallSeconds) + 3) * secondBytes))
            << contents(out + ".log");
        ::kill(pid, SIGINT);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        const std::string log = contents(out + ".log");
        EXPECT_EQ(WEXITSTATUS(status), row.loses ? 6 : 0) << log;

        // The truth from the samples: the take ends on the signal's frame that many frames
        // later than it would have with nothing lost.
        const auto samples = samplesOf(out);
        const std::size_t frames = samples.size() / 2;
        const std::size_t start = signal.findStart(samples);
        ASSERT_NE(start, KnownSignal::npos);
        constexpr std::size_t kTail = 1000;
        ASSERT_GT(frames, start + kTail);
        const uint64_t tailAt = frames - kTail - start; // its signal frame, had nothing been lost
        uint64_t tailSignal = tailAt;
        while (tailSignal < tailAt + 60 * rateHz && signal.matchingFrames(samples, frames - kTail, tailSignal) < kTail)
            ++tailSignal;
        ASSERT_LT(tailSignal, tailAt + 60 * rateHz) << "the take does not end on the signal";
        const uint64_t lostFrames = tailSignal - tailAt;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(log, m, std::regex("丢帧 (\\d+) 次(（约 (\\d+) 毫秒）)?"))) << log;
        if (!row.loses) {
            EXPECT_EQ(lostFrames, 0u);
            EXPECT_EQ(m[1], "0") << log;
            continue;
        }
        ASSERT_GT(lostFrames, rateHz) << "the server held it all: the stall was too short for this machine";
        EXPECT_EQ(m[1], "1") << log;
        ASSERT_TRUE(m[3].matched) << "no milliseconds given: " << log;
        const double truthMs = double(lostFrames) * 1000.0 / rateHz;
        EXPECT_NEAR(std::stod(m[3].str()), truthMs, truthMs * 0.05) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, RecPulseStallTest,
                         ::testing::Values(PulseServer::Kind::PulseAudio, PulseServer::Kind::PipeWire),
                         testing::PulseServerKindName());

TEST_P(RecPulseTest, ADeviceLostMidTakeKeepsTheFile)
{
    ASSERT_TRUE(m_server.startFeeding(KnownSignal(kSeed + 3, 2)));
    const std::string out = m_dir.file("lost.wav");
    const pid_t pid = testing::spawnProcess({kRec, "-D", m_server.sourceName(), "-r", m_rate, out}, environmentWith({}), out + ".log");
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sizeOf(out) < m_rateHz * 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(sizeOf(out), m_rateHz * 2) << "the take never started: " << contents(out + ".log");
    m_server.kill();
    int status = 0;
    const auto waitUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > waitUntil) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "still recording with the server gone: " << contents(out + ".log");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5) << contents(out + ".log");
    const auto samples = samplesOf(out);
    EXPECT_GE(samples.size(), m_rateHz);
    EXPECT_EQ(probe(out), "pcm_s16le," + m_rate + ",2," + std::to_string(samples.size() / 2));
}

// The size the data chunk's header gives, and the bytes that follow it in the file.
std::pair<int64_t, int64_t> dataChunk(const std::string& path)
{
    const std::string bytes = contents(path);
    const auto at = bytes.find("data", 12);
    if (at == std::string::npos || at + 8 > bytes.size())
        return {-1, -1};
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    return {int64_t(size), int64_t(bytes.size() - (at + 8))};
}

// A server stopped (SIGSTOP) mid-take holds the capture thread inside ALSA's pulse
// plug-in. A stop signal still ends the take in time: status 5, the reason on
// standard error, and a file that holds the signal up to the stall, header and data agreeing.
TEST_P(RecPulseTest, AFrozenServerCannotHoldTheStop)
{
    const KnownSignal signal(kSeed + 5, 2);
    ASSERT_TRUE(m_server.startFeeding(signal));
    const std::string out = m_dir.file("frozen.wav");
    const pid_t pid = testing::spawnProcess({kRec, "-D", m_server.sourceName(), "-r", m_rate, out}, environmentWith({}), out + ".log");
    ASSERT_GT(pid, 0);
    const auto fedDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sizeOf(out) < m_rateHz * 4 + 46) {
        if (std::chrono::steady_clock::now() > fedDeadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            FAIL() << "the take did not begin: " << contents(out + ".log");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_server.freeze();
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(pid, SIGINT);
    int status = 0;
    bool exited = false;
    while (!(exited = ::waitpid(pid, &status, WNOHANG) == pid) &&
           std::chrono::steady_clock::now() - signalled < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto took = std::chrono::steady_clock::now() - signalled;
    m_server.thaw();
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "still running 5 s after SIGINT with the server frozen: " << contents(out + ".log");
    }
    EXPECT_LT(took, std::chrono::seconds(5));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 5) << contents(out + ".log");
    const auto lines = ownLines(contents(out + ".log"));
    ASSERT_EQ(lines.size(), 2u) << contents(out + ".log");
    EXPECT_NE(lines[0].find("录音设备没有响应"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("已保存"), std::string::npos) << lines[1];

    const auto [declared, present] = dataChunk(out);
    EXPECT_EQ(declared, present) << "the header does not match the data";
    const auto samples = samplesOf(out);
    const std::size_t frames = samples.size() / 2;
    EXPECT_EQ(probe(out), "pcm_s16le," + m_rate + ",2," + std::to_string(frames));
    EXPECT_GE(frames, m_rateHz);
    std::size_t start = 0;
    while (start < frames && samples[start * 2] == 0 && samples[start * 2 + 1] == 0)
        ++start;
    ASSERT_LT(start, frames) << "the signal is in the take";
    uint64_t signalFrame = 0;
    while (signalFrame < m_server.framesFed() &&
           signal.matchingFrames(samples, start, signalFrame) < std::min<std::size_t>(64, frames - start))
        ++signalFrame;
    const std::size_t matched = signal.matchingFrames(samples, start, signalFrame);
    std::size_t silent = 0;
    while (start + matched + silent < frames && samples[(start + matched + silent) * 2] == 0 &&
           samples[(start + matched + silent) * 2 + 1] == 0)
        ++silent;
    EXPECT_EQ(matched, frames - start) << "no gap, no damage; " << silent << " silent frames follow the break\n"
                                       << contents(out + ".log");
}

// A tone whose pitch wanders (300 to 700 Hz, a different phase per channel): no two
// stretches alike, so a lossy file is recognisable by its correlation with it.
int16_t wanderingTone(uint64_t frame, unsigned channel, uint32_t rateHz)
{
    const double t = double(frame) / rateHz;
    constexpr double kPi = 3.14159265358979323846;
    const double phase = 2 * kPi * (500 * t - 200 / (2 * kPi * 0.37) * std::cos(2 * kPi * 0.37 * t)) + channel * 1.1;
    return static_cast<int16_t>(std::lround(12000 * std::sin(phase)));
}

// ffmpeg's decoding of a file as 16-bit stereo at rateHz; fails the test on any complaint.
std::vector<int16_t> decoded(const std::string& path, uint32_t rateHz)
{
    const std::string raw = path + ".decoded";
    const ProcessResult r = runProcess({"ffmpeg", "-v", "error", "-y", "-i", path, "-f", "s16le", "-ac", "2", "-ar",
                                        std::to_string(rateHz), raw},
                                       environmentWith({}), 30000);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "") << "ffmpeg had something to say about " << path;
    const std::string bytes = contents(raw);
    std::vector<int16_t> samples(bytes.size() / 4 * 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// "format,codec,rate,channels,duration" as ffprobe gives them.
std::string probeFile(const std::string& path)
{
    const ProcessResult r =
        runProcess({"ffprobe", "-v", "error", "-show_entries", "format=format_name,duration:stream=codec_name,sample_rate,channels",
                    "-of", "default=nw=1", path},
                   environmentWith({}));
    return r.output;
}

std::string field(const std::string& info, const std::string& name)
{
    const auto at = info.find(name + "=");
    if (at == std::string::npos)
        return {};
    const auto start = at + name.size() + 1;
    return info.substr(start, info.find('\n', start) - start);
}

// The best correlation of recorded with the tone, over the tone's frames [from, to) as
// the recording's start; the edges (a codec's ramp) are left out.
double bestCorrelation(std::span<const int16_t> recorded, uint32_t rateHz, uint64_t from, uint64_t to)
{
    const std::size_t frames = recorded.size() / 2;
    const std::size_t edge = rateHz / 10;
    if (frames < 4 * edge || to <= from)
        return 0;
    // The tone over every frame a start in [from, to) can reach, computed once.
    std::vector<float> tone((to - from + frames) * 2);
    for (std::size_t f = 0; f < tone.size() / 2; ++f)
        for (unsigned ch = 0; ch < 2; ++ch)
            tone[f * 2 + ch] = wanderingTone(from + f, ch, rateHz);
    // A coarse look over a short window, then the whole take where that was best.
    const std::size_t window = 2048;
    double best = -1;
    std::size_t bestShift = 0;
    for (std::size_t shift = 0; shift < to - from; ++shift) {
        double dot = 0, a = 0, b = 0;
        for (std::size_t f = edge; f < edge + window; ++f) {
            const double x = recorded[f * 2], y = tone[(shift + f) * 2];
            dot += x * y, a += x * x, b += y * y;
        }
        const double c = a > 0 && b > 0 ? dot / std::sqrt(a * b) : 0;
        if (c > best)
            best = c, bestShift = shift;
    }
    double dot = 0, a = 0, b = 0;
    for (std::size_t f = edge; f + edge < frames; ++f) {
        for (unsigned ch = 0; ch < 2; ++ch) {
            const double x = recorded[f * 2 + ch], y = tone[(bestShift + f) * 2 + ch];
            dot += x * y, a += x * x, b += y * y;
        }
    }
    return a > 0 && b > 0 ? dot / std::sqrt(a * b) : 0;
}

// The file types people share, through a real sound server source.
class RecTypesTest : public RecPulseTest {
protected:
    bool feedTone()
    {
        const uint32_t rate = m_rateHz;
        return m_server.startFeeding([rate](uint64_t first, std::size_t count) {
            std::string bytes(count * 4, '\0');
            for (std::size_t i = 0; i < count; ++i) {
                for (unsigned ch = 0; ch < 2; ++ch) {
                    const int16_t v = wanderingTone(first + i, ch, rate);
                    std::memcpy(&bytes[i * 4 + ch * 2], &v, 2);
                }
            }
            return bytes;
        });
    }
};

// Each type holds the fed signal: FLAC sample for sample, MP3 and Opus recognisably,
// each with its codec, rate and length; a rate Opus cannot take is encoded at 48 kHz.
TEST_P(RecTypesTest, EachTypeHoldsTheFedSignal)
{
    struct Case {
        const char* name;
        const char* format;
        const char* codec;
        uint32_t fileRateHz; // 0: the capture's
        double frameSeconds; // one codec frame
    } cases[] = {
        {"take.flac", "flac", "flac", 0, 4608.0 / 44100},
        {"take.mp3", "mp3", "mp3", 0, 1152.0 / 44100},
        {"take.opus", "ogg", "opus", 48000, 0.02},
    };
    ASSERT_TRUE(feedTone());
    ASSERT_TRUE(m_server.startListening(m_server.sourceName())) << m_server.error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = m_dir.file(c.name);
        const uint64_t fedBefore = m_server.framesFed();
        const ProcessResult r =
            runProcess({kRec, "-q", "-D", m_server.sourceName(), "-r", m_rate, "-d", "2", out}, environmentWith({}), 20000);
        const uint64_t fedAfter = m_server.framesFed();
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const std::string info = probeFile(out);
        EXPECT_EQ(field(info, "format_name"), c.format) << info;
        EXPECT_EQ(field(info, "codec_name"), c.codec) << info;
        EXPECT_EQ(field(info, "sample_rate"), std::to_string(c.fileRateHz ? c.fileRateHz : m_rateHz)) << info;
        EXPECT_EQ(field(info, "channels"), "2") << info;
        // ffprobe counts an MP3's padding in; what a player decodes is the take.
        EXPECT_NEAR(std::stod("0" + field(info, "duration")), 2.0, 2 * c.frameSeconds) << info;
        const auto samples = decoded(out, m_rateHz);
        EXPECT_NEAR(double(samples.size() / 2) / m_rateHz, 2.0, c.frameSeconds);
        if (std::string(c.codec) == "flac") {
            // Lossless: the take is the tone from where it began, every sample.
            const std::size_t frames = samples.size() / 2;
            EXPECT_EQ(frames, m_rateHz * 2);
            uint64_t start = fedBefore > m_rateHz ? fedBefore - m_rateHz : 0;
            while (start < fedAfter && (samples[0] != wanderingTone(start, 0, m_rateHz) ||
                                        samples[1] != wanderingTone(start, 1, m_rateHz) ||
                                        samples[2] != wanderingTone(start + 1, 0, m_rateHz)))
                ++start;
            ASSERT_LT(start, fedAfter) << "the tone is in the take";
            std::size_t same = 0;
            while (same < frames && samples[same * 2] == wanderingTone(start + same, 0, m_rateHz) &&
                   samples[same * 2 + 1] == wanderingTone(start + same, 1, m_rateHz))
                ++same;
            EXPECT_EQ(same, frames);
            continue;
        }
        const uint64_t from = fedBefore > m_rateHz / 2 ? fedBefore - m_rateHz / 2 : 0;
        EXPECT_GT(bestCorrelation(samples, m_rateHz, from, fedAfter), 0.9);
    }
}

// kill -9 mid-take: every type still decodes without a complaint, to within a second of the kill.
TEST_P(RecTypesTest, AKilledTakeOfEachTypeStillPlays)
{
    ASSERT_TRUE(feedTone());
    for (const char* name : {"killed.flac", "killed.mp3", "killed.opus", "killed.wav"}) {
        SCOPED_TRACE(name);
        const std::string out = m_dir.file(name);
        const pid_t pid =
            testing::spawnProcess({kRec, "-q", "-D", m_server.sourceName(), "-r", m_rate, out}, environmentWith({}),
                                  out + ".log");
        ASSERT_GT(pid, 0);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (sizeOf(out) <= 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        const auto created = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(2500ms);
        const double ranSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - created).count();
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        const auto samples = decoded(out, m_rateHz);
        const double seconds = double(samples.size() / 2) / m_rateHz;
        EXPECT_GT(seconds, ranSeconds - 1.0) << contents(out + ".log");
        EXPECT_LT(seconds, ranSeconds + 0.5);
    }
}

// A full disk (here a file size limit) ends each type's take with status 4 and a file
// that decodes without a complaint: no partial frame or page at its end.
TEST_P(RecTypesTest, AFullDiskLeavesEachTypeDecodable)
{
    ASSERT_TRUE(feedTone());
    for (const char* name : {"full.flac", "full.mp3", "full.opus"}) {
        SCOPED_TRACE(name);
        const std::string out = m_dir.file(name);
        const ProcessResult r = runProcess({"/bin/sh", "-c", "ulimit -f 40 && exec \"$0\" -q -D \"$1\" -r \"$2\" -d 20 \"$3\"",
                                            kRec, m_server.sourceName(), m_rate, out},
                                           environmentWith({}), 30000);
        EXPECT_EQ(r.exitCode, 4) << r.output;
        EXPECT_NE(r.output.find("文件过大"), std::string::npos) << "the system's reason, in Chinese: " << r.output;
        EXPECT_LE(sizeOf(out), 40 * 1024);
        const auto samples = decoded(out, m_rateHz);
        EXPECT_GT(samples.size(), 0u);
    }
}

// "-" is standard output: FLAC through a pipe into ffmpeg decodes to exactly the take's
// length, and a WAV carries arecord's sizes for a stream of unknown length.
TEST_P(RecTypesTest, StandardOutputFeedsAPipe)
{
    const KnownSignal signal(kSeed + 21, 2);
    ASSERT_TRUE(m_server.startFeeding(signal));
    const std::string raw = m_dir.file("piped.raw");
    const ProcessResult r =
        runProcess({"/bin/sh", "-c", "\"$0\" -D \"$1\" -r \"$2\" -t flac -d 2 - | ffmpeg -v error -f flac -i - -f s16le \"$3\"",
                    kRec, m_server.sourceName(), m_rate, raw},
                   environmentWith({}), 30000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("标准输出"), std::string::npos) << "the summary went to standard error: " << r.output;
    const std::string bytes = contents(raw);
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    ASSERT_EQ(samples.size(), std::size_t(m_rateHz) * 2 * 2);
    const std::size_t start = signal.leadingSilence(samples);
    uint64_t signalFrame = 0;
    while (signalFrame < m_server.framesFed() &&
           signal.matchingFrames(samples, start, signalFrame) < std::min<std::size_t>(64, samples.size() / 2 - start))
        ++signalFrame;
    EXPECT_EQ(signal.matchingFrames(samples, start, signalFrame), samples.size() / 2 - start);

    const std::string wav = m_dir.file("piped.wav");
    const ProcessResult w = runProcess({"/bin/sh", "-c", "\"$0\" -q -D \"$1\" -r \"$2\" -d 1 - > \"$3\"", kRec,
                                        m_server.sourceName(), m_rate, wav},
                                       environmentWith({}), 30000);
    ASSERT_EQ(w.exitCode, 0) << w.output;
    const std::string file = contents(wav);
    const auto at = file.find("data", 12);
    ASSERT_NE(at, std::string::npos);
    ASSERT_GE(file.size(), at + 8);
    uint32_t riff = 0, data = 0;
    std::memcpy(&riff, file.data() + 4, 4);
    std::memcpy(&data, file.data() + at + 4, 4);
    const std::size_t header = at + 8;
    EXPECT_EQ(data, 0x80000000u);
    EXPECT_EQ(riff, 0x80000000u + header - 8);
    EXPECT_EQ(file.size(), header + m_rateHz * 4);
    EXPECT_EQ(decoded(wav, m_rateHz).size(), std::size_t(m_rateHz) * 2);
}

// ---------------------------------------------------------------- two sources

int16_t saturatedSum(int32_t a, int32_t b)
{
    return static_cast<int16_t>(std::clamp(a + b, -32768, 32767));
}

// The frame of the signal (frames(first, count) gives it) in [from, to) that the take's
// frames [at, at + span) correlate with best, channel 0; with a parabola's fraction.
double bestFrame(const std::vector<int16_t>& take, size_t at, size_t span,
                 const std::function<std::vector<int16_t>(uint64_t, size_t)>& frames, uint64_t from, uint64_t to)
{
    const std::vector<int16_t> wanted = frames(from, size_t(to - from) + span + 1);
    std::vector<double> sums;
    for (uint64_t lag = from; lag <= to; ++lag) {
        double sum = 0.0;
        for (size_t k = 0; k < span; ++k)
            sum += double(take[(at + k) * 2]) * wanted[size_t(lag - from + k) * 2];
        sums.push_back(sum);
    }
    const size_t best = size_t(std::max_element(sums.begin(), sums.end()) - sums.begin());
    double fraction = 0.0;
    if (best > 0 && best + 1 < sums.size()) {
        const double a = sums[best - 1], b = sums[best], c = sums[best + 1];
        if (a - 2 * b + c != 0)
            fraction = 0.5 * (a - c) / (a - 2 * b + c);
    }
    return double(from + best) + fraction;
}

class RecTwoSourcesTest : public ::testing::TestWithParam<PulseServer::Kind> {
protected:
    const uint32_t m_rateHz = PulseServer::serverRateHz(GetParam());
    const std::string m_rate = std::to_string(m_rateHz);

    void SetUp() override
    {
        ASSERT_TRUE(m_server.start(PulseServer::optionsFor(GetParam()))) << m_server.error();
        m_outModule = m_server.addPipeSource("test_out", "测试输出");
        ASSERT_GE(m_server.addPipeSource("test_mic", "测试麦克风"), 0) << m_server.error();
        ASSERT_GE(m_outModule, 0) << m_server.error();
        m_server.exportClientEnvironment();
    }
    void TearDown() override { PulseServer::clearClientEnvironment(); }

    // Both run in real time before the take, their FIFOs empty of older audio.
    void feed(const PulseServer::FrameBytes& mic, const PulseServer::FrameBytes& out, double outFaster = 1.0)
    {
        ASSERT_TRUE(m_server.startListening("test_mic")) << m_server.error();
        ASSERT_TRUE(m_server.startListening("test_out")) << m_server.error();
        ASSERT_TRUE(m_server.startFeedingSource("test_mic", mic));
        ASSERT_TRUE(m_server.startFeedingSource("test_out", out, outFaster));
    }

    // Runs the recorder, noting what the sources' FIFOs hold meanwhile.
    ProcessResult record(const std::vector<std::string>& args, int timeoutMs)
    {
        ProcessResult r;
        m_apart.noteWhile([&] { r = runProcess(args, environmentWith({}), timeoutMs); });
        return r;
    }

    PulseServer m_server;
    CapturedApart m_apart{m_server, "test_mic", "test_out"};
    TempDir m_dir{"tarvendo-rec-two"};
    int m_outModule = -1;
};

TEST_P(RecTwoSourcesTest, EachWayOfNamingTwoDevicesRecordsTheirSumIntoOneFile)
{
    const KnownSignal mic(kSeed + 40, 2);
    const KnownSignal out(kSeed + 41, 2);
    feed([mic](uint64_t f, size_t n) { return mic.bytes(f, n); }, [out](uint64_t f, size_t n) { return out.bytes(f, n); });
    // The list numbers of the two sources, as --list-devices gives them.
    const ProcessResult list = runProcess({kRec, "--list-devices"}, environmentWith({}));
    ASSERT_EQ(list.exitCode, 0) << list.output;
    EXPECT_NE(list.output.find("@DEFAULT_SOURCE@+@DEFAULT_MONITOR@\t麦克风 + 电脑声音"), std::string::npos) << list.output;
    std::string micNumber, outNumber;
    std::istringstream listed(list.output);
    for (std::string line; std::getline(listed, line);) {
        const std::string number = line.substr(0, line.find('\t'));
        if (line.find("\ttest_mic\t") != std::string::npos)
            micNumber = number;
        if (line.find("\ttest_out\t") != std::string::npos)
            outNumber = number;
    }
    ASSERT_FALSE(micNumber.empty());
    const struct {
        const char* name;
        std::vector<std::string> devices;
    } rows[] = {
        {"twice", {"-D", "test_mic", "-D", "test_out"}},
        {"plus", {"-D", "test_mic+test_out"}},
        {"numbers", {"-D", micNumber + "+" + outNumber}},
        {"names", {"-D", "测试麦克风", "--device", "测试输出"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = m_dir.file(std::string(row.name) + ".wav");
        std::vector<std::string> args = {kRec, "-r", m_rate, "-d", "3"};
        args.insert(args.end(), row.devices.begin(), row.devices.end());
        args.push_back(path);
        const uint64_t micFed = m_server.framesFedTo("test_mic");
        const uint64_t outFed = m_server.framesFedTo("test_out");
        const ProcessResult r = record(args, 20000);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find("已保存"), std::string::npos) << r.output;
        const std::vector<int16_t> take = samplesOf(path);
        const size_t frames = take.size() / 2;
        ASSERT_EQ(frames, size_t(3 * m_rateHz)) << "-d counts the take's frames";
        const auto framesOf = [](const KnownSignal& signal) {
            return [&signal](uint64_t first, size_t count) { return signal.frames(first, count); };
        };
        const size_t at = m_rateHz / 2;
        const auto micAt = uint64_t(std::llround(bestFrame(take, at, 2048, framesOf(mic), micFed, micFed + 2 * m_rateHz)));
        const auto outAt = uint64_t(std::llround(bestFrame(take, at, 2048, framesOf(out), outFed, outFed + 2 * m_rateHz)));
        const double apart = m_apart.seconds(double(micAt), double(outAt));
        std::printf("%s: the sources were captured %.1f ms apart\n", row.name, apart * 1e3);
        EXPECT_LT(std::abs(apart), 0.020) << "aligned within 20 ms";
        if (GetParam() != PulseServer::Kind::PulseAudio)
            continue; // and the arrivals' wander may have the mix read one between samples
        size_t wrong = 0;
        for (size_t k = at; k < frames; ++k)
            for (unsigned c = 0; c < 2; ++c)
                wrong += take[k * 2 + c] != saturatedSum(mic.sample(micAt - at + k, c), out.sample(outAt - at + k, c));
        EXPECT_EQ(wrong, 0u) << "the saturated sum, sample for sample";
    }
}

TEST_P(RecTwoSourcesTest, ASourceRemovedMidTakeIsSaidAndTheTakeGoesOnToTheEnd)
{
    const KnownSignal mic(kSeed + 42, 2);
    const KnownSignal out(kSeed + 43, 2);
    feed([mic](uint64_t f, size_t n) { return mic.bytes(f, n); }, [out](uint64_t f, size_t n) { return out.bytes(f, n); });
    const std::string path = m_dir.file("lost.wav");
    const pid_t pid = testing::spawnProcess({kRec, "-r", m_rate, "-d", "5", "-D", "test_mic", "-D", "test_out", path},
                                            environmentWith({}), path + ".log");
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sizeOf(path) < int64_t(m_rateHz) * 4 * 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(m_server.unloadModule(m_outModule));
    EXPECT_EQ(exitStatusWithin(pid, 20s), 0) << contents(path + ".log");
    const std::string log = contents(path + ".log");
    const auto lines = ownLines(log);
    ASSERT_GE(lines.size(), 2u) << log;
    EXPECT_NE(lines[0].find("来源丢失：“测试输出”（在 0:0"), std::string::npos) << log;
    EXPECT_NE(lines[0].find("另一个来源继续"), std::string::npos) << log;
    EXPECT_NE(lines.back().find("已保存"), std::string::npos) << log;
    EXPECT_NE(lines.back().find("来源丢失 “测试输出”（在 0:0"), std::string::npos) << log;
    const auto samples = samplesOf(path);
    EXPECT_EQ(samples.size(), size_t(5 * m_rateHz) * 2) << "the take ran its length with one source";
    EXPECT_EQ(probe(path), "pcm_s16le," + m_rate + ",2," + std::to_string(samples.size() / 2));
}

TEST_P(RecTwoSourcesTest, TwoDevicesThatCannotPairAreRefusedBeforeAnythingIsTouched)
{
    const std::string path = m_dir.file("refused.wav");
    const struct {
        std::vector<std::string> args;
        const char* says;
        int status;
    } rows[] = {
        {{"-D", "test_mic", "-D", "test_mic"}, "两个不同来源", 2},
        {{"-D", "test_mic", "-D", "no_such"}, "没有设备", 2},
        {{"-D", "a", "-D", "b", "-D", "c"}, "最多两个", 2},
        {{"-D", "test_mic", "--gains", "50,50"}, "--gains 只用于", 2},
        {{"-D", "test_mic", "-D", "test_out", "--gains", "50"}, "--gains", 2},
        {{"-D", "test_mic", "-D", "test_out", "--gains", "50,401"}, "--gains", 2},
    };
    for (const auto& row : rows) {
        std::vector<std::string> args = {kRec, "-r", m_rate, "-d", "1"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.push_back(path);
        const ProcessResult r = runProcess(args, environmentWith({}), 20000);
        EXPECT_EQ(r.exitCode, row.status) << r.output;
        EXPECT_NE(r.output.find(row.says), std::string::npos) << r.output;
        EXPECT_FALSE(exists(path));
    }
}

// A source whose clock runs 0.1 % fast, for two and a half minutes: the offset between
// the two signals in the file stays within 5 ms from start to end, the microphone is
// never cut or repeated, and the other source's frames run on smoothly.
TEST_P(RecTwoSourcesTest, AClockATenthOfAPercentFastStaysWithinFiveMilliseconds)
{
    if (GetParam() != PulseServer::Kind::PulseAudio)
        GTEST_SKIP() << "PipeWire's pipe source reads its FIFO on the graph's clock: no fast clock to have";
    constexpr double kFaster = 1.001;
    constexpr int kSeconds = 150;
    const KnownSignal micSignal(kSeed + 44, 2);
    const KnownSignal outSignal(kSeed + 45, 2);
    // A quarter of full scale each: the sum never saturates, so the microphone can be taken out exactly.
    const auto quiet = [](const KnownSignal& signal) {
        return [signal](uint64_t first, size_t count) {
            std::vector<int16_t> frames = signal.frames(first, count);
            for (int16_t& v : frames)
                v = int16_t(v / 4);
            return frames;
        };
    };
    const auto bytesOf = [](std::function<std::vector<int16_t>(uint64_t, size_t)> frames) {
        return [frames](uint64_t first, size_t count) {
            const std::vector<int16_t> f = frames(first, count);
            return std::string(reinterpret_cast<const char*>(f.data()), f.size() * 2);
        };
    };
    const auto mic = quiet(micSignal);
    const auto out = quiet(outSignal);
    feed(bytesOf(mic), bytesOf(out), kFaster);
    const std::string path = m_dir.file("drift.wav");
    const uint64_t micFed = m_server.framesFedTo("test_mic");
    const uint64_t outFed = m_server.framesFedTo("test_out");
    const ProcessResult r = record({kRec, "-q", "-r", m_rate, "-d", std::to_string(kSeconds), "-D", "test_mic", "-D",
                                    "test_out", path},
                                   (kSeconds + 60) * 1000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::vector<int16_t> take = samplesOf(path);
    const size_t frames = take.size() / 2;
    ASSERT_EQ(frames, size_t(kSeconds) * m_rateHz);

    constexpr size_t kSpan = 4096;
    const size_t step = 5 * m_rateHz;
    const auto micAt = uint64_t(std::llround(bestFrame(take, m_rateHz, kSpan, mic, micFed, micFed + 2 * m_rateHz))) - m_rateHz;
    double firstOffset = 0.0;
    double worst = 0.0;
    double previousOut = -1.0;
    for (size_t at = m_rateHz; at + kSpan < frames; at += step) {
        SCOPED_TRACE(::testing::Message() << "at " << double(at) / m_rateHz << " s");
        // The microphone stands exactly where it did: nothing of it cut or repeated.
        const double micFrame = bestFrame(take, at, kSpan, mic, micAt + at - 200, micAt + at + 200);
        ASSERT_EQ(std::llround(micFrame), int64_t(micAt + at));
        const double expectedOut = previousOut < 0 ? double(outFed) : previousOut + double(step) * kFaster;
        const double outFrame = bestFrame(take, at, kSpan, out, uint64_t(std::max(expectedOut - 3000, 0.0)),
                                          uint64_t(expectedOut + (previousOut < 0 ? 2 * m_rateHz : 3000)));
        // A capture buffer dropped or repeated (2560 frames) would stand out of the
        // controller's small wander (the offset's 5 ms) by far.
        if (previousOut >= 0) {
            EXPECT_NEAR(outFrame - previousOut, double(step) * kFaster, 0.005 * m_rateHz)
                << "the output's frames run on, none dropped or repeated";
        }
        previousOut = outFrame;
        const double offset = m_apart.seconds(double(micAt + at), outFrame, kFaster);
        if (at == m_rateHz) {
            firstOffset = offset;
            EXPECT_LT(std::abs(offset), 0.020) << "aligned within 20 ms";
        }
        worst = std::max(worst, std::abs(offset - firstOffset));
    }
    EXPECT_LT(worst, 0.005) << "the offset moved from " << firstOffset * 1e3 << " ms by " << worst * 1e3 << " ms";
    std::printf("two sources, 0.1 %% fast, %d s: start offset %.2f ms, moved by %.2f ms at most\n", kSeconds,
                firstOffset * 1e3, worst * 1e3);
}

INSTANTIATE_TEST_SUITE_P(Servers, RecTwoSourcesTest,
                         ::testing::Values(PulseServer::Kind::PulseAudio, PulseServer::Kind::PipeWire),
                         testing::PulseServerKindName());

INSTANTIATE_TEST_SUITE_P(PulseAudio, RecTypesTest, ::testing::Values(PulseServer::Kind::PulseAudio),
                         testing::PulseServerKindName());

INSTANTIATE_TEST_SUITE_P(Servers, RecPulseTest,
                         ::testing::Values(PulseServer::Kind::PulseAudio, PulseServer::Kind::PipeWire),
                         testing::PulseServerKindName());

} // namespace
} // namespace tarvendo
