// Formats of the catalogue, encoded by encode_file as a recording would and read
// back by ffprobe and ffmpeg: the right codec, rate and channels, the input's length
// within one block, and the input's audio within the codec's floor.
// CTest runs Family.*: every family once at each input.
// Run on its own the binary also goes through EveryEntry.*, the rest of the catalogue.
// The signal is new on every run (its seed is printed; TARVENDO_SEED repeats it).
#include "acm/CodecFormats.h"
#include "acm/FormatCatalogue.h"
#include "wav_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <vector>
#include <unistd.h>

namespace tarvendo {
namespace {

namespace fs = std::filesystem;
using platform::FormatChoice;
using platform::WaveFormatEx;

struct Input {
    int32_t rate;
    int16_t channels;
    const char* name;
};
constexpr Input kInputs[] = {{44100, 2, "Stereo44100"}, {22050, 1, "Mono22050"}, {8000, 1, "Mono8000"}};

struct Entry {
    Input input;
    size_t index; // as encode_file --list numbers it
    FormatChoice choice;
};

std::vector<Entry> catalogue()
{
    std::vector<Entry> entries;
    for (const Input& in : kInputs) {
        const auto formats = platform::formatsFor(in.rate, in.channels);
        for (size_t i = 0; i < formats.size(); ++i)
            entries.push_back({in, i, formats[i]});
    }
    return entries;
}

// Each family once per input: PCM exactly and converted in rate, channels and bits at
// once; MP3 at its lowest bit rate, the hardest for its floor.
bool representative(const Entry& e, const std::vector<Entry>& all)
{
    WaveFormatEx f;
    WaveFormatEx::parse(e.choice.block, f);
    if (f.wFormatTag == platform::WAVE_FORMAT_PCM) {
        const bool same = f.nSamplesPerSec == uint32_t(e.input.rate) && f.nChannels == uint16_t(e.input.channels);
        const uint32_t farRate = e.input.rate >= 32000 ? 8000 : 48000;
        return (same && f.wBitsPerSample == 16) ||
               (f.nSamplesPerSec == farRate && f.nChannels != uint16_t(e.input.channels) && f.wBitsPerSample == 8);
    }
    // The first of its family at this input.
    const auto first = std::find_if(all.begin(), all.end(), [&](const Entry& o) {
        return o.input.rate == e.input.rate && o.choice.formatTag == e.choice.formatTag;
    });
    return first->index == e.index;
}

std::vector<Entry> entries(bool representatives)
{
    const auto all = catalogue();
    std::vector<Entry> out;
    for (const Entry& e : all)
        if (representative(e, all) == representatives)
            out.push_back(e);
    return out;
}

std::string caseName(const ::testing::TestParamInfo<Entry>& info)
{
    std::string name = std::string(info.param.input.name) + "_" + std::to_string(info.param.index) + "_" +
                       info.param.choice.formatTag + "_" + info.param.choice.formatId;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// What a family promises: its ffprobe codec name, how many frames make one block,
// where the input starts in the decoded audio, and how close the audio must come.
struct Expectation {
    std::string codec;
    uint32_t blockFrames = 1;
    uint32_t delayFrames = 0;
    bool exact = false;
    double floorDb = 0;
    double durationSlackFrames = 0; // beyond one block, what ffprobe's estimate may add
    uint32_t extraTailBlocks = 0;   // blocks beyond the completed last one that the end may add
};

Expectation expectationFor(const WaveFormatEx& out, const Input& in, size_t dataBytes)
{
    Expectation e;
    switch (out.wFormatTag) {
    case platform::WAVE_FORMAT_PCM: {
        e.codec = out.wBitsPerSample == 8 ? "pcm_u8" : "pcm_s16le";
        const bool sameLayout = out.nSamplesPerSec == uint32_t(in.rate) && out.nChannels == in.channels;
        e.exact = sameLayout && out.wBitsPerSample == 16;
        // 8 bits cut (not round) to 1/256 of full scale; resampling twice costs a little more.
        e.floorDb = out.wBitsPerSample == 8 ? 22 : 35;
        e.durationSlackFrames = out.nSamplesPerSec == uint32_t(in.rate) ? 0 : 1;
        break;
    }
    case platform::WAVE_FORMAT_ALAW:
        e.codec = "pcm_alaw";
        e.floorDb = 30;
        break;
    case platform::WAVE_FORMAT_MULAW:
        e.codec = "pcm_mulaw";
        e.floorDb = 30;
        break;
    case platform::WAVE_FORMAT_IMA_ADPCM:
    case platform::WAVE_FORMAT_ADPCM: {
        const bool ima = out.wFormatTag == platform::WAVE_FORMAT_IMA_ADPCM;
        e.codec = ima ? "adpcm_ima_wav" : "adpcm_ms";
        e.floorDb = 12;
        const uint32_t headerBytes = (ima ? 4u : 7u) * out.nChannels;
        e.blockFrames = (out.nBlockAlign - headerBytes) * 2 / out.nChannels + (ima ? 1 : 2);
        // Without a "fact" chunk ffprobe counts every byte as two nibbles, block headers too.
        const double blocks = double(dataBytes) / out.nBlockAlign;
        e.durationSlackFrames = blocks * (out.nBlockAlign * 2.0 / out.nChannels - e.blockFrames);
        break;
    }
    case platform::WAVE_FORMAT_GSM610:
        e.codec = "gsm_ms";
        e.blockFrames = 320;
        e.floorDb = 5; // a speech codec: it keeps the sound, not the waveform
        {
            // ffprobe divides by the whole-number byte rate, which is off the true
            // 65/320 bytes per frame at most rates.
            const double exact = out.nSamplesPerSec * 65.0 / 320.0;
            const double frames = double(dataBytes) / 65.0 * 320.0;
            e.durationSlackFrames = std::abs(exact - out.nAvgBytesPerSec) / out.nAvgBytesPerSec * frames + 1.0;
        }
        break;
    case platform::WAVE_FORMAT_MPEGLAYER3:
        e.codec = "mp3";
        e.blockFrames = out.nSamplesPerSec >= 32000 ? 1152 : 576;
        e.delayFrames = platform::kMp3CodecDelayFrames;
        e.floorDb = 5; // 8 kBit/s keeps little of the waveform
        // ffprobe estimates from the bit rate and counts the codec delay and LAME's last frame.
        e.durationSlackFrames = e.delayFrames + e.blockFrames;
        e.extraTailBlocks = 1; // LAME may flush one whole frame more than the input needs
        break;
    }
    return e;
}

unsigned runSeed()
{
    static const unsigned seed = [] {
        const char* fixed = std::getenv("TARVENDO_SEED");
        return fixed ? unsigned(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
    }();
    return seed;
}

// Two chirps per channel with slow amplitude changes, all below 3 kHz so every
// output rate carries them; no stretch of it repeats, so a lost or doubled block shows.
std::vector<int16_t> makeSignal(const Input& in, std::mt19937& gen)
{
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const size_t frames = size_t(in.rate * (0.45 + 0.3 * u(gen))) + size_t(u(gen) * 997);
    std::vector<int16_t> samples(frames * size_t(in.channels));
    for (int c = 0; c < in.channels; ++c) {
        const double f0 = 150 + 200 * u(gen), f1 = 1500 + 1300 * u(gen);
        const double g0 = 2500 - 900 * u(gen), g1 = 400 + 300 * u(gen);
        const double wobble = 1.5 + 3 * u(gen), amp = 6000 + 5000 * u(gen);
        const double seconds = double(frames) / in.rate;
        for (size_t i = 0; i < frames; ++i) {
            const double t = double(i) / in.rate;
            const double p1 = 2 * std::numbers::pi * (f0 * t + (f1 - f0) * t * t / (2 * seconds));
            const double p2 = 2 * std::numbers::pi * (g0 * t + (g1 - g0) * t * t / (2 * seconds));
            const double env = 0.6 + 0.4 * std::sin(2 * std::numbers::pi * wobble * t);
            samples[i * size_t(in.channels) + size_t(c)] =
                int16_t(std::lround(amp * env * std::sin(p1) + 0.6 * amp * std::sin(p2)));
        }
    }
    return samples;
}

void writePcmWav(const std::string& path, const Input& in, const std::vector<int16_t>& samples)
{
    auto le16 = [](std::ofstream& f, uint16_t v) { f.put(char(v & 0xFF)).put(char(v >> 8)); };
    auto le32 = [&](std::ofstream& f, uint32_t v) { le16(f, uint16_t(v & 0xFFFF)), le16(f, uint16_t(v >> 16)); };
    const uint32_t bytes = uint32_t(samples.size() * 2);
    std::ofstream f(path, std::ios::binary);
    f.write("RIFF", 4), le32(f, 36 + bytes), f.write("WAVEfmt ", 8), le32(f, 16);
    le16(f, 1), le16(f, uint16_t(in.channels)), le32(f, uint32_t(in.rate));
    le32(f, uint32_t(in.rate * in.channels * 2)), le16(f, uint16_t(in.channels * 2)), le16(f, 16);
    f.write("data", 4), le32(f, bytes);
    f.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(bytes));
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

// A command's standard output and whether it exited with 0.
bool run(const std::string& command, std::string& out)
{
    out.clear();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return false;
    char chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out.append(chunk, got);
    return ::pclose(pipe) == 0;
}

std::string field(const std::string& probe, const std::string& key)
{
    const auto at = probe.find(key + "=");
    if (at == std::string::npos)
        return {};
    const auto end = probe.find('\n', at);
    return probe.substr(at + key.size() + 1, end - at - key.size() - 1);
}

// The input as the output's channels carry it: mono to both sides, stereo averaged.
std::vector<double> reference(const std::vector<int16_t>& in, int inChannels, int outChannels)
{
    const size_t frames = in.size() / size_t(inChannels);
    std::vector<double> ref(frames * size_t(outChannels));
    for (size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < outChannels; ++c) {
            double v = 0;
            if (inChannels == outChannels)
                v = in[i * size_t(inChannels) + size_t(c)];
            else if (inChannels == 1)
                v = in[i];
            else
                v = (in[2 * i] + in[2 * i + 1]) / 2.0;
            ref[i * size_t(outChannels) + size_t(c)] = v;
        }
    }
    return ref;
}

double snrDb(const std::vector<double>& ref, const std::vector<int16_t>& decoded, size_t offset)
{
    double signal = 0, noise = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        const double d = ref[i] - decoded[offset + i];
        signal += ref[i] * ref[i];
        noise += d * d;
    }
    return noise == 0 ? 200.0 : 10 * std::log10(signal / noise);
}

// Where the input starts in the decoded audio: the shift within [0, maxLag] frames that
// matches the first stretch of the input best.
size_t bestLag(const std::vector<double>& ref, const std::vector<int16_t>& decoded, int channels, size_t maxLag)
{
    const size_t window = std::min<size_t>(ref.size(), 4096 * size_t(channels));
    size_t best = 0;
    double bestError = INFINITY;
    for (size_t lag = 0; lag <= maxLag && (lag * size_t(channels) + window) <= decoded.size(); ++lag) {
        double error = 0;
        for (size_t i = 0; i < window && error < bestError; ++i) {
            const double d = ref[i] - decoded[lag * size_t(channels) + i];
            error += d * d;
        }
        if (error < bestError)
            bestError = error, best = lag;
    }
    return best;
}

void PrintTo(const Entry& e, std::ostream* os)
{
    *os << e.input.name << " #" << e.index << " " << e.choice.formatTag << ", " << e.choice.formatId;
}

class CatalogueTest : public ::testing::TestWithParam<Entry> {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("tarvendo-cat-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_P(CatalogueTest, EncodesAndReadsBack)
{
    const Entry& e = GetParam();
    const unsigned seed = runSeed() + unsigned(e.input.rate) + unsigned(e.index) * 7919u;
    SCOPED_TRACE("TARVENDO_SEED=" + std::to_string(runSeed()));
    std::mt19937 gen(seed);
    const auto samples = makeSignal(e.input, gen);
    const size_t inFrames = samples.size() / size_t(e.input.channels);
    const std::string in = (dir / "in.wav").string(), out = (dir / "out.wav").string();
    writePcmWav(in, e.input, samples);

    std::string text;
    ASSERT_TRUE(run(std::string(TARVENDO_ENCODE_FILE) + " " + quote(in) + " " + quote(out) + " " +
                        std::to_string(e.index),
                    text));
    const auto file = test::parseWav(out);
    ASSERT_TRUE(file.valid);
    EXPECT_EQ(file.formatBlock, e.choice.block) << "the chosen block, byte for byte";
    WaveFormatEx fmt;
    ASSERT_TRUE(WaveFormatEx::parse(file.formatBlock, fmt));
    const Expectation want = expectationFor(fmt, e.input, file.dataSize);

    ASSERT_TRUE(run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration -of "
                    "default=nw=1 " + quote(out),
                    text));
    EXPECT_EQ(field(text, "codec_name"), want.codec) << text;
    EXPECT_EQ(field(text, "sample_rate"), std::to_string(fmt.nSamplesPerSec)) << text;
    EXPECT_EQ(field(text, "channels"), std::to_string(fmt.nChannels)) << text;
    const double inSeconds = double(inFrames) / e.input.rate;
    const double slackSeconds = (want.blockFrames + want.durationSlackFrames) / fmt.nSamplesPerSec;
    EXPECT_NEAR(std::stod("0" + field(text, "duration")), inSeconds, slackSeconds) << text;

    // Decoded at the input's rate, so a resampled output compares sample by sample.
    const bool resampled = fmt.nSamplesPerSec != uint32_t(e.input.rate);
    ASSERT_TRUE(run("ffmpeg -v error -i " + quote(out) + " -f s16le -acodec pcm_s16le" +
                        (resampled ? " -ar " + std::to_string(e.input.rate) : std::string()) + " -",
                    text));
    std::vector<int16_t> decoded(text.size() / 2);
    std::memcpy(decoded.data(), text.data(), decoded.size() * 2);
    const int channels = fmt.nChannels;
    const size_t decodedFrames = decoded.size() / size_t(channels);
    const auto ref = reference(samples, e.input.channels, channels);

    if (want.exact) {
        ASSERT_EQ(decoded.size(), samples.size());
        EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), samples.begin())) << "16-bit PCM comes back exactly";
        return;
    }
    const size_t lag = bestLag(ref, decoded, channels, want.delayFrames + want.blockFrames);
    EXPECT_EQ(lag, want.delayFrames) << "where the input starts in the decoded audio";
    // Every input frame is there once: nothing lost, and after it at most the completion
    // of the last block (a frame of resampler rounding when the rate changed).
    ASSERT_GE(decodedFrames + (resampled ? 1 : 0), lag + inFrames) << "decoded audio shorter than the input";
    const size_t tail = std::max(decodedFrames, lag + inFrames) - lag - inFrames;
    const double tailAllowed = resampled ? std::ceil(double(e.input.rate) / fmt.nSamplesPerSec) + 1
                                         : double(want.blockFrames) * (1 + want.extraTailBlocks) - 1;
    EXPECT_LE(double(tail), tailAllowed) << "decoded " << decodedFrames << " frames for " << inFrames;

    const size_t compared = std::min(ref.size(), decoded.size() - lag * size_t(channels));
    const std::vector<double> head(ref.begin(), ref.begin() + std::ptrdiff_t(compared));
    const double snr = snrDb(head, decoded, lag * size_t(channels));
    RecordProperty("snr_db", std::to_string(snr));
    std::printf("%s snr %.1f dB, lag %zu, tail %zu\n", e.choice.formatTag.c_str(), snr, lag, tail);
    EXPECT_GE(snr, want.floorDb);

    // The floor shows a block lost or doubled halfway.
    if (want.blockFrames > 1) {
        const size_t block = size_t(want.blockFrames) * size_t(channels);
        const size_t middle = lag * size_t(channels) + head.size() / 2 / block * block;
        std::vector<int16_t> lost(decoded), doubled(decoded);
        lost.erase(lost.begin() + std::ptrdiff_t(middle), lost.begin() + std::ptrdiff_t(middle + block));
        lost.resize(decoded.size());
        doubled.insert(doubled.begin() + std::ptrdiff_t(middle), decoded.begin() + std::ptrdiff_t(middle - block),
                       decoded.begin() + std::ptrdiff_t(middle));
        const double lostDb = snrDb(head, lost, lag * size_t(channels));
        const double doubledDb = snrDb(head, doubled, lag * size_t(channels));
        std::printf("  with a block lost %.1f dB, doubled %.1f dB\n", lostDb, doubledDb);
        EXPECT_LT(lostDb, want.floorDb) << "a lost block would pass";
        EXPECT_LT(doubledDb, want.floorDb) << "a doubled block would pass";
    }
}

INSTANTIATE_TEST_SUITE_P(Family, CatalogueTest, ::testing::ValuesIn(entries(true)), caseName);
INSTANTIATE_TEST_SUITE_P(EveryEntry, CatalogueTest, ::testing::ValuesIn(entries(false)), caseName);

// encode_file numbers the formats exactly as the catalogue lists them.
TEST(CatalogueListing, EncodeFileListsTheCatalogue)
{
    const fs::path dir = fs::temp_directory_path() / ("tarvendo-list-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const Input& in : kInputs) {
        std::mt19937 gen(runSeed());
        const std::string path = (dir / "in.wav").string();
        writePcmWav(path, in, makeSignal(in, gen));
        std::string text;
        ASSERT_TRUE(run(std::string(TARVENDO_ENCODE_FILE) + " --list " + quote(path), text));
        std::string want;
        const auto formats = platform::formatsFor(in.rate, in.channels);
        for (size_t i = 0; i < formats.size(); ++i)
            want += std::to_string(i) + "\t" + formats[i].formatTag + "\t" + formats[i].formatId + "\n";
        EXPECT_EQ(text, want) << in.name;
    }
    fs::remove_all(dir);
}

} // namespace
} // namespace tarvendo
