/*
 * Loads a whole WAV file and reads its header at fixed offsets, stopping at the first mismatch
 * with `valid` still false.
 */
#include "wav_reader.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace tarvendo::test {
namespace {
// The cast keeps a top byte of 128 or more from overflowing int.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
} // namespace

std::vector<uint8_t> readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

WavFileView parseWav(const std::string& path)
{
    WavFileView v;
    v.bytes = readAll(path);
    const auto& b = v.bytes;
    if (b.size() < 20 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVEfmt ", 8))
        return v;
    v.riffSize = le32(&b[4]);
    v.fmtSize = le32(&b[16]);
    // 28 is the 20 bytes before the format block plus the 8-byte data header; fmtSize 18 puts
    // "data" at 38 and samples at 46.
    if (b.size() < 28 + size_t(v.fmtSize))
        return v;
    v.formatBlock.assign(b.begin() + 20, b.begin() + 20 + v.fmtSize);
    const size_t dataTag = 20 + v.fmtSize;
    if (std::memcmp(&b[dataTag], "data", 4))
        return v;
    v.dataSize = le32(&b[dataTag + 4]);
    v.dataOffset = dataTag + 8;
    v.valid = true;
    return v;
}

} // namespace tarvendo::test
