// encode_file --list IN.wav         formats offered for IN's rate and channels: INDEX, family, detail text
// encode_file IN.wav OUT.wav [INDEX] encode IN as a recording would, in the default format or INDEX
#include "EncoderWAV.h"
#include "Pcm16Wav.h"
#include "acm/FormatCatalogue.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int32_t kCaptureBufferBytes = 10240;

// A 16-bit PCM WAVE file, positioned at the start of its audio, which is read in
// pieces as a capture device would deliver it.
struct PcmInput {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, &std::fclose};
    int32_t rate = 0;
    int16_t channels = 0;
    uint64_t audioBytes = 0; // left to read

    size_t read(uint8_t* into, size_t wanted)
    {
        const auto n = static_cast<size_t>(std::min<uint64_t>(wanted, audioBytes));
        const size_t got = std::fread(into, 1, n, file.get());
        audioBytes = got < n ? 0 : audioBytes - got;
        return got;
    }
};

bool openPcmWav(const std::string& path, PcmInput& in, std::string& error)
{
    in.file.reset(std::fopen(path.c_str(), "rb"));
    if (!in.file) {
        error = "cannot open " + path;
        return false;
    }
    try {
        const auto format = tarvendo::bench::readPcm16WavHeader(in.file.get(), path);
        in.rate = format.samplerateHz;
        in.channels = format.channels;
        in.audioBytes = format.dataBytes;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

// Whether `outputPath` names the very file `in` reads, by whatever name or link: writing it
// would truncate the input before it is read.
bool sameFile(std::FILE* in, const std::string& outputPath)
{
    struct stat input {};
    struct stat output {};
    return ::fstat(::fileno(in), &input) == 0 && ::stat(outputPath.c_str(), &output) == 0 &&
           input.st_dev == output.st_dev && input.st_ino == output.st_ino;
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
    if (sameFile(in.file.get(), args[1]))
        return fail(args[1] + " is the input file itself; choose another output");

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
        return fail("cannot open the encoder on " + args[1] + " (result " + std::to_string(rc) + "): " +
                    encoder.LastError());
    // A capture buffer larger than one second of input goes in pieces, as a recording does.
    std::vector<uint8_t> piece(static_cast<size_t>(std::min(kCaptureBufferBytes, encoder.Encoder_EncoderMetrics(1))));
    while (in.audioBytes > 0) {
        const size_t len = in.read(piece.data(), piece.size());
        if (len == 0)
            break;
        int32_t used = 0;
        const int32_t result = encoder.Encoder_Encode(piece.data(), static_cast<int32_t>(len), used);
        if (result != 0) {
            const std::string why = encoder.LastError();
            encoder.Encoder_EncoderClose();
            return fail("encoding failed with result " + std::to_string(result) + ": " + why);
        }
    }
    if (std::ferror(in.file.get()))
        return fail("cannot read " + args[0]);
    if (const int32_t result = encoder.Encoder_EncoderClose(); result != 0)
        return fail("closing failed with result " + std::to_string(result) + ": " + encoder.LastError());
    return 0;
}
