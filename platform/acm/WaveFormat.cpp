/*
 * Reads and writes the 18-byte format header field by field, so the result depends neither on the
 * host's byte order nor on struct padding. parse() and bytes() go through the same little-endian
 * helpers and must list the fields in the same order.
 */
#include "acm/WaveFormat.h"

namespace tarvendo::platform {

// The caller must guarantee two readable bytes. 0x22 0x56 reads as 0x5622, which is 22050.
uint16_t readLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t readLe32(const uint8_t* p)
{
    // Each byte is widened before shifting, as a top byte of 0x80 or more would not fit a signed
    // int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
void appendLe16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}
void appendLe32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>((value >> shift) & 0xFF));
}

bool WaveFormatEx::parse(std::span<const uint8_t> block, WaveFormatEx& out)
{
    // On a short block, out is left untouched.
    if (block.size() < static_cast<size_t>(kWaveFormatExBytes))
        return false;
    const uint8_t* p = block.data();
    out.wFormatTag = readLe16(p);
    out.nChannels = readLe16(p + 2);
    out.nSamplesPerSec = readLe32(p + 4);
    out.nAvgBytesPerSec = readLe32(p + 8);
    out.nBlockAlign = readLe16(p + 12);
    out.wBitsPerSample = readLe16(p + 14);
    out.cbSize = readLe16(p + 16);
    return true;
}

std::vector<uint8_t> WaveFormatEx::bytes() const
{
    std::vector<uint8_t> out;
    out.reserve(kWaveFormatExBytes);
    appendLe16(out, wFormatTag);
    appendLe16(out, nChannels);
    appendLe32(out, nSamplesPerSec);
    appendLe32(out, nAvgBytesPerSec);
    appendLe16(out, nBlockAlign);
    appendLe16(out, wBitsPerSample);
    appendLe16(out, cbSize);
    return out;
}

WaveFormatEx makePcmFormat(int32_t rate, int16_t channels, int16_t bits)
{
    WaveFormatEx f;
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = static_cast<uint16_t>(channels);
    f.nSamplesPerSec = static_cast<uint32_t>(rate);
    // Whole bytes per sample times channels: 16 bits in stereo give 4, hence 176400 bytes per
    // second at 44100 Hz.
    f.nBlockAlign = static_cast<uint16_t>(bits / 8 * channels);
    f.nAvgBytesPerSec = static_cast<uint32_t>(f.nBlockAlign) * static_cast<uint32_t>(rate);
    f.wBitsPerSample = static_cast<uint16_t>(bits);
    f.cbSize = 0;
    return f;
}

} // namespace tarvendo::platform
