#pragma once
#include "DrawSurface.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace tarvendo {

class clsDraw;
class clsSmooth;

// The two status-bar panel texts, UTF-8.
struct StatusTexts {
    std::string fileSize; // first panel, "文件大小: ..."
    std::string length;   // second panel, "长度: ..."
};

// One tick of the 25 ms display refresh. The owner (the main window) keeps the boxes,
// the drawer and the two smoothers alive as long as this object, and calls SmoothNew(3)
// on both smoothers once before the first tick.
class DisplayRefresh {
public:
    // Size in bytes of the named file, or nothing when it cannot be read.
    using FileSizeReader = std::function<std::optional<std::uintmax_t>(const std::filesystem::path&)>;

    DisplayRefresh(DrawSurface& picFreq, DrawSurface& picAmpl, DrawSurface& picVUL, DrawSurface& picVUR,
                   clsDraw& clsVisual, clsSmooth& clsSmoothL, clsSmooth& clsSmoothR);

    // Replaces the file-system size query (tests, or another source of the size).
    void setFileSizeReader(FileSizeReader reader);

    // No recording: the zero texts; the boxes keep what they show.
    const StatusTexts& idleTick();

    // A recording runs: waveform, spectrum, both meters, then the texts.
    // intWaveData: the working buffer, interleaved left first when channels is 2.
    // outputFile: the file being written; its size when it cannot be read is the last one read.
    // recordedMs: audio recorded so far, in milliseconds.
    const StatusTexts& recordingTick(std::span<const std::int16_t> intWaveData, std::int32_t channels,
                                     const std::filesystem::path& outputFile, std::int64_t recordedMs);

    // idleTick() or recordingTick() by isRecording.
    const StatusTexts& tick(bool isRecording, std::span<const std::int16_t> intWaveData, std::int32_t channels,
                            const std::filesystem::path& outputFile, std::int64_t recordedMs);

    const StatusTexts& texts() const noexcept { return m_texts; }

private:
    DrawSurface& m_picFreq;
    DrawSurface& m_picAmpl;
    DrawSurface& m_picVUL;
    DrawSurface& m_picVUR;
    clsDraw& m_visual;
    clsSmooth& m_smoothL;
    clsSmooth& m_smoothR;
    FileSizeReader m_fileSizeReader;
    double m_lastFileSize = 0.0; // bytes; what the first panel shows when the size cannot be read
    StatusTexts m_texts;
};

} // namespace tarvendo
