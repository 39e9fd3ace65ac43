#include "EncoderWAV.h"
#include "RaisedError.h"
#include "acm/FormatCatalogue.h"
#include "wav_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvendo {
namespace {

namespace fs = std::filesystem;
using test::parseWav;

class EncoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("tarvendo-enc-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }

    static std::vector<int16_t> noise(size_t samples, unsigned seed = 7)
    {
        std::mt19937 gen(seed);
        std::uniform_int_distribution<int> d(-32768, 32767);
        std::vector<int16_t> out(samples);
        for (auto& s : out)
            s = static_cast<int16_t>(d(gen));
        return out;
    }

    // Feeds `samples` in buffers of `bufferBytes`, as a recording would.
    static void feed(EncoderWAV& enc, const std::vector<int16_t>& samples, size_t bufferBytes)
    {
        const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
        const size_t total = samples.size() * 2;
        for (size_t pos = 0; pos < total; pos += bufferBytes) {
            int32_t used = 0;
            ASSERT_EQ(enc.Encoder_Encode(bytes + pos, int32_t(std::min(bufferBytes, total - pos)), used), 0);
        }
    }

    fs::path dir;
};

TEST_F(EncoderTest, DefaultFormatWritesTheExactPcmFile)
{
    EncoderWAV enc;
    EXPECT_EQ(enc.FormatTag(), "PCM");
    EXPECT_EQ(enc.FormatID(), "44.1 kHz 16 Bit Stereo");
    EXPECT_EQ(enc.Encoder_Description(), "Wave ACM Encoder");
    EXPECT_EQ(enc.Encoder_Extension(), "wav");

    const auto samples = noise(3 * 5120 + 2); // three whole buffers and one frame
    ASSERT_EQ(enc.Encoder_EncoderInit(44100, 2, path("a.wav")), 0);
    feed(enc, samples, 10240);
    ASSERT_EQ(enc.Encoder_EncoderClose(), 0);

    const auto v = parseWav(path("a.wav"));
    ASSERT_TRUE(v.valid);
    const uint32_t D = uint32_t(samples.size() * 2);
    EXPECT_EQ(v.bytes.size(), 46u + D);
    EXPECT_EQ(v.riffSize, D + 38);
    EXPECT_EQ(v.dataSize, D);
    EXPECT_EQ(v.fmtSize, 18u);
    const std::vector<uint8_t> block = {0x01, 0x00, 0x02, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x10,
                                        0xB1, 0x02, 0x00, 0x04, 0x00, 0x10, 0x00, 0x00, 0x00};
    EXPECT_EQ(v.formatBlock, block);
    EXPECT_EQ(0, std::memcmp(v.bytes.data() + 46, samples.data(), D));
}

TEST_F(EncoderTest, HeaderOnlyFileWhenNothingWasRecorded)
{
    EncoderWAV enc;
    ASSERT_EQ(enc.Encoder_EncoderInit(44100, 2, path("empty.wav")), 0);
    enc.Encoder_EncoderClose();
    const auto v = parseWav(path("empty.wav"));
    ASSERT_TRUE(v.valid);
    EXPECT_EQ(v.bytes.size(), 46u);
    EXPECT_EQ(v.riffSize, 38u);
    EXPECT_EQ(v.dataSize, 0u);
}

TEST_F(EncoderTest, ResultCodesOfOpenEncodeAndClose)
{
    EncoderWAV enc;
    EXPECT_EQ(enc.Encoder_EncoderClose(), 2) << "closing a closed encoder";
    EXPECT_EQ(enc.Encoder_EncoderInit(0, 2, path("r0.wav")), 7);
    EXPECT_EQ(enc.Encoder_EncoderInit(44100, 0, path("c0.wav")), 7);
    EXPECT_FALSE(fs::exists(path("r0.wav")));
    EXPECT_EQ(enc.Encoder_EncoderInit(44100, 2, path("no/such/dir/x.wav")), 2);
    EXPECT_FALSE(enc.isOpen());

    ASSERT_EQ(enc.Encoder_EncoderInit(22050, 1, path("m.wav")), 0);
    const auto samples = noise(44100 / 2 + 1);
    int32_t used = 1234;
    EXPECT_EQ(enc.Encoder_Encode(samples.data(), 44101, used), 8);
    EXPECT_EQ(used, 1234) << "result 8 leaves buffer_used alone";
    EXPECT_EQ(enc.Encoder_Encode(samples.data(), 44100, used), 0);
    EXPECT_EQ(used, 44100);
    EXPECT_EQ(enc.Encoder_Encode(samples.data(), 3, used), 0) << "an odd byte is not a whole frame";
    EXPECT_EQ(used, 2);
    EXPECT_EQ(enc.Encoder_EncoderClose(), 0);
    EXPECT_EQ(enc.Encoder_EncoderClose(), 2);
}

TEST_F(EncoderTest, MetricsWhileOpenAndClosed)
{
    struct Case {
        int32_t info, open, closed;
    } cases[] = {{0, 2, -1}, {1, 44100, -1}, {5, 0, 0}, {-1, 0, 0}};
    EncoderWAV enc;
    for (const auto& c : cases)
        EXPECT_EQ(enc.Encoder_EncoderMetrics(c.info), c.closed) << c.info;
    ASSERT_EQ(enc.Encoder_EncoderInit(22050, 1, path("m.wav")), 0);
    for (const auto& c : cases)
        EXPECT_EQ(enc.Encoder_EncoderMetrics(c.info), c.open) << c.info;
}

TEST_F(EncoderTest, ReopeningCompletesThePreviousFileEvenWhenTheNewOpeningFails)
{
    EncoderWAV enc;
    ASSERT_EQ(enc.Encoder_EncoderInit(44100, 2, path("first.wav")), 0);
    feed(enc, noise(5120), 10240);
    EXPECT_EQ(enc.Encoder_EncoderInit(0, 2, path("second.wav")), 7);
    const auto v = parseWav(path("first.wav"));
    ASSERT_TRUE(v.valid);
    EXPECT_EQ(v.dataSize, 10240u);
    EXPECT_EQ(v.bytes.size(), 46u + 10240u);
}

TEST_F(EncoderTest, WriteHeaderSwitchesTheHeaderOffAndIsLockedWhileOpen)
{
    EncoderWAV enc;
    enc.setWriteHeader(false);
    ASSERT_EQ(enc.Encoder_EncoderInit(44100, 2, path("raw.pcm")), 0);
    try {
        enc.setWriteHeader(true);
        FAIL() << "setting WriteHeader while open must raise";
    } catch (const RaisedError& e) {
        EXPECT_EQ(e.number(), 90);
        EXPECT_STREQ(e.what(), "Encoder already running!");
    }
    EXPECT_FALSE(enc.WriteHeader());
    const auto samples = noise(5120);
    feed(enc, samples, 10240);
    enc.Encoder_EncoderClose();
    const auto bytes = test::readAll(path("raw.pcm"));
    ASSERT_EQ(bytes.size(), 10240u);
    EXPECT_EQ(0, std::memcmp(bytes.data(), samples.data(), bytes.size()));
    enc.setWriteHeader(true);
    EXPECT_TRUE(enc.WriteHeader());
}

TEST_F(EncoderTest, SizesAreRefreshedWhileRecordingSoACutFileStillPlays)
{
    EncoderWAV enc;
    ASSERT_EQ(enc.Encoder_EncoderInit(8000, 1, path("live.wav")), 0);
    auto v = parseWav(path("live.wav"));
    ASSERT_TRUE(v.valid) << "a real header from the first moment";
    EXPECT_EQ(v.dataSize, 0u);

    feed(enc, noise(8000 * 5 / 2), 10240); // 2.5 s of 16000 bytes each
    v = parseWav(path("live.wav"));
    ASSERT_TRUE(v.valid);
    EXPECT_GE(v.dataSize, 2u * 16000u) << "at least one refresh per second of audio";
    EXPECT_LE(v.dataSize, v.bytes.size() - 46);
    EXPECT_EQ(v.riffSize, v.dataSize + 38);
}

TEST_F(EncoderTest, StopsAtTheSizeLimitWithAValidFile)
{
    EncoderWAV enc;
    enc.setSizeLimit(46 + 25000);
    ASSERT_EQ(enc.Encoder_EncoderInit(44100, 2, path("limit.wav")), 0);
    const auto samples = noise(5120);
    int32_t used = 0;
    EXPECT_EQ(enc.Encoder_Encode(samples.data(), 10240, used), 0);
    EXPECT_EQ(enc.Encoder_Encode(samples.data(), 10240, used), 0);
    EXPECT_EQ(enc.Encoder_Encode(samples.data(), 10240, used), EncoderWAV::kSizeLimit);
    enc.Encoder_EncoderClose();
    const auto v = parseWav(path("limit.wav"));
    ASSERT_TRUE(v.valid);
    EXPECT_EQ(v.dataSize, 20480u);
    EXPECT_EQ(v.bytes.size(), 46u + 20480u);
}

TEST_F(EncoderTest, FilePermissionsFollowTheUmask)
{
    const mode_t old = ::umask(027);
    EncoderWAV enc;
    ASSERT_EQ(enc.Encoder_EncoderInit(44100, 2, path("perm.wav")), 0);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path("perm.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Someone else may read it while it is recorded.
    FILE* reader = std::fopen(path("perm.wav").c_str(), "rb");
    ASSERT_NE(reader, nullptr);
    std::fclose(reader);
}

TEST_F(EncoderTest, ExistingFileIsTruncated)
{
    {
        FILE* f = std::fopen(path("old.wav").c_str(), "wb");
        std::vector<char> junk(100000, 'x');
        std::fwrite(junk.data(), 1, junk.size(), f);
        std::fclose(f);
    }
    EncoderWAV enc;
    ASSERT_EQ(enc.Encoder_EncoderInit(44100, 2, path("old.wav")), 0);
    enc.Encoder_EncoderClose();
    EXPECT_EQ(fs::file_size(path("old.wav")), 46u);
}

// The output must not depend on how the input was cut into buffers: state kept
// across calls (the resampler's) must survive every boundary.
TEST_F(EncoderTest, ConversionIsTheSameWhateverTheBufferSizes)
{
    const auto samples = noise(44100 * 2, 11); // 1 s stereo
    const auto formats = platform::formatsFor(44100, 2);
    for (const char* want : {"22.050 kHz, 16 Bit, Mono", "8.000 kHz, 8 Bit, Stereo", "48.000 kHz, 16 Bit, Stereo"}) {
        auto it = std::find_if(formats.begin(), formats.end(), [&](const auto& f) { return f.formatId == want; });
        ASSERT_NE(it, formats.end()) << want;
        std::vector<std::vector<uint8_t>> outputs;
        for (size_t bufferBytes : {size_t(10240), size_t(4), size_t(7000), size_t(176400)}) {
            EncoderWAV enc;
            enc.SetFormat(it->block.data(), int32_t(it->block.size()), it->formatId, it->formatTag);
            const std::string out = path("split" + std::to_string(bufferBytes) + ".wav");
            ASSERT_EQ(enc.Encoder_EncoderInit(44100, 2, out), 0);
            feed(enc, samples, bufferBytes);
            enc.Encoder_EncoderClose();
            outputs.push_back(test::readAll(out));
        }
        for (size_t i = 1; i < outputs.size(); ++i)
            EXPECT_EQ(outputs[i], outputs[0]) << want << " split " << i;
        const auto v = parseWav(path("split10240.wav"));
        platform::WaveFormatEx f;
        ASSERT_TRUE(platform::WaveFormatEx::parse(v.formatBlock, f));
        // One second of input gives one second of output, give or take a frame.
        EXPECT_NEAR(double(v.dataSize) / f.nBlockAlign, double(f.nSamplesPerSec), 1.0) << want;
    }
}

} // namespace
} // namespace tarvendo

namespace tarvendo {
namespace {

std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe))
        out += chunk;
    ::pclose(pipe);
    return out;
}

TEST_F(EncoderTest, AProcessKilledMidRecordingLeavesAFileFfprobeReads)
{
    const std::string out = path("killed.wav");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        EncoderWAV enc;
        if (enc.Encoder_EncoderInit(44100, 2, out) != 0)
            ::_exit(3);
        const auto samples = noise(44100 * 2 * 5 / 2); // 2.5 s
        const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
        for (size_t pos = 0; pos < samples.size() * 2; pos += 10240) {
            int32_t used = 0;
            enc.Encoder_Encode(bytes + pos, int32_t(std::min<size_t>(10240, samples.size() * 2 - pos)), used);
        }
        ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto v = parseWav(out);
    ASSERT_TRUE(v.valid);
    EXPECT_GE(v.dataSize, 2u * 176400u);
    const std::string probe =
        run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration -of default=nw=1 '" + out + "'");
    EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=44100"), std::string::npos) << probe;
    const auto at = probe.find("duration=");
    ASSERT_NE(at, std::string::npos) << probe;
    EXPECT_GE(std::stod(probe.substr(at + 9)), 2.0) << probe;
}

} // namespace
} // namespace tarvendo
