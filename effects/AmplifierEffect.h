#pragma once
#include "SampleMath.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace tarvendo {

// Lane vectors pass only to always inlined functions (see SampleMath.h).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// Amplifier: x --> * 10^(dB/20) --> saturate --> out. No state.
struct AmplifierEffect {
    // Lanes: double for a sample at a time, or a lane vector (sample::Quad, Oct)
    // for that many at once where the processor has the registers; each lane's
    // result is the scalar one.
    template <class Lanes = double>
    [[gnu::always_inline]] static void process(std::span<int16_t> samples, int32_t gainDB) noexcept
    {
        // 3 dB gives the float 1.4125376.
        const double factor = static_cast<float>(std::pow(10.0, static_cast<float>(gainDB) / 20.0));
        size_t i = 0;
        if constexpr (!std::is_same_v<Lanes, double>) {
            constexpr size_t n = sample::kLanes<Lanes>;
            for (; i + n <= samples.size(); i += n)
                sample::storeSamples(samples.data() + i, sample::clipToSample(sample::loadSamples<Lanes>(samples.data() + i) * factor));
        }
        for (; i < samples.size(); ++i)
            samples[i] = static_cast<int16_t>(sample::clipToSample(samples[i] * factor));
    }
};

#pragma GCC diagnostic pop

} // namespace tarvendo
