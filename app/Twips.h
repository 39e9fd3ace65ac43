#pragma once
#include <QRect>

namespace tarvendo {

// The layout is given in twips; 15 twips make one pixel at 96 dpi.
constexpr int twipsToPixels(int twips) { return (twips + 7) / 15; }

inline QRect twipsRect(int left, int top, int width, int height)
{
    return {twipsToPixels(left), twipsToPixels(top), twipsToPixels(width), twipsToPixels(height)};
}

} // namespace tarvendo
