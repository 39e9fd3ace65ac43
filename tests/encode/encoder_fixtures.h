#pragma once
// What the encoder tests share: a take's target and its encoder, the cases their
// parameterised tests run, and the readers nobody here wrote (ffprobe, ffmpeg, sox)
// run through a shell.
#include "EncoderMedia.h"
#include "EncoderWAV.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace tarvendo::test {

// --- a take ------------------------------------------------------------------------

inline EncoderTarget targetFor(FileType type, const std::string& path, int32_t rateHz, int16_t channels,
                               const FileQuality& quality = {}, const MediaTags& tags = {})
{
    EncoderTarget target;
    target.path = path;
    target.type = type;
    target.captureRateHz = rateHz;
    target.channels = channels;
    target.quality = quality;
    target.tags = tags;
    return target;
}

// A WAV file stores the samples as captured (its encoder's format is the take's own PCM).
inline std::unique_ptr<Encoder> makeEncoder(FileType type, int32_t rateHz, int16_t channels)
{
    if (type != FileType::Wav)
        return std::make_unique<EncoderMedia>();
    auto wav = std::make_unique<EncoderWAV>();
    wav->SetPCMFormat(rateHz, channels, "", "");
    return wav;
}

// --- cases -------------------------------------------------------------------------

struct TypeCase {
    const char* name;
    FileType type;
};

inline void PrintTo(const TypeCase& c, std::ostream* os)
{
    *os << c.name;
}

// A take of a type at a capture rate and channel count.
struct CaptureCase {
    const char* name;
    FileType type;
    int32_t rateHz;
    int16_t channels;
};

inline void PrintTo(const CaptureCase& c, std::ostream* os)
{
    *os << c.name;
}

inline const auto kWavAndFlac = ::testing::Values(TypeCase{"Wav", FileType::Wav}, TypeCase{"Flac", FileType::Flac});

// Names each instance of a parameterised test by its case's name.
inline constexpr auto caseName = [](const auto& info) { return std::string(info.param.name); };

// --- readers of our files ------------------------------------------------------------

inline std::string quotedForShell(const std::string& text)
{
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Standard output of a shell command.
inline std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        // An empty answer reads as "no complaints": a reader that never ran must not.
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out.append(chunk, n);
    ::pclose(pipe);
    return out;
}

inline std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Decoded {
    std::vector<int16_t> samples; // interleaved
    std::string complaints;       // ffmpeg's standard error at -v error
};

// The file as ffmpeg decodes it to 16-bit PCM, at `rateHz` when given.
inline Decoded decode(const std::string& file, int32_t rateHz = 0)
{
    const std::string errors = file + ".stderr";
    const std::string pcm = run("ffmpeg -nostdin -v error -i " + quotedForShell(file) +
                                (rateHz > 0 ? " -ar " + std::to_string(rateHz) : std::string()) + " -f s16le - 2>" +
                                quotedForShell(errors));
    Decoded d;
    d.samples.resize(pcm.size() / 2);
    if (!d.samples.empty())
        std::memcpy(d.samples.data(), pcm.data(), d.samples.size() * 2);
    d.complaints = fileText(errors);
    std::filesystem::remove(errors);
    return d;
}

} // namespace tarvendo::test
