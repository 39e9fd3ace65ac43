#include "wavein/WaveIn.h"

#include "alsa/AlsaCaptureStream.h"
#include "ClockGapDetector.h"
#include "StreamClock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace tarvendo::platform {
namespace {

constexpr uint32_t kMinRateHz = 1000;
constexpr uint32_t kMaxRateHz = 384000;
constexpr uint32_t kMaxChannels = 32;

WaveResult failure(int code, std::string text)
{
    return {code, std::move(text)};
}

// Opens on a thread of its own: a stream behind a sound server that is there but does
// not answer would hold the caller until the server's library gives up (half a
// minute). Given up after kAnswerTimeout; the thread then closes what it opened
// whenever the device lets it go.
WaveResult openBounded(const CaptureStreamOpener& opener, std::unique_ptr<CaptureStream>& stream)
{
    struct Opening {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;    // under mutex
        bool givenUp = false; // under mutex
        std::unique_ptr<CaptureStream> stream;
        WaveResult result;
    };
    auto opening = std::make_shared<Opening>();
    try {
        std::thread([opening, opener] {
            std::unique_ptr<CaptureStream> opened;
            WaveResult result = opener(opened);
            if (!result.ok())
                opened.reset();
            std::unique_lock lock(opening->mutex);
            if (opening->givenUp) {
                lock.unlock();
                opened.reset();
                return;
            }
            opening->stream = std::move(opened);
            opening->result = std::move(result);
            opening->done = true;
            opening->finished.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return failure(kWaveNoMemory, std::string("cannot start the opening thread: ") + e.what());
    }
    std::unique_lock lock(opening->mutex);
    if (!opening->finished.wait_for(lock, WaveIn::kAnswerTimeout, [&] { return opening->done; })) {
        opening->givenUp = true;
        return failure(kWaveNoAnswer, "打开设备时设备没有响应（声音服务器是否卡住了？）");
    }
    if (opening->result.ok() && !opening->stream)
        return failure(kWaveError, "the device gave no stream");
    stream = std::move(opening->stream);
    return std::move(opening->result);
}

std::atomic<int> g_abandoned{0};

} // namespace

namespace detail {

// Everything the capture thread touches. Shared by the WaveIn and its thread; a
// thread given up on holds the last reference and frees it when it ends.
struct WaveInCore final : CaptureStreamEvents {
    using Clock = std::chrono::steady_clock;
    enum class Command { None, Start, Stop, Reset, Quit };

    // Set by open before the thread starts, then the thread's.
    std::unique_ptr<CaptureStream> stream;
    uint32_t rateHz = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t deviceBufferFrames = 0;
    uint32_t periodFrames = 0;
    // The device is read into this first: a thread stuck in a read writes into its own memory only.
    std::vector<char> readBuffer;
    std::atomic<std::thread::id> threadId{};
    std::thread thread; // the callers' side: joined by close, detached by a give-up
    ClockGapDetector gaps; // the thread's: losses nobody reports (a server that dropped audio unsaid)
    StreamClock clock;     // the thread's: the device's rate against the steady clock

    std::mutex mutex;
    std::condition_variable changed;
    int wakeFd = -1;                   // written under mutex; closed by the thread as it ends
    WaveHeader* head = nullptr;        // under mutex; the front is being filled
    WaveHeader* tail = nullptr;        // under mutex
    WaveIn::DoneCallback onDone;       // under mutex; called outside it, with inCallback set
    WaveIn::FailCallback onFail;       // likewise
    bool closing = false;              // under mutex: a close (or the destructor) has begun
    Command command = Command::None;   // under mutex
    bool commandBusy = false;          // under mutex: a caller waits for its command's result
    WaveResult commandResult;          // under mutex
    bool running = false;              // under mutex; written by the capture thread only
    bool silentClose = false;          // under mutex: the destructor wants no callbacks
    bool inCallback = false;           // under mutex: the thread runs a callback
    Clock::time_point callbackEnded{}; // under mutex: when the last callback returned
    bool abandoned = false;            // under mutex: the callers gave the thread up
    bool ended = false;                // under mutex: the thread let go of the device

    std::atomic<uint64_t> framesRecorded{0};
    std::atomic<uint32_t> overruns{0};
    std::atomic<uint64_t> framesLost{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> open{false};
    std::atomic<double> measuredRateHz{0.0};
    std::atomic<int64_t> latencyUs{-1};
    std::atomic<int64_t> beforeReadyUs{-1};

    // The capture thread.
    void threadMain();
    WaveResult doStart();
    void doStop();
    void doReset();
    void doQuit();
    long readIntoFront(long maxFrames);
    void fail(const std::string& text);
    void finishFront();
    void finishPartial();
    void waitForWork(bool withDevice);
    void noteStarted();
    // After a read: a gap the clock shows counts as a dropout; the timing moves on.
    void noteRead(long frames, Clock::time_point now, std::optional<std::chrono::microseconds> delay);
    void countGap(uint64_t frames);
    void releaseDevice();

    // What the stream tells (CaptureStreamEvents).
    void lost(uint64_t frames) override;
    bool commandWaiting() override;

    // Either side. Requires mutex.
    void wakeLocked();

    // The callers' side. Waits, under lock, until done() holds, counting only the
    // capture thread's own time: false when it did not answer within kAnswerTimeout.
    template <typename Done>
    bool awaitThread(std::unique_lock<std::mutex>& lock, Done done);
    // Detaches the queue and the callbacks from a thread that does not answer; unlocks.
    void giveUp(std::unique_lock<std::mutex>& lock, bool silent);
    WaveResult runCommand(Command command);
};

template <typename Done>
bool WaveInCore::awaitThread(std::unique_lock<std::mutex>& lock, Done done)
{
    const auto begun = Clock::now();
    for (;;) {
        if (done())
            return true;
        if (inCallback) {
            // The caller's own code: it may take its time, and the device is answering.
            changed.wait(lock, [&] { return done() || !inCallback; });
            continue;
        }
        const auto deadline = std::max(begun, callbackEnded) + WaveIn::kAnswerTimeout;
        if (Clock::now() >= deadline)
            return false;
        changed.wait_until(lock, deadline, [&] { return done() || inCallback; });
    }
}

void WaveInCore::giveUp(std::unique_lock<std::mutex>& lock, bool silent)
{
    abandoned = true;
    closing = true;
    open.store(false, std::memory_order_release);
    WaveHeader* partial = nullptr;
    // The destructor's headers may be gone already: it forgets them without a touch.
    if (!silent) {
        for (WaveHeader* header = head; header;) {
            WaveHeader* next = header->m_next;
            header->m_next = nullptr;
            if (!partial && header->m_bytesRecorded.load(std::memory_order_relaxed) > 0)
                partial = header;
            header->m_flags.store((header->m_flags.load(std::memory_order_relaxed) & ~WaveHeader::kInQueue) |
                                      WaveHeader::kDone,
                                  std::memory_order_release);
            header = next;
        }
    }
    head = tail = nullptr;
    WaveIn::DoneCallback done = std::move(onDone);
    WaveIn::FailCallback dropped = std::move(onFail);
    onDone = nullptr;
    onFail = nullptr;
    g_abandoned.fetch_add(1, std::memory_order_acq_rel);
    // A thread that is only asleep ends at once; a stuck one when the device lets go.
    wakeLocked();
    thread.detach();
    lock.unlock();
    changed.notify_all();
    if (partial && done)
        done(*partial);
}

WaveResult WaveInCore::runCommand(Command what)
{
    if (!open.load(std::memory_order_acquire))
        return failure(kWaveInvalidHandle, "the wave input is not open");
    if (std::this_thread::get_id() == threadId.load())
        return failure(kWaveError, "called from the capture thread");
    std::unique_lock lock(mutex);
    auto gone = [this] { return !open.load(std::memory_order_acquire) || closing; };
    // One command at a time; a second caller waits for the first, which is bounded.
    changed.wait(lock, [&] { return gone() || (command == Command::None && !commandBusy); });
    if (gone())
        return failure(kWaveInvalidHandle, "the wave input is closing");
    commandBusy = true;
    command = what;
    wakeLocked();
    if (!awaitThread(lock, [this] { return command == Command::None; })) {
        giveUp(lock, false);
        return failure(kWaveNoAnswer, "设备没有响应：录音已放弃");
    }
    WaveResult result = std::move(commandResult);
    commandResult = {};
    commandBusy = false;
    lock.unlock();
    changed.notify_all();
    return result;
}

void WaveInCore::wakeLocked()
{
    if (wakeFd < 0)
        return;
    const uint64_t one = 1;
    // A full counter still wakes the thread; nothing else can go wrong here.
    [[maybe_unused]] ssize_t written = ::write(wakeFd, &one, sizeof one);
}

bool WaveInCore::commandWaiting()
{
    std::lock_guard lock(mutex);
    return command != Command::None;
}

void WaveInCore::threadMain()
{
    for (;;) {
        Command now;
        bool reading;
        {
            std::lock_guard lock(mutex);
            if (abandoned)
                break;
            now = command;
            reading = running && head != nullptr;
        }
        if (now != Command::None) {
            WaveResult result;
            switch (now) {
            case Command::Start:
                result = doStart();
                break;
            case Command::Stop:
                doStop();
                break;
            case Command::Reset:
                doReset();
                break;
            case Command::Quit:
                doQuit();
                break;
            case Command::None:
                break;
            }
            {
                std::lock_guard lock(mutex);
                commandResult = std::move(result);
                command = Command::None;
            }
            changed.notify_all();
            if (now == Command::Quit)
                break;
            continue;
        }
        if (!reading) {
            waitForWork(false);
            continue;
        }
        // As much as the header takes, but no plugin reads more than its ring in one call.
        const long got = readIntoFront(std::max<long>(deviceBufferFrames, periodFrames));
        if (got < 0) {
            fail(stream->failureText());
        } else if (got == 0) {
            waitForWork(true);
        }
    }
    releaseDevice();
}

void WaveInCore::releaseDevice()
{
    // May wait for a device that still does not answer; nobody waits for this thread then.
    stream.reset();
    {
        std::lock_guard lock(mutex);
        ::close(wakeFd);
        wakeFd = -1;
        ended = true;
        if (abandoned)
            g_abandoned.fetch_sub(1, std::memory_order_acq_rel);
    }
    changed.notify_all();
}

void WaveInCore::noteStarted()
{
    // Also after a loss the stream measured: its frames are counted, the level starts afresh.
    const auto now = Clock::now();
    const uint64_t position = framesRecorded.load(std::memory_order_acquire) + framesLost.load(std::memory_order_acquire);
    gaps.start(now, position);
    clock.start(now);
    measuredRateHz.store(0.0, std::memory_order_relaxed);
    latencyUs.store(-1, std::memory_order_relaxed);
    beforeReadyUs.store(-1, std::memory_order_relaxed);
}

void WaveInCore::lost(uint64_t frames)
{
    overruns.fetch_add(1, std::memory_order_acq_rel);
    framesLost.fetch_add(frames, std::memory_order_acq_rel);
    const uint64_t position = framesRecorded.load(std::memory_order_acquire) + framesLost.load(std::memory_order_acquire);
    gaps.start(Clock::now(), position);
}

WaveResult WaveInCore::doStart()
{
    if (failed.load())
        return failure(kWaveError, "the device has failed");
    {
        std::lock_guard lock(mutex);
        if (running)
            return {};
    }
    if (WaveResult started = stream->start(*this); !started.ok())
        return started;
    noteStarted();
    std::lock_guard lock(mutex);
    running = true;
    return {};
}

void WaveInCore::doStop()
{
    {
        std::lock_guard lock(mutex);
        if (!running)
            return;
    }
    // Collect what the device captured up to now, then return the partly filled buffer.
    long avail = stream->available();
    while (avail > 0) {
        const long got = readIntoFront(avail);
        if (got <= 0)
            break;
        avail -= got;
    }
    gaps.finish();
    stream->stop();
    {
        std::lock_guard lock(mutex);
        running = false;
    }
    finishPartial();
}

void WaveInCore::doReset()
{
    doStop();
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (!head)
                break;
        }
        finishFront();
    }
    framesRecorded.store(0, std::memory_order_release);
}

void WaveInCore::doQuit()
{
    bool silent;
    {
        std::lock_guard lock(mutex);
        silent = silentClose;
    }
    if (!silent)
        doReset();
    stream->stop();
    std::lock_guard lock(mutex);
    running = false;
    // Abandoned headers may be gone already: forget them without a touch.
    head = tail = nullptr;
}

long WaveInCore::readIntoFront(long maxFrames)
{
    WaveHeader* header;
    uint32_t filled;
    long spaceFrames;
    {
        std::lock_guard lock(mutex);
        if (!head)
            return 0;
        header = head;
        // Only this thread writes bytesRecorded while the header is queued.
        filled = header->m_bytesRecorded.load(std::memory_order_relaxed);
        const uint32_t capacity = header->bufferLength / bytesPerFrame * bytesPerFrame;
        spaceFrames = static_cast<long>((capacity - filled) / bytesPerFrame);
    }
    const long bufferFrames = static_cast<long>(readBuffer.size() / bytesPerFrame);
    const long frames = std::min({spaceFrames, maxFrames, bufferFrames});
    const long got = stream->read(readBuffer.data(), frames, *this);
    const auto readAt = Clock::now();
    // The newest frame ready is the one taken as captured at readAt: what the read left
    // behind came after the header's last frame.
    const long left = got > 0 ? std::max(stream->leftAfterRead(), 0L) : 0;
    const std::optional<std::chrono::microseconds> delay = got >= 0 ? stream->latency() : std::nullopt;

    if (got == 0)
        noteRead(0, readAt, delay);
    if (got <= 0)
        return got;
    {
        std::lock_guard lock(mutex);
        // Only a give-up takes the front header away from under this thread.
        if (head != header)
            return 0;
        std::memcpy(static_cast<char*>(header->data) + filled, readBuffer.data(),
                    static_cast<std::size_t>(got) * bytesPerFrame);
        const uint32_t bytes = filled + static_cast<uint32_t>(got) * bytesPerFrame;
        // The newest frame ready is taken as captured when it was read: late by the
        // stream's delay and by however long the reader slept past its coming, which the
        // mix's reader allows for. (The server's own latency figures step by milliseconds
        // as its timing updates come.) Without the frames left behind, a header that ends
        // inside what a fragment brought would look late by the rest of the fragment.
        const auto span =
            std::chrono::nanoseconds((int64_t(bytes / bytesPerFrame) + int64_t(left)) * 1000000000 / rateHz);
        const int64_t firstNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>((readAt - span).time_since_epoch()).count();
        header->m_firstFrameNs.store(firstNs, std::memory_order_relaxed);
        header->m_bytesRecorded.store(bytes, std::memory_order_relaxed);
        framesRecorded.fetch_add(static_cast<uint64_t>(got), std::memory_order_acq_rel);
    }
    if (delay) {
        // The delay is the age of the first frame still waiting: what came after the
        // header's last frame, which the header's time already counts, is not of it.
        const int64_t waiting = int64_t(left) * 1000000 / int64_t(rateHz);
        const std::optional<std::chrono::microseconds> held = stream->heldBeforeReady();
        beforeReadyUs.store(held ? held->count() : std::max<int64_t>(delay->count() - waiting, 0),
                            std::memory_order_relaxed);
    }
    noteRead(got, readAt, delay);
    if (got == spaceFrames)
        finishFront();
    return got;
}

void WaveInCore::noteRead(long frames, Clock::time_point now, std::optional<std::chrono::microseconds> delay)
{
    // The last reading stands while the stream cannot tell.
    if (delay)
        latencyUs.store(delay->count(), std::memory_order_relaxed);
    const uint64_t position = framesRecorded.load(std::memory_order_acquire) + framesLost.load(std::memory_order_acquire);
    if (frames > 0) {
        countGap(gaps.update(now, position));
        return;
    }
    // Caught up with the device: the position stands for the device's own clock.
    gaps.deviceEmpty();
    clock.caughtUp(now, position);
    if (const double rate = clock.rateHz(); rate > 0)
        measuredRateHz.store(rate, std::memory_order_relaxed);
}

void WaveInCore::countGap(uint64_t frames)
{
    if (frames == 0)
        return;
    overruns.fetch_add(1, std::memory_order_acq_rel);
    framesLost.fetch_add(frames, std::memory_order_acq_rel);
}

void WaveInCore::finishFront()
{
    WaveHeader* header;
    bool call;
    {
        std::lock_guard lock(mutex);
        if (!head)
            return;
        header = head;
        head = header->m_next;
        if (!head)
            tail = nullptr;
        header->m_next = nullptr;
        // Publishes the samples and bytesRecorded with the flag.
        header->m_flags.store((header->m_flags.load(std::memory_order_relaxed) & ~WaveHeader::kInQueue) |
                                  WaveHeader::kDone,
                              std::memory_order_release);
        call = !silentClose && onDone;
        inCallback = call;
    }
    if (!call)
        return;
    onDone(*header);
    {
        std::lock_guard lock(mutex);
        inCallback = false;
        callbackEnded = Clock::now();
    }
    changed.notify_all();
}

void WaveInCore::finishPartial()
{
    bool partial;
    {
        std::lock_guard lock(mutex);
        partial = head && head->m_bytesRecorded.load(std::memory_order_relaxed) > 0;
    }
    if (partial)
        finishFront();
}

void WaveInCore::fail(const std::string& text)
{
    failed.store(true, std::memory_order_release);
    stream->stop();
    {
        std::lock_guard lock(mutex);
        running = false;
    }
    finishPartial();
    bool call;
    {
        std::lock_guard lock(mutex);
        call = !silentClose && onFail;
        inCallback = call;
    }
    if (!call)
        return;
    onFail(text);
    {
        std::lock_guard lock(mutex);
        inCallback = false;
        callbackEnded = Clock::now();
    }
    changed.notify_all();
}

void WaveInCore::waitForWork(bool withDevice)
{
    if (withDevice) {
        uint32_t spaceFrames = 0;
        {
            std::lock_guard lock(mutex);
            if (head)
                spaceFrames = (head->bufferLength / bytesPerFrame * bytesPerFrame -
                               head->m_bytesRecorded.load(std::memory_order_relaxed)) /
                              bytesPerFrame;
        }
        if (!stream->wait(wakeFd, spaceFrames, *this))
            fail(stream->failureText());
        return;
    }
    pollfd wake{wakeFd, POLLIN, 0};
    if (::poll(&wake, 1, -1) > 0 && wake.revents) {
        uint64_t count;
        [[maybe_unused]] ssize_t got = ::read(wakeFd, &count, sizeof count);
    }
}

} // namespace detail

int WaveIn::abandonedThreads()
{
    return g_abandoned.load(std::memory_order_acquire);
}

std::shared_ptr<WaveIn::Core> WaveIn::core() const
{
    std::lock_guard lock(m_coreMutex);
    return m_core;
}

WaveIn::~WaveIn()
{
    const std::shared_ptr<Core> c = core();
    if (!c || !c->open.load(std::memory_order_acquire))
        return;
    if (std::this_thread::get_id() == c->threadId.load()) {
        // The capture thread cannot join itself, and returning into a destroyed
        // object would be worse: stop here, loudly.
        std::fputs("tarvendo: a WaveIn was destroyed from its own capture callback; "
                   "destroy it from another thread after stop, reset and close\n",
                   stderr);
        std::abort();
    }
    closeCore(true);
}

WaveResult WaveIn::open(const std::string& pcmId, uint32_t rateHz, uint32_t channels,
                        DoneCallback onDone, FailCallback onFail)
{
    return open(
        [pcmId, rateHz, channels](std::unique_ptr<CaptureStream>& stream) {
            return AlsaCaptureStream::open(pcmId, rateHz, channels, stream);
        },
        rateHz, channels, std::move(onDone), std::move(onFail));
}

WaveResult WaveIn::open(const CaptureStreamOpener& opener, uint32_t rateHz, uint32_t channels,
                        DoneCallback onDone, FailCallback onFail)
{
    if (isOpen())
        return failure(kWaveAllocated, "the wave input is already open");
    if (channels < 1 || channels > kMaxChannels)
        return failure(kWaveInvalidParam, "channel count " + std::to_string(channels) + " out of range");
    if (rateHz < kMinRateHz || rateHz > kMaxRateHz)
        return failure(kWaveInvalidParam, "sample rate " + std::to_string(rateHz) + " Hz out of range");

    std::unique_ptr<CaptureStream> stream;
    if (WaveResult result = openBounded(opener, stream); !result.ok())
        return result;
    const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0)
        return failure(kWaveNoMemory, "cannot create the capture thread's wake-up");

    auto c = std::make_shared<Core>();
    c->wakeFd = wakeFd;
    c->rateHz = rateHz;
    c->clock = StreamClock(rateHz);
    c->bytesPerFrame = 2 * channels;
    c->deviceBufferFrames = stream->bufferFrames();
    c->periodFrames = std::max<uint32_t>(stream->periodFrames(), 1);
    c->gaps = ClockGapDetector(rateHz, c->periodFrames);
    c->readBuffer.resize(std::size_t(std::max(c->deviceBufferFrames, c->periodFrames)) * c->bytesPerFrame);
    c->stream = std::move(stream);
    c->onDone = std::move(onDone);
    c->onFail = std::move(onFail);
    try {
        // The thread holds the core too: given up on, it frees what it owns as it ends.
        c->thread = std::thread([c] { c->threadMain(); });
    } catch (const std::system_error& e) {
        ::close(wakeFd);
        return failure(kWaveNoMemory, std::string("cannot start the capture thread: ") + e.what());
    }
    c->threadId.store(c->thread.get_id());
    c->open.store(true, std::memory_order_release);
    std::lock_guard lock(m_coreMutex);
    m_core = std::move(c);
    return {};
}

bool WaveIn::isOpen() const
{
    const std::shared_ptr<Core> c = core();
    return c && c->open.load(std::memory_order_acquire);
}

uint64_t WaveIn::framesRecorded() const
{
    const std::shared_ptr<Core> c = core();
    return c ? c->framesRecorded.load(std::memory_order_acquire) : 0;
}

uint32_t WaveIn::overrunCount() const
{
    const std::shared_ptr<Core> c = core();
    return c ? c->overruns.load(std::memory_order_acquire) : 0;
}

uint64_t WaveIn::framesLost() const
{
    const std::shared_ptr<Core> c = core();
    return c ? c->framesLost.load(std::memory_order_acquire) : 0;
}

bool WaveIn::hasFailed() const
{
    const std::shared_ptr<Core> c = core();
    return c && c->failed.load(std::memory_order_acquire);
}

bool WaveIn::hasPendingCommand() const
{
    const std::shared_ptr<Core> c = core();
    if (!c)
        return false;
    std::lock_guard lock(c->mutex);
    return c->command != Core::Command::None;
}

bool WaveIn::wasAbandoned() const
{
    const std::shared_ptr<Core> c = core();
    if (!c)
        return false;
    std::lock_guard lock(c->mutex);
    return c->abandoned;
}

uint32_t WaveIn::deviceBufferFrames() const
{
    const std::shared_ptr<Core> c = core();
    return c ? c->deviceBufferFrames : 0;
}

WaveIn::Timing WaveIn::timing() const
{
    Timing timing;
    const std::shared_ptr<Core> c = core();
    if (!c)
        return timing;
    timing.measuredRateHz = c->measuredRateHz.load(std::memory_order_relaxed);
    if (const int64_t us = c->latencyUs.load(std::memory_order_relaxed); us >= 0)
        timing.latency = std::chrono::microseconds(us);
    if (const int64_t us = c->beforeReadyUs.load(std::memory_order_relaxed); us >= 0)
        timing.beforeReady = std::chrono::microseconds(us);
    return timing;
}

uint32_t WaveIn::bytesPerFrame() const
{
    const std::shared_ptr<Core> c = core();
    return c ? c->bytesPerFrame : 0;
}

WaveResult WaveIn::prepareHeader(WaveHeader& header)
{
    const std::shared_ptr<Core> c = core();
    if (!c || !c->open.load(std::memory_order_acquire))
        return failure(kWaveInvalidHandle, "the wave input is not open");
    if (!header.data || header.bufferLength < c->bytesPerFrame)
        return failure(kWaveInvalidParam, "the buffer cannot hold one frame");
    if (header.isQueued())
        return failure(kWaveStillPlaying, "the buffer is queued");
    header.m_bytesRecorded.store(0, std::memory_order_relaxed);
    header.m_firstFrameNs.store(WaveHeader::kUnknownTime, std::memory_order_relaxed);
    header.m_flags.store(WaveHeader::kPrepared, std::memory_order_release);
    return {};
}

WaveResult WaveIn::unprepareHeader(WaveHeader& header)
{
    if (!isOpen())
        return failure(kWaveInvalidHandle, "the wave input is not open");
    if (header.isQueued())
        return failure(kWaveStillPlaying, "the buffer is queued");
    header.m_flags.fetch_and(~WaveHeader::kPrepared, std::memory_order_acq_rel);
    return {};
}

WaveResult WaveIn::addBuffer(WaveHeader& header)
{
    const std::shared_ptr<Core> c = core();
    if (!c || !c->open.load(std::memory_order_acquire))
        return failure(kWaveInvalidHandle, "the wave input is not open");
    if (!header.isPrepared())
        return failure(kWaveUnprepared, "the buffer is not prepared");
    std::lock_guard lock(c->mutex);
    if (!c->open.load(std::memory_order_acquire) || c->closing)
        return failure(kWaveInvalidHandle, "the wave input is closing");
    if (header.isQueued())
        return failure(kWaveStillPlaying, "the buffer is queued");
    header.m_bytesRecorded.store(0, std::memory_order_relaxed);
    header.m_firstFrameNs.store(WaveHeader::kUnknownTime, std::memory_order_relaxed);
    header.m_flags.store(WaveHeader::kPrepared | WaveHeader::kInQueue, std::memory_order_release);
    header.m_next = nullptr;
    // Behind a front header the thread is already waiting for the device: no need to wake it.
    if (c->tail) {
        c->tail->m_next = &header;
    } else {
        c->head = &header;
        c->wakeLocked();
    }
    c->tail = &header;
    return {};
}

WaveResult WaveIn::start()
{
    const std::shared_ptr<Core> c = core();
    return c ? c->runCommand(Core::Command::Start) : failure(kWaveInvalidHandle, "the wave input is not open");
}

WaveResult WaveIn::stop()
{
    const std::shared_ptr<Core> c = core();
    return c ? c->runCommand(Core::Command::Stop) : failure(kWaveInvalidHandle, "the wave input is not open");
}

WaveResult WaveIn::reset()
{
    const std::shared_ptr<Core> c = core();
    return c ? c->runCommand(Core::Command::Reset) : failure(kWaveInvalidHandle, "the wave input is not open");
}

WaveResult WaveIn::close()
{
    return closeCore(false);
}

WaveResult WaveIn::closeCore(bool silent)
{
    const std::shared_ptr<Core> c = core();
    if (!c || !c->open.load(std::memory_order_acquire))
        return failure(kWaveInvalidHandle, "the wave input is not open");
    if (std::this_thread::get_id() == c->threadId.load())
        return failure(kWaveError, "close called from the capture thread");
    {
        std::unique_lock lock(c->mutex);
        // Another close may have ended the thread since the check above.
        if (!c->open.load(std::memory_order_acquire))
            return failure(kWaveInvalidHandle, "the wave input is not open");
        if (c->closing)
            return failure(kWaveInvalidHandle, "the wave input is closing");
        if (c->head && !silent)
            return failure(kWaveStillPlaying, "buffers are still queued");
        // From here every other command fails at once instead of waiting for a
        // thread that is about to end.
        c->closing = true;
        c->silentClose = silent;
        // A command in flight is bounded by its own caller's wait.
        c->changed.wait(lock, [&] {
            return !c->open.load(std::memory_order_acquire) ||
                   (c->command == Core::Command::None && !c->commandBusy);
        });
        if (!c->open.load(std::memory_order_acquire))
            return failure(kWaveNoAnswer, "设备没有响应：录音已放弃");
        if (c->head && !silent) {
            c->closing = false;
            lock.unlock();
            c->changed.notify_all();
            return failure(kWaveStillPlaying, "buffers are still queued");
        }
        c->commandBusy = true;
        c->command = Core::Command::Quit;
        c->wakeLocked();
        if (!c->awaitThread(lock, [&] { return c->ended; })) {
            c->giveUp(lock, silent);
            return failure(kWaveNoAnswer, "设备没有响应：录音已放弃");
        }
    }
    c->thread.join();
    {
        std::lock_guard lock(c->mutex);
        c->open.store(false, std::memory_order_release);
        c->commandBusy = false;
        c->closing = false;
        c->onDone = nullptr;
        c->onFail = nullptr;
    }
    c->changed.notify_all();
    c->threadId.store({});
    return {};
}

} // namespace tarvendo::platform
