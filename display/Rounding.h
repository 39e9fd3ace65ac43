#pragma once
#include <cmath>
#include <cstdint>
#include <limits>

namespace tarvendo {

// Float to integer as the display converts everywhere: nearest, halves to the even
// neighbour. Saturates instead of overflowing; NaN gives 0.
inline std::int32_t roundHalfEven(double value) noexcept
{
    if (std::isnan(value))
        return 0;
    if (value >= 2147483647.0)
        return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0)
        return std::numeric_limits<std::int32_t>::min();
    // The default floating-point environment rounds to nearest-even.
    return static_cast<std::int32_t>(std::nearbyint(value));
}

} // namespace tarvendo
