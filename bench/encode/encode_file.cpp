// encode_file --list IN.wav         formats offered for IN's rate and channels: INDEX, family, detail text
// encode_file IN.wav OUT.wav [INDEX] encode IN as a recording would, in the default format or INDEX
#include "EncoderWAV.h"
#include "acm/FormatCatalogue.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int32_t kCaptureBufferBytes = 10240;

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// A 16-bit PCM WAVE file, positioned at the start of its audio, which is read in
// pieces as a capture device would deliver it.
struct PcmInput {
    std::ifstream file;
    int32_t rate = 0;
    int16_t channels = 0;
    uint64_t audioBytes = 0; // left to read

    size_t read(uint8_t* into, size_t wanted)
    {
        const auto n = static_cast<size_t>(std::min<uint64_t>(wanted, audioBytes));
        file.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(n));
        const auto got = static_cast<size_t>(file.gcount());
        audioBytes = got < n ? 0 : audioBytes - got;
        return got;
    }
};

bool openPcmWav(const std::string& path, PcmInput& in, std::string& error)
{
    in.file.open(path, std::ios::binary);
    if (!in.file) {
        error = "cannot open " + path;
        return false;
    }
    uint8_t head[12];
    if (!in.file.read(reinterpret_cast<char*>(head), 12) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
        error = path + " is not a RIFF WAVE file";
        return false;
    }
    bool haveFormat = false;
    uint8_t chunk[8];
    while (in.file.read(reinterpret_cast<char*>(chunk), 8)) {
        const uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            std::vector<uint8_t> body(size + (size & 1));
            if (!in.file.read(reinterpret_cast<char*>(body.data()), static_cast<std::streamsize>(body.size())))
                break;
            if (le16(body.data()) != 1 || le16(body.data() + 14) != 16) {
                error = path + " is not 16-bit PCM";
                return false;
            }
            in.channels = static_cast<int16_t>(le16(body.data() + 2));
            in.rate = static_cast<int32_t>(le32(body.data() + 4));
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat)
                break;
            in.audioBytes = size;
            return true;
        } else {
            in.file.seekg(size + (size & 1), std::ios::cur);
        }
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
        if (!openPcmWav(args[1], in, error))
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
    if (!openPcmWav(args[0], in, error))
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
    std::vector<uint8_t> piece(static_cast<size_t>(std::min(kCaptureBufferBytes, encoder.Encoder_EncoderMetrics(1))));
    while (in.audioBytes > 0) {
        const size_t len = in.read(piece.data(), piece.size());
        if (len == 0)
            break;
        int32_t used = 0;
        const int32_t result = encoder.Encoder_Encode(piece.data(), static_cast<int32_t>(len), used);
        if (result != 0) {
            encoder.Encoder_EncoderClose();
            return fail("encoding failed with result " + std::to_string(result));
        }
    }
    encoder.Encoder_EncoderClose();
    return 0;
}
