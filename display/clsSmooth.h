#pragma once
#include <cstdint>
#include <vector>

namespace tarvendo {

// Mean of the most recent values of a series, up to a fixed capacity (a ring that
// fills from slot 0 and wraps once full). Steadies the level meters.
class clsSmooth {
public:
    // size >= 1; replaces any earlier ring by an empty one. Throws std::invalid_argument below 1.
    void SmoothNew(std::int32_t size);
    // Overwrites the oldest value once the ring is full. Ignored before SmoothNew.
    void SmoothAdd(float sample) noexcept;
    // Mean (not maximum) of the stored values; 0 when none is stored.
    float SmoothGetMax() const noexcept;

private:
    std::vector<float> m_ring;
    std::int32_t m_capacity = 0;
    std::int32_t m_count = 0;         // filled slots are 0 ... m_count - 1
    std::int32_t m_writePosition = 0; // 0 ... m_capacity - 1
};

} // namespace tarvendo
