#pragma once
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _snd_pcm snd_pcm_t;
typedef struct _snd_pcm_status snd_pcm_status_t;
typedef struct _snd_pcm_sw_params snd_pcm_sw_params_t;

namespace tarvendo::platform {

// Result codes of the wave-input calls; 0 is success. The numbers are the
// classic multimedia ones, so callers that only compare with 0 keep working.
enum WaveInCode : int {
    kWaveNoError = 0,
    kWaveError = 1,          // anything else; the text says what
    kWaveBadDeviceId = 2,    // no such PCM
    kWaveAllocated = 4,      // device busy, or this object is already open
    kWaveInvalidHandle = 5,  // not open
    kWaveNoMemory = 7,
    kWaveInvalidParam = 11,
    kWaveBadFormat = 32,     // the device cannot capture 16-bit at that rate and channel count
    kWaveStillPlaying = 33,  // the header (or a header) is still queued
    kWaveUnprepared = 34,    // the header was not prepared
};

struct WaveResult {
    int code = kWaveNoError;
    std::string text; // empty on success
    bool ok() const { return code == kWaveNoError; }
};

// One capture buffer, owned by the caller. The caller sets data, bufferLength and
// user before prepareHeader and leaves them alone while the header is prepared.
// bytesRecorded and the flags belong to the wave input; read them through the
// accessors, which see everything the capture thread wrote before it marked the
// header done.
class WaveHeader {
public:
    static constexpr uint32_t kDone = 0x01;
    static constexpr uint32_t kPrepared = 0x02;
    static constexpr uint32_t kInQueue = 0x10;

    void* data = nullptr;          // where the samples go, 16-bit little-endian, interleaved
    uint32_t bufferLength = 0;     // bytes at data; only whole frames are filled
    uintptr_t user = 0;            // the caller's own value, never touched

    uint32_t bytesRecorded() const { return m_bytesRecorded.load(std::memory_order_acquire); }
    uint32_t flags() const { return m_flags.load(std::memory_order_acquire); }
    bool isPrepared() const { return flags() & kPrepared; }
    bool isQueued() const { return flags() & kInQueue; }
    bool isDone() const { return flags() & kDone; }

private:
    friend class WaveIn;
    std::atomic<uint32_t> m_bytesRecorded{0};
    std::atomic<uint32_t> m_flags{0};
    WaveHeader* m_next = nullptr; // the queue's link, under the WaveIn's lock
};

// Wave input over one ALSA capture PCM, 16-bit little-endian, any rate and channel
// count the PCM (or ALSA's plug layer in front of it) can give.
//
// A capture thread, alive from open to close, fills the queued headers in the order
// they were added and reports each filled one through the done callback. An overrun
// is recovered and counted; a device that fails for good is reported once through
// the failure callback, after every buffer filled before the failure.
//
// Callbacks run on the capture thread, one at a time, never under an internal lock:
// a callback may call addBuffer, but start, stop, reset and close called from a
// callback fail with kWaveError (they wait for the capture thread), and destroying
// the object there aborts the process with a message (it cannot end its own thread).
// A callback must not wait for a thread that may itself be inside start, stop, reset
// or close: post, don't send.
//
// Threads: any thread may call the operations; commands (start, stop, reset, close)
// run one at a time on the capture thread. A command that meets a close in progress
// or done fails with kWaveInvalidHandle instead of waiting. The queue is an intrusive
// list through the headers and the poll descriptors are fetched at open, so a period
// of capture allocates nothing.
//
// Wake-ups: the capture thread sleeps until the device holds what the front header
// still lacks (ALSA's avail_min, at most half the device's ring), then fills it in
// one read; adding a header wakes the thread only when the queue was empty. A take
// of full headers costs about one wake-up per header, not one per period.
//
// Dropouts: each overrun counts once. The frames lost are what ALSA discarded (the
// status's avail at the overrun) plus the gap until the restart: from the overrun's
// trigger timestamp where the device keeps one, otherwise the time since the last
// read (an estimate) at the capture rate.
//
// Ending a recording without losing audio:
//   1. stop(): when it returns, every buffer the device filled has been reported,
//      the partly filled one included (with the frames ALSA had captured by then).
//      Empty buffers stay queued; no callback comes after stop() until start().
//   2. Hand the reported buffers on, in the order they were reported. Adding them
//      back now is harmless: a stopped device fills nothing.
//   3. reset(): the still queued buffers come back through the callback, marked done,
//      with 0 bytes recorded; nothing is left queued.
//   4. unprepareHeader() for each header, then close().
class WaveIn {
public:
    using DoneCallback = std::function<void(WaveHeader& header)>;
    using FailCallback = std::function<void(const std::string& text)>;

    WaveIn() = default;
    // Closes a device still open without calling back; queued headers are abandoned
    // untouched, so they may already be gone. Not from a callback.
    ~WaveIn();
    WaveIn(const WaveIn&) = delete;
    WaveIn& operator=(const WaveIn&) = delete;

    // Opens pcmId for capture. channels from 1 to 32, rateHz from 1000 to 384000.
    WaveResult open(const std::string& pcmId, uint32_t rateHz, uint32_t channels,
                    DoneCallback onDone, FailCallback onFail = {});
    // Marks the header prepared after checking its memory fields; bytesRecorded 0.
    WaveResult prepareHeader(WaveHeader& header);
    // Fails with kWaveStillPlaying while the header is queued.
    WaveResult unprepareHeader(WaveHeader& header);
    // Queues a prepared header at the end; clears done and bytesRecorded.
    WaveResult addBuffer(WaveHeader& header);
    // Starts capturing (again); no effect when running.
    WaveResult start();
    // Stops capturing; see the class comment. No effect when stopped.
    WaveResult stop();
    // Stops, then returns every queued header; the position goes back to 0.
    WaveResult reset();
    // Fails with kWaveStillPlaying while headers are queued; reset first.
    WaveResult close();

    bool isOpen() const { return m_open.load(std::memory_order_acquire); }
    // Frames delivered into headers since open or the last reset.
    uint64_t framesRecorded() const { return m_framesRecorded.load(std::memory_order_acquire); }
    // Overruns recovered since open.
    uint32_t overrunCount() const { return m_overruns.load(std::memory_order_acquire); }
    // Frames the overruns since open cost (see the class comment for how they are known).
    uint64_t framesLost() const { return m_framesLost.load(std::memory_order_acquire); }
    // True while a command (start, stop, reset, close) waits for or runs on the capture thread.
    bool hasPendingCommand() const;
    // True once the device failed for good; every later start fails.
    bool hasFailed() const { return m_failed.load(std::memory_order_acquire); }
    // ALSA's own ring, in frames: what a stop can still collect at most.
    uint32_t deviceBufferFrames() const { return m_deviceBufferFrames; }
    uint32_t bytesPerFrame() const { return m_bytesPerFrame; }

    // Test seam: stands in for snd_pcm_readi in every WaveIn (null puts it back), so
    // a test can have a real device report an overrun the test devices never have.
    using ReadFunction = long (*)(snd_pcm_t* pcm, void* buffer, unsigned long frames);
    static void setReadFunctionForTest(ReadFunction read);

private:
    enum class Command { None, Start, Stop, Reset, Quit };

    WaveResult runCommand(Command command);
    void threadMain();
    WaveResult doStart();
    void doStop();
    void doReset();
    void doQuit();
    // Reads what the device has, at most maxFrames, into the front header.
    // Returns frames read, 0 when nothing is available, negative on an ALSA error.
    long readIntoFront(long maxFrames);
    bool recover(int error);
    void fail(const std::string& text);
    void finishFront();
    // Returns the front header when it holds frames.
    void finishPartial();
    void checkDeviceState();
    void waitForWork(bool withDevice);
    // Has the device wake the thread once the front header can be filled.
    void fitWakeUpToFront();
    // Requires m_mutex (the wake-up descriptor is closed under it).
    void wakeLocked();
    bool refreshPollDescriptors();
    // Frames the overrun being recovered cost; called before the device is prepared again.
    uint64_t measureLoss();
    bool commandWaiting();
    void noteStarted();

    using Clock = std::chrono::steady_clock;

    snd_pcm_t* m_pcm = nullptr; // set by open, cleared by close; the capture thread's while it runs
    snd_pcm_status_t* m_status = nullptr;
    snd_pcm_sw_params_t* m_swParams = nullptr; // the device's software parameters, read at open
    uint32_t m_availMinFrames = 0;             // capture thread only: what the device wakes the thread for
    std::vector<pollfd> m_pollFds; // [0] the wake-up, then the device's, sized at open
    int m_deviceFds = 0;
    int m_wakeFd = -1;
    uint32_t m_rateHz = 0;
    uint32_t m_bytesPerFrame = 0;
    uint32_t m_deviceBufferFrames = 0;
    uint32_t m_periodFrames = 0;
    DoneCallback m_onDone;
    FailCallback m_onFail;
    std::thread m_thread;
    std::atomic<std::thread::id> m_threadId{};

    // Capture thread only.
    Clock::time_point m_lastRead{};
    long long m_startTriggerNs = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_commandDone;
    WaveHeader* m_head = nullptr; // under m_mutex; the front is being filled
    WaveHeader* m_tail = nullptr; // under m_mutex
    bool m_closing = false;       // under m_mutex: a close (or the destructor) has begun
    Command m_command = Command::None; // under m_mutex
    bool m_commandBusy = false;        // under m_mutex: a caller waits for its command's result
    WaveResult m_commandResult;        // under m_mutex
    bool m_running = false;            // under m_mutex; written by the capture thread only
    bool m_silentClose = false;        // under m_mutex: the destructor wants no callbacks

    std::atomic<uint64_t> m_framesRecorded{0};
    std::atomic<uint32_t> m_overruns{0};
    std::atomic<uint64_t> m_framesLost{0};
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_open{false};
};

} // namespace tarvendo::platform
