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
      m_smoothL(clsSmoothL), m_smoothR(clsSmoothR), m_fileSizeReader(fileSizeOnDisk)
{
}

void DisplayRefresh::setFileSizeReader(FileSizeReader reader)
{
    m_fileSizeReader = reader ? std::move(reader) : FileSizeReader(fileSizeOnDisk);
}

const StatusTexts& DisplayRefresh::idleTick()
{
    m_texts.fileSize = "文件大小: 0 Bytes";
    m_texts.length = "长度: 0:00";
    // A new recording starts without the old file's size.
    m_lastFileSize = 0.0;
    return m_texts;
}

const StatusTexts& DisplayRefresh::recordingTick(std::span<const std::int16_t> intWaveData, std::int32_t channels,
                                                 const std::filesystem::path& outputFile, std::int64_t recordedMs)
{
    m_visual.DrawAmplitudes(intWaveData, m_picAmpl);
    m_visual.DrawFrequencies(intWaveData, m_picFreq);

    std::int32_t left = 0;
    std::int32_t right = 0;
    if (channels == 2) {
        left = GetChannelPeak(intWaveData, 0, 2);
        right = GetChannelPeak(intWaveData, 1, 2);
    } else {
        left = right = GetChannelPeak(intWaveData, 0, 1);
    }
    if (left == 0)
        left = 1;
    if (right == 0)
        right = 1;
    m_smoothL.SmoothAdd(float(left));
    m_smoothR.SmoothAdd(float(right));
    DrawLevelMeter(m_picVUL, m_smoothL.SmoothGetMax() / 32768.0f);
    DrawLevelMeter(m_picVUR, m_smoothR.SmoothGetMax() / 32768.0f);

    if (const std::optional<std::uintmax_t> size = m_fileSizeReader(outputFile))
        m_lastFileSize = double(*size);
    m_texts.fileSize = "文件大小: ";
    m_texts.fileSize += FormatFileSize(m_lastFileSize, {});
    m_texts.length = "长度: ";
    m_texts.length += FormatDuration(recordedMs);
    return m_texts;
}

const StatusTexts& DisplayRefresh::tick(bool isRecording, std::span<const std::int16_t> intWaveData,
                                        std::int32_t channels, const std::filesystem::path& outputFile,
                                        std::int64_t recordedMs)
{
    return isRecording ? recordingTick(intWaveData, channels, outputFile, recordedMs) : idleTick();
}

} // namespace tarvendo
