#include "DisplayRefresh.h"

#include "LevelMeter.h"
#include "StatusText.h"
#include "clsDraw.h"
#include "clsSmooth.h"

#include <system_error>

namespace tarvendo {

namespace {

std::optional<std::uintmax_t> fileSizeOnDisk(const std::filesystem::path& path)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error)
        return std::nullopt;
    return size;
}

} // namespace

DisplayRefresh::DisplayRefresh(DrawSurface& picFreq, DrawSurface& picAmpl, DrawSurface& picVUL, DrawSurface& picVUR,
                               clsDraw& clsVisual, clsSmooth& clsSmoothL, clsSmooth& clsSmoothR)
    : m_picFreq(picFreq), m_picAmpl(picAmpl), m_picVUL(picVUL), m_picVUR(picVUR), m_visual(clsVisual),
      m_smoothL(clsSmoothL), m_smoothR(clsSmoothR), m_fileSizeReader(fileSizeOnDisk),
      m_now(ClipHold::Clock::now)
{
}

void DisplayRefresh::setClock(SteadyNow now)
{
    m_now = now ? std::move(now) : SteadyNow(ClipHold::Clock::now);
}

void DisplayRefresh::resetClips() noexcept
{
    m_marks.reset();
    forgetShown();
}

void DisplayRefresh::forgetShown() noexcept
{
    m_shownWave.shown = false;
    m_shownBars.shown = false;
    for (Shown<MeterPicture>& meter : m_shownMeters)
        meter.shown = false;
}

DisplayRefresh::BoxSize DisplayRefresh::sizeOf(const DrawSurface& box)
{
    return {box.innerWidth(), box.innerHeight(), box.outerWidth(), box.outerHeight()};
}

void DisplayRefresh::clearClip(std::int32_t channel)
{
    if (channel < 0 || channel >= ClipHold::MeterCount)
        return;
    for (std::int32_t meter = 0; meter < ClipHold::MeterCount; ++meter) {
        if (meter != channel && !m_mono)
            continue;
        const bool wasLit = m_marks.clipLit(meter);
        m_marks.clearClip(meter);
        if (wasLit && m_metersDrawn)
            drawMeter(meter);
    }
}

void DisplayRefresh::drawMeter(std::int32_t meter)
{
    DrawSurface& box = meter == 0 ? m_picVUL : m_picVUR;
    const MeterPicture picture =
        MeterPictureOf(box, m_meterLevels[std::size_t(meter)], m_marks.heldLevel(meter), m_marks.clipLit(meter));
    Shown<MeterPicture>& shown = m_shownMeters[std::size_t(meter)];
    const BoxSize size = sizeOf(box);
    if (shown.same(size, picture))
        return;
    DrawMeter(box, picture);
    shown = {true, size, picture};
}

void DisplayRefresh::setFileSizeReader(FileSizeReader reader)
{
    m_fileSizeReader = reader ? std::move(reader) : FileSizeReader(fileSizeOnDisk);
}

const StatusTexts& DisplayRefresh::idleTick()
{
    if (!m_idleTexts) {
        m_texts.fileSize = "文件大小: 0 Bytes";
        m_texts.length = "长度: 0:00";
        m_idleTexts = true;
    }
    // A new recording starts without the old file's size.
    m_lastFileSize = 0.0;
    return m_texts;
}

const StatusTexts& DisplayRefresh::monitorTick(std::span<const std::int16_t> intWaveData, std::int32_t channels)
{
    drawBoxes(intWaveData, channels);
    return idleTick();
}

const StatusTexts& DisplayRefresh::recordingTick(std::span<const std::int16_t> intWaveData, std::int32_t channels,
                                                 const std::filesystem::path& outputFile, std::int64_t recordedMs)
{
    drawBoxes(intWaveData, channels);
    return recordingTexts(outputFile, recordedMs);
}

const StatusTexts& DisplayRefresh::recordingTexts(const std::filesystem::path& outputFile, std::int64_t recordedMs)
{
    if (const std::optional<std::uintmax_t> size = m_fileSizeReader(outputFile))
        m_lastFileSize = double(*size);
    // Most ticks find the numbers of the last one (a buffer comes every few ticks).
    const TextNumbers numbers{m_lastFileSize, recordedMs};
    if (m_idleTexts || numbers != m_textNumbers) {
        m_texts.fileSize = "文件大小: ";
        m_texts.fileSize += FormatFileSize(m_lastFileSize, {});
        m_texts.length = "长度: ";
        m_texts.length += FormatDuration(recordedMs);
        m_textNumbers = numbers;
        m_idleTexts = false;
    }
    return m_texts;
}

void DisplayRefresh::drawBoxes(std::span<const std::int16_t> intWaveData, std::int32_t channels)
{
    const BoxSize amplSize = sizeOf(m_picAmpl);
    if (!m_shownWave.same(amplSize, intWaveData)) {
        m_visual.DrawAmplitudes(intWaveData, m_picAmpl);
        m_shownWave.picture.assign(intWaveData.begin(), intWaveData.end());
        m_shownWave.size = amplSize;
        m_shownWave.shown = true;
    }
    if (m_visual.UpdateFrequencies(intWaveData)) {
        const BoxSize freqSize = sizeOf(m_picFreq);
        if (!m_shownBars.same(freqSize, m_visual.barLevels())) {
            m_visual.DrawBars(m_picFreq);
            m_shownBars = {true, freqSize, m_visual.barLevels()};
        }
    }

    ChannelScan left;
    ChannelScan right;
    m_mono = channels != 2;
    if (m_mono) {
        left = right = ScanChannel(intWaveData, 0, 1);
    } else {
        left = ScanChannel(intWaveData, 0, 2);
        right = ScanChannel(intWaveData, 1, 2);
    }
    if (left.peak == 0)
        left.peak = 1;
    if (right.peak == 0)
        right.peak = 1;
    m_smoothL.SmoothAdd(float(left.peak));
    m_smoothR.SmoothAdd(float(right.peak));
    m_meterLevels = {m_smoothL.SmoothGetMax() / 32768.0f, m_smoothR.SmoothGetMax() / 32768.0f};
    // The held line follows the tick's own peak, not the smoothed bar.
    const ClipHold::Clock::time_point now = m_now();
    m_marks.update(0, float(left.peak) / 32768.0f, left.fullScale, now);
    m_marks.update(1, float(right.peak) / 32768.0f, right.fullScale, now);
    m_metersDrawn = true;
    drawMeter(0);
    drawMeter(1);
}

const StatusTexts& DisplayRefresh::tick(bool isRecording, std::span<const std::int16_t> intWaveData,
                                        std::int32_t channels, const std::filesystem::path& outputFile,
                                        std::int64_t recordedMs)
{
    return isRecording ? recordingTick(intWaveData, channels, outputFile, recordedMs) : idleTick();
}

} // namespace tarvendo
