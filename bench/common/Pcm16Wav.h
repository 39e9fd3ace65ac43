#pragma once
#include "AcceptedRates.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace tarvendo::bench {

// A file at a rate no take can have is refused: the check tools show what a
// recording would give, and no recording has it.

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
