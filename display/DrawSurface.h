#pragma once
#include <cstdint>

namespace tarvendo {

// 0x00BBGGRR: red in the low byte.
using Colour = std::uint32_t;

// What the drawing code needs of a picture box. Coordinates are pixels of the
// inner (client) area, origin top left; drawing outside it is clipped.
class DrawSurface {
public:
    virtual ~DrawSurface() = default;

    // Client area, border excluded.
    virtual std::int32_t innerWidth() const = 0;
    virtual std::int32_t innerHeight() const = 0;
    // Whole box, border included.
    virtual std::int32_t outerWidth() const = 0;
    virtual std::int32_t outerHeight() const = 0;

    // Whole client area to the box's background colour.
    virtual void clear() = 0;
    // Colour of later outlines and lines.
    virtual void setPenColor(Colour colour) = 0;
    // Solid fill of left <= x < right, top <= y < bottom; an empty or inverted rectangle draws nothing.
    virtual void fillRect(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                          Colour colour) = 0;
    // Outline of left <= x < right, top <= y < bottom with the pen; inside filled with the box's fill
    // when the box has a solid one.
    virtual void rectangle(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) = 0;
    virtual void moveTo(std::int32_t x, std::int32_t y) = 0;
    // One-pixel line with the pen from the current position up to, not including, (x, y);
    // (x, y) becomes the current position.
    virtual void lineTo(std::int32_t x, std::int32_t y) = 0;
};

} // namespace tarvendo
