#include "LevelMeter.h"

#include "Rounding.h"
#include "clsDraw.h"
#include "modDraw.h"

#include <algorithm>

namespace tarvendo {

std::int32_t GetChannelPeak(std::span<const std::int16_t> samples, std::int32_t start, std::int32_t step) noexcept
{
    return ScanChannel(samples, start, step).peak;
}

ChannelScan ScanChannel(std::span<const std::int16_t> samples, std::int32_t start, std::int32_t step) noexcept
{
    if (start < 0 || step < 1)
        return {};
    // Starting both at 0 keeps an empty channel at peak 0 and never looks like full scale.
    std::int32_t lowest = 0;
    std::int32_t highest = 0;
    for (std::size_t i = std::size_t(start); i < samples.size(); i += std::size_t(step)) {
        const std::int32_t sample = samples[i];
        lowest = std::min(lowest, sample);
        highest = std::max(highest, sample);
    }
    return {std::max(highest, -lowest), lowest == -32768 || highest == 32767};
}

void DrawLevelMeter(DrawSurface& box, float level)
{
    const Colour colour = GetGradientColor(1.0f, level, 0x00FF00, 0x22A8E1, 0x0000FF);
    box.clear();
    // The outer size runs past the client area by the border; the surface clips it.
    clsDraw::DrawRect(box, 0, 0, roundHalfEven(float(box.outerWidth()) * level), roundHalfEven(float(box.outerHeight())),
                      colour);
}

void DrawClipMark(DrawSurface& box)
{
    const std::int32_t right = box.innerWidth();
    clsDraw::DrawRect(box, std::max(right - ClipMarkWidth, 0), 0, right, box.innerHeight(), ClipMarkColour);
}

void DrawPeakHold(DrawSurface& box, float level)
{
    // The bar's own right edge, but the bar runs past the client area into the border.
    const std::int32_t edge = std::min(roundHalfEven(float(box.outerWidth()) * level), box.innerWidth());
    if (edge < 1)
        return;
    clsDraw::DrawRect(box, edge - 1, 0, edge, box.innerHeight(), PeakHoldColour);
}

} // namespace tarvendo
