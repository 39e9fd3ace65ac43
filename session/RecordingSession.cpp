#include "RecordingSession.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvendo {
namespace {

// Posted to the session's own notice window when a take ended on its own.
constexpr uint32_t WM_TAKE_ENDED = win::WM_USER + 970;
// Posted there when the device failed while only monitoring.
constexpr uint32_t WM_MONITORING_ENDED = win::WM_USER + 971;
// Posted there when one source of two went away.
constexpr uint32_t WM_SOURCE_LOST = win::WM_USER + 972;
// Frames a mixed block holds at most: about one capture buffer.
constexpr size_t kMixBlockFrames = 2560;

CaptureEngine::Dropouts operator-(const CaptureEngine::Dropouts& a, const CaptureEngine::Dropouts& b)
{
    return {a.count - b.count, a.framesLost - b.framesLost};
}

CaptureEngine::Dropouts operator+(const CaptureEngine::Dropouts& a, const CaptureEngine::Dropouts& b)
{
    return {a.count + b.count, a.framesLost + b.framesLost};
}

// Frames of interleaved samples with a sample at least `peak` loud: the first and the last.
std::pair<size_t, size_t> loudFrames(std::span<const int16_t> samples, int16_t channels, int32_t peak)
{
    constexpr size_t none = size_t(-1);
    size_t first = none;
    size_t last = none;
    const size_t frames = samples.size() / size_t(channels);
    for (size_t f = 0; f < frames; ++f) {
        for (int16_t c = 0; c < channels; ++c) {
            if (std::abs(int32_t(samples[f * size_t(channels) + size_t(c)])) >= peak) {
                if (first == none)
                    first = f;
                last = f;
                break;
            }
        }
    }
    return {first, last};
}

} // namespace

RecordingSession::RecordingSession(std::unique_ptr<CaptureEngine> engine)
    : m_clsRecorder(std::move(engine)),
      m_clsEncoder(std::make_unique<EncoderWAV>()),
      m_clsMedia(std::make_unique<EncoderMedia>()),
      m_clsEffects(std::make_unique<clsDSP>())
{
    m_intWaveData.assign(1024, 0);
    m_clsRecorder->setGotData([this](std::span<int16_t> buffer, int32_t bytes) { onGotData(buffer, bytes); });
    m_clsRecorder->setDeviceStopped([this](const std::string& reason) { onDeviceStopped(reason); });
    m_noticeWnd = win::CreateWindowEx("STATIC", "RECORDING_SESSION");
    win::SetWindowProc(m_noticeWnd, win::MakeWindowProc([this](win::Hwnd, std::uint32_t uMsg, std::intptr_t,
                                                               std::intptr_t) -> std::intptr_t {
                           if (uMsg == WM_TAKE_ENDED)
                               deliverEndedTakes();
                           else if (uMsg == WM_MONITORING_ENDED && m_monitoring && !m_recording)
                               endMonitoring(m_monitorEndReason);
                           else if (uMsg == WM_SOURCE_LOST)
                               deliverLostSources();
                           return 0;
                       }));
}

RecordingSession::~RecordingSession()
{
    win::DestroyWindow(m_noticeWnd); // a notice still queued has nobody left to tell
    if (m_recording)
        finish(TakeEnd::Stopped, {});
    if (isCapturing())
        stopCapture();
    m_clsRecorder->setGotData({});
    m_clsRecorder->setDeviceStopped({});
}

bool RecordingSession::parseRate(const std::string& text, int32_t& rateHz)
{
    int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || !isAcceptedRate(value))
        return false;
    rateHz = value;
    return true;
}

bool RecordingSession::holdsTake(const std::string& path)
{
    struct stat st {};
    return !path.empty() && !EncoderWAV::IsStandardOutput(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool VoiceStart::parse(const std::string& text, VoiceStart& voice)
{
    const size_t comma = text.find(',');
    const std::string threshold = text.substr(0, comma);
    char* end = nullptr;
    VoiceStart parsed;
    parsed.thresholdDbfs = std::strtod(threshold.c_str(), &end);
    if (threshold.empty() || end != threshold.c_str() + threshold.size() || !(parsed.thresholdDbfs >= -90.0) ||
        !(parsed.thresholdDbfs <= 0.0))
        return false;
    if (comma != std::string::npos) {
        const std::string hold = text.substr(comma + 1);
        parsed.holdSeconds = std::strtod(hold.c_str(), &end);
        if (hold.empty() || end != hold.c_str() + hold.size() || !(parsed.holdSeconds >= 0.0) ||
            !(parsed.holdSeconds <= 3600.0))
            return false;
    }
    voice = parsed;
    return true;
}

StartOutcome RecordingSession::startMonitoring(int32_t rateHz, int16_t channels)
{
    if (!isAcceptedRate(rateHz) || channels < 1 || channels > 2)
        return {StartStep::BadRate, {}};
    if (m_recording) {
        // On after the take, on its device and format.
        m_monitoring = true;
        m_monitorRate = m_lngBytesPerSec / (2 * m_channels);
        m_monitorChannels = m_channels;
        return {};
    }
    if (m_monitoring && isCapturing() && m_monitorRate == rateHz && m_monitorChannels == channels)
        return {};
    if (isCapturing())
        stopCapture();
    m_monitoring = false;
    m_clsEffects->setSamplerate(rateHz);
    m_clsEffects->setChannels(channels);
    if (!startCapture(rateHz, channels))
        return {StartStep::DeviceFailed, captureError()};
    m_monitoring = true;
    m_monitorRate = rateHz;
    m_monitorChannels = channels;
    return {};
}

void RecordingSession::stopMonitoring()
{
    m_monitoring = false;
    if (!m_recording && isCapturing())
        stopCapture();
}

void RecordingSession::resumeMonitoring()
{
    if (!m_monitoring || m_recording || isCapturing())
        return;
    m_clsEffects->setSamplerate(m_monitorRate);
    m_clsEffects->setChannels(m_monitorChannels);
    if (!startCapture(m_monitorRate, m_monitorChannels))
        endMonitoring(captureError());
}

void RecordingSession::endMonitoring(const std::string& reason)
{
    m_monitoring = false;
    if (!m_recording && isCapturing())
        stopCapture();
    if (m_monitoringEnded)
        m_monitoringEnded(reason);
}

bool RecordingSession::pause()
{
    if (!m_recording)
        return false;
    m_paused = true;
    setHeld(true);
    return true;
}

bool RecordingSession::resume()
{
    if (!m_recording)
        return false;
    m_paused = false;
    setHeld(m_voiceWaiting);
    return true;
}

void RecordingSession::setHeld(bool held)
{
    if (held == m_held)
        return;
    const CaptureEngine::Dropouts now = engineDropouts();
    if (held) {
        m_heldAt = now;
    } else {
        m_dropoutBase.count += now.count - m_heldAt.count;
        m_dropoutBase.framesLost += now.framesLost - m_heldAt.framesLost;
    }
    m_held = held;
}

StartOutcome RecordingSession::start(const TakeSettings& settings)
{
    if (m_recording)
        return {StartStep::AlreadyRecording, {}};
    if (settings.outputPath.empty())
        return {StartStep::NoOutputFile, {}};
    if (!isAcceptedRate(settings.samplerateHz) || settings.channels < 1 || settings.channels > 2)
        return {StartStep::BadRate, {}};
    if (std::string problem = EncoderWAV::CheckOutputPath(settings.outputPath); !problem.empty())
        return {StartStep::OutputUnusable, problem};
    if (!settings.overwrite && holdsTake(settings.outputPath))
        return {StartStep::OutputExists, settings.outputPath};

    m_channels = settings.channels;
    m_clsEffects->setSamplerate(settings.samplerateHz);
    m_clsEffects->setChannels(settings.channels);
    m_bytesRecorded = 0;
    m_lngRecordedMS = 0;
    m_dropoutsSeen = 0;
    m_frameLimit = settings.frameLimit;
    m_lngBytesPerSec = settings.samplerateHz * 2 * settings.channels;
    m_paused = false;
    m_held = false;
    m_dropoutBase = {};
    m_voiceWaiting = false;
    if (m_voice) {
        m_quietFrames = 0;
        m_holdFrames = std::llround(std::max(m_voice->holdSeconds, 0.0) * settings.samplerateHz);
        m_thresholdPeak = std::clamp(int32_t(std::ceil(32768.0 * std::pow(10.0, m_voice->thresholdDbfs / 20.0))), 1,
                                     32767);
        m_preRoll.assign(size_t(std::llround(std::max(m_voice->preRollSeconds, 0.0) * settings.samplerateHz)) *
                             size_t(settings.channels),
                         0);
        m_preRollStart = 0;
        m_preRollFill = 0;
    }

    // The device runs before the file is touched: a device that cannot open
    // must not cost the user the previous take. Monitoring in the take's format
    // goes on into the take.
    const bool goesOn = m_monitoring && isCapturing() && m_monitorRate == settings.samplerateHz &&
                        m_monitorChannels == settings.channels;
    m_losses.clear();
    if (goesOn) {
        m_dropoutBase = engineDropouts();
    } else {
        if (isCapturing())
            stopCapture();
        if (!startCapture(settings.samplerateHz, settings.channels)) {
            m_lngBytesPerSec = 0;
            m_monitoring = false;
            return {StartStep::DeviceFailed, captureError()};
        }
    }
    if (m_monitoring) {
        m_monitorRate = settings.samplerateHz;
        m_monitorChannels = settings.channels;
    }
    const bool toStream = EncoderWAV::IsStandardOutput(settings.outputPath);
    struct stat before {};
    const bool existed = toStream || ::lstat(settings.outputPath.c_str(), &before) == 0;
    if (std::optional<std::string> reason = openEncoder(settings)) {
        if (!m_monitoring)
            stopCapture(); // what it drains finds no take and is dropped
        m_lngBytesPerSec = 0;
        // A file the opening created (then could not write a header to) is no take of anyone's.
        if (!existed)
            ::unlink(settings.outputPath.c_str());
        return {StartStep::EncoderFailed, std::move(*reason)};
    }
    struct stat opened {};
    if (!toStream && ::stat(settings.outputPath.c_str(), &opened) == 0) {
        m_fileDevice = opened.st_dev;
        m_fileInode = opened.st_ino;
    } else {
        m_fileDevice = 0;
        m_fileInode = 0;
    }
    m_path = settings.outputPath;
    m_recording = true;
    if (m_voice) {
        m_voiceWaiting = true;
        setHeld(true);
    }
    // Only a WAV file can be mended from its header; the other types play cut short as they are.
    m_unmendable.clear();
    if (m_type == FileType::Wav && !m_takeRecord.begin(takeRecordFolder(), m_path, m_clsEncoder->takeHeader()))
        m_unmendable = "程序若意外退出，本次录音将无法修复：" + m_takeRecord.lastError();
    return {};
}

std::optional<std::string> RecordingSession::openEncoder(const TakeSettings& settings)
{
    m_type = settings.type;
    if (m_type == FileType::Wav) {
        if (m_clsEncoder->Encoder_EncoderInit(settings.samplerateHz, settings.channels, settings.outputPath) ==
            EncoderWAV::kOk)
            return std::nullopt;
        return m_clsEncoder->LastError();
    }
    MediaTags tags;
    std::string name = settings.outputPath.substr(settings.outputPath.find_last_of('/') + 1);
    if (const size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0)
        name.resize(dot);
    tags.title = EncoderWAV::IsStandardOutput(settings.outputPath) ? std::string() : name;
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    char date[16] = {};
    if (localtime_r(&now, &local) && std::strftime(date, sizeof date, "%Y-%m-%d", &local) > 0)
        tags.date = date;
    if (m_clsMedia->Open(m_type, settings.quality, settings.samplerateHz, settings.channels, settings.outputPath,
                         tags) == EncoderMedia::kOk)
        return std::nullopt;
    return m_clsMedia->LastError();
}

const std::string& RecordingSession::encoderError() const
{
    return m_type == FileType::Wav ? m_clsEncoder->LastError() : m_clsMedia->LastError();
}

int64_t RecordingSession::fileBytes() const
{
    return m_type == FileType::Wav ? m_clsEncoder->FileBytes() : m_clsMedia->BytesInFile();
}

TakeSummary RecordingSession::stop()
{
    if (!m_recording) {
        TakeSummary none;
        none.saved = false;
        return none;
    }
    TakeSummary summary = finish(TakeEnd::Stopped, {});
    resumeMonitoring();
    return summary;
}

void RecordingSession::onGotData(std::span<int16_t> intBuffer, int32_t lngLen)
{
    if (!m_mixing) {
        processBuffer(intBuffer, lngLen);
        return;
    }
    const auto samples = static_cast<size_t>(std::clamp<int64_t>(lngLen / 2, 0, int64_t(intBuffer.size())));
    m_mix.push(0, intBuffer.first(samples), m_clsRecorder->BufferTime(), m_clsRecorder->StreamLatency(),
               lostSinceLastPush(0, *m_clsRecorder));
    drainMix(false);
}

void RecordingSession::onSecondData(std::span<int16_t> intBuffer, int32_t lngLen)
{
    if (!m_mixing || !m_second)
        return;
    const auto samples = static_cast<size_t>(std::clamp<int64_t>(lngLen / 2, 0, int64_t(intBuffer.size())));
    m_mix.push(1, intBuffer.first(samples), m_second->BufferTime(), m_second->StreamLatency(),
               lostSinceLastPush(1, *m_second));
    drainMix(false);
}

uint64_t RecordingSession::lostSinceLastPush(int source, const CaptureEngine& engine)
{
    const int64_t lost = engine.dropouts().framesLost;
    const int64_t before = std::exchange(m_mixLost[source], std::max(lost, m_mixLost[source]));
    return lost > before ? uint64_t(lost - before) : 0;
}

void RecordingSession::drainMix(bool final)
{
    // A block's way to the file may stop the capture, whose drain brings more buffers:
    // they join the mix, and this loop takes them on.
    if (m_drainingMix)
        return;
    m_drainingMix = true;
    const auto channels = size_t(m_mixBlock.size() / kMixBlockFrames);
    while (m_mixing) {
        const size_t frames = m_mix.pull(m_mixBlock, final);
        if (frames == 0)
            break;
        processBuffer(std::span<int16_t>(m_mixBlock).first(frames * channels), static_cast<int32_t>(frames * channels * 2));
    }
    m_drainingMix = false;
}

void RecordingSession::setSourceGain(int source, float gain)
{
    const int index = source == 1 ? 1 : 0;
    m_gains[index] = std::isfinite(gain) ? std::clamp(gain, 0.0f, SourceMix::kMaxGain) : 1.0f;
    m_mix.setGain(index, m_gains[index]);
}

bool RecordingSession::startCapture(int32_t rateHz, int16_t channels)
{
    m_captureError.clear();
    m_secondDropouts = {};
    m_retiredSecond.reset();
    std::unique_ptr<CaptureEngine> second = m_clsRecorder->OpenSecondSource();
    if (second) {
        // Ready before either starts: the first buffers of each are the mix's.
        m_mix.prepare(uint32_t(rateHz), channels, kMixBlockFrames);
        m_mixLost[0] = m_mixLost[1] = 0;
        m_mix.setGain(0, m_gains[0]);
        m_mix.setGain(1, m_gains[1]);
        m_mixBlock.assign(kMixBlockFrames * size_t(channels), 0);
        m_sourceNames = m_clsRecorder->SelectedSourceNames();
        m_sourceNames.resize(2);
        second->setGotData([this](std::span<int16_t> buffer, int32_t bytes) { onSecondData(buffer, bytes); });
        second->setDeviceStopped([this](const std::string& reason) { onSecondStopped(reason); });
        m_second = std::move(second);
        m_mixing = true;
    } else {
        m_sourceNames.clear();
    }
    if (!m_clsRecorder->StartRecord(rateHz, channels)) {
        m_captureError = m_clsRecorder->StartError();
        m_mixing = false;
        m_second.reset();
        return false;
    }
    if (m_second && !m_second->StartRecord(rateHz, channels)) {
        // The first is given up again: nothing it captured is anyone's.
        m_captureError = m_second->StartError();
        if (m_captureError.empty())
            m_captureError = m_sourceNames[1];
        m_mixing = false;
        m_clsRecorder->StopRecord();
        m_second.reset();
        return false;
    }
    return true;
}

bool RecordingSession::stopCapture()
{
    bool answered = true;
    if (m_clsRecorder->IsRecording())
        answered = m_clsRecorder->StopRecord();
    if (m_second) {
        if (m_second->IsRecording() && !m_second->StopRecord())
            answered = false;
        // What both held when they stopped, or what the one left held.
        if (m_mixing)
            drainMix(true);
        m_secondDropouts = m_second->dropouts();
        m_stopProblemSecond = m_second->StopProblem();
        m_second->setGotData({});
        m_second->setDeviceStopped({});
        // This may run inside the second engine's own handler: it goes at the next start.
        m_retiredSecond = std::move(m_second);
    } else {
        m_stopProblemSecond.clear();
    }
    m_mixing = false;
    return answered;
}

std::string RecordingSession::stopProblem() const
{
    std::string problem = m_clsRecorder->StopProblem();
    if (!m_stopProblemSecond.empty() && m_stopProblemSecond != problem)
        problem += (problem.empty() ? "" : "\n") + m_stopProblemSecond;
    return problem;
}

CaptureEngine::Dropouts RecordingSession::engineDropouts() const
{
    return m_clsRecorder->dropouts() + (m_second ? m_second->dropouts() : m_secondDropouts);
}

void RecordingSession::loseSource(int source, const std::string& reason)
{
    CaptureEngine& engine = source == 0 ? *m_clsRecorder : *m_second;
    // What it delivered before it went still joins the take.
    engine.StopRecord();
    m_mix.end(source);
    drainMix(false);
    SourceLoss loss;
    loss.source = source;
    loss.name = m_sourceNames.size() > size_t(source) ? m_sourceNames[size_t(source)] : std::string();
    loss.atMs = m_recording ? m_lngRecordedMS : 0;
    loss.reason = reason;
    if (m_recording)
        m_losses.push_back(loss);
    m_lossesToTell.push_back(std::move(loss));
    win::PostMessage(m_noticeWnd, WM_SOURCE_LOST, 0, 0);
}

void RecordingSession::deliverLostSources()
{
    std::vector<SourceLoss> lost = std::move(m_lossesToTell);
    m_lossesToTell.clear();
    for (const SourceLoss& loss : lost) {
        if (m_sourceLostHandler)
            m_sourceLostHandler(loss);
    }
}

void RecordingSession::onSecondStopped(const std::string& reason)
{
    if (!m_mixing || !m_second || m_finishing)
        return;
    if (m_clsRecorder->IsRecording() && !m_mix.hasEnded(0)) {
        loseSource(1, reason);
        return;
    }
    // Both are gone now: as a lost device.
    m_mix.end(1);
    onDeviceStopped(reason);
}

BufferOutcome RecordingSession::processBuffer(std::span<int16_t> intBuffer, int32_t lngLen)
{
    const BufferOutcome outcome = encodeBuffer(intBuffer, lngLen);
    // A failure while the stop drains the last buffers is the close's to report.
    if (outcome == BufferOutcome::Ok || m_finishing)
        return outcome;
    static constexpr TakeEnd ends[] = {TakeEnd::Stopped, TakeEnd::WriteFailed, TakeEnd::SizeLimit,
                                       TakeEnd::CodecFailed, TakeEnd::DeviceStopped};
    endOnItsOwn(ends[static_cast<int>(outcome)], encoderError());
    return outcome;
}

void RecordingSession::endOnItsOwn(TakeEnd end, std::string reason)
{
    m_endedTakes.push_back(finish(end, std::move(reason)));
    win::PostMessage(m_noticeWnd, WM_TAKE_ENDED, 0, 0);
}

void RecordingSession::deliverEndedTakes()
{
    // The handler may start the next take, which may end too: take the list first.
    std::vector<TakeSummary> ended = std::move(m_endedTakes);
    m_endedTakes.clear();
    for (const TakeSummary& summary : ended) {
        // A device that went away takes monitoring with it; anything else leaves it to go on.
        if (summary.end == TakeEnd::DeviceStopped && m_monitoring && !m_recording)
            endMonitoring(summary.reason);
        else
            resumeMonitoring();
        if (m_takeEnded)
            m_takeEnded(summary);
    }
}

BufferOutcome RecordingSession::encodeBuffer(std::span<int16_t> intBuffer, int32_t lngLen)
{
    m_intWaveData.assign(intBuffer.begin(), intBuffer.end());
    m_clsEffects->ProcessSamples(m_intWaveData);
    // Never past the samples actually delivered.
    const auto bytes = static_cast<size_t>(std::clamp<int64_t>(lngLen, 0, int64_t(m_intWaveData.size()) * 2));
    const auto samples = std::span<const int16_t>(m_intWaveData).first(bytes / 2);
    if (m_bufferSeen)
        m_bufferSeen(samples);
    if (!m_recording || m_paused)
        return BufferOutcome::Ok;
    noteDropouts();
    return m_voice ? writeVoiced(samples) : write(samples);
}

BufferOutcome RecordingSession::write(std::span<const int16_t> samples)
{
    // Never past the take's limit.
    int64_t room = int64_t(samples.size()) * 2;
    if (m_frameLimit)
        room = std::min(room, std::max<int64_t>(*m_frameLimit * 2 * m_channels - m_bytesRecorded, 0));
    const auto bytes = static_cast<int32_t>(room);
    if (m_lngBytesPerSec > 0) {
        m_bytesRecorded += bytes;
        m_lngRecordedMS = std::llround(std::nearbyint(double(m_bytesRecorded) * 1000.0 / m_lngBytesPerSec));
    }

    if (m_type != FileType::Wav) {
        switch (m_clsMedia->Encode(samples.data(), bytes / (2 * m_channels))) {
        case EncoderMedia::kOk:
            return BufferOutcome::Ok;
        case EncoderMedia::kWriteFailed:
            return BufferOutcome::WriteFailed;
        default:
            return BufferOutcome::CodecFailed;
        }
    }
    // The encoder takes at most one second of input per call; low rates get pieces.
    const int32_t largest = m_clsEncoder->Encoder_EncoderMetrics(1);
    const auto* data = reinterpret_cast<const uint8_t*>(samples.data());
    for (int32_t offset = 0; offset < bytes && largest > 0; offset += largest) {
        int32_t used = 0;
        switch (m_clsEncoder->Encoder_Encode(data + offset, std::min(largest, bytes - offset), used)) {
        case EncoderWAV::kOk:
            break;
        case EncoderWAV::kWriteFailed:
            return BufferOutcome::WriteFailed;
        case EncoderWAV::kSizeLimit:
            return BufferOutcome::SizeLimit;
        default: // a conversion failure, or any result the encoder may add: never taken for success
            return BufferOutcome::CodecFailed;
        }
    }
    return BufferOutcome::Ok;
}

BufferOutcome RecordingSession::writeVoiced(std::span<const int16_t> samples)
{
    const auto channels = size_t(m_channels);
    const int64_t frames = int64_t(samples.size() / channels);
    const auto [firstLoud, lastLoud] = loudFrames(samples, m_channels, m_thresholdPeak);
    constexpr size_t none = size_t(-1);
    if (m_voiceWaiting) {
        if (firstLoud == none) {
            holdForPreRoll(samples);
            return BufferOutcome::Ok;
        }
        // The pre-roll ends where this buffer begins: the file runs on unbroken.
        m_voiceWaiting = false;
        setHeld(m_paused);
        const size_t capacity = m_preRoll.size();
        const size_t tail = std::min(m_preRollFill, capacity - m_preRollStart);
        const std::span<const int16_t> ring(m_preRoll);
        BufferOutcome outcome = write(ring.subspan(m_preRollStart, tail));
        if (outcome == BufferOutcome::Ok && m_preRollFill > tail)
            outcome = write(ring.first(m_preRollFill - tail));
        m_preRollStart = 0;
        m_preRollFill = 0;
        m_quietFrames = frames - 1 - int64_t(lastLoud);
        return outcome == BufferOutcome::Ok ? write(samples) : outcome;
    }
    m_quietFrames = lastLoud == none ? m_quietFrames + frames : frames - 1 - int64_t(lastLoud);
    if (m_quietFrames < m_holdFrames || frames == 0)
        return write(samples);
    // The silence reaches the hold inside this buffer: keep it up to there, hold back the rest.
    const int64_t kept = std::clamp<int64_t>(frames - (m_quietFrames - m_holdFrames), 0, frames);
    const BufferOutcome outcome = write(samples.first(size_t(kept) * channels));
    m_voiceWaiting = true;
    setHeld(true);
    holdForPreRoll(samples.subspan(size_t(kept) * channels));
    return outcome;
}

void RecordingSession::holdForPreRoll(std::span<const int16_t> samples)
{
    const size_t capacity = m_preRoll.size();
    if (capacity == 0)
        return;
    if (samples.size() >= capacity) {
        std::copy(samples.end() - std::ptrdiff_t(capacity), samples.end(), m_preRoll.begin());
        m_preRollStart = 0;
        m_preRollFill = capacity;
        return;
    }
    const size_t at = (m_preRollStart + m_preRollFill) % capacity;
    const size_t first = std::min(samples.size(), capacity - at);
    std::copy_n(samples.begin(), first, m_preRoll.begin() + std::ptrdiff_t(at));
    std::copy(samples.begin() + std::ptrdiff_t(first), samples.end(), m_preRoll.begin());
    m_preRollFill += samples.size();
    if (m_preRollFill > capacity) {
        m_preRollStart = (m_preRollStart + m_preRollFill - capacity) % capacity;
        m_preRollFill = capacity;
    }
}

void RecordingSession::onDeviceStopped(const std::string& reason)
{
    if (m_mixing && !m_finishing && m_second && m_second->IsRecording() && !m_mix.hasEnded(1) && !m_mix.hasEnded(0)) {
        loseSource(0, reason);
        return;
    }
    if (!m_recording && m_monitoring) {
        m_monitorEndReason = reason;
        win::PostMessage(m_noticeWnd, WM_MONITORING_ENDED, 0, 0);
        return;
    }
    if (!m_recording || m_finishing)
        return;
    endOnItsOwn(TakeEnd::DeviceStopped, reason);
}

void RecordingSession::noteDropouts()
{
    const CaptureEngine::Dropouts now = dropouts();
    if (now.count > m_dropoutsSeen) {
        m_dropoutsSeen = now.count;
        if (m_dropoutsChanged)
            m_dropoutsChanged(now);
    }
}

int64_t RecordingSession::framesInFile(TakeEnd end, bool saved, int32_t rateHz) const
{
    const int64_t handed = m_channels > 0 ? m_bytesRecorded / (2 * m_channels) : 0;
    if (m_type != FileType::Wav)
        return std::min(handed, m_clsMedia->FramesInFile());
    const int64_t fileBytesPerSec = m_clsEncoder->OutputBytesPerSec();
    if (rateHz <= 0 || fileBytesPerSec <= 0)
        return handed;
    // PCM is exact; a codec's bytes only estimate the time, so they count where the file was cut.
    const bool cut = end == TakeEnd::WriteFailed || end == TakeEnd::SizeLimit || !saved;
    if (!m_clsEncoder->OutputIsPcm() && !cut)
        return handed;
    const auto inFile = static_cast<int64_t>(static_cast<__int128>(m_clsEncoder->AudioBytesInFile()) * rateHz /
                                             fileBytesPerSec);
    return std::min(handed, inFile);
}

bool RecordingSession::fileWasMoved() const
{
    if (m_fileInode == 0)
        return false; // never known: nothing to compare with
    struct stat now {};
    return ::stat(m_path.c_str(), &now) != 0 || now.st_dev != m_fileDevice || now.st_ino != m_fileInode;
}

CaptureEngine::Dropouts RecordingSession::dropouts() const
{
    return (m_held ? m_heldAt : engineDropouts()) - m_dropoutBase;
}

TakeSummary RecordingSession::finish(TakeEnd end, std::string reason)
{
    m_finishing = true;
    // Hands on every buffer filled before the stop; a failure among them is
    // the encoder's to report at close.
    const bool deviceStopped = stopCapture();
    m_recording = false;

    TakeSummary summary;
    summary.deviceStopFailed = !deviceStopped;
    summary.end = end;
    if (!deviceStopped) {
        // The take ended all the same, cut short by the device: a lost device.
        if (end == TakeEnd::Stopped)
            summary.end = TakeEnd::DeviceStopped;
        if (const std::string problem = stopProblem(); !problem.empty())
            reason += (reason.empty() ? "" : "\n") + problem;
    }
    summary.path = m_path;
    summary.sourcesLost = std::move(m_losses);
    m_losses.clear();
    summary.dropouts = dropouts();
    const int32_t rate = m_channels > 0 && m_lngBytesPerSec > 0 ? m_lngBytesPerSec / (2 * m_channels) : 0;
    if (rate > 0)
        summary.dropoutMs = std::llround(double(summary.dropouts.framesLost) * 1000.0 / rate);
    const int32_t closed =
        m_type == FileType::Wav ? m_clsEncoder->Encoder_EncoderClose() : m_clsMedia->Close();
    m_takeRecord.end();
    m_unmendable.clear();
    summary.saved = closed == EncoderWAV::kOk;
    summary.reason = std::move(reason);
    if (!summary.saved) {
        const std::string closeReason = encoderError();
        if (!closeReason.empty() && closeReason != summary.reason)
            summary.reason += (summary.reason.empty() ? "" : "\n") + closeReason;
    }
    summary.frames = framesInFile(end, summary.saved, rate);
    summary.bytes = summary.frames * 2 * m_channels;
    summary.durationMs = rate > 0 ? std::llround(double(summary.frames) * 1000.0 / rate) : 0;
    if (fileWasMoved()) {
        summary.fileGone = true;
        summary.saved = false;
        summary.reason += (summary.reason.empty() ? "" : "\n") + std::string("录音文件已不在原处（被删除或移走）：") + m_path;
    }
    m_lngRecordedMS = 0;
    m_lngBytesPerSec = 0;
    m_bytesRecorded = 0;
    m_paused = false;
    m_held = false;
    m_voiceWaiting = false;
    m_finishing = false;
    return summary;
}

} // namespace tarvendo
