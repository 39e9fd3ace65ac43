// fx_file: runs a 16-bit PCM WAV file through the live effects, buffer by
// buffer as a recording does, and writes the result in the same format.
//
//   fx_file IN.wav OUT.wav [--amp DB] [--echo MS,AMP]
//           [--phaser DRY,WET,FEEDBACK,RATE,RANGE,FREQ] [--eq G0,G1,...]
//
// OUT.wav must not be IN.wav under any name (path, link): that is refused.
// An echo longer than 5000 ms acts as 5000 ms, as in the processor.
#include "Pcm16Wav.h"
#include "RaisedError.h"
#include "SplitCommas.h"
#include "clsDSP.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

constexpr size_t kBufferBytes = 10240;       // one capture buffer
constexpr size_t kFileBufferBytes = 1 << 20; // stdio's: a system call per capture buffer costs more than an effect

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The format of the input, which the output keeps.
struct PcmFormat {
    int32_t samplerateHz = 0;
    int16_t channels = 0;
    uint32_t dataBytes = 0; // whole frames only
};

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// `buffer` becomes the file's stdio buffer and must outlive it.
File openFile(const std::string& path, const char* mode, std::vector<char>& buffer)
{
    File f(std::fopen(path.c_str(), mode), &std::fclose);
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

// Reads chunks up to the start of the samples and leaves the file there.
PcmFormat readHeader(std::FILE* in, const std::string& path)
{
    const tarvendo::bench::Pcm16WavFormat wav = tarvendo::bench::readPcm16WavHeader(in, path);
    if (wav.channels > 2)
        throw std::runtime_error(path + ": only mono or stereo is supported");
    if (wav.samplerateHz > 96000)
        throw std::runtime_error(path + ": sample rate outside 1..96000 Hz");
    return {wav.samplerateHz, wav.channels, wav.dataBytes};
}

void put16(unsigned char*& p, uint16_t v)
{
    *p++ = static_cast<unsigned char>(v & 0xFF);
    *p++ = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char*& p, uint32_t v)
{
    put16(p, static_cast<uint16_t>(v & 0xFFFF));
    put16(p, static_cast<uint16_t>(v >> 16));
}

void writeHeader(std::FILE* out, const PcmFormat& format, const std::string& path)
{
    unsigned char header[44];
    unsigned char* p = header;
    const uint16_t blockAlign = static_cast<uint16_t>(2 * format.channels);
    std::memcpy(p, "RIFF", 4), p += 4;
    put32(p, 36 + format.dataBytes);
    std::memcpy(p, "WAVEfmt ", 8), p += 8;
    put32(p, 16);
    put16(p, 1);
    put16(p, static_cast<uint16_t>(format.channels));
    put32(p, static_cast<uint32_t>(format.samplerateHz));
    put32(p, static_cast<uint32_t>(format.samplerateHz) * blockAlign);
    put16(p, blockAlign);
    put16(p, 16);
    std::memcpy(p, "data", 4), p += 4;
    put32(p, format.dataBytes);
    if (std::fwrite(header, 1, sizeof header, out) != sizeof header)
        throw std::runtime_error("cannot write " + path);
}

// Little-endian file bytes to and from samples in place.
void swapIfBigEndian(std::span<int16_t> samples)
{
    if constexpr (std::endian::native == std::endian::big)
        for (int16_t& v : samples)
            v = static_cast<int16_t>((static_cast<uint16_t>(v) >> 8) | (static_cast<uint16_t>(v) << 8));
}

float parseFloat(const std::string& text, const char* option)
{
    char* end = nullptr;
    errno = 0;
    const float v = std::strtof(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno == ERANGE)
        throw UsageError(std::string(option) + ": not a number: '" + text + "'");
    return v;
}

int32_t parseInt(const std::string& text, const char* option)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        throw UsageError(std::string(option) + ": not a whole number: '" + text + "'");
    return static_cast<int32_t>(v);
}

std::vector<std::string> values(const std::string& text, const char* option, size_t lowest, size_t highest)
{
    auto parts = tarvendo::splitCommas(text);
    if (parts.size() < lowest || parts.size() > highest)
        throw UsageError(std::string(option) + ": expected " + std::to_string(lowest) +
                         (lowest == highest ? "" : " to " + std::to_string(highest)) + " comma-separated values");
    return parts;
}

struct Options {
    std::string inPath, outPath;
    std::optional<int32_t> amplifyDB;
    std::optional<std::pair<int32_t, float>> echo;
    std::optional<std::vector<float>> phaser;
    std::optional<std::vector<float>> eqGainsDB;
};

Options parseArgs(int argc, char** argv)
{
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                throw UsageError(arg + ": missing value");
            return argv[++i];
        };
        if (arg == "--amp") {
            o.amplifyDB = parseInt(next(), "--amp");
        } else if (arg == "--echo") {
            const auto v = values(next(), "--echo", 2, 2);
            o.echo = std::make_pair(parseInt(v[0], "--echo"), parseFloat(v[1], "--echo"));
        } else if (arg == "--phaser") {
            std::vector<float> p;
            for (const auto& v : values(next(), "--phaser", 6, 6))
                p.push_back(parseFloat(v, "--phaser"));
            o.phaser = p;
        } else if (arg == "--eq") {
            std::vector<float> g;
            for (const auto& v : values(next(), "--eq", 1, 10))
                g.push_back(parseFloat(v, "--eq"));
            o.eqGainsDB = g;
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError("unknown option " + arg);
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

void configure(tarvendo::clsDSP& dsp, const Options& o)
{
    int32_t used = 0;
    if (o.amplifyDB) {
        dsp.setAmplifyDB(*o.amplifyDB);
        used |= tarvendo::clsDSP::Amplify;
    }
    if (o.echo) {
        dsp.setEchoLength(o.echo->first);
        dsp.setEchoAmp(o.echo->second);
        used |= tarvendo::clsDSP::Echo;
    }
    if (o.phaser) {
        const auto& p = *o.phaser;
        dsp.setPhaseShiftDry(p[0]);
        dsp.setPhaseShiftWet(p[1]);
        dsp.setPhaseShiftFeedback(p[2]);
        dsp.setPhaseShiftSweepRate(p[3]);
        dsp.setPhaseShiftSweepRange(p[4]);
        dsp.setPhaseShiftFrequency(p[5]);
        used |= tarvendo::clsDSP::PhaseShift;
    }
    if (o.eqGainsDB) {
        const auto& g = *o.eqGainsDB;
        dsp.setEqualizerBands(static_cast<int32_t>(g.size()));
        for (size_t i = 0; i < g.size(); ++i)
            dsp.setEqualizerBandGainDB(static_cast<int32_t>(i), g[i]);
        used |= tarvendo::clsDSP::Equalizer;
    }
    dsp.setEffectsUsed(used);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const Options options = parseArgs(argc, argv);
        std::vector<char> inBuffer, outBuffer; // outlive the files
        File in = openFile(options.inPath, "rb", inBuffer);
        if (sameFile(in.get(), options.outPath))
            throw std::runtime_error("refusing to write " + options.outPath + ": it is the input file " + options.inPath);
        const PcmFormat format = readHeader(in.get(), options.inPath);

        tarvendo::clsDSP dsp;
        dsp.setSamplerate(format.samplerateHz);
        dsp.setChannels(format.channels);
        configure(dsp, options);

        File out = openFile(options.outPath, "wb", outBuffer);
        writeHeader(out.get(), format, options.outPath);
        // Capture-sized buffers, so block boundaries fall where a recording's do.
        std::vector<int16_t> buffer(kBufferBytes / sizeof(int16_t));
        size_t remainingBytes = format.dataBytes;
        while (remainingBytes > 0) {
            const size_t bytes = std::min(remainingBytes, kBufferBytes);
            const std::span<int16_t> samples(buffer.data(), bytes / sizeof(int16_t));
            if (std::fread(samples.data(), 1, bytes, in.get()) != bytes)
                throw std::runtime_error("cannot read " + options.inPath);
            swapIfBigEndian(samples);
            dsp.ProcessSamples(samples);
            swapIfBigEndian(samples);
            if (std::fwrite(samples.data(), 1, bytes, out.get()) != bytes)
                throw std::runtime_error("cannot write " + options.outPath);
            remainingBytes -= bytes;
        }
        if (std::fclose(out.release()) != 0)
            throw std::runtime_error("cannot write " + options.outPath);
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
