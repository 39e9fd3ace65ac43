#include "alsa/WaveIn.h"

#include "alsa/AlsaError.h"
#include "ClockGapDetector.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace tarvendo::platform {
namespace {

// ALSA's own ring: slack for a slow consumer before frames are lost.
constexpr unsigned kDeviceBufferUs = 500000;
// One period bounds the wake-up rate and what a sound server still holds at a stop.
constexpr unsigned kPeriodUs = 40000;
// A suspended device is asked to resume this often, this many times, before it is
// prepared afresh; a waiting command cuts the wait short.
constexpr int kResumeWaitMs = 10;
constexpr int kResumeTries = 50;

constexpr uint32_t kMinRateHz = 1000;
constexpr uint32_t kMaxRateHz = 384000;
constexpr uint32_t kMaxChannels = 32;

WaveResult failure(int code, std::string text)
{
    return {code, std::move(text)};
}

WaveResult alsaFailure(int code, const std::string& what, int alsaError)
{
    return {code, what + ": " + alsaErrorText(alsaError)};
}

int openErrorCode(int alsaError)
{
    switch (-alsaError) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return kWaveBadDeviceId;
    case EBUSY:
    case EAGAIN:
        return kWaveAllocated;
    case ENOMEM:
        return kWaveNoMemory;
    default:
        return kWaveError;
    }
}

struct HwParams {
    snd_pcm_hw_params_t* params = nullptr;
    HwParams() { snd_pcm_hw_params_malloc(&params); }
    ~HwParams() { snd_pcm_hw_params_free(params); }
    HwParams(const HwParams&) = delete;
    HwParams& operator=(const HwParams&) = delete;
};

// Sets up 16-bit interleaved capture at exactly rateHz and channels.
WaveResult configure(snd_pcm_t* pcm, uint32_t rateHz, uint32_t channels,
                     snd_pcm_uframes_t& bufferFrames, snd_pcm_uframes_t& periodFrames)
{
    HwParams hw;
    if (!hw.params)
        return failure(kWaveNoMemory, "no memory for the device's parameters");
    int err = snd_pcm_hw_params_any(pcm, hw.params);
    if (err < 0)
        return alsaFailure(kWaveError, "cannot read the device's capabilities", err);
    if ((err = snd_pcm_hw_params_set_access(pcm, hw.params, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        return alsaFailure(kWaveBadFormat, "interleaved access not available", err);
    if ((err = snd_pcm_hw_params_set_format(pcm, hw.params, SND_PCM_FORMAT_S16_LE)) < 0)
        return alsaFailure(kWaveBadFormat, "16-bit little-endian not available", err);
    if ((err = snd_pcm_hw_params_set_channels(pcm, hw.params, channels)) < 0)
        return alsaFailure(kWaveBadFormat, std::to_string(channels) + " channels not available", err);
    if ((err = snd_pcm_hw_params_set_rate(pcm, hw.params, rateHz, 0)) < 0)
        return alsaFailure(kWaveBadFormat, std::to_string(rateHz) + " Hz not available", err);
    // Sizes are wishes: a device that cannot meet them still records.
    unsigned bufferUs = kDeviceBufferUs;
    unsigned periodUs = kPeriodUs;
    snd_pcm_hw_params_set_buffer_time_near(pcm, hw.params, &bufferUs, nullptr);
    snd_pcm_hw_params_set_period_time_near(pcm, hw.params, &periodUs, nullptr);
    if ((err = snd_pcm_hw_params(pcm, hw.params)) < 0)
        return alsaFailure(kWaveBadFormat, "the device refused the format", err);
    snd_pcm_hw_params_get_buffer_size(hw.params, &bufferFrames);
    snd_pcm_hw_params_get_period_size(hw.params, &periodFrames, nullptr);
    return {};
}

// Opens and configures pcmId on a thread of its own: a PCM behind a sound server
// that is there but does not answer would hold the caller until libpulse gives up
// (half a minute). Given up after kAnswerTimeout; the thread then closes what it
// opened whenever the device lets it go.
WaveResult openConfigured(const std::string& pcmId, uint32_t rateHz, uint32_t channels, snd_pcm_t*& pcm,
                          snd_pcm_uframes_t& bufferFrames, snd_pcm_uframes_t& periodFrames)
{
    struct Opening {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;      // under mutex
        bool givenUp = false;   // under mutex
        snd_pcm_t* pcm = nullptr;
        WaveResult result;
        snd_pcm_uframes_t bufferFrames = 0;
        snd_pcm_uframes_t periodFrames = 0;
    };
    auto opening = std::make_shared<Opening>();
    try {
        std::thread([opening, pcmId, rateHz, channels] {
            snd_pcm_t* opened = nullptr;
            snd_pcm_uframes_t buffer = 0;
            snd_pcm_uframes_t period = 0;
            WaveResult result;
            if (const int err = snd_pcm_open(&opened, pcmId.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK); err < 0) {
                result = alsaFailure(openErrorCode(err), "cannot open \"" + pcmId + "\"", err);
                opened = nullptr;
            } else if (result = configure(opened, rateHz, channels, buffer, period); !result.ok()) {
                snd_pcm_close(opened);
                opened = nullptr;
            }
            std::unique_lock lock(opening->mutex);
            if (opening->givenUp) {
                lock.unlock();
                if (opened)
                    snd_pcm_close(opened);
                return;
            }
            opening->pcm = opened;
            opening->result = std::move(result);
            opening->bufferFrames = buffer;
            opening->periodFrames = period;
            opening->done = true;
            opening->finished.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return failure(kWaveNoMemory, std::string("cannot start the opening thread: ") + e.what());
    }
    std::unique_lock lock(opening->mutex);
    if (!opening->finished.wait_for(lock, WaveIn::kAnswerTimeout, [&] { return opening->done; })) {
        opening->givenUp = true;
        return failure(kWaveNoAnswer, "the device did not answer when opened (is its sound server stalled?)");
    }
    pcm = opening->pcm;
    bufferFrames = opening->bufferFrames;
    periodFrames = opening->periodFrames;
    return std::move(opening->result);
}

std::atomic<WaveIn::ReadFunction> g_readFunction{nullptr};
std::atomic<int> g_abandoned{0};

long long nanoseconds(const snd_htimestamp_t& t)
{
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

} // namespace

namespace detail {

// Everything the capture thread touches. Shared by the WaveIn and its thread; a
// thread given up on holds the last reference and frees it when it ends.
struct WaveInCore {
    using Clock = std::chrono::steady_clock;
    enum class Command { None, Start, Stop, Reset, Quit };

    // Set by open before the thread starts, then the thread's.
    snd_pcm_t* pcm = nullptr;
    snd_pcm_status_t* status = nullptr;
    snd_pcm_sw_params_t* swParams = nullptr; // the device's software parameters, read at open
    uint32_t availMinFrames = 0;             // what the device wakes the thread for
    std::vector<pollfd> pollFds;             // [0] the wake-up, then the device's, sized at open
    int deviceFds = 0;
    uint32_t rateHz = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t deviceBufferFrames = 0;
    uint32_t periodFrames = 0;
    // The device is read into this first: a thread stuck in a read writes into its own memory only.
    std::vector<char> readBuffer;
    std::atomic<std::thread::id> threadId{};
    std::thread thread; // the callers' side: joined by close, detached by a give-up
    Clock::time_point lastRead{};
    long long startTriggerNs = 0;
    ClockGapDetector gaps; // the thread's: losses nobody reports, the plug-in of a server that dropped audio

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

    // The capture thread.
    void threadMain();
    WaveResult doStart();
    void doStop();
    void doReset();
    void doQuit();
    long readIntoFront(long maxFrames);
    bool recover(int error);
    void fail(const std::string& text);
    void finishFront();
    void finishPartial();
    void checkDeviceState();
    void waitForWork(bool withDevice);
    void fitWakeUpToFront();
    bool refreshPollDescriptors();
    uint64_t measureLoss();
    bool commandWaiting();
    void noteStarted();
    // After frames were delivered: a gap the clock shows counts as a dropout.
    void noteDelivered();
    void countGap(uint64_t frames);
    void releaseDevice();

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
        return failure(kWaveNoAnswer, "the device did not answer: the recording was given up");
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
            if (!recover(static_cast<int>(got)))
                fail("the device stopped: " + alsaErrorText(static_cast<int>(got)));
        } else if (got == 0) {
            waitForWork(true);
        }
    }
    releaseDevice();
}

void WaveInCore::releaseDevice()
{
    // May wait for a device that still does not answer; nobody waits for this thread then.
    snd_pcm_close(pcm);
    snd_pcm_status_free(status);
    snd_pcm_sw_params_free(swParams);
    {
        std::lock_guard lock(mutex);
        ::close(wakeFd);
        wakeFd = -1;
        pcm = nullptr;
        status = nullptr;
        swParams = nullptr;
        ended = true;
        if (abandoned)
            g_abandoned.fetch_sub(1, std::memory_order_acq_rel);
    }
    changed.notify_all();
}

void WaveInCore::noteStarted()
{
    lastRead = Clock::now();
    // Also after a recovered overrun: its loss is measured already, the level starts afresh.
    gaps.start(lastRead, framesRecorded.load(std::memory_order_acquire) + framesLost.load(std::memory_order_acquire));
    startTriggerNs = 0;
    if (snd_pcm_status(pcm, status) >= 0) {
        snd_htimestamp_t trigger{};
        snd_pcm_status_get_trigger_htstamp(status, &trigger);
        startTriggerNs = nanoseconds(trigger);
    }
    refreshPollDescriptors();
}

bool WaveInCore::refreshPollDescriptors()
{
    // Same count as at open; a plugin may hand out new descriptors after a prepare.
    const int filled =
        snd_pcm_poll_descriptors(pcm, pollFds.data() + 1, static_cast<unsigned>(pollFds.size() - 1));
    if (filled > 0)
        deviceFds = filled;
    return filled > 0;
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
    int err = 0;
    if (snd_pcm_state(pcm) != SND_PCM_STATE_PREPARED && (err = snd_pcm_prepare(pcm)) < 0)
        return alsaFailure(kWaveError, "cannot prepare the device", err);
    if ((err = snd_pcm_start(pcm)) < 0)
        return alsaFailure(kWaveError, "cannot start the device", err);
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
    snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
    while (avail > 0) {
        const long got = readIntoFront(avail);
        if (got <= 0)
            break;
        avail -= got;
    }
    gaps.finish();
    snd_pcm_drop(pcm);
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
    snd_pcm_drop(pcm);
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
    const WaveIn::ReadFunction read = g_readFunction.load(std::memory_order_relaxed);
    snd_pcm_sframes_t got = read ? read(pcm, readBuffer.data(), static_cast<unsigned long>(frames))
                                 : snd_pcm_readi(pcm, readBuffer.data(), static_cast<snd_pcm_uframes_t>(frames));
    if (got == -EAGAIN) {
        gaps.deviceEmpty();
        return 0;
    }
    if (got < 0)
        return got;
    if (got > 0)
        lastRead = Clock::now();
    {
        std::lock_guard lock(mutex);
        // Only a give-up takes the front header away from under this thread.
        if (head != header)
            return 0;
        std::memcpy(static_cast<char*>(header->data) + filled, readBuffer.data(),
                    static_cast<std::size_t>(got) * bytesPerFrame);
        header->m_bytesRecorded.store(filled + static_cast<uint32_t>(got) * bytesPerFrame,
                                      std::memory_order_relaxed);
        framesRecorded.fetch_add(static_cast<uint64_t>(got), std::memory_order_acq_rel);
    }
    noteDelivered();
    if (got == spaceFrames)
        finishFront();
    return got;
}

void WaveInCore::noteDelivered()
{
    countGap(gaps.update(lastRead, framesRecorded.load(std::memory_order_acquire) +
                                       framesLost.load(std::memory_order_acquire)));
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

uint64_t WaveInCore::measureLoss()
{
    uint64_t discarded = 0;
    long long gapNs = -1;
    if (snd_pcm_status(pcm, status) >= 0) {
        discarded = snd_pcm_status_get_avail(status);
        snd_htimestamp_t trigger{};
        snd_htimestamp_t now{};
        snd_pcm_status_get_trigger_htstamp(status, &trigger);
        snd_pcm_status_get_htstamp(status, &now);
        const long long triggerNs = nanoseconds(trigger);
        const long long nowNs = nanoseconds(now);
        // A device that keeps the overrun's moment moves the trigger stamp off the start's.
        if (snd_pcm_status_get_state(status) == SND_PCM_STATE_XRUN && triggerNs != 0 &&
            triggerNs != startTriggerNs && nowNs >= triggerNs)
            gapNs = nowNs - triggerNs;
    }
    if (gapNs >= 0)
        return discarded + static_cast<uint64_t>(static_cast<__int128>(gapNs) * rateHz / 1000000000);
    // Everything captured since the last read was discarded or never captured.
    const auto sinceRead = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - lastRead).count();
    const auto estimate = static_cast<uint64_t>(static_cast<__int128>(std::max<long long>(sinceRead, 0)) * rateHz /
                                                1000000000);
    return std::max(discarded, estimate);
}

bool WaveInCore::recover(int error)
{
    int err = error;
    switch (-error) {
    case EINTR:
        return true;
    case EPIPE:
        overruns.fetch_add(1, std::memory_order_acq_rel);
        framesLost.fetch_add(measureLoss(), std::memory_order_acq_rel);
        err = snd_pcm_prepare(pcm);
        break;
    case ESTRPIPE:
        overruns.fetch_add(1, std::memory_order_acq_rel);
        framesLost.fetch_add(measureLoss(), std::memory_order_acq_rel);
        // Bounded, and a waiting command ends the wait: a stop never waits long.
        for (int tries = 0; (err = snd_pcm_resume(pcm)) == -EAGAIN && tries < kResumeTries; ++tries) {
            if (commandWaiting())
                break;
            ::poll(pollFds.data(), 1, kResumeWaitMs);
        }
        if (err < 0)
            err = snd_pcm_prepare(pcm);
        break;
    default:
        return false;
    }
    if (err >= 0)
        err = snd_pcm_start(pcm);
    if (err >= 0)
        noteStarted();
    return err >= 0;
}

void WaveInCore::fail(const std::string& text)
{
    failed.store(true, std::memory_order_release);
    snd_pcm_drop(pcm);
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

void WaveInCore::fitWakeUpToFront()
{
    uint32_t spaceFrames = 0;
    {
        std::lock_guard lock(mutex);
        if (!head)
            return;
        spaceFrames = (head->bufferLength / bytesPerFrame * bytesPerFrame -
                       head->m_bytesRecorded.load(std::memory_order_relaxed)) /
                      bytesPerFrame;
    }
    // A whole header at a time, but never so late that the ring could fill meanwhile.
    const uint32_t wanted = std::clamp(spaceFrames, periodFrames, std::max(deviceBufferFrames / 2, periodFrames));
    if (wanted == availMinFrames)
        return;
    // A device that refuses keeps waking the thread per period: slower, still correct.
    if (snd_pcm_sw_params_set_avail_min(pcm, swParams, wanted) >= 0 && snd_pcm_sw_params(pcm, swParams) >= 0)
        availMinFrames = wanted;
    else
        snd_pcm_sw_params_current(pcm, swParams);
}

void WaveInCore::waitForWork(bool withDevice)
{
    if (withDevice)
        fitWakeUpToFront();
    const int fds = withDevice ? deviceFds : 0;
    for (pollfd& fd : pollFds)
        fd.revents = 0;
    const int ready = ::poll(pollFds.data(), 1 + static_cast<nfds_t>(fds), -1);
    if (ready <= 0)
        return;
    if (pollFds[0].revents) {
        uint64_t count;
        [[maybe_unused]] ssize_t got = ::read(pollFds[0].fd, &count, sizeof count);
    }
    if (fds > 0) {
        unsigned short revents = 0;
        const int err =
            snd_pcm_poll_descriptors_revents(pcm, pollFds.data() + 1, static_cast<unsigned>(fds), &revents);
        if (err < 0) {
            if (!recover(err))
                fail("the device stopped: " + alsaErrorText(err));
        } else if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
            checkDeviceState();
        }
    }
}

void WaveInCore::checkDeviceState()
{
    switch (snd_pcm_state(pcm)) {
    case SND_PCM_STATE_XRUN:
        if (!recover(-EPIPE))
            fail("the device stopped after an overrun");
        break;
    case SND_PCM_STATE_SUSPENDED:
        if (!recover(-ESTRPIPE))
            fail("the device stopped after a suspend");
        break;
    case SND_PCM_STATE_DISCONNECTED:
        fail("the device was disconnected");
        break;
    default:
        break;
    }
}

} // namespace detail

void WaveIn::setReadFunctionForTest(ReadFunction read)
{
    g_readFunction.store(read);
}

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
    if (isOpen())
        return failure(kWaveAllocated, "the wave input is already open");
    if (channels < 1 || channels > kMaxChannels)
        return failure(kWaveInvalidParam, "channel count " + std::to_string(channels) + " out of range");
    if (rateHz < kMinRateHz || rateHz > kMaxRateHz)
        return failure(kWaveInvalidParam, "sample rate " + std::to_string(rateHz) + " Hz out of range");

    snd_pcm_t* pcm = nullptr;
    snd_pcm_uframes_t bufferFrames = 0;
    snd_pcm_uframes_t periodFrames = 0;
    if (WaveResult result = openConfigured(pcmId, rateHz, channels, pcm, bufferFrames, periodFrames); !result.ok())
        return result;
    int err = 0;
    // Without descriptors the capture thread could only sleep for ever.
    const int deviceFds = snd_pcm_poll_descriptors_count(pcm);
    if (deviceFds <= 0) {
        snd_pcm_close(pcm);
        return deviceFds < 0 ? alsaFailure(kWaveError, "cannot count the device's poll descriptors", deviceFds)
                             : failure(kWaveError, "the device has no poll descriptors to wait on");
    }
    std::vector<pollfd> pollFds(1 + static_cast<std::size_t>(deviceFds));
    const int filled = snd_pcm_poll_descriptors(pcm, pollFds.data() + 1, static_cast<unsigned>(deviceFds));
    if (filled <= 0) {
        snd_pcm_close(pcm);
        return filled < 0 ? alsaFailure(kWaveError, "cannot read the device's poll descriptors", filled)
                          : failure(kWaveError, "the device has no poll descriptors to wait on");
    }
    snd_pcm_status_t* status = nullptr;
    if (snd_pcm_status_malloc(&status) < 0) {
        snd_pcm_close(pcm);
        return failure(kWaveNoMemory, "no memory for the device's status");
    }
    snd_pcm_sw_params_t* swParams = nullptr;
    if (snd_pcm_sw_params_malloc(&swParams) < 0) {
        snd_pcm_status_free(status);
        snd_pcm_close(pcm);
        return failure(kWaveNoMemory, "no memory for the device's software parameters");
    }
    if ((err = snd_pcm_sw_params_current(pcm, swParams)) < 0) {
        snd_pcm_sw_params_free(swParams);
        snd_pcm_status_free(status);
        snd_pcm_close(pcm);
        return alsaFailure(kWaveError, "cannot read the device's software parameters", err);
    }
    snd_pcm_uframes_t availMin = 0;
    snd_pcm_sw_params_get_avail_min(swParams, &availMin);
    const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        snd_pcm_sw_params_free(swParams);
        snd_pcm_status_free(status);
        snd_pcm_close(pcm);
        return failure(kWaveNoMemory, "cannot create the capture thread's wake-up");
    }
    pollFds[0] = {wakeFd, POLLIN, 0};

    auto c = std::make_shared<Core>();
    c->pcm = pcm;
    c->status = status;
    c->swParams = swParams;
    c->availMinFrames = static_cast<uint32_t>(availMin);
    c->pollFds = std::move(pollFds);
    c->deviceFds = filled;
    c->wakeFd = wakeFd;
    c->rateHz = rateHz;
    c->gaps = ClockGapDetector(rateHz);
    c->bytesPerFrame = 2 * channels;
    c->deviceBufferFrames = static_cast<uint32_t>(bufferFrames);
    c->periodFrames = static_cast<uint32_t>(std::max<snd_pcm_uframes_t>(periodFrames, 1));
    c->readBuffer.resize(std::size_t(std::max(c->deviceBufferFrames, c->periodFrames)) * c->bytesPerFrame);
    c->onDone = std::move(onDone);
    c->onFail = std::move(onFail);
    try {
        // The thread holds the core too: given up on, it frees what it owns as it ends.
        c->thread = std::thread([c] { c->threadMain(); });
    } catch (const std::system_error& e) {
        snd_pcm_close(pcm);
        snd_pcm_status_free(status);
        snd_pcm_sw_params_free(swParams);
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
            return failure(kWaveNoAnswer, "the device did not answer: the recording was given up");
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
            return failure(kWaveNoAnswer, "the device did not answer: the recording was given up");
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
