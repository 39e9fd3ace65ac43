#pragma once
#include "DrawSurface.h"

#include <cstdint>
#include <span>

namespace tarvendo {

// Largest absolute value among samples[start], samples[start + step], ...; -32768 counts
// as 32768. 0 when start is outside the buffer or step is below 1.
std::int32_t GetChannelPeak(std::span<const std::int16_t> samples, std::int32_t start, std::int32_t step) noexcept;

struct ChannelScan {
    std::int32_t peak = 0;  // as GetChannelPeak
    bool fullScale = false; // some sample is -32768 or 32767
};

// GetChannelPeak and the full-scale test in one pass over the channel.
ChannelScan ScanChannel(std::span<const std::int16_t> samples, std::int32_t start, std::int32_t step) noexcept;

// A bar from the left over box's outer width times level (0 ... 1), green through
// (225, 168, 34) at 0.5 to red at 1, on the cleared box.
void DrawLevelMeter(DrawSurface& box, float level);

// The clip light: ClipMarkWidth pixels at the right end of the client area, full height.
// Its red is one the meter's gradient never gives, so it shows on a full red bar too.
inline constexpr std::int32_t ClipMarkWidth = 4;
inline constexpr Colour ClipMarkColour = 0x0000C0; // (192, 0, 0)
void DrawClipMark(DrawSurface& box);

// A one-pixel line in the last column a bar of this level (0 ... 1) fills, kept inside the
// client area; nothing for a level whose bar is empty.
inline constexpr Colour PeakHoldColour = 0x000000;
void DrawPeakHold(DrawSurface& box, float level);

// A whole meter as its pixels come out: two equal pictures on boxes of one size draw the
// same pixels, so a meter whose picture has not changed need not be drawn again.
struct MeterPicture {
    std::int32_t barRight = 0; // the bar covers columns 0 ... barRight - 1
    Colour barColour = 0;
    std::int32_t holdEdge = 0; // the held line is column holdEdge - 1; 0 for none
    bool clipLit = false;
    bool operator==(const MeterPicture&) const = default;
};
// level and heldLevel 0 ... 1, as DrawLevelMeter and DrawPeakHold take them.
MeterPicture MeterPictureOf(const DrawSurface& box, float level, float heldLevel, bool clipLit) noexcept;
// The bar, then the held line, then the clip light when lit.
void DrawMeter(DrawSurface& box, const MeterPicture& picture);

} // namespace tarvendo
