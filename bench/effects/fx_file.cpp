// fx_file: runs a 16-bit PCM WAV file through the live effects, buffer by
// buffer as a recording does, and writes the result in the same format
// through the recorder's own writer.
//
//   fx_file IN.wav OUT.wav [--amp DB] [--echo MS,AMP]
//           [--phaser DRY,WET,FEEDBACK,RATE,RANGE,FREQ] [--eq G0,G1,...]
//
// The effect options are tarvendo-rec's, taken and applied by the same code,
// within the same ranges. OUT.wav must not be IN.wav under any name (path,
// link): that is refused. When the output cannot be written to the end (a
// full disk, a file size limit) the file keeps the whole frames written, with
// a header that says so, as a take's file does.
#include "EffectOptions.h"
#include "EncoderWAV.h"
#include "Pcm16Wav.h"
#include "RaisedError.h"
#include "clsDSP.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using tarvendo::rec::UsageError;

constexpr size_t kBufferBytes = 10240;       // one capture buffer
constexpr size_t kFileBufferBytes = 1 << 20; // stdio's: a system call per capture buffer costs more than an effect

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// `buffer` becomes the file's stdio buffer and must outlive it.
File openInput(const std::string& path, std::vector<char>& buffer)
{
    File f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    buffer.resize(kFileBufferBytes);
    if (std::setvbuf(f.get(), buffer.data(), _IOFBF, buffer.size()) != 0)
        throw std::runtime_error("cannot buffer " + path);
    return f;
}

// Whether outPath names the very file `in` reads, by whatever name or link:
// opening it for writing would truncate the input before it is read.
bool sameFile(std::FILE* in, const std::string& outPath)
{
    struct stat input {};
    struct stat output {};
    return ::fstat(::fileno(in), &input) == 0 && ::stat(outPath.c_str(), &output) == 0 && input.st_dev == output.st_dev &&
           input.st_ino == output.st_ino;
}

tarvendo::bench::Pcm16WavFormat readHeader(std::FILE* in, const std::string& path)
{
    const tarvendo::bench::Pcm16WavFormat wav = tarvendo::bench::readPcm16WavHeader(in, path);
    if (wav.channels > 2)
        throw std::runtime_error(path + ": only mono or stereo is supported");
    return wav;
}

// Little-endian file bytes to and from samples in place.
void swapIfBigEndian(std::span<int16_t> samples)
{
    if constexpr (std::endian::native == std::endian::big)
        for (int16_t& v : samples)
            v = static_cast<int16_t>((static_cast<uint16_t>(v) >> 8) | (static_cast<uint16_t>(v) << 8));
}

struct Options {
    std::string inPath, outPath;
    tarvendo::rec::EffectOptions effects;
};

Options parseArgs(int argc, char** argv)
{
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.size() > 1 && arg[0] == '-') {
            if (i + 1 >= argc)
                throw UsageError(arg + ": missing value");
            if (!o.effects.parse(arg, argv[i + 1]))
                throw UsageError("unknown option " + arg);
            ++i;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2)
        throw UsageError("expected IN.wav and OUT.wav");
    o.inPath = positional[0];
    o.outPath = positional[1];
    return o;
}

void encodeOrThrow(tarvendo::EncoderWAV& encoder, std::span<const int16_t> samples, const std::string& path)
{
    int32_t used = 0;
    const int32_t result =
        encoder.Encoder_Encode(samples.data(), static_cast<int32_t>(samples.size_bytes()), used);
    if (result != tarvendo::EncoderWAV::kOk)
        throw std::runtime_error("cannot write " + path + " (result " + std::to_string(result) + "): " + encoder.LastError());
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const Options options = parseArgs(argc, argv);
        std::vector<char> inBuffer; // outlives the file
        File in = openInput(options.inPath, inBuffer);
        if (sameFile(in.get(), options.outPath))
            throw std::runtime_error("refusing to write " + options.outPath + ": it is the input file " + options.inPath);
        const auto format = readHeader(in.get(), options.inPath);

        tarvendo::clsDSP dsp;
        dsp.setSamplerate(format.samplerateHz);
        dsp.setChannels(format.channels);
        options.effects.applyTo(dsp);

        tarvendo::EncoderWAV encoder;
        encoder.SetPCMFormat(format.samplerateHz, format.channels, "", "");
        if (encoder.Encoder_EncoderInit(format.samplerateHz, format.channels, options.outPath) != 0)
            throw std::runtime_error("cannot open " + options.outPath + ": " + encoder.LastError());
        // The effects run on capture-sized buffers, so block boundaries fall
        // where a recording's do; the encoder takes whole ones, up to a second.
        const auto secondBytes = static_cast<size_t>(encoder.Encoder_EncoderMetrics(1));
        const size_t chunkBytes = secondBytes < kBufferBytes ? secondBytes : secondBytes / kBufferBytes * kBufferBytes;
        std::vector<int16_t> chunk(chunkBytes / sizeof(int16_t));
        size_t remainingBytes = format.dataBytes;
        while (remainingBytes > 0) {
            const size_t bytes = std::min(remainingBytes, chunk.size() * sizeof(int16_t));
            const std::span<int16_t> samples(chunk.data(), bytes / sizeof(int16_t));
            if (std::fread(samples.data(), 1, bytes, in.get()) != bytes)
                throw std::runtime_error("cannot read " + options.inPath);
            swapIfBigEndian(samples);
            for (size_t at = 0; at < samples.size(); at += kBufferBytes / sizeof(int16_t))
                dsp.ProcessSamples(samples.subspan(at, std::min(kBufferBytes / sizeof(int16_t), samples.size() - at)));
            swapIfBigEndian(samples);
            encodeOrThrow(encoder, samples, options.outPath);
            remainingBytes -= bytes;
        }
        if (encoder.Encoder_EncoderClose() != tarvendo::EncoderWAV::kOk)
            throw std::runtime_error("cannot complete " + options.outPath + ": " + encoder.LastError());
        return 0;
    } catch (const UsageError& e) {
        std::fprintf(stderr,
                     "fx_file: %s\nusage: fx_file IN.wav OUT.wav [--amp DB] [--echo MS,AMP]\n"
                     "               [--phaser DRY,WET,FEEDBACK,RATE,RANGE,FREQ] [--eq G0,G1,...]\n",
                     e.what());
        return 2;
    } catch (const tarvendo::RaisedError& e) {
        std::fprintf(stderr, "fx_file: error %d: %s\n", e.number(), e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fx_file: %s\n", e.what());
        return 1;
    }
}
