#pragma once
#include "acm/WaveFormat.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvendo::platform {

// One output format the compression manager can reach from a capture format.
struct FormatChoice {
    std::string formatTag;      // family name, e.g. "PCM"
    std::string formatId;       // detail text, e.g. "44.100 kHz, 16 Bit, Stereo"
    std::vector<uint8_t> block; // the whole format block, extra bytes included
};

// Every format offered for 16-bit PCM at `rate` Hz with `channels` channels,
// grouped by family, each of which converts through AcmStream.
std::vector<FormatChoice> formatsFor(int32_t rate, int16_t channels);

// The catalogue's detail text for a block: "44.100 kHz, 16 Bit, Stereo",
// "8.000 kHz, Mono" (GSM 6.10), "128 kBit/s, 44.100 kHz, Stereo" (MPEG Layer-3).
std::string describeFormat(const WaveFormatEx& format);

} // namespace tarvendo::platform
