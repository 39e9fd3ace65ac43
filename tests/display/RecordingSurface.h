#pragma once
#include "DrawSurface.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvendo::test {

// A surface that writes down what is drawn on it, for checking the drawing logic without a
// window. Every call is one Op; a shared log shows the order across surfaces. It also paints
// a plain raster of the client area, so tests can ask what colour a pixel ended up.
struct Op {
    enum Kind { Clear, Pen, Fill, Rectangle, MoveTo, LineTo } kind;
    std::string surface;
    std::int32_t a = 0, b = 0, c = 0, d = 0; // coordinates
    Colour colour = 0;                       // pen or fill colour
};

class RecordingSurface : public DrawSurface {
public:
    RecordingSurface(std::string name, std::int32_t outerW, std::int32_t outerH, std::int32_t border,
                     std::vector<Op>* sharedLog = nullptr)
        : m_name(std::move(name)), m_outerW(outerW), m_outerH(outerH), m_border(border),
          m_log(sharedLog ? sharedLog : &m_ownLog),
          m_pixels(std::size_t(std::max(innerWidth(), 0) * std::max(innerHeight(), 0)), m_backColour)
    {
    }

    // Background (what clear() paints) and the inside of rectangle(); black boxes use 0 for both.
    void setBackColor(Colour colour)
    {
        m_backColour = colour;
        m_pixels.assign(m_pixels.size(), colour);
    }
    void setSolidFill(Colour colour)
    {
        m_fillSolid = true;
        m_fillColour = colour;
    }

    // Colour of a client-area pixel; throws outside it.
    Colour pixel(std::int32_t x, std::int32_t y) const
    {
        if (x < 0 || y < 0 || x >= innerWidth() || y >= innerHeight())
            throw std::out_of_range("pixel outside the client area");
        return m_pixels[std::size_t(y * innerWidth() + x)];
    }

    std::int32_t innerWidth() const override { return m_outerW - 2 * m_border; }
    std::int32_t innerHeight() const override { return m_outerH - 2 * m_border; }
    std::int32_t outerWidth() const override { return m_outerW; }
    std::int32_t outerHeight() const override { return m_outerH; }
    void clear() override
    {
        add({Op::Clear, m_name});
        m_pixels.assign(m_pixels.size(), m_backColour);
    }
    void setPenColor(Colour colour) override
    {
        add({Op::Pen, m_name, 0, 0, 0, 0, colour});
        m_pen = colour;
    }
    void fillRect(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b, Colour colour) override
    {
        add({Op::Fill, m_name, l, t, r, b, colour});
        paint(l, t, r, b, colour);
    }
    void rectangle(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) override
    {
        add({Op::Rectangle, m_name, l, t, r, b});
        if (r <= l || b <= t)
            return;
        if (m_fillSolid)
            paint(l + 1, t + 1, r - 1, b - 1, m_fillColour);
        paint(l, t, r, t + 1, m_pen);
        paint(l, b - 1, r, b, m_pen);
        paint(l, t, l + 1, b, m_pen);
        paint(r - 1, t, r, b, m_pen);
    }
    void moveTo(std::int32_t x, std::int32_t y) override
    {
        add({Op::MoveTo, m_name, x, y});
        m_x = x;
        m_y = y;
    }
    // Bresenham from the current position, the end point left out.
    void lineTo(std::int32_t x, std::int32_t y) override
    {
        add({Op::LineTo, m_name, x, y});
        const std::int32_t dx = std::abs(x - m_x), sx = m_x < x ? 1 : -1;
        const std::int32_t dy = -std::abs(y - m_y), sy = m_y < y ? 1 : -1;
        std::int32_t error = dx + dy;
        while (m_x != x || m_y != y) {
            paint(m_x, m_y, m_x + 1, m_y + 1, m_pen);
            const std::int32_t twice = 2 * error;
            if (twice >= dy) {
                error += dy;
                m_x += sx;
            }
            if (twice <= dx) {
                error += dx;
                m_y += sy;
            }
        }
    }

    const std::string& name() const { return m_name; }
    std::vector<Op>& log() { return *m_log; }
    std::vector<Op> ops(Op::Kind kind) const
    {
        std::vector<Op> found;
        for (const Op& op : *m_log)
            if (op.kind == kind && op.surface == m_name)
                found.push_back(op);
        return found;
    }

private:
    void add(Op op) { m_log->push_back(std::move(op)); }

    // Clipped to the client area, as a real box clips.
    void paint(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b, Colour colour)
    {
        for (std::int32_t y = std::max(t, 0); y < std::min(b, innerHeight()); ++y)
            for (std::int32_t x = std::max(l, 0); x < std::min(r, innerWidth()); ++x)
                m_pixels[std::size_t(y * innerWidth() + x)] = colour;
    }

    std::string m_name;
    std::int32_t m_outerW, m_outerH, m_border;
    std::vector<Op> m_ownLog;
    std::vector<Op>* m_log;
    Colour m_backColour = 0xF0F0F0; // a picture box's default
    bool m_fillSolid = false;
    Colour m_fillColour = 0;
    Colour m_pen = 0;
    std::int32_t m_x = 0, m_y = 0;
    std::vector<Colour> m_pixels; // client area, row by row
};

inline Colour rgb(int red, int green, int blue)
{
    return Colour(red + 256 * green + 65536 * blue);
}

} // namespace tarvendo::test
