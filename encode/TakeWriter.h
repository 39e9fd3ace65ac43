#pragma once
#include "Encoder.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>

namespace tarvendo {

// What the writer tells its owner.
struct WriterNotice {
    enum Kind {
        Slow,      // a write or sync has been blocked for over kSlowCall, or over kSlowQueue is queued
        Recovered, // after Slow: the queue is below kRecoveredQueue again
        Failed,    // a write failed (result): nothing more is written, the file is being closed
        Full,      // a push did not fit: what was queued is written, then the file is closed
        Finished,  // the file is closed: close()'s result, or the first failure of the take
    };
    Kind kind = Finished;
    EncoderResult result = EncoderResult::Ok;
};

// Keeps the disk off the thread that captures: the take's audio goes into a ring
// allocated before the take, and a thread of the writer's hands it to the encoder in
// pieces of at most kChunk. A stalled disk fills the ring; the capturing thread never
// waits for it.
//
// Threads:
// - One producer thread (the owner's) calls begin(), push(), finish(), waitFinished(),
//   abandon() and the destructor. The counters may be read from any thread.
// - Between begin() and Finished the encoder belongs to the writer thread: nobody else
//   touches it. It is the owner's again once finished() is true (after waitFinished()
//   returned true, say), or after abandon() returned true.
// - Notify runs on the writer's notice thread, never on the producer's and never under
//   a lock of the writer; one notice at a time, in order, Finished last. It should only
//   post the notice on (a waitFinished() inside it would wait its whole deadline).
//   The notice thread is apart from the writing one so that a write blocked in the
//   kernel is still reported while it blocks.
class TakeWriter {
public:
    using Notify = std::function<void(WriterNotice)>;
    enum class PushResult {
        Ok,
        Full,    // the samples did not fit: none of them were queued, the take is finishing
        Stopped, // no take runs, or it takes nothing more (finishing, failed, full before)
    };

    static constexpr std::chrono::milliseconds kDefaultCapacity{10000};
    static constexpr std::chrono::milliseconds kChunk{100};
    static constexpr std::chrono::milliseconds kSlowCall{1000};
    static constexpr std::chrono::milliseconds kSlowQueue{2000};
    static constexpr std::chrono::milliseconds kRecoveredQueue{500};
    // How long a push with no room waits for the writer to make some before it is Full.
    static constexpr std::chrono::milliseconds kRoomWait{100};
    // How long the destructor lets an unfinished take's threads end (see abandon()).
    static constexpr std::chrono::milliseconds kAbandonDeadline{1000};

    TakeWriter() = default;
    // An unfinished take is abandoned: call finish() and waitFinished() first to keep it whole.
    ~TakeWriter();
    TakeWriter(const TakeWriter&) = delete;
    TakeWriter& operator=(const TakeWriter&) = delete;

    // Starts writing a take to `encoder`, already open, of `channels` interleaved
    // samples per frame at `rateHz`, with room for `capacity` of audio. False when the
    // encoder is closed, the numbers are bad, the ring cannot be had, a thread cannot
    // be started, or an earlier take is still being written.
    bool begin(Encoder& encoder, int32_t rateHz, int16_t channels, Notify notify,
               std::chrono::milliseconds capacity = kDefaultCapacity);

    // Queues whole frames (a trailing part of a frame is not queued). Copies, never
    // allocates; waits for the disk only when the ring has no room, and then at most
    // kRoomWait. Full: nothing of them was queued, and the take finishes with everything
    // queued before written.
    PushResult push(std::span<const int16_t> samples) noexcept;
    // No more audio: the writer writes everything queued, closes the encoder and tells
    // Finished. Returns at once.
    void finish() noexcept;
    // Waits up to `deadline` for Finished to have been told; true when it was (or no
    // take was begun). The threads are joined then.
    bool waitFinished(std::chrono::milliseconds deadline);
    // No take is being written: none was begun, Finished was told, or it was abandoned.
    bool finished() const;
    // The take's first failed write, else the closing's result once closed; Ok before.
    EncoderResult result() const;
    // For an exit that cannot wait for the disk: nothing more is written or told, what
    // is queued is dropped and the encoder is left open (the owner closes it, or leaves
    // the file to the next start's mend). True when the threads ended within `deadline`.
    // False: the writer is still blocked inside an encoder call; it is let go, returns
    // from that call when the disk answers and touches the encoder no more. Until then
    // the owner must keep the encoder alive (a program on its way out simply never
    // destroys it).
    bool abandon(std::chrono::milliseconds deadline);

    // Frames pushed and queued since begin().
    int64_t framesQueued() const;
    // Frames the encoder took.
    int64_t framesWritten() const;
    // The file's bytes, header included, as the encoder gave them after its last write or close.
    int64_t fileBytes() const;
    // How full the ring is, 0 to 1.
    double queuedFraction() const;
    int64_t capacityFrames() const;

private:
    struct Core;
    static void runWriter(Core& core);
    static void runNotices(Core& core);
    void joinEnded();

    // Shared with the threads: one left behind on a stuck disk keeps what it uses.
    std::shared_ptr<Core> m_core;
    std::thread m_writer;
    std::thread m_notices;
};

} // namespace tarvendo
