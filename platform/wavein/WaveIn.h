#pragma once
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "wavein/CaptureStream.h"
#include "wavein/WaveResult.h"

namespace tarvendo::platform {

namespace detail {
struct WaveInCore;
}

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
    // When the buffer's first frame was captured, by the steady clock: the time of the
    // last read into it, less its frames. Late by the stream's delay and by however long
    // the data waited to be read (a few milliseconds, now and then more); nullopt before
    // any read.
    std::optional<std::chrono::steady_clock::time_point> firstFrameTime() const
    {
        const int64_t ns = m_firstFrameNs.load(std::memory_order_acquire);
        if (ns == kUnknownTime)
            return std::nullopt;
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
    }

private:
    static constexpr int64_t kUnknownTime = INT64_MIN;
    friend class WaveIn;
    friend struct detail::WaveInCore;
    std::atomic<uint32_t> m_bytesRecorded{0};
    std::atomic<uint32_t> m_flags{0};
    std::atomic<int64_t> m_firstFrameNs{kUnknownTime}; // written with bytesRecorded
    WaveHeader* m_next = nullptr; // the queue's link, under the WaveIn's lock
};

// Wave input over one capture stream (CaptureStream: an ALSA PCM, a sound server's
// record stream), 16-bit little-endian, any rate and channel count the stream can give.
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
// or close: post, don't send. The one exception to "on the capture thread" is the
// give-up below.
//
// Threads: any thread may call the operations; commands (start, stop, reset, close)
// run one at a time on the capture thread. A command that meets a close in progress
// or done fails with kWaveInvalidHandle instead of waiting. The queue is an intrusive
// list through the headers and the streams fetch what they wait on at open, so a
// period of capture allocates nothing of ours.
//
// A device that stops answering (a sound server stopped mid-take holds the capture
// thread inside its library, in a drop, a start or a close): no call waits for the
// capture thread longer than kAnswerTimeout of the thread's own time (time it spends
// in a callback does not count). When a command (or the destructor) runs out of it,
// the input is given up, on the calling thread and before the call returns:
//   - the call fails with kWaveNoAnswer; the input is closed from then on (isOpen()
//     false, every later call fails as on a closed input, open() may start afresh);
//   - the queue is detached from the stuck thread: every queued header is marked done
//     and no longer queued, keeping what was recorded into it; the partly filled one
//     (the last frames the device gave) is reported through the done callback on the
//     calling thread, unless the destructor gives up (it calls nothing back);
//   - the callbacks are destroyed there too; none runs after the call returns, and
//     none was running when the thread was given up;
//   - the stuck thread never touches a header again: it reads into a buffer of its
//     own and copies into a header only under the lock, while the header is queued.
//     Headers and their memory are the caller's again when the call returns.
// The stuck thread owns the device and everything it may still touch (the stream, the
// wake-up, its read buffer, the lock it takes): all of it lives on the heap, shared
// with the WaveIn only until the give-up, and the thread frees it when the device
// finally lets go. abandonedThreads() counts the threads still out there.
//
// Wake-ups: the capture thread sleeps until the stream holds about what the front
// header still lacks, then fills it; adding a header wakes the thread only when the
// queue was empty.
//
// Dropouts: each loss counts once, with its frames: what the stream knows it lost (an
// overrun, a hole the server left), and a loss no one reports (a sound server that
// dropped what it could not hold while the reader was stopped), found because the
// frames delivered fall behind the steady clock and stay behind once the device has
// caught up (ClockGapDetector). A reader that was only late, and caught up, loses nothing.
//
// Timing: the device's rate as the steady clock sees it and the stream's latency,
// both read each time the reader catches up (StreamClock).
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
// When step 1 fails with kWaveNoAnswer, the reported buffers are all there is: hand
// them on; steps 3 and 4 then fail harmlessly.
class WaveIn {
public:
    using DoneCallback = std::function<void(WaveHeader& header)>;
    using FailCallback = std::function<void(const std::string& text)>;

    // How long a call waits for the capture thread before the device counts as not answering.
    static constexpr std::chrono::milliseconds kAnswerTimeout{1500};

    WaveIn() = default;
    // Closes a device still open without calling back; queued headers are abandoned
    // untouched, so they may already be gone. Not from a callback. Bounded like a command.
    ~WaveIn();
    WaveIn(const WaveIn&) = delete;
    WaveIn& operator=(const WaveIn&) = delete;

    // Opens pcmId for capture. channels from 1 to 32, rateHz from 1000 to 384000. A device
    // that does not answer within kAnswerTimeout (a sound server that stalled) fails the
    // opening with kWaveNoAnswer; what it opens later is closed again by the opening's thread.
    WaveResult open(const std::string& pcmId, uint32_t rateHz, uint32_t channels,
                    DoneCallback onDone, FailCallback onFail = {});
    // Opens the stream opener gives, bounded the same way; rateHz and channels must be the stream's.
    WaveResult open(const CaptureStreamOpener& opener, uint32_t rateHz, uint32_t channels,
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

    bool isOpen() const;
    // Frames delivered into headers since open or the last reset.
    uint64_t framesRecorded() const;
    // Losses counted since open (overruns, holes, gaps the clock showed).
    uint32_t overrunCount() const;
    // Frames those losses cost (see the class comment for how they are known).
    uint64_t framesLost() const;
    // True while a command (start, stop, reset, close) waits for or runs on the capture thread.
    bool hasPendingCommand() const;
    // True once the device failed for good; every later start fails.
    bool hasFailed() const;
    // True once this input was given up because its device stopped answering.
    bool wasAbandoned() const;
    // The stream's own buffer, in frames: what a stop can still collect at most.
    uint32_t deviceBufferFrames() const;

    struct Timing {
        double measuredRateHz = 0;                      // 0 until a few seconds were captured
        std::optional<std::chrono::microseconds> latency; // capture to delivery, when the stream knows it
        // Of it, the part before the audio was ready to read here (the device's, and the
        // server's where the stream can tell it), as the last read left it.
        std::optional<std::chrono::microseconds> beforeReady;
    };
    // Of the current (or last) take; safe from any thread.
    Timing timing() const;
    uint32_t bytesPerFrame() const;

    // Capture threads given up on (in any WaveIn) that have not ended yet.
    static int abandonedThreads();

private:
    // The capture thread's side: the device and the queue (see WaveIn.cpp).
    using Core = detail::WaveInCore;

    std::shared_ptr<Core> core() const;
    // Closes through the capture thread; silent: no callbacks (the destructor).
    WaveResult closeCore(bool silent);

    mutable std::mutex m_coreMutex; // guards the pointer only; open() puts a fresh core in
    std::shared_ptr<Core> m_core;
};

} // namespace tarvendo::platform
