/*
 * Blends three colours by splitting them into parts, interpolating each part within the lower or
 * upper half of the range, and packing the results again.
 */
#include "modDraw.h"

#include "Rounding.h"

#include <algorithm>

namespace tarvendo {

namespace {

std::int32_t gradientPart(float from, float to, float half, float t) noexcept
{
    // From 0 to 225 with half 0.5, t = 0.25 gives 112.5, which rounds to the even 112.
    const float part = from + (to - from) / half * t;
    // NaN (maximum 0) rounds to 0 as well.
    return std::clamp(roundHalfEven(part), 0, 255);
}

} // namespace

ColorParts SplitColor(Colour colour) noexcept
{
    return ColorParts{float(colour & 0xFFu), float((colour / 256u) & 0xFFu), float((colour / 65536u) & 0xFFu)};
}

Colour GetGradientColor(float maximum, float value, Colour colour1, Colour colour2, Colour colour3) noexcept
{
    const ColorParts c1 = SplitColor(colour1);
    const ColorParts c2 = SplitColor(colour2);
    const ColorParts c3 = SplitColor(colour3);
    const float half = maximum / 2.0f;

    ColorParts from = c2;
    ColorParts to = c3;
    // t is the distance from the start of the chosen half: value 0.75 of maximum 1 gives 0.25.
    float t = value - half;
    if (value < half) {
        from = c1;
        to = c2;
        t = value;
    }
    const std::int32_t red = gradientPart(from.red, to.red, half, t);
    const std::int32_t green = gradientPart(from.green, to.green, half, t);
    const std::int32_t blue = gradientPart(from.blue, to.blue, half, t);
    return Colour(red + 256 * green + 65536 * blue);
}

} // namespace tarvendo
