#pragma once
#include "ClipHold.h"
#include "DrawSurface.h"
#include "LevelMeter.h"
#include "clsDraw.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <vector>

namespace tarvendo {

class clsSmooth;

// The two status-bar panel texts, UTF-8.
struct StatusTexts {
    std::string fileSize; // first panel, "文件大小: ..."
    std::string length;   // second panel, "长度: ..."
};

// One tick of the 25 ms display refresh. The owner (the main window) keeps the boxes,
// the drawer and the two smoothers alive as long as this object, and calls SmoothNew(3)
// on both smoothers once before the first tick. Every call comes from the window thread.
//
// On top of each meter's bar a recording tick draws the channel's held peak (ClipHold) and,
// once any sample of the channel has sat at full scale, its clip light, which stays lit
// until resetClips() or clearClip(). In mono both meters show the one channel, lights included.
//
// A box is drawn only when its picture changes: the waveform when the samples (or the box's
// size) do, the spectrum when a bar moves, a meter when a pixel of its bar, held line or
// light would. A box left alone asks for no repaint, so the window sends nothing for it.
// The boxes are drawn by this object alone; forgetShown() makes the next tick draw them all.
class DisplayRefresh {
public:
    // Size in bytes of the named file, or nothing when it cannot be read.
    using FileSizeReader = std::function<std::optional<std::uintmax_t>(const std::filesystem::path&)>;
    // The time the peak hold runs on; std::chrono::steady_clock::now unless replaced.
    using SteadyNow = std::function<ClipHold::Clock::time_point()>;

    DisplayRefresh(DrawSurface& picFreq, DrawSurface& picAmpl, DrawSurface& picVUL, DrawSurface& picVUR,
                   clsDraw& clsVisual, clsSmooth& clsSmoothL, clsSmooth& clsSmoothR);

    // Replaces the file-system size query (tests, or another source of the size).
    void setFileSizeReader(FileSizeReader reader);
    // Replaces the peak hold's clock (tests step it by hand); an empty one restores the steady clock.
    void setClock(SteadyNow now);

    // A take has started: both clip lights off and the held peaks dropped. Draws nothing;
    // the take's first recording tick redraws every box.
    void resetClips() noexcept;
    // The boxes may show something else now (another hand drew on them): the next recording
    // tick draws every box.
    void forgetShown() noexcept;
    // The user clicked a meter, channel 0 left or 1 right (others are ignored): its light goes
    // off and, if it was lit, the meter is drawn again at once without it (idle ticks do not
    // draw). In mono both lights go off.
    void clearClip(std::int32_t channel);
    bool clipLit(std::int32_t channel) const noexcept { return m_marks.clipLit(channel); }
    // Level of the channel's held-peak line as last drawn, 0 ... 1.
    float peakHoldLevel(std::int32_t channel) const noexcept { return m_marks.heldLevel(channel); }

    // No recording: the zero texts; the boxes keep what they show.
    const StatusTexts& idleTick();

    // A recording runs: waveform, spectrum, both meters, then the texts.
    // intWaveData: the working buffer, interleaved left first when channels is 2.
    // outputFile: the file being written; its size when it cannot be read is the last one read.
    // recordedMs: audio recorded so far, in milliseconds.
    const StatusTexts& recordingTick(std::span<const std::int16_t> intWaveData, std::int32_t channels,
                                     const std::filesystem::path& outputFile, std::int64_t recordedMs);
    // A recording runs where nobody sees the boxes (the window minimised or unmapped):
    // the texts alone, the boxes keep what they show.
    const StatusTexts& recordingTexts(const std::filesystem::path& outputFile, std::int64_t recordedMs);

    // Levels before a take (monitoring): the boxes move as in a recording tick, the texts
    // are the idle ones.
    const StatusTexts& monitorTick(std::span<const std::int16_t> intWaveData, std::int32_t channels);

    // idleTick() or recordingTick() by isRecording.
    const StatusTexts& tick(bool isRecording, std::span<const std::int16_t> intWaveData, std::int32_t channels,
                            const std::filesystem::path& outputFile, std::int64_t recordedMs);

    const StatusTexts& texts() const noexcept { return m_texts; }

private:
    // Bar, held peak and clip light of meter 0 (left) or 1 (right), from the last recording
    // tick; nothing when the box shows that picture already.
    void drawMeter(std::int32_t meter);
    // Waveform, spectrum and both meters from the working buffer.
    void drawBoxes(std::span<const std::int16_t> intWaveData, std::int32_t channels);

    // Sizes of a box; a box drawn at other sizes is drawn again.
    struct BoxSize {
        std::int32_t innerWidth = 0, innerHeight = 0, outerWidth = 0, outerHeight = 0;
        bool operator==(const BoxSize&) const = default;
    };
    static BoxSize sizeOf(const DrawSurface& box);
    // What a box was last drawn with. shown false: draw it whatever comes.
    template <typename Picture> struct Shown {
        bool shown = false;
        BoxSize size;
        Picture picture{};
        template <typename Other> bool same(const BoxSize& newSize, const Other& newPicture) const
        {
            if (!shown || size != newSize)
                return false;
            if constexpr (std::ranges::range<Picture>)
                return std::ranges::equal(picture, newPicture);
            else
                return picture == newPicture;
        }
    };

    DrawSurface& m_picFreq;
    DrawSurface& m_picAmpl;
    DrawSurface& m_picVUL;
    DrawSurface& m_picVUR;
    clsDraw& m_visual;
    clsSmooth& m_smoothL;
    clsSmooth& m_smoothR;
    FileSizeReader m_fileSizeReader;
    SteadyNow m_now;
    ClipHold m_marks;
    std::array<float, ClipHold::MeterCount> m_meterLevels{}; // bar levels of the last recording tick
    bool m_metersDrawn = false;                               // a recording tick has drawn the meters
    bool m_mono = false;                                      // the last recording tick was mono
    double m_lastFileSize = 0.0; // bytes; what the first panel shows when the size cannot be read
    Shown<std::vector<std::int16_t>> m_shownWave;           // the samples the waveform was drawn from
    Shown<std::array<double, clsDraw::BarCount>> m_shownBars; // the spectrum's bar levels
    std::array<Shown<MeterPicture>, ClipHold::MeterCount> m_shownMeters;
    StatusTexts m_texts;
    // What the texts were built from: the idle texts, or a recording tick's numbers.
    struct TextNumbers {
        double fileBytes = -1.0;
        std::int64_t recordedMs = -1;
        bool operator==(const TextNumbers&) const = default;
    };
    bool m_idleTexts = false; // also false before the first tick: nothing built yet
    TextNumbers m_textNumbers;
};

} // namespace tarvendo
