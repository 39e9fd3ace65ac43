#pragma once
#include "KnownSignal.h"
#include "Process.h"
#include "TempDir.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tarvendo::testing {

// A sound server of the test's own that speaks PulseAudio's protocol: PulseAudio itself,
// or PipeWire with its PulseAudio server (pipewire-pulse), as users meet either. Its own
// HOME and XDG_RUNTIME_DIR in a temporary directory, the native protocol on a unix socket,
// a null sink, and a pipe source as the default source that the test feeds in real time
// with a KnownSignal through the source's FIFO. Runs as root too. The server ends with
// the object; a PipeWire server also with the test process, however that ends.
//
// PipeWire runs as three daemons (pipewire, wireplumber, pipewire-pulse) on a D-Bus
// session bus of its own (dbus-run-session), all in one process group: freeze(), thaw(),
// stop() and kill() act on the whole group. It sees no device of the machine and no bus
// of the user's; its graph runs at 48000 Hz, so a signal compared sample for sample is
// fed and recorded at that rate (optionsFor() gives each server's own rate).
class PulseServer {
public:
    enum class Kind { PulseAudio, PipeWire };

    struct Options {
        Kind kind = Kind::PulseAudio;
        // The pipe source's rate; the server's own (optionsFor()) keeps samples exact.
        uint32_t rateHz = 44100;
        uint32_t channels = 2;
        std::string sourceName = "tarvendo_feed";
    };

    // "PulseAudio" or "PipeWire", for test names and messages.
    static std::string kindName(Kind kind);
    // The rate the server's graph runs at: a source and a recording at it pass every
    // sample unchanged.
    static uint32_t serverRateHz(Kind kind);
    // Default options for a server of that kind at its own rate.
    static Options optionsFor(Kind kind);
    // PipeWire's pipe source runs on the graph's clock and sends silence while its FIFO
    // is empty; PulseAudio's sends nothing until fed. A recording that starts before the
    // feed then begins with silence under PipeWire.
    static bool sourceSendsSilenceUntilFed(Kind kind) { return kind == Kind::PipeWire; }

    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Starts the server and waits until it answers; false with error() set.
    bool start() { return start(Options{}); }
    bool start(const Options& options);
    const std::string& error() const { return m_error; }
    bool isRunning() const { return m_pid > 0; }
    Kind kind() const { return m_options.kind; }
    std::string kindName() const { return kindName(m_options.kind); }

    std::string serverAddress() const;    // "unix:<runtime dir>/pulse/native"
    const std::string& sourceName() const { return m_options.sourceName; }
    const Options& options() const { return m_options; }
    std::string logText() const;           // what the server's daemons wrote, for failure messages

    // pactl against this server.
    ProcessResult pactl(const std::vector<std::string>& args) const;
    // The source's volume per channel in PulseAudio's units (65536 = 100%); empty on error.
    std::vector<uint32_t> sourceVolume() const;
    bool setSourceVolume(uint32_t volume) const;

    // Writes signal from its frame 0 into the FIFO at the source's rate, a little ahead
    // of the wall clock, on a thread of its own until stopFeeding(). The writer stays
    // open between feeds, so the source never sees its input end.
    bool startFeeding(const KnownSignal& signal);
    // The same with any signal: bytesAt(first, count) gives the frames [first, first +
    // count) as raw 16-bit little-endian interleaved samples in the source's channels.
    using FrameBytes = std::function<std::string(uint64_t first, std::size_t count)>;
    bool startFeeding(FrameBytes bytesAt);
    // Returns the frames fed.
    uint64_t stopFeeding();
    uint64_t framesFed() const { return m_framesFed.load(); }

    // Further pipe sources, loaded while the server runs: each with a FIFO and a
    // feeder of its own, described through its properties (any text, quoted here;
    // under PipeWire no quote and no trailing backslash, which its arguments cannot carry).
    // Returns the module's index, or -1 with error() set.
    int addPipeSource(const std::string& name, const std::string& description, uint32_t channels = 2);
    // Feeds an added source like startFeeding does the default one. rateFactor above 1
    // feeds it faster than real time: under PulseAudio the pipe source then runs on a
    // clock that fast (PipeWire's reads its FIFO on the graph's clock and holds the feed back).
    bool startFeedingSource(const std::string& name, const KnownSignal& signal, double rateFactor = 1.0);
    bool startFeedingSource(const std::string& name, FrameBytes bytesAt, double rateFactor = 1.0);
    uint64_t framesFedTo(const std::string& name) const;
    // Frames fed to an added source that its FIFO still holds: what the server has not
    // read yet. A frame is read (captured, for the server) that much after it was fed.
    uint64_t framesWaitingIn(const std::string& name) const;
    // When the feed of an added source began: its frame 0 went into the FIFO then, and
    // frame f at about f / (rate * rateFactor) seconds later.
    std::chrono::steady_clock::time_point feedBeganAt(const std::string& name) const;
    // A null sink described through its properties; its monitor is a source too. -1 on failure.
    int addNullSink(const std::string& name, const std::string& description);
    // Records from source into nothing until the server stops, as another program would,
    // so that the source runs in real time between takes too: PipeWire's pipe source
    // reads its FIFO only while something records, and the feed would pile up in the
    // FIFO and reach the next take late. latencyMs is what the listener asks for: under
    // PipeWire the graph's quantum follows the smallest such wish. False when the
    // listener did not connect.
    bool startListening(const std::string& source, int latencyMs = 20);
    // Makes a "sink" or "source" the server's default, and waits until the server uses it
    // (PipeWire's session manager applies a choice a moment later); false with error() set.
    bool makeDefault(const std::string& kind, const std::string& name);
    // Loads any module; its index, or -1 with error() set.
    int loadModule(const std::string& name, const std::string& arguments);
    // Unloads a module loaded above; an added pipe source stops being fed first.
    bool unloadModule(int index);

    // Points this process's libpulse clients (and ALSA's pulse plugin) at this server,
    // without autospawn; clearClientEnvironment() undoes it.
    void exportClientEnvironment() const;
    static void clearClientEnvironment();

    // SIGSTOP / SIGCONT to every process of the server: a server that is there but does
    // not answer.
    void freeze();
    void thaw();

    // SIGTERM and wait until every process of the server has ended.
    void stop();
    // SIGKILL: the server vanishes as in a crash.
    void kill();

private:
    struct ExtraSource {
        int module = -1;
        uint32_t channels = 2;
        int fd = -1;
        std::thread feeder;
        std::atomic<bool> feeding{false};
        std::atomic<uint64_t> fed{0};
        std::atomic<int64_t> beganNs{0}; // steady clock
    };

    void feed(const FrameBytes& bytesAt);
    void stopExtraSources();
    bool launchPulseAudio();
    bool launchPipeWire();
    bool loadSourceAndSink();
    bool waitUntilReady();
    void signalServer(int signalNumber) const;
    // Ends the server with signalNumber, waits for all of it, escalating to SIGKILL.
    void endServer(int signalNumber);
    std::vector<std::string> clientEnvironment() const;

    std::unique_ptr<TempDir> m_dir;
    Options m_options;
    pid_t m_pid = -1;          // the server, or the leader of its process group
    bool m_ownGroup = false;
    int m_lifeline = -1;       // its closing ends a server that runs in a group of its own
    int m_fifoFd = -1;
    std::string m_error;
    std::thread m_feeder;
    std::atomic<bool> m_feeding{false};
    std::atomic<uint64_t> m_framesFed{0};
    std::map<std::string, std::unique_ptr<ExtraSource>> m_extraSources;
    std::vector<pid_t> m_listeners;
};

// When the server captured two added sources' frames, apart: each frame was fed at its
// feed's start plus its place in the feed, and left the FIFO (captured, for the server)
// later by what that FIFO held. PipeWire's pipe sources read whole quanta, and one may
// keep a quantum more than the other for good, so what they hold is noted over the take
// and averaged. note() may run on any one thread beside the test's; a note must come
// after both feeds began.
class CapturedApart {
public:
    CapturedApart(const PulseServer& server, std::string first, std::string second);
    void note();
    // Forgets the notes so far, then notes every few milliseconds on a thread of its own
    // while `during` runs.
    void noteWhile(const std::function<void()>& during);
    // Seconds by which the first's frame came after the second's; secondFaster is the
    // second feed's rateFactor.
    double seconds(double firstFrame, double secondFrame, double secondFaster = 1.0) const;

private:
    const PulseServer& m_server;
    const std::string m_first, m_second;
    std::atomic<double> m_heldFirst{0.0}, m_heldSecond{0.0};
    std::atomic<int> m_notes{0};
    std::atomic<int64_t> m_firstBegan{0}, m_secondBegan{0};
};

// GoogleTest prints a parameter through this (found by argument-dependent lookup).
inline void PrintTo(PulseServer::Kind kind, std::ostream* out)
{
    *out << PulseServer::kindName(kind);
}

// Names a parameterised test's case by its server kind ("PulseAudio", "PipeWire");
// for GoogleTest's INSTANTIATE_TEST_SUITE_P, without this library depending on it.
struct PulseServerKindName {
    template <typename ParamInfo>
    std::string operator()(const ParamInfo& info) const
    {
        return PulseServer::kindName(info.param);
    }
};

} // namespace tarvendo::testing
