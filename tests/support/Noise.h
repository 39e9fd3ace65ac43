#pragma once
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace tarvendo::testing {

// Seeded white noise, each sample uniform over [low, high]: the same seed, the same samples.
inline std::vector<int16_t> noise(std::size_t samples, unsigned seed, int low = -32768, int high = 32767)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> d(low, high);
    std::vector<int16_t> out(samples);
    for (auto& s : out)
        s = static_cast<int16_t>(d(gen));
    return out;
}

} // namespace tarvendo::testing
