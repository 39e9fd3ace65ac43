// fx_file: runs a 16-bit PCM WAV file through the live effects, buffer by
// buffer as a recording does, and writes the result in the same format.
//
//   fx_file IN.wav OUT.wav [--amp DB] [--echo MS,AMP]
//           [--phaser DRY,WET,FEEDBACK,RATE,RANGE,FREQ] [--eq G0,G1,...]
//
// The effect options are tarvendo-rec's, taken and applied by the same code,
// within the same ranges. OUT.wav must not be IN.wav under any name (path,
// link): that is refused. A file has no crash to survive, unlike a take: the
// samples go out in large plain writes and the header once, at the end. When
// the output cannot be written to the end (a full disk, a file size limit) the
// file keeps the whole frames written, with a header that says so, as a take's
// file does.
#include "EffectOptions.h"
#include "Pcm16Wav.h"
#include "RaisedError.h"
#include "WavFile.h"
#include "acm/WaveFormat.h"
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

constexpr size_t kBufferBytes = 10240; // one capture buffer
// Read, processed and written at a time: a whole number of capture buffers, about a MiB,
// so that a system call per buffer costs nothing beside the effects.
constexpr size_t kChunkBytes = 102 * kBufferBytes;

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

File openInput(const std::string& path)
{
    File f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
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

// The output: the samples in plain writes behind room for the header, and the
// header once, at the end, for the frames the file really holds.
class WavOutput {
public:
    WavOutput(const std::string& path, int32_t samplerateHz, int16_t channels)
        : m_path(path), m_formatBlock(tarvendo::platform::makePcmFormat(samplerateHz, channels, 16).bytes()),
          m_headerBytes(tarvendo::waveHeaderBytes(static_cast<int32_t>(m_formatBlock.size()))),
          m_frameBytes(2 * channels)
    {
        tarvendo::FileOpen(m_file, path);
        if (m_file.hFile() == -1)
            throw std::runtime_error("cannot create " + path + ": " +
                                     (m_file.file.refusedKind() ? std::string("not a regular file")
                                                                : std::strerror(m_file.file.lastErrno())));
        if (tarvendo::FileSeek(m_file, m_headerBytes, tarvendo::SeekMethod::FILE_BEGIN) != m_headerBytes)
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(m_file.file.lastErrno()));
        m_fileBytes = m_headerBytes;
    }
    WavOutput(const WavOutput&) = delete;
    WavOutput& operator=(const WavOutput&) = delete;
    // Left on an error: the file ends on a whole frame under a header that says so.
    ~WavOutput()
    {
        if (m_file.hFile() != -1) {
            finish();
            tarvendo::FileClose(m_file);
        }
    }

    void write(std::span<const int16_t> samples)
    {
        // A RIFF size field is 32 bits: the file takes the whole frames below that limit
        // and no more, as a take's file does.
        const int64_t room = std::max<int64_t>(0, kWaveSizeLimit - m_fileBytes) / m_frameBytes * m_frameBytes;
        const int64_t bytes = std::min(static_cast<int64_t>(samples.size_bytes()), room);
        const int64_t written = tarvendo::FileWrite(m_file, samples.data(), bytes);
        if (written > 0)
            m_fileBytes += written;
        if (written != bytes)
            throw std::runtime_error("cannot write " + m_path + ": " + std::strerror(m_file.file.lastErrno()));
        if (bytes < static_cast<int64_t>(samples.size_bytes()))
            throw std::runtime_error("cannot write " + m_path + ": the output would pass the WAV size limit of " +
                                     std::to_string(kWaveSizeLimit) + " bytes");
    }

    // Writes the header and closes the file; throws when either fails.
    void close()
    {
        const bool headed = finish();
        const int headError = m_file.file.lastErrno();
        if (!tarvendo::FileClose(m_file))
            throw std::runtime_error("cannot close " + m_path + ": " + std::strerror(m_file.file.lastErrno()));
        if (!headed)
            throw std::runtime_error("cannot write the header of " + m_path + ": " + std::strerror(headError));
    }

private:
    static constexpr int64_t kWaveSizeLimit = 0xFFFFFFFFLL;

    // The samples cut back to whole frames (a write may have stopped inside one),
    // then the header for them.
    bool finish()
    {
        const int64_t length = tarvendo::FileLength(m_file);
        const int64_t audio = std::max<int64_t>(0, (length >= 0 ? length : m_fileBytes) - m_headerBytes);
        const int64_t whole = m_headerBytes + audio / m_frameBytes * m_frameBytes;
        if (whole != length && !tarvendo::FileTruncate(m_file, whole))
            return false;
        m_fileBytes = whole;
        return tarvendo::WriteWaveHeaderFor(m_file, m_formatBlock, whole);
    }

    std::string m_path;
    std::vector<uint8_t> m_formatBlock;
    int64_t m_headerBytes;
    int64_t m_frameBytes;
    int64_t m_fileBytes = 0;
    tarvendo::FileHandle m_file;
};

} // namespace

int main(int argc, char** argv)
{
    try {
        const Options options = parseArgs(argc, argv);
        File in = openInput(options.inPath);
        if (sameFile(in.get(), options.outPath))
            throw std::runtime_error("refusing to write " + options.outPath + ": it is the input file " + options.inPath);
        const auto format = readHeader(in.get(), options.inPath);

        tarvendo::clsDSP dsp;
        dsp.setSamplerate(format.samplerateHz);
        dsp.setChannels(format.channels);
        options.effects.applyTo(dsp);

        WavOutput out(options.outPath, format.samplerateHz, format.channels);
        // The effects run on capture-sized buffers, so block boundaries fall where a recording's do.
        std::vector<int16_t> chunk(kChunkBytes / sizeof(int16_t));
        size_t remainingBytes = format.dataBytes;
        while (remainingBytes > 0) {
            const size_t bytes = std::min(remainingBytes, kChunkBytes);
            const std::span<int16_t> samples(chunk.data(), bytes / sizeof(int16_t));
            if (std::fread(samples.data(), 1, bytes, in.get()) != bytes)
                throw std::runtime_error("cannot read " + options.inPath);
            swapIfBigEndian(samples);
            for (size_t at = 0; at < samples.size(); at += kBufferBytes / sizeof(int16_t))
                dsp.ProcessSamples(samples.subspan(at, std::min(kBufferBytes / sizeof(int16_t), samples.size() - at)));
            swapIfBigEndian(samples);
            out.write(samples);
            remainingBytes -= bytes;
        }
        out.close();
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
