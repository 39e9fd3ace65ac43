#include "alsa/WaveIn.h"

#include "alsa/AlsaError.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

std::atomic<WaveIn::ReadFunction> g_readFunction{nullptr};

long long nanoseconds(const snd_htimestamp_t& t)
{
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

} // namespace

void WaveIn::setReadFunctionForTest(ReadFunction read)
{
    g_readFunction.store(read);
}

WaveIn::~WaveIn()
{
    if (!isOpen())
        return;
    if (std::this_thread::get_id() == m_threadId.load()) {
        // The capture thread cannot join itself, and returning into a destroyed
        // object would be worse: stop here, loudly.
        std::fputs("tarvendo: a WaveIn was destroyed from its own capture callback; "
                   "destroy it from another thread after stop, reset and close\n",
                   stderr);
        std::abort();
    }
    {
        std::unique_lock lock(m_mutex);
        m_silentClose = true;
        m_closing = true;
        m_commandDone.wait(lock, [this] { return m_command == Command::None && !m_commandBusy; });
        m_commandBusy = true;
        m_command = Command::Quit;
        wakeLocked();
        m_commandDone.wait(lock, [this] { return m_command == Command::None; });
    }
    m_thread.join();
    snd_pcm_close(m_pcm);
    snd_pcm_status_free(m_status);
    snd_pcm_sw_params_free(m_swParams);
    ::close(m_wakeFd);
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
    int err = snd_pcm_open(&pcm, pcmId.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0)
        return alsaFailure(openErrorCode(err), "cannot open \"" + pcmId + "\"", err);

    snd_pcm_uframes_t bufferFrames = 0;
    snd_pcm_uframes_t periodFrames = 0;
    WaveResult result = configure(pcm, rateHz, channels, bufferFrames, periodFrames);
    if (!result.ok()) {
        snd_pcm_close(pcm);
        return result;
    }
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

    m_pcm = pcm;
    m_status = status;
    m_swParams = swParams;
    m_availMinFrames = static_cast<uint32_t>(availMin);
    m_pollFds = std::move(pollFds);
    m_deviceFds = filled;
    m_wakeFd = wakeFd;
    m_rateHz = rateHz;
    m_bytesPerFrame = 2 * channels;
    m_deviceBufferFrames = static_cast<uint32_t>(bufferFrames);
    m_periodFrames = static_cast<uint32_t>(std::max<snd_pcm_uframes_t>(periodFrames, 1));
    m_onDone = std::move(onDone);
    m_onFail = std::move(onFail);
    m_framesRecorded.store(0);
    m_overruns.store(0);
    m_framesLost.store(0);
    m_failed.store(false);
    {
        std::lock_guard lock(m_mutex);
        m_head = m_tail = nullptr;
        m_command = Command::None;
        m_commandBusy = false;
        m_closing = false;
        m_running = false;
        m_silentClose = false;
    }
    try {
        m_thread = std::thread([this] { threadMain(); });
    } catch (const std::system_error& e) {
        snd_pcm_close(m_pcm);
        snd_pcm_status_free(m_status);
        snd_pcm_sw_params_free(m_swParams);
        ::close(m_wakeFd);
        m_pcm = nullptr;
        m_status = nullptr;
        m_swParams = nullptr;
        m_wakeFd = -1;
        return failure(kWaveNoMemory, std::string("cannot start the capture thread: ") + e.what());
    }
    m_threadId.store(m_thread.get_id());
    m_open.store(true, std::memory_order_release);
    return {};
}

WaveResult WaveIn::prepareHeader(WaveHeader& header)
{
    if (!isOpen())
        return failure(kWaveInvalidHandle, "the wave input is not open");
    if (!header.data || header.bufferLength < m_bytesPerFrame)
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
    if (!isOpen())
        return failure(kWaveInvalidHandle, "the wave input is not open");
    if (!header.isPrepared())
        return failure(kWaveUnprepared, "the buffer is not prepared");
    std::lock_guard lock(m_mutex);
    if (!isOpen() || m_closing)
        return failure(kWaveInvalidHandle, "the wave input is closing");
    if (header.isQueued())
        return failure(kWaveStillPlaying, "the buffer is queued");
    header.m_bytesRecorded.store(0, std::memory_order_relaxed);
    header.m_flags.store(WaveHeader::kPrepared | WaveHeader::kInQueue, std::memory_order_release);
    header.m_next = nullptr;
    // Behind a front header the thread is already waiting for the device: no need to wake it.
    if (m_tail) {
        m_tail->m_next = &header;
    } else {
        m_head = &header;
        wakeLocked();
    }
    m_tail = &header;
    return {};
}

WaveResult WaveIn::start()
{
    return runCommand(Command::Start);
}

WaveResult WaveIn::stop()
{
    return runCommand(Command::Stop);
}

WaveResult WaveIn::reset()
{
    return runCommand(Command::Reset);
}

WaveResult WaveIn::close()
{
    if (!isOpen())
        return failure(kWaveInvalidHandle, "the wave input is not open");
    if (std::this_thread::get_id() == m_threadId.load())
        return failure(kWaveError, "close called from the capture thread");
    {
        std::unique_lock lock(m_mutex);
        // Another close may have ended the thread since the check above.
        if (!isOpen())
            return failure(kWaveInvalidHandle, "the wave input is not open");
        if (m_closing)
            return failure(kWaveInvalidHandle, "the wave input is closing");
        if (m_head)
            return failure(kWaveStillPlaying, "buffers are still queued");
        // From here every other command fails at once instead of waiting for a
        // thread that is about to end.
        m_closing = true;
        m_commandDone.wait(lock, [this] { return m_command == Command::None && !m_commandBusy; });
        if (m_head) {
            m_closing = false;
            lock.unlock();
            m_commandDone.notify_all();
            return failure(kWaveStillPlaying, "buffers are still queued");
        }
        m_commandBusy = true;
        m_command = Command::Quit;
        wakeLocked();
        m_commandDone.wait(lock, [this] { return m_command == Command::None; });
    }
    m_thread.join();
    snd_pcm_close(m_pcm);
    snd_pcm_status_free(m_status);
    snd_pcm_sw_params_free(m_swParams);
    {
        std::lock_guard lock(m_mutex);
        ::close(m_wakeFd);
        m_wakeFd = -1;
        m_pcm = nullptr;
        m_status = nullptr;
        m_swParams = nullptr;
        m_open.store(false, std::memory_order_release);
        m_commandBusy = false;
        m_closing = false;
    }
    m_commandDone.notify_all();
    m_threadId.store({});
    m_onDone = nullptr;
    m_onFail = nullptr;
    return {};
}

bool WaveIn::hasPendingCommand() const
{
    std::lock_guard lock(m_mutex);
    return m_command != Command::None;
}

WaveResult WaveIn::runCommand(Command command)
{
    if (!isOpen())
        return failure(kWaveInvalidHandle, "the wave input is not open");
    if (std::this_thread::get_id() == m_threadId.load())
        return failure(kWaveError, "called from the capture thread");
    std::unique_lock lock(m_mutex);
    auto gone = [this] { return !isOpen() || m_closing; };
    // One command at a time; a second caller waits for the first to finish.
    m_commandDone.wait(lock, [&] { return gone() || (m_command == Command::None && !m_commandBusy); });
    if (gone())
        return failure(kWaveInvalidHandle, "the wave input is closing");
    m_commandBusy = true;
    m_command = command;
    wakeLocked();
    m_commandDone.wait(lock, [this] { return m_command == Command::None; });
    WaveResult result = std::move(m_commandResult);
    m_commandResult = {};
    m_commandBusy = false;
    lock.unlock();
    m_commandDone.notify_all();
    return result;
}

void WaveIn::wakeLocked()
{
    const uint64_t one = 1;
    // A full counter still wakes the thread; nothing else can go wrong here.
    [[maybe_unused]] ssize_t written = ::write(m_wakeFd, &one, sizeof one);
}

bool WaveIn::commandWaiting()
{
    std::lock_guard lock(m_mutex);
    return m_command != Command::None;
}

void WaveIn::threadMain()
{
    for (;;) {
        Command command;
        bool reading;
        {
            std::lock_guard lock(m_mutex);
            command = m_command;
            reading = m_running && m_head != nullptr;
        }
        if (command != Command::None) {
            WaveResult result;
            switch (command) {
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
                std::lock_guard lock(m_mutex);
                m_commandResult = std::move(result);
                m_command = Command::None;
            }
            m_commandDone.notify_all();
            if (command == Command::Quit)
                return;
            continue;
        }
        if (!reading) {
            waitForWork(false);
            continue;
        }
        // As much as the header takes, but no plugin reads more than its ring in one call.
        const long got = readIntoFront(std::max<long>(m_deviceBufferFrames, m_periodFrames));
        if (got < 0) {
            if (!recover(static_cast<int>(got)))
                fail("the device stopped: " + alsaErrorText(static_cast<int>(got)));
        } else if (got == 0) {
            waitForWork(true);
        }
    }
}

void WaveIn::noteStarted()
{
    m_lastRead = Clock::now();
    m_startTriggerNs = 0;
    if (snd_pcm_status(m_pcm, m_status) >= 0) {
        snd_htimestamp_t trigger{};
        snd_pcm_status_get_trigger_htstamp(m_status, &trigger);
        m_startTriggerNs = nanoseconds(trigger);
    }
    refreshPollDescriptors();
}

bool WaveIn::refreshPollDescriptors()
{
    // Same count as at open; a plugin may hand out new descriptors after a prepare.
    const int filled = snd_pcm_poll_descriptors(m_pcm, m_pollFds.data() + 1,
                                                static_cast<unsigned>(m_pollFds.size() - 1));
    if (filled > 0)
        m_deviceFds = filled;
    return filled > 0;
}

WaveResult WaveIn::doStart()
{
    if (m_failed.load())
        return failure(kWaveError, "the device has failed");
    {
        std::lock_guard lock(m_mutex);
        if (m_running)
            return {};
    }
    int err = 0;
    if (snd_pcm_state(m_pcm) != SND_PCM_STATE_PREPARED && (err = snd_pcm_prepare(m_pcm)) < 0)
        return alsaFailure(kWaveError, "cannot prepare the device", err);
    if ((err = snd_pcm_start(m_pcm)) < 0)
        return alsaFailure(kWaveError, "cannot start the device", err);
    noteStarted();
    std::lock_guard lock(m_mutex);
    m_running = true;
    return {};
}

void WaveIn::doStop()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_running)
            return;
    }
    // Collect what the device captured up to now, then return the partly filled buffer.
    snd_pcm_sframes_t avail = snd_pcm_avail(m_pcm);
    while (avail > 0) {
        const long got = readIntoFront(avail);
        if (got <= 0)
            break;
        avail -= got;
    }
    snd_pcm_drop(m_pcm);
    {
        std::lock_guard lock(m_mutex);
        m_running = false;
    }
    finishPartial();
}

void WaveIn::doReset()
{
    doStop();
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_head)
                break;
        }
        finishFront();
    }
    m_framesRecorded.store(0, std::memory_order_release);
}

void WaveIn::doQuit()
{
    bool silent;
    {
        std::lock_guard lock(m_mutex);
        silent = m_silentClose;
    }
    if (!silent)
        doReset();
    snd_pcm_drop(m_pcm);
    std::lock_guard lock(m_mutex);
    m_running = false;
    // Abandoned headers may be gone already: forget them without a touch.
    m_head = m_tail = nullptr;
}

long WaveIn::readIntoFront(long maxFrames)
{
    WaveHeader* header;
    {
        std::lock_guard lock(m_mutex);
        if (!m_head)
            return 0;
        header = m_head;
    }
    // Only this thread writes bytesRecorded while the header is queued.
    const uint32_t filled = header->m_bytesRecorded.load(std::memory_order_relaxed);
    const uint32_t capacity = header->bufferLength / m_bytesPerFrame * m_bytesPerFrame;
    const long spaceFrames = static_cast<long>((capacity - filled) / m_bytesPerFrame);
    const long frames = std::min(spaceFrames, maxFrames);
    void* to = static_cast<char*>(header->data) + filled;
    const ReadFunction read = g_readFunction.load(std::memory_order_relaxed);
    snd_pcm_sframes_t got = read ? read(m_pcm, to, static_cast<unsigned long>(frames))
                                 : snd_pcm_readi(m_pcm, to, static_cast<snd_pcm_uframes_t>(frames));
    if (got == -EAGAIN)
        return 0;
    if (got < 0)
        return got;
    if (got > 0)
        m_lastRead = Clock::now();
    header->m_bytesRecorded.store(filled + static_cast<uint32_t>(got) * m_bytesPerFrame, std::memory_order_relaxed);
    m_framesRecorded.fetch_add(static_cast<uint64_t>(got), std::memory_order_acq_rel);
    if (got == spaceFrames)
        finishFront();
    return got;
}

void WaveIn::finishFront()
{
    WaveHeader* header;
    bool silent;
    {
        std::lock_guard lock(m_mutex);
        if (!m_head)
            return;
        header = m_head;
        m_head = header->m_next;
        if (!m_head)
            m_tail = nullptr;
        header->m_next = nullptr;
        silent = m_silentClose;
    }
    // Publishes the samples and bytesRecorded with the flag.
    header->m_flags.store((header->m_flags.load(std::memory_order_relaxed) & ~WaveHeader::kInQueue) |
                              WaveHeader::kDone,
                          std::memory_order_release);
    if (!silent && m_onDone)
        m_onDone(*header);
}

void WaveIn::finishPartial()
{
    bool partial;
    {
        std::lock_guard lock(m_mutex);
        partial = m_head && m_head->m_bytesRecorded.load(std::memory_order_relaxed) > 0;
    }
    if (partial)
        finishFront();
}

uint64_t WaveIn::measureLoss()
{
    uint64_t discarded = 0;
    long long gapNs = -1;
    if (snd_pcm_status(m_pcm, m_status) >= 0) {
        discarded = snd_pcm_status_get_avail(m_status);
        snd_htimestamp_t trigger{};
        snd_htimestamp_t now{};
        snd_pcm_status_get_trigger_htstamp(m_status, &trigger);
        snd_pcm_status_get_htstamp(m_status, &now);
        const long long triggerNs = nanoseconds(trigger);
        const long long nowNs = nanoseconds(now);
        // A device that keeps the overrun's moment moves the trigger stamp off the start's.
        if (snd_pcm_status_get_state(m_status) == SND_PCM_STATE_XRUN && triggerNs != 0 &&
            triggerNs != m_startTriggerNs && nowNs >= triggerNs)
            gapNs = nowNs - triggerNs;
    }
    if (gapNs >= 0)
        return discarded + static_cast<uint64_t>(static_cast<__int128>(gapNs) * m_rateHz / 1000000000);
    // Everything captured since the last read was discarded or never captured.
    const auto sinceRead = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - m_lastRead).count();
    const auto estimate = static_cast<uint64_t>(static_cast<__int128>(std::max<long long>(sinceRead, 0)) * m_rateHz /
                                                1000000000);
    return std::max(discarded, estimate);
}

bool WaveIn::recover(int error)
{
    int err = error;
    switch (-error) {
    case EINTR:
        return true;
    case EPIPE:
        m_overruns.fetch_add(1, std::memory_order_acq_rel);
        m_framesLost.fetch_add(measureLoss(), std::memory_order_acq_rel);
        err = snd_pcm_prepare(m_pcm);
        break;
    case ESTRPIPE:
        m_overruns.fetch_add(1, std::memory_order_acq_rel);
        m_framesLost.fetch_add(measureLoss(), std::memory_order_acq_rel);
        // Bounded, and a waiting command ends the wait: a stop never waits long.
        for (int tries = 0; (err = snd_pcm_resume(m_pcm)) == -EAGAIN && tries < kResumeTries; ++tries) {
            if (commandWaiting())
                break;
            ::poll(m_pollFds.data(), 1, kResumeWaitMs);
        }
        if (err < 0)
            err = snd_pcm_prepare(m_pcm);
        break;
    default:
        return false;
    }
    if (err >= 0)
        err = snd_pcm_start(m_pcm);
    if (err >= 0)
        noteStarted();
    return err >= 0;
}

void WaveIn::fail(const std::string& text)
{
    m_failed.store(true, std::memory_order_release);
    snd_pcm_drop(m_pcm);
    {
        std::lock_guard lock(m_mutex);
        m_running = false;
    }
    finishPartial();
    bool silent;
    {
        std::lock_guard lock(m_mutex);
        silent = m_silentClose;
    }
    if (!silent && m_onFail)
        m_onFail(text);
}

void WaveIn::fitWakeUpToFront()
{
    uint32_t spaceFrames = 0;
    {
        std::lock_guard lock(m_mutex);
        if (!m_head)
            return;
        spaceFrames = (m_head->bufferLength / m_bytesPerFrame * m_bytesPerFrame -
                       m_head->m_bytesRecorded.load(std::memory_order_relaxed)) /
                      m_bytesPerFrame;
    }
    // A whole header at a time, but never so late that the ring could fill meanwhile.
    const uint32_t wanted = std::clamp(spaceFrames, m_periodFrames, std::max(m_deviceBufferFrames / 2, m_periodFrames));
    if (wanted == m_availMinFrames)
        return;
    // A device that refuses keeps waking the thread per period: slower, still correct.
    if (snd_pcm_sw_params_set_avail_min(m_pcm, m_swParams, wanted) >= 0 && snd_pcm_sw_params(m_pcm, m_swParams) >= 0)
        m_availMinFrames = wanted;
    else
        snd_pcm_sw_params_current(m_pcm, m_swParams);
}

void WaveIn::waitForWork(bool withDevice)
{
    if (withDevice)
        fitWakeUpToFront();
    const int deviceFds = withDevice ? m_deviceFds : 0;
    for (pollfd& fd : m_pollFds)
        fd.revents = 0;
    const int ready = ::poll(m_pollFds.data(), 1 + static_cast<nfds_t>(deviceFds), -1);
    if (ready <= 0)
        return;
    if (m_pollFds[0].revents) {
        uint64_t count;
        [[maybe_unused]] ssize_t got = ::read(m_wakeFd, &count, sizeof count);
    }
    if (deviceFds > 0) {
        unsigned short revents = 0;
        const int err = snd_pcm_poll_descriptors_revents(m_pcm, m_pollFds.data() + 1,
                                                         static_cast<unsigned>(deviceFds), &revents);
        if (err < 0) {
            if (!recover(err))
                fail("the device stopped: " + alsaErrorText(err));
        } else if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
            checkDeviceState();
        }
    }
}

void WaveIn::checkDeviceState()
{
    switch (snd_pcm_state(m_pcm)) {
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

} // namespace tarvendo::platform
