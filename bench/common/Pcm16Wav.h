#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace tarvendo::bench {

// The sample rates a take can have. A file at another rate is refused: the
// check tools show what a recording would give, and no recording has it.
// (The recorder keeps its own definition of these rates in the session.)
constexpr int32_t kLowestRateHz = 1000;
constexpr int32_t kHighestRateHz = 96000;

struct Pcm16WavFormat {
    int32_t samplerateHz = 0;
    int16_t channels = 0;
    uint32_t dataBytes = 0; // whole frames only, never more than the file holds
};

// Reads the chunks of a 16-bit PCM WAVE file (plain or extensible) up to the start
// of its samples and leaves `in` there. Throws std::runtime_error naming `path`,
// also for a rate outside kLowestRateHz..kHighestRateHz.
Pcm16WavFormat readPcm16WavHeader(std::FILE* in, const std::string& path);

} // namespace tarvendo::bench
