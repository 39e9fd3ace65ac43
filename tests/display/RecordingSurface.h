#pragma once
#include "DrawSurface.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvendo::test {

// A surface that only writes down what is drawn on it, for checking the drawing logic
// without a window. Every call is one Op; a shared log shows the order across surfaces.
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
          m_log(sharedLog ? sharedLog : &m_ownLog)
    {
    }

    std::int32_t innerWidth() const override { return m_outerW - 2 * m_border; }
    std::int32_t innerHeight() const override { return m_outerH - 2 * m_border; }
    std::int32_t outerWidth() const override { return m_outerW; }
    std::int32_t outerHeight() const override { return m_outerH; }
    void clear() override { add({Op::Clear, m_name}); }
    void setPenColor(Colour colour) override { add({Op::Pen, m_name, 0, 0, 0, 0, colour}); }
    void fillRect(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b, Colour colour) override
    {
        add({Op::Fill, m_name, l, t, r, b, colour});
    }
    void rectangle(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) override
    {
        add({Op::Rectangle, m_name, l, t, r, b});
    }
    void moveTo(std::int32_t x, std::int32_t y) override { add({Op::MoveTo, m_name, x, y}); }
    void lineTo(std::int32_t x, std::int32_t y) override { add({Op::LineTo, m_name, x, y}); }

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

    std::string m_name;
    std::int32_t m_outerW, m_outerH, m_border;
    std::vector<Op> m_ownLog;
    std::vector<Op>* m_log;
};

inline Colour rgb(int red, int green, int blue)
{
    return Colour(red + 256 * green + 65536 * blue);
}

} // namespace tarvendo::test
