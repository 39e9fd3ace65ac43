/*
 * Moves captured audio from a producer thread to an encoder through a ring that two counters
 * describe: the producer advances head, the writer thread advances tail. A push copies samples in
 * and publishes head; the writer encodes straight from the ring, then gives the space back by
 * moving tail. A second thread watches the shared state and turns it into notices, ending with the
 * result of the close. The order is begin, pushes, finish, waitFinished; abandon is the way out
 * when the disk does not answer. The shared state sits in a reference-counted core, so a thread
 * left behind never outlives its data.
 */
#include "TakeWriter.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

namespace tarvendo {
namespace {

// The producer wakes the writer without taking a lock, so a wake-up can be missed: the
// writer looks again this often at the latest. It is woken at every push: writes held
// back into bursts of a quarter second made two sources' timing wander.
constexpr std::chrono::milliseconds kWriterTick{100};
// How often the notice thread looks at a write that may be blocked.
constexpr std::chrono::milliseconds kNoticeTick{500};

// Monotonic time, so a change of the wall clock cannot make a call look blocked.
int64_t nowNs()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // 0 stands for "no call under way".
    return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// Rounds down to whole frames but gives at least one, so the ring and the chunk are never empty.
// 100 ms at 48000 Hz stereo: 4800 frames, 9600 samples. Being a multiple of the channel count
// keeps frames from being split at the ring's end.
uint64_t samplesIn(std::chrono::milliseconds span, int32_t rateHz, int16_t channels)
{
    return uint64_t(std::max<int64_t>(1, int64_t{rateHz} * span.count() / 1000)) * uint64_t(channels);
}

} // namespace

// State shared by the owner and both threads. The atomics let push() and the encoder loop run
// without the mutex; the optionals and the plain flags further down need it.
struct TakeWriter::Core {
    Encoder* encoder = nullptr;
    Notify notify;
    int16_t channels = 1;
    // Indexed by head or tail modulo capacity; the counters themselves only grow, so head - tail
    // is the queued amount and full and empty stay distinct.
    std::vector<int16_t> ring;
    uint64_t capacity = 0;       // samples, whole frames
    uint64_t chunk = 0;          // samples per encoder write
    uint64_t slowQueue = 0;      // samples
    uint64_t recoveredQueue = 0; // samples

    // Samples ever queued (the producer's) and ever taken off the ring (the writer's, once written).
    std::atomic<uint64_t> head{0};
    std::atomic<uint64_t> tail{0};
    std::atomic<int64_t> framesWritten{0};
    std::atomic<int64_t> fileBytes{0};
    std::atomic<int64_t> callStartedNs{0}; // when the encoder call under way began; 0: none
    std::atomic<bool> finishAsked{false};
    std::atomic<bool> full{false};
    std::atomic<bool> stopped{false};   // push() takes nothing more
    std::atomic<bool> abandoned{false};
    // Set by the notice thread as it ends, and only if the take was not abandoned; begin() and the
    // destructor use it to tell a completed take from a running one.
    std::atomic<bool> done{false};      // Finished was told

    std::mutex lock;
    std::condition_variable writerWake;
    std::condition_variable noticeWake;
    std::condition_variable endWake;
    // Under lock:
    bool noticePending = false;
    std::optional<EncoderResult> failure; // the first failed write
    std::optional<EncoderResult> closed;  // what Finished says
    bool writerEnded = false;
    bool noticesEnded = false;
};

// A std::thread destroyed while joinable terminates the program, so both threads are joined or
// detached here on either branch.
TakeWriter::~TakeWriter()
{
    if (m_core && !m_core->done.load(std::memory_order_acquire))
        abandon(kAbandonDeadline);
    else
        joinEnded();
}

// Builds the new core in a local and installs it only once both threads run. After a failure past
// the first check m_core is null, so push() answers Stopped and finished() is true.
bool TakeWriter::begin(Encoder& encoder, int32_t rateHz, int16_t channels, Notify notify,
                       std::chrono::milliseconds capacity)
{
    if (m_core && !m_core->done.load(std::memory_order_acquire))
        return false;
    // Move-assigning over a joinable thread would terminate the program, so the ended threads of
    // the last take are joined before new ones are started.
    joinEnded();
    // Frees the old ring before the next one is allocated. The previous take's result and counters
    // are gone from here on.
    m_core.reset();
    if (!encoder.isOpen() || rateHz <= 0 || channels <= 0 || capacity.count() <= 0)
        return false;
    std::shared_ptr<Core> core;
    try {
        core = std::make_shared<Core>();
        core->capacity = samplesIn(capacity, rateHz, channels);
        // Filled now, so the take never waits for the kernel to find the pages.
        core->ring.assign(core->capacity, 0);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    core->encoder = &encoder;
    core->notify = std::move(notify);
    core->channels = channels;
    core->chunk = samplesIn(kChunk, rateHz, channels);
    core->slowQueue = samplesIn(kSlowQueue, rateHz, channels);
    core->recoveredQueue = samplesIn(kRecoveredQueue, rateHz, channels);
    // Read while the encoder is still the owner's; once the writer thread starts, the encoder may
    // not be touched here.
    core->fileBytes.store(encoder.bytesWritten(), std::memory_order_relaxed);
    try {
        // Each lambda holds its own shared_ptr copy, which keeps the ring and flags alive even if
        // the thread is detached later.
        m_writer = std::thread([core] { runWriter(*core); });
        m_notices = std::thread([core] { runNotices(*core); });
    } catch (const std::system_error&) {
        // The writer has nothing queued: it ends at once, without touching the encoder.
        {
            const std::lock_guard<std::mutex> hold(core->lock);
            core->abandoned.store(true, std::memory_order_release);
        }
        core->writerWake.notify_all();
        // Not joinable when the first thread was the one that failed to start. The join also
        // guarantees the encoder is the caller's again when false is returned.
        if (m_writer.joinable())
            m_writer.join();
        return false;
    }
    m_core = std::move(core);
    return true;
}

// Runs on the single producer thread, which is why head needs no compare-and-swap. Room is checked
// for the whole burst before anything is copied, so a burst is queued entirely or not at all.
TakeWriter::PushResult TakeWriter::push(std::span<const int16_t> samples) noexcept
{
    Core* c = m_core.get();
    if (!c || c->stopped.load(std::memory_order_acquire))
        return PushResult::Stopped;
    // Drops a trailing partial frame: 7 stereo samples queue 6. This keeps head on a frame
    // boundary, which the writer's arithmetic relies on.
    const uint64_t n = samples.size() - samples.size() % uint64_t(c->channels);
    if (n == 0)
        return PushResult::Ok;
    const uint64_t head = c->head.load(std::memory_order_relaxed);
    // The acquire pairs with the writer's release of tail: the encoder has finished reading the
    // slots before they are overwritten here.
    uint64_t tail = c->tail.load(std::memory_order_acquire);
    // A burst bigger than the room left (a device handing over seconds at once): a disk
    // that answers makes room within moments, a stalled one ends the take after kRoomWait.
    for (const auto deadline = std::chrono::steady_clock::now() + kRoomWait;
         head - tail + n > c->capacity && std::chrono::steady_clock::now() < deadline &&
         !c->stopped.load(std::memory_order_acquire);
         tail = c->tail.load(std::memory_order_acquire)) {
        c->writerWake.notify_one();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (c->stopped.load(std::memory_order_acquire))
        return PushResult::Stopped;
    if (head - tail + n > c->capacity) {
        // Stored before finishAsked, so by the time the notice thread sees the closing result it
        // also sees this flag, and Full is told ahead of Finished.
        c->full.store(true, std::memory_order_release);
        c->stopped.store(true, std::memory_order_release);
        c->finishAsked.store(true, std::memory_order_release);
        c->writerWake.notify_one();
        c->noticeWake.notify_one();
        return PushResult::Full;
    }
    // A burst that crosses the ring's end is copied in two parts. With capacity 960000, head at
    // 955000 and 9600 samples, 5000 go to the end and 4600 to the start.
    const uint64_t at = head % c->capacity;
    const uint64_t first = std::min(n, c->capacity - at);
    std::memcpy(c->ring.data() + at, samples.data(), first * sizeof(int16_t));
    if (n > first)
        std::memcpy(c->ring.data(), samples.data() + first, (n - first) * sizeof(int16_t));
    // Published after the copies; the release makes the samples visible to the writer that reads
    // this head.
    c->head.store(head + n, std::memory_order_release);
    c->writerWake.notify_one();
    return PushResult::Ok;
}

// Only sets flags and wakes the writer, without the lock; a wake-up lost this way costs at most
// one kWriterTick. Calling it again changes nothing.
void TakeWriter::finish() noexcept
{
    Core* c = m_core.get();
    if (!c)
        return;
    c->stopped.store(true, std::memory_order_release);
    // After every push: the writer that sees it also sees all they queued.
    c->finishAsked.store(true, std::memory_order_release);
    c->writerWake.notify_one();
}

// Drains the ring until it is empty and finishing was asked, a write fails, or the take is
// abandoned. The first two paths close the encoder; the last leaves it open. All of them report
// the end under the lock.
void TakeWriter::runWriter(Core& c)
{
    EncoderResult failure = EncoderResult::Ok;
    for (;;) {
        if (c.abandoned.load(std::memory_order_acquire))
            break;
        // Must be read before head. Seen true, it guarantees the head read next is final; in the
        // other order a push and a finish() between the two reads would end the loop with samples
        // still queued.
        const bool finishing = c.finishAsked.load(std::memory_order_acquire);
        const uint64_t head = c.head.load(std::memory_order_acquire);
        const uint64_t tail = c.tail.load(std::memory_order_relaxed);
        if (head == tail) {
            if (finishing)
                break;
            std::unique_lock<std::mutex> hold(c.lock);
            c.writerWake.wait_for(hold, kWriterTick, [&] {
                return c.head.load(std::memory_order_acquire) != tail ||
                       c.finishAsked.load(std::memory_order_acquire) || c.abandoned.load(std::memory_order_acquire);
            });
            continue;
        }
        // Straight from the ring: its place is given back only once the encoder has it.
        const uint64_t at = tail % c.capacity;
        // Limited by what is queued, by one chunk and by the ring's end, since the encoder needs
        // contiguous memory. With tail at 955000 of 960000 at most 5000 samples go now, and the
        // next round starts at index 0. All three limits are whole frames, so n is too.
        const uint64_t n = std::min({head - tail, c.chunk, c.capacity - at});
        // The start time brackets the call, letting the notice thread measure a write that has not
        // returned.
        c.callStartedNs.store(nowNs(), std::memory_order_release);
        const EncoderResult result = c.encoder->write({c.ring.data() + at, size_t(n)});
        c.callStartedNs.store(0, std::memory_order_release);
        // Abandoned meanwhile: the encoder may be the owner's again (see abandon()).
        if (c.abandoned.load(std::memory_order_acquire))
            break;
        c.fileBytes.store(c.encoder->bytesWritten(), std::memory_order_relaxed);
        if (result != EncoderResult::Ok) {
            failure = result;
            // Set before the queue is emptied, so the producer stops adding to a take that no
            // longer writes.
            c.stopped.store(true, std::memory_order_release);
            // The rest is dropped: a file that failed takes nothing more.
            c.tail.store(c.head.load(std::memory_order_acquire), std::memory_order_release);
            {
                const std::lock_guard<std::mutex> hold(c.lock);
                c.failure = result;
                c.noticePending = true;
            }
            c.noticeWake.notify_one();
            break;
        }
        c.tail.store(tail + n, std::memory_order_release);
        c.framesWritten.fetch_add(int64_t(n / uint64_t(c.channels)), std::memory_order_relaxed);
    }
    // Stays empty when abandoned, which is how the notice thread knows there is no Finished to
    // tell. After a failed write the encoder is still closed, but the write's error is kept over
    // the close's result.
    std::optional<EncoderResult> closed;
    if (!c.abandoned.load(std::memory_order_acquire)) {
        c.callStartedNs.store(nowNs(), std::memory_order_release);
        const EncoderResult result = c.encoder->close();
        c.callStartedNs.store(0, std::memory_order_release);
        c.fileBytes.store(c.encoder->bytesWritten(), std::memory_order_relaxed);
        closed = failure != EncoderResult::Ok ? failure : result;
    }
    {
        const std::lock_guard<std::mutex> hold(c.lock);
        // Set together with writerEnded under one lock, so the notice thread cannot see the writer
        // ended and mistake a pending result for an abandoned take.
        c.closed = closed;
        c.noticePending = true;
        c.writerEnded = true;
    }
    c.noticeWake.notify_one();
    c.endWake.notify_all();
}

// Wakes on a pending notice or every kNoticeTick, copies the locked state and then notifies
// outside the lock. The tick is what discovers a blocked write, since a stuck writer cannot
// signal. Local flags keep Full and Failed from being told twice.
void TakeWriter::runNotices(Core& c)
{
    const auto tell = [&c](WriterNotice::Kind kind, EncoderResult result) {
        if (c.notify && !c.abandoned.load(std::memory_order_acquire))
            c.notify(WriterNotice{kind, result});
    };
    const int64_t slowCallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kSlowCall).count();
    bool slow = false;
    bool fullTold = false;
    bool failedTold = false;
    bool finishedTold = false;
    for (;;) {
        std::optional<EncoderResult> failure;
        std::optional<EncoderResult> closed;
        {
            std::unique_lock<std::mutex> hold(c.lock);
            c.noticeWake.wait_for(hold, kNoticeTick,
                                  [&c] { return c.noticePending || c.abandoned.load(std::memory_order_acquire); });
            c.noticePending = false;
            failure = c.failure;
            closed = c.closed;
            if (c.writerEnded && !closed)
                break; // abandoned
        }
        if (c.abandoned.load(std::memory_order_acquire))
            break;
        const int64_t started = c.callStartedNs.load(std::memory_order_acquire);
        const bool blocked = started != 0 && nowNs() - started > slowCallNs;
        // Tail is read before head: head only grows and is never behind tail, so the unsigned
        // difference cannot wrap below zero.
        const uint64_t tail = c.tail.load(std::memory_order_acquire);
        const uint64_t queued = c.head.load(std::memory_order_acquire) - tail;
        // The two thresholds lie apart so the state does not flicker: at 48000 Hz stereo, Slow
        // comes above 192000 queued samples and Recovered below 48000.
        if (!slow && !closed && (blocked || queued > c.slowQueue)) {
            slow = true;
            tell(WriterNotice::Slow, EncoderResult::Ok);
        }
        if (!fullTold && c.full.load(std::memory_order_acquire)) {
            fullTold = true;
            tell(WriterNotice::Full, EncoderResult::Ok);
        }
        // Checked ahead of the closing result because both can arrive in one pass, and Failed has
        // to precede Finished.
        if (failure && !failedTold) {
            failedTold = true;
            tell(WriterNotice::Failed, *failure);
        }
        if (slow && !blocked && !failure && !closed && queued < c.recoveredQueue) {
            slow = false;
            tell(WriterNotice::Recovered, EncoderResult::Ok);
        }
        if (closed) {
            tell(WriterNotice::Finished, *closed);
            // An abandon() that arrived around the last notice may have suppressed it, so it is
            // not counted as told.
            finishedTold = !c.abandoned.load(std::memory_order_acquire);
            break;
        }
    }
    {
        // Both values change under the lock, so a waiter that sees noticesEnded also reads the
        // final done.
        const std::lock_guard<std::mutex> hold(c.lock);
        c.noticesEnded = true;
        c.done.store(finishedTold, std::memory_order_release);
    }
    c.endWake.notify_all();
}

// A timeout leaves the threads running and the call can be repeated. After success the core is
// kept, so result() and the counters stay readable until the next begin() or an abandon().
bool TakeWriter::waitFinished(std::chrono::milliseconds deadline)
{
    if (!m_core)
        return true;
    Core& c = *m_core;
    {
        std::unique_lock<std::mutex> hold(c.lock);
        if (!c.endWake.wait_for(hold, deadline, [&c] { return c.writerEnded && c.noticesEnded; }))
            return false;
    }
    // Both threads are past their last step: these joins return at once.
    joinEnded();
    return c.done.load(std::memory_order_acquire);
}

bool TakeWriter::finished() const
{
    return !m_core || m_core->done.load(std::memory_order_acquire);
}

// Takes the lock because the optionals are not atomic. A write failure shows here before the file
// is closed.
EncoderResult TakeWriter::result() const
{
    if (!m_core)
        return EncoderResult::Ok;
    const std::lock_guard<std::mutex> hold(m_core->lock);
    return m_core->failure.value_or(m_core->closed.value_or(EncoderResult::Ok));
}

bool TakeWriter::abandon(std::chrono::milliseconds deadline)
{
    if (!m_core)
        return true;
    Core& c = *m_core;
    {
        // Changing the flags under the lock means a thread between testing its condition and going
        // to sleep cannot miss the wake-up.
        const std::lock_guard<std::mutex> hold(c.lock);
        c.abandoned.store(true, std::memory_order_release);
        c.stopped.store(true, std::memory_order_release);
    }
    c.writerWake.notify_all();
    c.noticeWake.notify_all();
    bool writerEnded = false;
    bool noticesEnded = false;
    {
        std::unique_lock<std::mutex> hold(c.lock);
        // The return value is not needed: the flags copied below decide for each thread separately
        // whether it is joined or detached.
        c.endWake.wait_for(hold, deadline, [&c] { return c.writerEnded && c.noticesEnded; });
        writerEnded = c.writerEnded;
        noticesEnded = c.noticesEnded;
    }
    // A thread still inside the disk or a notice is let go; it holds the core itself.
    if (m_writer.joinable())
        writerEnded ? m_writer.join() : m_writer.detach();
    if (m_notices.joinable())
        noticesEnded ? m_notices.join() : m_notices.detach();
    // Drops only the owner's reference; a detached thread frees the core when it returns.
    m_core.reset();
    return writerEnded && noticesEnded;
}

// Blocks until the threads return, so call it only once they are at their end. Does nothing for
// threads already joined or never started.
void TakeWriter::joinEnded()
{
    if (m_writer.joinable())
        m_writer.join();
    if (m_notices.joinable())
        m_notices.join();
}

// Counts what was queued, including samples dropped later by a failed write, so it can stay above
// framesWritten().
int64_t TakeWriter::framesQueued() const
{
    return m_core ? int64_t(m_core->head.load(std::memory_order_acquire) / uint64_t(m_core->channels)) : 0;
}

int64_t TakeWriter::framesWritten() const
{
    return m_core ? m_core->framesWritten.load(std::memory_order_relaxed) : 0;
}

int64_t TakeWriter::fileBytes() const
{
    return m_core ? m_core->fileBytes.load(std::memory_order_relaxed) : 0;
}

double TakeWriter::queuedFraction() const
{
    if (!m_core)
        return 0.0;
    // Tail first, for the same reason as in runNotices().
    const uint64_t tail = m_core->tail.load(std::memory_order_acquire);
    const uint64_t queued = m_core->head.load(std::memory_order_acquire) - tail;
    return double(queued) / double(m_core->capacity);
}

int64_t TakeWriter::capacityFrames() const
{
    return m_core ? int64_t(m_core->capacity / uint64_t(m_core->channels)) : 0;
}

} // namespace tarvendo
