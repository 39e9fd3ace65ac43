#pragma once
#include <cstdint>

namespace tarvendo {

// The rates a take is recorded at, for the window, the terminal recorder, the
// saved settings and the check tools alike: from the lowest a capture device is
// opened at to the effects processor's limit.
constexpr int32_t kLowestRateHz = 1000;
constexpr int32_t kHighestRateHz = 96000;

constexpr bool isAcceptedRate(int32_t rateHz)
{
    return rateHz >= kLowestRateHz && rateHz <= kHighestRateHz;
}

} // namespace tarvendo
