#include "Noise.h"
#include "EncoderWAV.h"
#include "RaisedError.h"
#include "OfferedFormat.h"
#include "acm/FormatCatalogue.h"
#include "acm/FormatChooser.h"
#include "encoder_fixtures.h"
#include "wav_reader.h"

#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvendo {
namespace {

namespace fs = std::filesystem;
using test::parseWav;

// Gives each test an empty directory that is removed afterwards. The encoder is a local of the
// test body, so it is destroyed before TearDown deletes the files it wrote.
class EncoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time apart, and the test name
        // does the same for tests within one process.
        dir = fs::temp_directory_path() / ("tarvendo-enc-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids come round again, so a directory left by a run that died could have this
        // name. Its files would upset the tests that expect a refused opening to leave none.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }

    static std::vector<int16_t> noise(size_t samples, unsigned seed = 7) { return testing::noise(samples, seed); }

    // Feeds `samples` in buffers of `bufferBytes`, as a recording would.
    static void feed(EncoderWAV& enc, const std::vector<int16_t>& samples, size_t bufferBytes)
    {
        // Cutting by bytes and not by samples lets a caller split a frame, or even one 16-bit
        // sample, between two calls.
        const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
        const size_t total = samples.size() * 2;
        // The last buffer is whatever remains: 30724 bytes in buffers of 10240 make three full
        // calls and one of 4 bytes. bufferBytes must not be 0, or pos would stand still.
        for (size_t pos = 0; pos < total; pos += bufferBytes) {
            int32_t used = 0;
            // A failed ASSERT returns from feed alone; the calling test carries on, with the
            // failure recorded.
            ASSERT_EQ(enc.Encoder_Encode(bytes + pos, int32_t(std::min(bufferBytes, total - pos)), used), 0);
        }
    }

    fs::path dir;
};

TEST_F(EncoderTest, DefaultFormatWritesTheExactPcmFile)
{
    EncoderWAV enc;
    // These are the texts before any format is set. They differ from what SetPCMFormat builds for
    // the same rate and channels, which has no "kHz" and a small "stereo".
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
    // 15362 samples of two bytes make D = 30724.
    const uint32_t D = uint32_t(samples.size() * 2);
    // The 46 bytes ahead of the audio are the 12-byte RIFF/WAVE head, the 8-byte head of the fmt
    // chunk, its 18-byte block and the 8-byte head of the data chunk. The RIFF size leaves out its
    // own first 8 bytes, hence D + 38.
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
    // Closing with no audio must still leave a complete header: 46 bytes in all, a RIFF size of 38
    // and a data size of 0.
    enc.Encoder_EncoderClose();
    const auto v = parseWav(path("empty.wav"));
    ASSERT_TRUE(v.valid);
    EXPECT_EQ(v.bytes.size(), 46u);
    EXPECT_EQ(v.riffSize, 38u);
    EXPECT_EQ(v.dataSize, 0u);
}

// The codes are written as plain numbers, so a renumbering behind the old calls shows up here. One
// encoder goes through all of it, which also shows that a refused call leaves it usable.
TEST_F(EncoderTest, ResultCodesOfOpenEncodeAndClose)
{
    EncoderWAV enc;
    EXPECT_EQ(enc.Encoder_EncoderClose(), 2) << "closing a closed encoder";
    // A rate or channel count of 0 is turned down before the file is created, as the check on
    // r0.wav shows.
    EXPECT_EQ(enc.Encoder_EncoderInit(0, 2, path("r0.wav")), 7);
    EXPECT_EQ(enc.Encoder_EncoderInit(44100, 0, path("c0.wav")), 7);
    EXPECT_FALSE(fs::exists(path("r0.wav")));
    // Opening does not create missing directories; it fails with the same code 2 that closing a
    // closed encoder gives.
    EXPECT_EQ(enc.Encoder_EncoderInit(44100, 2, path("no/such/dir/x.wav")), 2);
    EXPECT_FALSE(enc.isOpen());

    ASSERT_EQ(enc.Encoder_EncoderInit(22050, 1, path("m.wav")), 0);
    // 22051 samples are 44102 bytes, enough for the 44101 claimed below without reading past the
    // vector.
    const auto samples = noise(44100 / 2 + 1);
    int32_t used = 1234;
    // One call takes at most a second of capture. At 22050 Hz, mono, 16 bit that is 44100 bytes,
    // so 44101 is refused with 8 and exactly 44100 is accepted.
    EXPECT_EQ(enc.Encoder_Encode(samples.data(), 44101, used), 8);
    EXPECT_EQ(used, 1234) << "result 8 leaves buffer_used alone";
    EXPECT_EQ(enc.Encoder_Encode(samples.data(), 44100, used), 0);
    EXPECT_EQ(used, 44100);
    EXPECT_EQ(enc.Encoder_Encode(samples.data(), 3, used), 0) << "an odd byte is held for the next frame";
    // The count includes the odd byte being held, so a caller that advances by `used` does not
    // send it twice.
    EXPECT_EQ(used, 3);
    EXPECT_EQ(enc.Encoder_EncoderClose(), 0);
    EXPECT_EQ(enc.Encoder_EncoderClose(), 2);
}

TEST_F(EncoderTest, MetricsWhileOpenAndClosed)
{
    // Each row holds the number asked for, then the answer while open and the answer while closed.
    // Numbers 0 and 1 give -1 without an open file, while 5 and -1 give 0 in both states.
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
    // The rate of 0 makes this opening fail, yet the file already open is finished first. The test
    // does not close the encoder itself before reading first.wav, so its sizes must be right by
    // the time this call returns.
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
    // FAIL() returns from the test and throws nothing, so the handler below sees only what the
    // setter raised.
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
    // With the header off the audio starts at byte 0, and closing must not write sizes into it:
    // 5120 samples are exactly 10240 bytes.
    ASSERT_EQ(bytes.size(), 10240u);
    EXPECT_EQ(0, std::memcmp(bytes.data(), samples.data(), bytes.size()));
    // The lock ends with the recording: once closed, the same setter works again.
    enc.setWriteHeader(true);
    EXPECT_TRUE(enc.WriteHeader());
}

TEST_F(EncoderTest, SizesAreRefreshedWhileRecordingSoACutFileStillPlays)
{
    EncoderWAV enc;
    ASSERT_EQ(enc.Encoder_EncoderInit(8000, 1, path("live.wav")), 0);
    // This reads the file while the encoder still has it open, so the header has to be on disk
    // already and not waiting in a buffer.
    auto v = parseWav(path("live.wav"));
    ASSERT_TRUE(v.valid) << "a real header from the first moment";
    EXPECT_EQ(v.dataSize, 0u);

    // 20000 samples are 40000 bytes, sent as three buffers of 10240 and one of 9280. The encoder
    // stays open, so the sizes read next come from refreshes during recording and not from a
    // close.
    feed(enc, noise(8000 * 5 / 2), 10240); // 2.5 s of 16000 bytes each
    v = parseWav(path("live.wav"));
    ASSERT_TRUE(v.valid);
    // The header may lag behind the audio by the unfinished second, so two full seconds, 32000
    // bytes, are all that is required.
    EXPECT_GE(v.dataSize, 2u * 16000u) << "at least one refresh per second of audio";
    // Lagging is allowed but running ahead is not: a header that claims more audio than the file
    // holds would send a reader past its end.
    EXPECT_LE(v.dataSize, v.bytes.size() - 46);
    EXPECT_EQ(v.riffSize, v.dataSize + 38);
}

TEST_F(EncoderTest, StopsAtTheSizeLimitWithAValidFile)
{
    EncoderWAV enc;
    // The limit counts the whole file, header included. Two buffers make 46 + 20480 = 20526 bytes,
    // within 25046; a third would make 30766.
    enc.setSizeLimit(46 + 25000);
    ASSERT_EQ(enc.Encoder_EncoderInit(44100, 2, path("limit.wav")), 0);
    const auto samples = noise(5120);
    int32_t used = 0;
    EXPECT_EQ(enc.Encoder_Encode(samples.data(), 10240, used), 0);
    EXPECT_EQ(enc.Encoder_Encode(samples.data(), 10240, used), 0);
    // The buffer that does not fit is refused whole. The 4520 bytes still free are left unused, so
    // the data size below stays at 20480.
    EXPECT_EQ(enc.Encoder_Encode(samples.data(), 10240, used), EncoderWAV::kSizeLimit);
    enc.Encoder_EncoderClose();
    const auto v = parseWav(path("limit.wav"));
    ASSERT_TRUE(v.valid);
    EXPECT_EQ(v.dataSize, 20480u);
    EXPECT_EQ(v.bytes.size(), 46u + 20480u);
}

TEST_F(EncoderTest, FilePermissionsFollowTheUmask)
{
    // The mask belongs to the whole process, so it is put back right after the opening. The file's
    // mode is settled when it is created: 0666 without the bits of 027 is 0640.
    const mode_t old = ::umask(027);
    EncoderWAV enc;
    ASSERT_EQ(enc.Encoder_EncoderInit(44100, 2, path("perm.wav")), 0);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path("perm.wav").c_str(), &st), 0);
    // st_mode also carries the file type; 0777 keeps just the permission bits.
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
        // The old content is far longer than the new file, so anything not truncated would show in
        // the size.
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
    // The three targets cover a lower rate with a mix down to mono, a lower rate with 8-bit
    // samples, and a higher rate.
    for (const char* want : {"22.050 kHz, 16 Bit, Mono", "8.000 kHz, 8 Bit, Stereo", "48.000 kHz, 16 Bit, Stereo"}) {
        auto it = std::find_if(formats.begin(), formats.end(), [&](const auto& f) { return f.formatId == want; });
        ASSERT_NE(it, formats.end()) << want;
        std::vector<std::vector<uint8_t>> outputs;
        // 4 bytes are a single stereo frame and 176400 the whole second in one call, the longest a
        // call accepts. All four sizes hold whole frames; splits inside a sample are tried in the
        // codec test below.
        for (size_t bufferBytes : {size_t(10240), size_t(4), size_t(7000), size_t(176400)}) {
            // A new encoder for each split, so that no conversion state carries over from the run
            // before.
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
        // The names depend on the buffer size alone, so each format overwrites the files of the
        // one before. This one therefore belongs to the format now being tested.
        const auto v = parseWav(path("split10240.wav"));
        platform::WaveFormatEx f;
        ASSERT_TRUE(platform::WaveFormatEx::parse(v.formatBlock, f));
        // One second of input gives one second of output, give or take a frame.
        EXPECT_NEAR(double(v.dataSize) / f.nBlockAlign, double(f.nSamplesPerSec), 1.0) << want;
    }
}

using testing::offeredFormat;

// A codec block may span capture buffers: the bytes a buffer leaves over go into
// the next conversion and the closing completes the last block, so the file is
// the same however the input was cut, and holds every input frame once.
TEST_F(EncoderTest, EveryFamilyKeepsEveryFrameWhateverTheBufferSizes)
{
    struct Case {
        int32_t rate;
        int16_t channels;
        const char* tag;
        const char* id;
        uint32_t samplesPerBlock; // 0: frames vary in bytes (MP3)
    } cases[] = {
        {44100, 2, "IMA ADPCM", "44.100 kHz, 4 Bit, Stereo", 2041},
        {22050, 1, "IMA ADPCM", "22.050 kHz, 4 Bit, Mono", 1017},
        {44100, 2, "Microsoft ADPCM", "44.100 kHz, 4 Bit, Stereo", 2036},
        {44100, 2, "CCITT A-Law", "44.100 kHz, 8 Bit, Stereo", 1},
        {8000, 1, "CCITT u-Law", "8.000 kHz, 8 Bit, Mono", 1},
        {8000, 1, "GSM 6.10", "8.000 kHz, Mono", 320},
        {44100, 2, "MPEG Layer-3", "320 kBit/s, 44.100 kHz, Stereo", 0},
        {8000, 1, "MPEG Layer-3", "8 kBit/s, 8.000 kHz, Mono", 0},
    };
    for (const auto& c : cases) {
        const auto format = offeredFormat(c.rate, c.channels, c.tag, c.id);
        // For 44100 Hz this gives 57333 frames, which is 28 blocks of 2041 and 185 frames over, so
        // the closing has a partial block to complete.
        const size_t frames = size_t(c.rate) * 13 / 10 + 3; // no whole number of blocks
        const auto samples = noise(frames * size_t(c.channels), unsigned(c.rate));
        const size_t second = size_t(c.rate) * size_t(c.channels) * 2;
        std::vector<std::vector<uint8_t>> outputs;
        // 7003 is odd, so its buffers end in the middle of a sample and the odd byte must wait for
        // the next call. `second` is the most one call takes.
        for (size_t bufferBytes : {size_t(10240), size_t(4), size_t(7003), second}) {
            EncoderWAV enc;
            enc.SetFormat(format.block.data(), int32_t(format.block.size()), format.formatId, format.formatTag);
            const std::string out = path("split" + std::to_string(bufferBytes) + ".wav");
            ASSERT_EQ(enc.Encoder_EncoderInit(c.rate, c.channels, out), 0) << c.tag;
            feed(enc, samples, bufferBytes);
            enc.Encoder_EncoderClose();
            outputs.push_back(test::readAll(out));
        }
        for (size_t i = 1; i < outputs.size(); ++i) {
            // The sizes are compared on their own so that a lost or doubled block can be told from
            // bytes that merely differ.
            EXPECT_EQ(outputs[i].size(), outputs[0].size()) << c.tag << " " << c.id << " split " << i;
            EXPECT_TRUE(outputs[i] == outputs[0]) << c.tag << " " << c.id << " split " << i;
        }
        // Without a fixed number of samples per block there is no size to work out, so these
        // formats are checked only for being the same under every split.
        if (c.samplesPerBlock == 0)
            continue;
        const auto v = parseWav(path("split10240.wav"));
        platform::WaveFormatEx f;
        ASSERT_TRUE(platform::WaveFormatEx::parse(v.formatBlock, f));
        // Rounds up, because a last block that is partly filled is still written whole: 57333
        // frames at 2041 per block make 29.
        const size_t blocks = (frames + c.samplesPerBlock - 1) / c.samplesPerBlock;
        EXPECT_EQ(v.dataSize, blocks * f.nBlockAlign) << c.tag << " " << c.id << ": every frame, in whole blocks";
    }
}

TEST_F(EncoderTest, ACodecOutputNeedsTheCaptureRateAndChannels)
{
    const auto ima = offeredFormat(44100, 2, "IMA ADPCM", "44.100 kHz, 4 Bit, Stereo");
    EncoderWAV enc;
    enc.SetFormat(ima.block.data(), int32_t(ima.block.size()), ima.formatId, ima.formatTag);
    // PCM output is resampled and remixed as needed, but a codec format has to match the capture
    // in both rate and channels. A mismatch is refused before a file appears, and the same encoder
    // then opens with the right values.
    EXPECT_EQ(enc.Encoder_EncoderInit(22050, 2, path("r.wav")), 7);
    EXPECT_EQ(enc.Encoder_EncoderInit(44100, 1, path("c.wav")), 7);
    EXPECT_FALSE(fs::exists(path("r.wav")));
    EXPECT_EQ(enc.Encoder_EncoderInit(44100, 2, path("ok.wav")), 0);
}

// A locale of our own whose decimal separator is a comma, for LC_NUMERIC only.
std::optional<std::string> commaLocale(const fs::path& dir)
{
    const fs::path source = dir / "comma.def";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // localedef reads the file.
    std::ofstream(source) << "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"<U002E>\"\n"
                             "grouping 3;3\nEND LC_NUMERIC\n";
    // The definition has a single category, which localedef complains about; -c makes it write its
    // output despite warnings.
    const std::string command = "localedef -c -i '" + source.string() + "' -f ANSI_X3.4-1968 '" +
                                (dir / "comma").string() + "' >/dev/null 2>&1";
    std::system(command.c_str());
    // Success is judged by the compiled file and not by the exit status, which may report the
    // warnings. If the tool is missing there is no file either, and the caller skips its test.
    if (!fs::exists(dir / "comma" / "LC_NUMERIC"))
        return std::nullopt;
    ::setenv("LOCPATH", dir.c_str(), 1);
    // The bare name is enough, since LOCPATH now points at the directory that holds it.
    return std::string("comma");
}

TEST_F(EncoderTest, SetPCMFormatBuildsItsTextsAndBlock)
{
    // The rate is shown in kHz to one decimal, and a zero decimal is dropped. Halves go to the
    // even tenth: 44.15 and 44.25 both become 44.2, while 44.251 is past the half and becomes
    // 44.3.
    struct Case {
        int32_t rate;
        int16_t channels;
        const char* id;
    } cases[] = {
        {44100, 2, "44.1 16 Bit stereo"}, {8000, 1, "8 16 Bit mono"},
        {22050, 1, "22 16 Bit mono"},     // 22.05 to one decimal: the half goes to the even 22.0
        {11025, 2, "11 16 Bit stereo"},   {44150, 1, "44.2 16 Bit mono"}, // 44.15: up to the even 44.2
        {44250, 1, "44.2 16 Bit mono"},   {44251, 1, "44.3 16 Bit mono"},
        {48000, 2, "48 16 Bit stereo"},   {96000, 6, "96 16 Bit mono"},  // only 2 reads as stereo
    };
    for (const auto& c : cases) {
        EncoderWAV enc;
        enc.SetPCMFormat(c.rate, c.channels, "", "");
        EXPECT_EQ(enc.FormatID(), c.id);
        EXPECT_EQ(enc.FormatTag(), "PCM");
        const auto want = platform::makePcmFormat(c.rate, c.channels, 16).bytes();
        EXPECT_EQ(std::vector<uint8_t>(enc.formatBlock().begin(), enc.formatBlock().end()), want) << c.id;
    }
    // Texts the caller passes are kept as they are; only empty ones are built from the rate and
    // channels. The block does not depend on them.
    EncoderWAV given;
    given.SetPCMFormat(22050, 1, "mine", "Family");
    EXPECT_EQ(given.FormatID(), "mine");
    EXPECT_EQ(given.FormatTag(), "Family");
    EXPECT_EQ(given.formatBlock().size(), 18u);
}

TEST_F(EncoderTest, SetPCMFormatUsesTheUsersDecimalSeparator)
{
    const auto locale = commaLocale(dir);
    if (!locale)
        GTEST_SKIP() << "localedef cannot build a test locale here";
    // setlocale returns a pointer to storage that a later call may overwrite, so the name is
    // copied before the locale changes.
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    ASSERT_NE(std::setlocale(LC_NUMERIC, locale->c_str()), nullptr);
    EncoderWAV enc;
    enc.SetPCMFormat(44100, 2, "", "");
    // The text is taken under the comma locale and checked only after the old one is back, so a
    // failing check cannot leave the comma in place for other tests.
    const std::string id = enc.FormatID();
    std::setlocale(LC_NUMERIC, before.c_str());
    EXPECT_EQ(id, "44,1 16 Bit stereo");
}

TEST_F(EncoderTest, FormatBufferOnlyGrows)
{
    EncoderWAV enc;
    EXPECT_EQ(enc.formatBufferBytes(), 131072u);
    // Larger than the 131072 bytes the buffer starts with, which forces it to grow, to exactly the
    // 200000 needed.
    std::vector<uint8_t> big(200000, 0x5A);
    enc.SetFormat(big.data(), int32_t(big.size()), "big", "Big");
    EXPECT_EQ(enc.formatBufferBytes(), 200000u);
    EXPECT_EQ(enc.formatBlock().size(), 200000u);
    const auto pcm = platform::makePcmFormat(8000, 1, 16).bytes();
    enc.SetFormat(pcm.data(), 18, "small", "Small");
    // The buffer's capacity and the block's length are separate: a small format shortens the block
    // to 18 bytes but keeps the grown buffer.
    EXPECT_EQ(enc.formatBufferBytes(), 200000u);
    EXPECT_EQ(enc.formatBlock().size(), 18u);
    enc.SetFormat(nullptr, 18, "unreadable", "X");
    EXPECT_EQ(enc.FormatID(), "small") << "an unreadable block changes nothing";
}

// SelectFormat through a chooser standing in for the window.
class SelectFormatTest : public EncoderTest {
protected:
    void SetUp() override
    {
        EncoderTest::SetUp();
        // The chooser is shared by the process, and installing one hands back the one before. The
        // lambda holds `this`, so it has to be taken out again before the fixture is gone.
        m_previous = platform::setFormatChooser([this](int32_t rate, int16_t channels, void* owner,
                                                       const std::string& title) {
            asked = {rate, channels, owner, title};
            return answer;
        });
    }
    void TearDown() override
    {
        platform::setFormatChooser(m_previous);
        EncoderTest::TearDown();
    }
    // What the encoder last passed to the chooser, for tests that check the arguments arrive
    // unchanged.
    struct Asked {
        int32_t rate = 0;
        int16_t channels = 0;
        void* owner = nullptr;
        std::string title;
    } asked;
    // What the chooser returns. Left empty, it stands for a user who cancelled.
    std::optional<platform::ChosenFormat> answer;

private:
    platform::FormatChooser m_previous;
};

TEST_F(SelectFormatTest, ACancelChangesNothing)
{
    EncoderWAV enc;
    const std::vector<uint8_t> before(enc.formatBlock().begin(), enc.formatBlock().end());
    // Only the address matters: the encoder has to hand the owner on as it got it.
    int owner = 0;
    EXPECT_EQ(enc.SelectFormat(22050, 1, &owner, "选择声音输出格式"), EncoderWAV::kFormatCancelled);
    EXPECT_EQ(asked.rate, 22050);
    EXPECT_EQ(asked.channels, 1);
    EXPECT_EQ(asked.owner, &owner);
    EXPECT_EQ(asked.title, "选择声音输出格式");
    EXPECT_EQ(enc.FormatTag(), "PCM");
    EXPECT_EQ(enc.FormatID(), "44.1 kHz 16 Bit Stereo");
    EXPECT_EQ(std::vector<uint8_t>(enc.formatBlock().begin(), enc.formatBlock().end()), before);

    // With no chooser at all the call answers as for a cancel. TearDown puts the earlier chooser
    // back whatever was installed here.
    platform::setFormatChooser(nullptr);
    EXPECT_EQ(enc.SelectFormat(44100, 2, nullptr, "t"), EncoderWAV::kFormatCancelled) << "no chooser installed";
}

TEST_F(SelectFormatTest, AChoiceStoresTheBlockItsLengthAndTexts)
{
    const auto pcm = offeredFormat(44100, 2, "PCM", "8.000 kHz, 8 Bit, Mono");
    const auto ms = offeredFormat(22050, 1, "Microsoft ADPCM", "22.050 kHz, 4 Bit, Mono");
    std::vector<uint8_t> trailing = pcm.block; // bytes past cbSize are not part of the format
    trailing.insert(trailing.end(), {1, 2, 3});
    // `length` is the 18-byte head plus cbSize, so a cbSize of 32 gives 50. The texts have fixed
    // fields of 48 and 128 characters, so 60 and 140 characters are cut to those lengths. The
    // texts with a NUL inside are built with explicit lengths, as a plain literal would already
    // stop at the NUL.
    struct Case {
        const char* what;
        std::vector<uint8_t> block;
        std::string tag, id;
        int32_t length;
        std::string wantTag, wantId;
    } cases[] = {
        {"plain PCM", pcm.block, "PCM", "8.000 kHz, 8 Bit, Mono", 18, "PCM", "8.000 kHz, 8 Bit, Mono"},
        {"cbSize 32", ms.block, "Microsoft ADPCM", ms.formatId, 50, "Microsoft ADPCM", ms.formatId},
        {"trailing bytes", trailing, "PCM", "x", 18, "PCM", "x"},
        {"texts end at a NUL", pcm.block, std::string("PCM\0junk", 8), std::string("8 kHz\0rest", 10), 18, "PCM",
         "8 kHz"},
        {"texts without a NUL fill their fields", pcm.block, std::string(60, 't'), std::string(140, 'd'), 18,
         std::string(48, 't'), std::string(128, 'd')},
    };
    for (const auto& c : cases) {
        EncoderWAV enc;
        answer = platform::ChosenFormat{c.block, c.tag, c.id};
        ASSERT_EQ(enc.SelectFormat(44100, 2, nullptr, "t"), EncoderWAV::kOk) << c.what;
        EXPECT_EQ(enc.formatBlock().size(), size_t(c.length)) << c.what;
        // Compares over the stored length, which is shorter than the given block when that has
        // trailing bytes.
        EXPECT_TRUE(std::equal(enc.formatBlock().begin(), enc.formatBlock().end(), c.block.begin())) << c.what;
        EXPECT_EQ(enc.FormatTag(), c.wantTag) << c.what;
        EXPECT_EQ(enc.FormatID(), c.wantId) << c.what;
    }
}

TEST_F(SelectFormatTest, AChoiceKeepsTheGrownBufferAndClearsItsOldBytes)
{
    EncoderWAV enc;
    // A byte value that is easy to spot, should anything of the old block reach the file.
    std::vector<uint8_t> big(200000, 0x5A);
    enc.SetFormat(big.data(), int32_t(big.size()), "big", "Big");
    const auto ms = offeredFormat(44100, 2, "Microsoft ADPCM", "44.100 kHz, 4 Bit, Stereo");
    answer = platform::ChosenFormat{ms.block, ms.formatTag, ms.formatId};
    ASSERT_EQ(enc.SelectFormat(44100, 2, nullptr, "t"), EncoderWAV::kOk);
    EXPECT_EQ(enc.formatBufferBytes(), 200000u);
    ASSERT_EQ(enc.formatBlock().size(), 50u);
    // Recording with it writes the 50 bytes, and nothing of the old block shows.
    ASSERT_EQ(enc.Encoder_EncoderInit(44100, 2, path("ms.wav")), 0);
    feed(enc, noise(44100), 10240);
    enc.Encoder_EncoderClose();
    const auto v = parseWav(path("ms.wav"));
    ASSERT_TRUE(v.valid);
    EXPECT_EQ(v.formatBlock, ms.block);
}

TEST_F(SelectFormatTest, ABlockShorterThanItsHeadOrItsCbSizeIsRefused)
{
    const auto ima = offeredFormat(44100, 2, "IMA ADPCM", "44.100 kHz, 4 Bit, Stereo");
    // `cut` lacks the last byte its cbSize promises, and `head` is one byte short of the 18 needed
    // to hold cbSize at all. Both are treated like a cancel, and the default format stays.
    std::vector<uint8_t> cut(ima.block.begin(), ima.block.end() - 1);
    std::vector<uint8_t> head(ima.block.begin(), ima.block.begin() + 17);
    for (const auto& block : {cut, head}) {
        EncoderWAV enc;
        answer = platform::ChosenFormat{block, "IMA ADPCM", "x"};
        EXPECT_EQ(enc.SelectFormat(44100, 2, nullptr, "t"), EncoderWAV::kFormatCancelled) << block.size();
        EXPECT_EQ(enc.FormatTag(), "PCM");
        EXPECT_EQ(enc.formatBlock().size(), 18u);
    }
}

} // namespace
} // namespace tarvendo

namespace tarvendo {
namespace {

using test::run;

TEST_F(EncoderTest, AProcessKilledMidRecordingLeavesAFileFfprobeReads)
{
    const std::string out = path("killed.wav");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child uses plain calls and no test macros, since a failure recorded here would die with
    // it. _exit skips the exit handlers and stream buffers copied from the parent.
    if (child == 0) {
        EncoderWAV enc;
        if (enc.Encoder_EncoderInit(44100, 2, out) != 0)
            ::_exit(3);
        // 220500 samples are 441000 bytes, or 43 buffers of 10240 and one of 680.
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
    // SIGKILL cannot be caught, so no destructor or close ran in the child. A child that failed to
    // open the file exits with 3 instead and is stopped here.
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto v = parseWav(out);
    ASSERT_TRUE(v.valid);
    // Two whole seconds, 352800 of the 441000 bytes, must be in the header already, put there by
    // the refreshes during recording.
    EXPECT_GE(v.dataSize, 2u * 176400u);
    const std::string probe =
        run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration -of default=nw=1 '" + out + "'");
    EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=44100"), std::string::npos) << probe;
    const auto at = probe.find("duration=");
    ASSERT_NE(at, std::string::npos) << probe;
    // The 9 skips "duration=", and stod stops at the end of the number, so text after it does no
    // harm.
    EXPECT_GE(std::stod(probe.substr(at + 9)), 2.0) << probe;
}

} // namespace
} // namespace tarvendo
