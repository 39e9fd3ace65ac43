#include "RecordingSession.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sys/stat.h>

namespace tarvendo {
RecordingSession::RecordingSession(std::unique_ptr<CaptureEngine> engine)
    : m_clsRecorder(std::move(engine)),
      m_clsEncoder(std::make_unique<EncoderWAV>()),
      m_clsEffects(std::make_unique<clsDSP>())
{
    m_intWaveData.assign(1024, 0);
    m_clsRecorder->setGotData([this](std::span<int16_t> buffer, int32_t bytes) { onGotData(buffer, bytes); });
    m_clsRecorder->setDeviceStopped([this](const std::string& reason) { onDeviceStopped(reason); });
}

RecordingSession::~RecordingSession()
{
    if (m_recording)
        finish(TakeEnd::Stopped, {});
    m_clsRecorder->setGotData({});
    m_clsRecorder->setDeviceStopped({});
}

bool RecordingSession::parseRate(const std::string& text, int32_t& rateHz)
{
    int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < 0 || value > kHighestRate)
        return false;
    rateHz = value;
    return true;
}

bool RecordingSession::holdsTake(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

StartOutcome RecordingSession::start(const TakeSettings& settings)
{
    if (m_recording)
        return {StartStep::AlreadyRecording, {}};
    if (settings.outputPath.empty())
        return {StartStep::NoOutputFile, {}};
    if (settings.samplerateHz < 0 || settings.samplerateHz > kHighestRate || settings.channels < 1 ||
        settings.channels > 2)
        return {StartStep::BadRate, {}};
    if (settings.samplerateHz == 0)
        return {StartStep::EncoderFailed, {}};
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

    // The device runs before the file is touched: a device that cannot open
    // must not cost the user the previous take.
    if (!m_clsRecorder->StartRecord(settings.samplerateHz, settings.channels)) {
        m_lngBytesPerSec = 0;
        return {StartStep::DeviceFailed, {}};
    }
    if (m_clsEncoder->Encoder_EncoderInit(settings.samplerateHz, settings.channels, settings.outputPath) !=
        EncoderWAV::kOk) {
        std::string reason = m_clsEncoder->LastError();
        m_clsRecorder->StopRecord(); // what it drains finds no take and is dropped
        m_lngBytesPerSec = 0;
        return {StartStep::EncoderFailed, reason};
    }
    m_path = settings.outputPath;
    m_recording = true;
    m_takeRecord.begin(takeRecordFolder(), m_path, m_clsEncoder->takeHeader()); // without one the take still runs
    return {};
}

TakeSummary RecordingSession::stop()
{
    if (!m_recording) {
        TakeSummary none;
        none.saved = false;
        return none;
    }
    return finish(TakeEnd::Stopped, {});
}

void RecordingSession::onGotData(std::span<int16_t> intBuffer, int32_t lngLen)
{
    processBuffer(intBuffer, lngLen);
}

BufferOutcome RecordingSession::processBuffer(std::span<int16_t> intBuffer, int32_t lngLen)
{
    const BufferOutcome outcome = encodeBuffer(intBuffer, lngLen);
    // A failure while the stop drains the last buffers is the close's to report.
    if (outcome == BufferOutcome::Ok || m_finishing)
        return outcome;
    static constexpr TakeEnd ends[] = {TakeEnd::Stopped, TakeEnd::WriteFailed, TakeEnd::SizeLimit,
                                       TakeEnd::CodecFailed, TakeEnd::DeviceStopped};
    const TakeSummary summary = finish(ends[static_cast<int>(outcome)], m_clsEncoder->LastError());
    if (m_takeEnded)
        m_takeEnded(summary);
    return outcome;
}

BufferOutcome RecordingSession::encodeBuffer(std::span<int16_t> intBuffer, int32_t lngLen)
{
    m_intWaveData.assign(intBuffer.begin(), intBuffer.end());
    m_clsEffects->ProcessSamples(m_intWaveData);
    if (!m_recording)
        return BufferOutcome::Ok;
    noteDropouts();

    // Never encode past the samples actually delivered, nor past the take's limit.
    int64_t room = int64_t(m_intWaveData.size()) * 2;
    if (m_frameLimit)
        room = std::min(room, std::max<int64_t>(*m_frameLimit * 2 * m_channels - m_bytesRecorded, 0));
    const auto bytes = static_cast<int32_t>(std::clamp<int64_t>(lngLen, 0, room));
    if (m_bufferProcessed)
        m_bufferProcessed(std::span<const int16_t>(m_intWaveData).first(size_t(bytes) / 2));
    if (m_lngBytesPerSec > 0) {
        m_bytesRecorded += bytes;
        m_lngRecordedMS = std::llround(std::nearbyint(double(m_bytesRecorded) * 1000.0 / m_lngBytesPerSec));
    }

    // The encoder takes at most one second of input per call; low rates get pieces.
    const int32_t largest = m_clsEncoder->Encoder_EncoderMetrics(1);
    const auto* samples = reinterpret_cast<const uint8_t*>(m_intWaveData.data());
    for (int32_t offset = 0; offset < bytes && largest > 0; offset += largest) {
        int32_t used = 0;
        switch (m_clsEncoder->Encoder_Encode(samples + offset, std::min(largest, bytes - offset), used)) {
        case EncoderWAV::kWriteFailed:
            return BufferOutcome::WriteFailed;
        case EncoderWAV::kSizeLimit:
            return BufferOutcome::SizeLimit;
        case EncoderWAV::kConvertFailed:
            return BufferOutcome::CodecFailed;
        default:
            break;
        }
    }
    return BufferOutcome::Ok;
}

void RecordingSession::onDeviceStopped(const std::string& reason)
{
    if (!m_recording || m_finishing)
        return;
    const TakeSummary summary = finish(TakeEnd::DeviceStopped, reason);
    if (m_takeEnded)
        m_takeEnded(summary);
}

void RecordingSession::noteDropouts()
{
    const CaptureEngine::Dropouts now = m_clsRecorder->dropouts();
    if (now.count > m_dropoutsSeen) {
        m_dropoutsSeen = now.count;
        if (m_dropoutsChanged)
            m_dropoutsChanged(now);
    }
}

CaptureEngine::Dropouts RecordingSession::dropouts() const
{
    return m_clsRecorder->dropouts();
}

TakeSummary RecordingSession::finish(TakeEnd end, std::string reason)
{
    m_finishing = true;
    // Hands on every buffer filled before the stop; a failure among them is
    // the encoder's to report at close.
    const bool deviceStopped = m_clsRecorder->StopRecord();
    m_recording = false;

    TakeSummary summary;
    summary.deviceStopFailed = !deviceStopped;
    summary.end = end;
    summary.path = m_path;
    summary.bytes = m_bytesRecorded;
    summary.frames = m_bytesRecorded / (2 * m_channels);
    summary.durationMs = m_lngRecordedMS;
    summary.dropouts = m_clsRecorder->dropouts();
    const int32_t rate = m_channels > 0 && m_lngBytesPerSec > 0 ? m_lngBytesPerSec / (2 * m_channels) : 0;
    if (rate > 0)
        summary.dropoutMs = std::llround(double(summary.dropouts.framesLost) * 1000.0 / rate);
    const int32_t closed = m_clsEncoder->Encoder_EncoderClose();
    m_takeRecord.end();
    summary.saved = closed == EncoderWAV::kOk;
    summary.reason = std::move(reason);
    if (!summary.saved) {
        const std::string closeReason = m_clsEncoder->LastError();
        if (!closeReason.empty() && closeReason != summary.reason)
            summary.reason += (summary.reason.empty() ? "" : "\n") + closeReason;
    }
    m_lngRecordedMS = 0;
    m_lngBytesPerSec = 0;
    m_bytesRecorded = 0;
    m_finishing = false;
    return summary;
}

} // namespace tarvendo
