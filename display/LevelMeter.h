#pragma once
#include "DrawSurface.h"

#include <cstdint>
#include <span>

namespace tarvendo {

// Largest absolute value among samples[start], samples[start + step], ...; -32768 counts
// as 32768. 0 when start is outside the buffer or step is below 1.
std::int32_t GetChannelPeak(std::span<const std::int16_t> samples, std::int32_t start, std::int32_t step) noexcept;

// A bar from the left over box's outer width times level (0 ... 1), green through
// (225, 168, 34) at 0.5 to red at 1, on the cleared box.
void DrawLevelMeter(DrawSurface& box, float level);

} // namespace tarvendo
