#pragma once
#include "KnownSignal.h"
#include "Process.h"
#include "TempDir.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tarvendo::testing {

// A PulseAudio server of the test's own: its own HOME and XDG_RUNTIME_DIR in a
// temporary directory, the native protocol on a unix socket (anonymous access),
// a null sink, and a pipe source as the default source that the test feeds in real
// time with a KnownSignal through the source's FIFO. Runs as root too (PulseAudio
// only warns there). The server ends with the object.
class PulseServer {
public:
    struct Options {
        uint32_t rateHz = 44100;
        uint32_t channels = 2;
        std::string sourceName = "tarvendo_feed";
    };

    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Starts the server and waits until it answers; false with error() set.
    bool start() { return start(Options{}); }
    bool start(const Options& options);
    const std::string& error() const { return m_error; }
    bool isRunning() const { return m_pid > 0; }

    std::string serverAddress() const;    // "unix:<runtime dir>/pulse/native"
    const std::string& sourceName() const { return m_options.sourceName; }
    const Options& options() const { return m_options; }
    std::string logText() const;           // what the server wrote, for failure messages

    // pactl against this server.
    ProcessResult pactl(const std::vector<std::string>& args) const;
    // The source's volume per channel in PulseAudio's units (65536 = 100%); empty on error.
    std::vector<uint32_t> sourceVolume() const;
    bool setSourceVolume(uint32_t volume) const;

    // Writes signal from its frame 0 into the FIFO at the source's rate, a little ahead
    // of the wall clock, on a thread of its own until stopFeeding(). The writer stays
    // open between feeds, so the source never sees its input end.
    bool startFeeding(const KnownSignal& signal);
    // Returns the frames fed.
    uint64_t stopFeeding();
    uint64_t framesFed() const { return m_framesFed.load(); }

    // Further pipe sources, loaded while the server runs: each with a FIFO and a
    // feeder of its own, described through its properties (any text, quoted here).
    // Returns the module's index, or -1 with error() set.
    int addPipeSource(const std::string& name, const std::string& description, uint32_t channels = 2);
    // Feeds an added source like startFeeding does the default one.
    bool startFeedingSource(const std::string& name, const KnownSignal& signal);
    uint64_t framesFedTo(const std::string& name) const;
    // A null sink described through its properties; its monitor is a source too. -1 on failure.
    int addNullSink(const std::string& name, const std::string& description);
    // Loads any module; its index, or -1 with error() set.
    int loadModule(const std::string& name, const std::string& arguments);
    // Unloads a module loaded above; an added pipe source stops being fed first.
    bool unloadModule(int index);

    // Points this process's libpulse clients (and ALSA's pulse plugin) at this server,
    // without autospawn; clearClientEnvironment() undoes it.
    void exportClientEnvironment() const;
    static void clearClientEnvironment();

    // SIGSTOP / SIGCONT: a server that is there but does not answer.
    void freeze();
    void thaw();

    // SIGTERM and wait.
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
    };

    void feed(KnownSignal signal);
    void stopExtraSources();
    bool waitUntilReady();
    std::vector<std::string> clientEnvironment() const;

    std::unique_ptr<TempDir> m_dir;
    Options m_options;
    pid_t m_pid = -1;
    int m_fifoFd = -1;
    std::string m_error;
    std::thread m_feeder;
    std::atomic<bool> m_feeding{false};
    std::atomic<uint64_t> m_framesFed{0};
    std::map<std::string, std::unique_ptr<ExtraSource>> m_extraSources;
};

} // namespace tarvendo::testing
