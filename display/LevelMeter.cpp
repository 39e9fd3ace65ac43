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

namespace {

Colour barColour(float level) noexcept
{
    return GetGradientColor(1.0f, level, 0x00FF00, 0x22A8E1, 0x0000FF);
}

// The outer size runs past the client area by the border; the surface clips it.
std::int32_t barRight(const DrawSurface& box, float level) noexcept
{
    return roundHalfEven(float(box.outerWidth()) * level);
}

// The bar's own right edge, but the bar runs past the client area into the border.
std::int32_t holdEdge(const DrawSurface& box, float level) noexcept
{
    return std::max(std::min(barRight(box, level), box.innerWidth()), 0);
}

void drawBar(DrawSurface& box, std::int32_t right, Colour colour)
{
    box.clear();
    clsDraw::DrawRect(box, 0, 0, right, roundHalfEven(float(box.outerHeight())), colour);
}

void drawHoldLine(DrawSurface& box, std::int32_t edge)
{
    if (edge < 1)
        return;
    clsDraw::DrawRect(box, edge - 1, 0, edge, box.innerHeight(), PeakHoldColour);
}

} // namespace

void DrawLevelMeter(DrawSurface& box, float level)
{
    drawBar(box, barRight(box, level), barColour(level));
}

void DrawClipMark(DrawSurface& box)
{
    const std::int32_t right = box.innerWidth();
    clsDraw::DrawRect(box, std::max(right - ClipMarkWidth, 0), 0, right, box.innerHeight(), ClipMarkColour);
}

void DrawPeakHold(DrawSurface& box, float level)
{
    drawHoldLine(box, holdEdge(box, level));
}

MeterPicture MeterPictureOf(const DrawSurface& box, float level, float heldLevel, bool clipLit) noexcept
{
    return {barRight(box, level), barColour(level), holdEdge(box, heldLevel), clipLit};
}

void DrawMeter(DrawSurface& box, const MeterPicture& picture)
{
    drawBar(box, picture.barRight, picture.barColour);
    drawHoldLine(box, picture.holdEdge);
    if (picture.clipLit)
        DrawClipMark(box);
}

} // namespace tarvendo
