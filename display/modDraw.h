#pragma once
#include "DrawSurface.h"

namespace tarvendo {

// A colour's parts, each 0 ... 255.
struct ColorParts {
    float red;
    float green;
    float blue;
};

ColorParts SplitColor(Colour colour) noexcept;

// Three-stop gradient over 0 ... maximum: colour1 at 0, colour2 from maximum / 2 (the
// middle belongs to the upper segment), colour3 at maximum. Each part is limited to
// 0 ... 255, so values outside 0 ... maximum give the nearest end's parts.
Colour GetGradientColor(float maximum, float value, Colour colour1, Colour colour2, Colour colour3) noexcept;

} // namespace tarvendo
