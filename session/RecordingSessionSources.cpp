// The session's sources: the selected entry's device, or the two of a pair, each on an
// engine of its own and lined up by SourceMix before the take's path.
#include "RecordingSession.h"

#include "Ranges.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarvendo {
namespace {

CaptureEngine::Dropouts operator+(const CaptureEngine::Dropouts& a, const CaptureEngine::Dropouts& b)
{
    return {a.count + b.count, a.framesLost + b.framesLost};
}

} // namespace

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
    m_gains[index] = std::isfinite(gain) ? std::clamp(gain, TakeRanges::sourceGain.lowest, TakeRanges::sourceGain.highest) : 1.0f;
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
    m_captureRate = rateHz;
    m_captureChannels = channels;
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
    loss.atMs = isRecording() ? m_lngRecordedMS : 0;
    loss.reason = reason;
    if (isRecording())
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

} // namespace tarvendo
