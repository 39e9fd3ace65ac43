/*
 * Averages the latest values in a fixed ring, adding them up afresh on each read so that no
 * rounding error builds up over time.
 */
#include "clsSmooth.h"

#include <stdexcept>

namespace tarvendo {

void clsSmooth::SmoothNew(std::int32_t size)
{
    if (size < 1)
        throw std::invalid_argument("clsSmooth::SmoothNew: size must be at least 1");
    m_ring.assign(static_cast<std::size_t>(size), 0.0f);
    m_capacity = size;
    m_count = 0;
    m_writePosition = 0;
}

void clsSmooth::SmoothAdd(float sample) noexcept
{
    if (m_capacity == 0)
        return;
    m_ring[static_cast<std::size_t>(m_writePosition)] = sample;
    ++m_writePosition;
    // True only while the ring fills: with capacity 3, the fourth value goes to slot 0, the
    // position becomes 1 and the count stays 3.
    if (m_writePosition > m_count)
        ++m_count;
    if (m_writePosition >= m_capacity)
        m_writePosition %= m_capacity;
}

float clsSmooth::SmoothGetMax() const noexcept
{
    if (m_count == 0)
        return 0.0f;
    double sum = 0.0;
    for (std::int32_t slot = 0; slot < m_count; ++slot)
        sum += m_ring[static_cast<std::size_t>(slot)];
    return static_cast<float>(sum / m_count);
}

} // namespace tarvendo
