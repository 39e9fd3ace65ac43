#pragma once
#include "TakeState.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarvendo::rec {

// The loudest sample of each channel since the last refresh, fed buffer by buffer.
class PeakTracker {
public:
    explicit PeakTracker(int16_t channels) : m_peaks(size_t(channels), 0) {}
    // Interleaved samples as they went to the file.
    void add(std::span<const int16_t> samples);
    // Per channel, 0 to 32768; resets for the next refresh.
    std::vector<int32_t> takePeaks();

private:
    std::vector<int32_t> m_peaks;
};

// A level bar of `width` cells over -60 to 0 dBFS, "[#####.....]", then "!" when
// the peak reached full scale and " " otherwise.
std::string levelBar(int32_t peak, int width);

// Columns `text` takes on a terminal: CJK characters and the marks these lines use
// take two (as a CJK terminal draws them), the rest one.
int displayColumns(const std::string& text);
// `text` cut to at most `columns` terminal columns, on a character boundary.
std::string fitted(const std::string& text, int columns);

// A line a terminal of any width shows unwrapped: the widest level bars that let it fit
// in `columns` (0: no limit), the bars dropped when even the narrowest would not, the
// rest cut as a last resort.
//
// "● 1:23  4.8 MB  L [###...] R [###...]!  丢帧 0": elapsed time, file size,
// a bar per channel, dropouts; a paused take or one waiting for sound says so at the end.
std::string progressLine(int64_t elapsedMs, int64_t fileBytes, const std::vector<int32_t>& peaks, int64_t dropouts,
                         TakeState state = TakeState::Recording, int columns = 0);

// "○ 监听中  L [###...] R [###...]  丢帧 0": levels with nothing recorded.
std::string monitorLine(const std::vector<int32_t>& peaks, int64_t dropouts, int columns = 0);

// "◷ 等待 0:00:12": the countdown to a timed start.
std::string waitLine(std::chrono::milliseconds left);

// Seconds with milliseconds, "5.000".
std::string secondsText(int64_t milliseconds);

} // namespace tarvendo::rec
