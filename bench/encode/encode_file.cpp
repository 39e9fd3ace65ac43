// encode_file --list IN.wav         formats offered for IN's rate and channels
// encode_file IN.wav OUT.wav [INDEX] encode IN as a recording would, in the default format or INDEX
#include "EncoderWAV.h"
#include "acm/FormatCatalogue.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int32_t kCaptureBufferBytes = 10240;

struct PcmInput {
    int32_t rate = 0;
    int16_t channels = 0;
    std::vector<uint8_t> audio;
};

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool readPcmWav(const std::string& path, PcmInput& in, std::string& error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open " + path;
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        error = path + " is not a RIFF WAVE file";
        return false;
    }
    bool haveFormat = false;
    size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const uint32_t size = le32(bytes.data() + pos + 4);
        const uint8_t* body = bytes.data() + pos + 8;
        const size_t available = bytes.size() - pos - 8;
        if (std::memcmp(bytes.data() + pos, "fmt ", 4) == 0 && size >= 16 && available >= 16) {
            if (le16(body) != 1 || le16(body + 14) != 16) {
                error = path + " is not 16-bit PCM";
                return false;
            }
            in.channels = static_cast<int16_t>(le16(body + 2));
            in.rate = static_cast<int32_t>(le32(body + 4));
            haveFormat = true;
        } else if (std::memcmp(bytes.data() + pos, "data", 4) == 0) {
            if (!haveFormat)
                break;
            in.audio.assign(body, body + std::min<size_t>(size, available));
            return true;
        }
        pos += 8 + size + (size & 1);
    }
    error = path + " has no format or data chunk";
    return false;
}

int fail(const std::string& message)
{
    std::cerr << "encode_file: " << message << '\n';
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--list") {
        PcmInput in;
        std::string error;
        if (!readPcmWav(args[1], in, error))
            return fail(error);
        const auto formats = tarvendo::platform::formatsFor(in.rate, in.channels);
        for (size_t i = 0; i < formats.size(); ++i)
            std::cout << i << '\t' << formats[i].formatTag << '\t' << formats[i].formatId << '\n';
        return 0;
    }
    if (args.size() != 2 && args.size() != 3)
        return fail("usage: encode_file --list IN.wav | encode_file IN.wav OUT.wav [INDEX]");

    PcmInput in;
    std::string error;
    if (!readPcmWav(args[0], in, error))
        return fail(error);

    tarvendo::EncoderWAV encoder;
    if (args.size() == 3) {
        const auto formats = tarvendo::platform::formatsFor(in.rate, in.channels);
        size_t index = 0;
        try {
            size_t used = 0;
            index = std::stoul(args[2], &used);
            if (used != args[2].size())
                throw std::invalid_argument("trailing");
        } catch (const std::exception&) {
            return fail("INDEX must be a number from --list");
        }
        if (index >= formats.size())
            return fail("no format " + args[2] + " (see --list)");
        const auto& f = formats[index];
        encoder.SetFormat(f.block.data(), static_cast<int32_t>(f.block.size()), f.formatId, f.formatTag);
    }

    const int32_t rc = encoder.Encoder_EncoderInit(in.rate, in.channels, args[1]);
    if (rc != 0)
        return fail("cannot open the encoder on " + args[1] + " (result " + std::to_string(rc) + ")");
    // A capture buffer larger than one second of input goes in pieces, as a recording does.
    const auto piece = static_cast<size_t>(std::min(kCaptureBufferBytes, encoder.Encoder_EncoderMetrics(1)));
    for (size_t pos = 0; pos < in.audio.size(); pos += piece) {
        const auto len = static_cast<int32_t>(std::min(piece, in.audio.size() - pos));
        int32_t used = 0;
        const int32_t result = encoder.Encoder_Encode(in.audio.data() + pos, len, used);
        if (result != 0) {
            encoder.Encoder_EncoderClose();
            return fail("encoding failed with result " + std::to_string(result));
        }
    }
    encoder.Encoder_EncoderClose();
    return 0;
}
