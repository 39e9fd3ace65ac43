#pragma once
#include "SampleMath.h"

#include <cmath>
#include <cstdint>
#include <span>

namespace tarvendo {

// Amplifier: x --> * 10^(dB/20) --> saturate --> out. No state.
struct AmplifierEffect {
    static void process(std::span<int16_t> samples, int32_t gainDB) noexcept
    {
        // 3 dB gives the float 1.4125376.
        const double factor = static_cast<float>(std::pow(10.0, static_cast<float>(gainDB) / 20.0));
        for (int16_t& x : samples)
            x = static_cast<int16_t>(sample::clipToSample(x * factor));
    }
};

} // namespace tarvendo
