#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace tarvendo::platform {

constexpr uint16_t WAVE_FORMAT_PCM = 0x0001;
constexpr uint16_t WAVE_FORMAT_ADPCM = 0x0002; // Microsoft ADPCM
constexpr uint16_t WAVE_FORMAT_ALAW = 0x0006;
constexpr uint16_t WAVE_FORMAT_MULAW = 0x0007;
constexpr uint16_t WAVE_FORMAT_IMA_ADPCM = 0x0011;
constexpr uint16_t WAVE_FORMAT_GSM610 = 0x0031;
constexpr uint16_t WAVE_FORMAT_MPEGLAYER3 = 0x0055;
constexpr int32_t kWaveFormatExBytes = 18; // the block without its cbSize extra bytes

// The fields of a format block ("fmt " chunk), read from or written to its
// little-endian bytes. Extra bytes beyond the 18 travel separately.
struct WaveFormatEx {
    uint16_t wFormatTag = 0;
    uint16_t nChannels = 0;
    uint32_t nSamplesPerSec = 0;
    uint32_t nAvgBytesPerSec = 0;
    uint16_t nBlockAlign = 0;
    uint16_t wBitsPerSample = 0;
    uint16_t cbSize = 0;

    // Reads the first 18 bytes; false when fewer are given.
    static bool parse(std::span<const uint8_t> block, WaveFormatEx& out);
    // The 18 bytes, little-endian.
    std::vector<uint8_t> bytes() const;
};

// Little-endian fields of the extra bytes after the 18.
uint16_t readLe16(const uint8_t* p);
uint32_t readLe32(const uint8_t* p);
void appendLe16(std::vector<uint8_t>& out, uint16_t value);
void appendLe32(std::vector<uint8_t>& out, uint32_t value);

// A PCM block for `rate` Hz, `channels` channels of `bits` bits.
WaveFormatEx makePcmFormat(int32_t rate, int16_t channels, int16_t bits);

} // namespace tarvendo::platform
