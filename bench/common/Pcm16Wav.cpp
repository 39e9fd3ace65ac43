#include "Pcm16Wav.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tarvendo::bench {
namespace {

uint32_t le32(const unsigned char* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t le16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

} // namespace

Pcm16WavFormat readPcm16WavHeader(std::FILE* in, const std::string& path)
{
    unsigned char riff[12];
    if (std::fread(riff, 1, 12, in) != 12 || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
        throw std::runtime_error(path + ": not a RIFF WAVE file");
    std::fseek(in, 0, SEEK_END);
    const long fileBytes = std::ftell(in);
    std::fseek(in, 12, SEEK_SET);

    Pcm16WavFormat format;
    bool haveFormat = false;
    unsigned char head[8];
    while (std::fread(head, 1, 8, in) == 8) {
        const long bodyAt = std::ftell(in);
        // An unfinished header may claim more than the file holds.
        const auto chunkBytes = static_cast<uint32_t>(std::min<long>(le32(head + 4), fileBytes - bodyAt));
        if (std::memcmp(head, "fmt ", 4) == 0) {
            unsigned char body[40] = {};
            const size_t want = std::min<size_t>(chunkBytes, sizeof body);
            if (chunkBytes < 16 || std::fread(body, 1, want, in) != want)
                throw std::runtime_error(path + ": short fmt chunk");
            uint16_t tag = le16(body);
            if (tag == 0xFFFE && chunkBytes >= 26)
                tag = le16(body + 24); // extensible: the sub-format's tag
            if (tag != 1 || le16(body + 14) != 16)
                throw std::runtime_error(path + ": not 16-bit PCM");
            format.channels = static_cast<int16_t>(le16(body + 2));
            format.samplerateHz = static_cast<int32_t>(le32(body + 4));
            if (format.channels < 1 || format.samplerateHz < 1)
                throw std::runtime_error(path + ": no channels or no sample rate");
            if (!isAcceptedRate(format.samplerateHz))
                throw std::runtime_error(path + ": sample rate " + std::to_string(format.samplerateHz) + " Hz outside " +
                                         std::to_string(kLowestRateHz) + ".." + std::to_string(kHighestRateHz) + " Hz");
            haveFormat = true;
        } else if (std::memcmp(head, "data", 4) == 0) {
            if (!haveFormat)
                throw std::runtime_error(path + ": data before fmt");
            const uint32_t frameBytes = 2u * static_cast<uint32_t>(format.channels);
            format.dataBytes = chunkBytes / frameBytes * frameBytes;
            return format;
        }
        std::fseek(in, bodyAt + chunkBytes + (chunkBytes & 1), SEEK_SET);
    }
    throw std::runtime_error(path + ": no " + std::string(haveFormat ? "data" : "fmt") + " chunk");
}

} // namespace tarvendo::bench
