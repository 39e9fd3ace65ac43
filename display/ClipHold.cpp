#include "ClipHold.h"

#include <algorithm>

namespace tarvendo {

void ClipHold::update(std::int32_t meter, float level, bool fullScale, Clock::time_point now) noexcept
{
    if (!valid(meter))
        return;
    Meter& m = m_meters[std::size_t(meter)];
    float fallen = m.holdLevel;
    const Clock::duration sinceHold = now - m.holdStart;
    if (sinceHold > HoldTime) {
        const double fallSeconds = std::chrono::duration<double>(sinceHold - HoldTime).count();
        fallen = float(std::max(double(m.holdLevel) - fallSeconds * FallPerSecond, 0.0));
    }
    if (level >= fallen) {
        m.holdLevel = level;
        m.holdStart = now;
        m.shown = level;
    } else {
        m.shown = fallen;
    }
    m.clip = m.clip || fullScale;
}

float ClipHold::heldLevel(std::int32_t meter) const noexcept
{
    return valid(meter) ? m_meters[std::size_t(meter)].shown : 0.0f;
}

bool ClipHold::clipLit(std::int32_t meter) const noexcept
{
    return valid(meter) && m_meters[std::size_t(meter)].clip;
}

void ClipHold::clearClip(std::int32_t meter) noexcept
{
    if (valid(meter))
        m_meters[std::size_t(meter)].clip = false;
}

void ClipHold::reset() noexcept
{
    m_meters = {};
}

} // namespace tarvendo
