#include "LevelMeter.h"

#include "Rounding.h"
#include "clsDraw.h"
#include "modDraw.h"

#include <cstdlib>

namespace tarvendo {

std::int32_t GetChannelPeak(std::span<const std::int16_t> samples, std::int32_t start, std::int32_t step) noexcept
{
    if (start < 0 || step < 1)
        return 0;
    std::int32_t peak = 0;
    for (std::size_t i = std::size_t(start); i < samples.size(); i += std::size_t(step)) {
        const std::int32_t magnitude = std::abs(std::int32_t(samples[i]));
        if (magnitude > peak)
            peak = magnitude;
    }
    return peak;
}

void DrawLevelMeter(DrawSurface& box, float level)
{
    const Colour colour = GetGradientColor(1.0f, level, 0x00FF00, 0x22A8E1, 0x0000FF);
    box.clear();
    // The outer size runs past the client area by the border; the surface clips it.
    clsDraw::DrawRect(box, 0, 0, roundHalfEven(float(box.outerWidth()) * level), roundHalfEven(float(box.outerHeight())),
                      colour);
}

} // namespace tarvendo
