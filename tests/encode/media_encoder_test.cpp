// MP3, FLAC and Opus takes as ffprobe and ffmpeg read them: the stream they describe,
// the sound they decode to, what is left after a kill -9 or a full disk, and a FLAC
// stream through a pipe.
#include "EncoderMedia.h"
#include "posix/File.h"
#include "TempDir.h"
#include "TestSeed.h"
#include "encoder_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <numbers>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tarvendo {
namespace {

namespace fs = std::filesystem;

using test::CaptureCase;
using test::caseName;
using test::decode;
using test::Decoded;
using test::fileText;
using test::quotedForShell;
using test::run;
using test::targetFor;

// ffprobe's key=value lines: format_name, start_time, duration, codec_name, sample_rate,
// channels and the tags (as "TAG:name") of the container and the stream.
std::map<std::string, std::string> probe(const std::string& file)
{
    const std::string out =
        run("ffprobe -v error -show_entries format=format_name,start_time,duration:format_tags:stream=codec_name,sample_rate,"
            "channels:stream_tags -of default=noprint_wrappers=1 " +
            quotedForShell(file) + " 2>&1");
    std::map<std::string, std::string> fields;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            fields["error"] += line;
            continue;
        }
        std::string key = line.substr(0, eq);
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        fields[key] = line.substr(eq + 1);
    }
    return fields;
}

// A sum of sines per channel with seeded phases: lossy codecs keep it, and its
// correlation with what they give back says they kept it in the right place.
std::vector<int16_t> tones(int64_t frames, int channels, int32_t rateHz, uint32_t seed, int64_t firstFrame = 0)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> phase(0.0, 2 * std::numbers::pi);
    const double freqsHz[3] = {330.0, 1234.0, 2718.0};
    double phases[2][3];
    for (auto& channel : phases)
        for (double& p : channel)
            p = phase(random);
    std::vector<int16_t> out(static_cast<size_t>(frames * channels));
    for (int64_t i = 0; i < frames; ++i) {
        const double t = double(firstFrame + i) / rateHz;
        for (int c = 0; c < channels; ++c) {
            double v = 0;
            for (int k = 0; k < 3; ++k)
                v += 7000.0 * std::sin(2 * std::numbers::pi * freqsHz[k] * (1.0 + 0.25 * c) * t + phases[c][k]);
            out[size_t(i * channels + c)] = static_cast<int16_t>(std::lround(v));
        }
    }
    return out;
}

// The best normalised correlation of `got` with `fed` over lags up to `maxLagFrames`
// frames either way, each measured over the frames both hold.
double alignedCorrelation(const std::vector<int16_t>& fed, const std::vector<int16_t>& got, int channels,
                          int64_t maxLagFrames)
{
    const int64_t fedFrames = int64_t(fed.size()) / channels;
    const int64_t gotFrames = int64_t(got.size()) / channels;
    // The lag is found on a window in the middle, then measured over everything.
    const int64_t window = std::min<int64_t>(8192, fedFrames / 2);
    const int64_t start = fedFrames / 4;
    auto correlation = [&](int64_t lag, int64_t from, int64_t count) {
        double fg = 0, ff = 0, gg = 0;
        for (int64_t i = from; i < from + count; ++i) {
            const int64_t j = i + lag;
            if (i < 0 || i >= fedFrames || j < 0 || j >= gotFrames)
                continue;
            for (int c = 0; c < channels; ++c) {
                const double f = fed[size_t(i * channels + c)];
                const double g = got[size_t(j * channels + c)];
                fg += f * g;
                ff += f * f;
                gg += g * g;
            }
        }
        return ff > 0 && gg > 0 ? fg / std::sqrt(ff * gg) : 0.0;
    };
    int64_t bestLag = 0;
    double best = -2;
    for (int64_t lag = -maxLagFrames; lag <= maxLagFrames; ++lag) {
        const double r = correlation(lag, start, window);
        if (r > best) {
            best = r;
            bestLag = lag;
        }
    }
    return correlation(bestLag, 0, fedFrames);
}

const char* extensionOf(FileType type)
{
    return fileTypeName(type);
}

// Capture frames of one frame of the type's codec at `captureRateHz`: the most a file
// cut at a whole frame may be off by.
int64_t codecFrameFrames(FileType type, int32_t captureRateHz)
{
    const int32_t encoderRateHz = encoderRateFor(type, captureRateHz);
    int64_t encoderFrames = 0;
    switch (type) {
    case FileType::Mp3: encoderFrames = encoderRateHz >= 32000 ? 1152 : 576; break;
    case FileType::Opus: encoderFrames = encoderRateHz / 50; break;
    default: encoderFrames = 4608; break; // FLAC's largest default block
    }
    return (encoderFrames * captureRateHz + encoderRateHz - 1) / encoderRateHz;
}

// Where a file stops being a run of whole Ogg pages.
int64_t wholeOggPagesBytes(const std::string& bytes)
{
    size_t at = 0;
    while (at + 27 <= bytes.size() && bytes.compare(at, 4, "OggS") == 0) {
        const size_t segments = static_cast<unsigned char>(bytes[at + 26]);
        if (at + 27 + segments > bytes.size())
            break;
        size_t body = 0;
        for (size_t s = 0; s < segments; ++s)
            body += static_cast<unsigned char>(bytes[at + 27 + s]);
        if (at + 27 + segments + body > bytes.size())
            break;
        at += 27 + segments + body;
    }
    return static_cast<int64_t>(at);
}

// Where the last packet ffprobe finds in an MP3 or FLAC file ends.
int64_t lastPacketEnd(const std::string& file)
{
    const std::string out =
        run("ffprobe -v error -show_entries packet=pos,size -of csv=p=0 " + quotedForShell(file) + " 2>&1");
    int64_t end = -1;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        long long pos = 0, size = 0;
        if (std::sscanf(line.c_str(), "%lld,%lld", &pos, &size) == 2)
            end = std::max<int64_t>(end, pos + size);
    }
    return end;
}

MediaTags someTags()
{
    return {"take one", "2024-05-06"};
}

// `frames` interleaved frames of `channels` samples from `data`.
std::span<const int16_t> framesOf(const int16_t* data, int64_t frames, int channels)
{
    return {data, size_t(frames * channels)};
}

// --- each type at a few captures --------------------------------------------

struct TypeCase {
    const char* name;
    FileType type;
    int32_t rateHz;
    int16_t channels;
    int mp3VbrQuality;
    const char* formatName;
    const char* codecName;
    int32_t probedRateHz; // Opus is always decoded at 48 kHz
    int32_t encoderRateHz;
};

void PrintTo(const TypeCase& c, std::ostream* os)
{
    *os << c.name;
}

class MediaTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(MediaTypes, ReadersSeeTheStreamAndDecodeTheSoundFed)
{
    const TypeCase& c = GetParam();
    const uint32_t seed = testing::testSeed(7);
    TARVENDO_TRACE_SEED(seed);
    testing::TempDir dir("tarvendo-media");
    const std::string path = dir.file(std::string("take.") + extensionOf(c.type));
    const int64_t frames = 2 * int64_t{c.rateHz};
    const auto fed = tones(frames, c.channels, c.rateHz, seed);

    EncoderMedia encoder;
    FileQuality quality;
    quality.mp3VbrQuality = c.mp3VbrQuality;
    ASSERT_EQ(encoder.open(targetFor(c.type, path, c.rateHz, c.channels, quality, someTags())), EncoderResult::Ok)
        << encoder.lastError();
    EXPECT_TRUE(encoder.lastError().empty());
    EXPECT_EQ(encoder.EncoderRateHz(), c.encoderRateHz);
    // Uneven pieces, as a capture hands them over.
    int64_t done = 0;
    for (int64_t piece = 1; done < frames; piece = (piece * 3 + 17) % 100003) {
        const int64_t n = std::min(piece % 5000 + 1, frames - done);
        ASSERT_EQ(encoder.write(framesOf(fed.data() + done * c.channels, n, c.channels)), EncoderResult::Ok)
            << encoder.lastError();
        done += n;
        EXPECT_LE(encoder.framesInFile(), done);
    }
    ASSERT_EQ(encoder.close(), EncoderResult::Ok) << encoder.lastError();
    EXPECT_EQ(encoder.framesInFile(), frames);
    EXPECT_EQ(encoder.bytesWritten(), int64_t(fs::file_size(path)));

    auto fields = probe(path);
    EXPECT_EQ(fields["error"], "");
    EXPECT_EQ(fields["format_name"], c.formatName);
    EXPECT_EQ(fields["codec_name"], c.codecName);
    EXPECT_EQ(fields["sample_rate"], std::to_string(c.probedRateHz));
    EXPECT_EQ(fields["channels"], std::to_string(c.channels));
    // An MP3 stream's time starts where the encoder's delay ends: its length is from there.
    const double frameSeconds = double(codecFrameFrames(c.type, c.rateHz)) / c.rateHz;
    const double seconds = std::atof(fields["duration"].c_str()) - std::atof(fields["start_time"].c_str());
    EXPECT_NEAR(seconds, 2.0, frameSeconds) << fields["start_time"] << " to " << fields["duration"];
    EXPECT_EQ(fields["tag:title"], "take one");
    EXPECT_EQ(fields["tag:date"], "2024-05-06");
    EXPECT_EQ(fields["tag:encoder"], "Tarvendo");

    const Decoded d = decode(path, c.type == FileType::Flac ? 0 : c.rateHz);
    EXPECT_EQ(d.complaints, "");
    const int64_t decodedFrames = int64_t(d.samples.size()) / c.channels;
    EXPECT_NEAR(double(decodedFrames), double(frames), double(codecFrameFrames(c.type, c.rateHz)));
    if (c.type == FileType::Flac) {
        EXPECT_TRUE(d.samples == fed) << "FLAC must decode to exactly the samples fed";
    } else {
        const double r = alignedCorrelation(fed, d.samples, c.channels, 2048);
        EXPECT_GT(r, 0.9) << "the decoded sound is not the one fed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachType, MediaTypes,
    ::testing::Values(TypeCase{"Mp3Stereo44100", FileType::Mp3, 44100, 2, -1, "mp3", "mp3", 44100, 44100},
                      TypeCase{"Mp3Mono16000", FileType::Mp3, 16000, 1, -1, "mp3", "mp3", 16000, 16000},
                      TypeCase{"Mp3VbrStereo44100", FileType::Mp3, 44100, 2, 2, "mp3", "mp3", 44100, 44100},
                      TypeCase{"Mp3Stereo96000", FileType::Mp3, 96000, 2, -1, "mp3", "mp3", 48000, 48000},
                      TypeCase{"FlacStereo44100", FileType::Flac, 44100, 2, -1, "flac", "flac", 44100, 44100},
                      TypeCase{"FlacMono16000", FileType::Flac, 16000, 1, -1, "flac", "flac", 16000, 16000},
                      TypeCase{"FlacStereo22050", FileType::Flac, 22050, 2, -1, "flac", "flac", 22050, 22050},
                      TypeCase{"OpusStereo44100", FileType::Opus, 44100, 2, -1, "ogg", "opus", 48000, 48000},
                      TypeCase{"OpusMono16000", FileType::Opus, 16000, 1, -1, "ogg", "opus", 48000, 16000},
                      TypeCase{"OpusStereo22050", FileType::Opus, 22050, 2, -1, "ogg", "opus", 48000, 24000}),
    caseName);

// --- kill -9 mid-take --------------------------------------------------------

} // namespace

void PrintTo(FileType type, std::ostream* os)
{
    *os << fileTypeName(type);
}

namespace {

class MediaKill : public ::testing::TestWithParam<FileType> {};

// A take cut off by a crash plays up to within a second of where it stopped.
TEST_P(MediaKill, AKilledTakeDecodesToWithinASecondOfWhatWasFed)
{
    const FileType type = GetParam();
    constexpr int32_t kRateHz = 44100;
    constexpr int16_t kChannels = 2;
    constexpr int64_t kPieceFrames = kRateHz / 10;
    testing::TempDir dir("tarvendo-media-kill");
    const std::string path = dir.file(std::string("take.") + extensionOf(type));

    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(progress[0]);
        ::alarm(60); // never outlives a test run that lost it
        EncoderMedia encoder;
        if (encoder.open(targetFor(type, path, kRateHz, kChannels, FileQuality{}, someTags())) != EncoderResult::Ok)
            ::_exit(3);
        for (int64_t fed = 0;;) {
            const auto piece = tones(kPieceFrames, kChannels, kRateHz, 5, fed);
            if (encoder.write(framesOf(piece.data(), kPieceFrames, kChannels)) != EncoderResult::Ok)
                ::_exit(4);
            fed += kPieceFrames;
            // Reported after the piece is in: the parent knows a lower bound of what was fed.
            if (::write(progress[1], &fed, sizeof fed) != sizeof fed)
                ::_exit(5);
        }
    }
    ::close(progress[1]);
    int64_t reported = 0;
    while (reported < 3 * kRateHz) {
        if (::read(progress[0], &reported, sizeof reported) != sizeof reported)
            break;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own: " << status;
    for (int64_t more; ::read(progress[0], &more, sizeof more) == sizeof more;)
        reported = more;
    ::close(progress[0]);
    ASSERT_GE(reported, 3 * kRateHz);

    const Decoded d = decode(path, kRateHz);
    const int64_t decodedFrames = int64_t(d.samples.size()) / kChannels;
    SCOPED_TRACE("fed at least " + std::to_string(reported) + " frames, decoded " + std::to_string(decodedFrames) +
                 "; ffmpeg said: " + d.complaints);
    EXPECT_GE(decodedFrames, reported - kRateHz);
    // At most one more piece was fed than reported, and nothing is decoded that was not fed.
    EXPECT_LE(decodedFrames, reported + kPieceFrames + codecFrameFrames(type, kRateHz));
    const auto fed = tones(decodedFrames, kChannels, kRateHz, 5);
    if (type == FileType::Flac)
        EXPECT_TRUE(d.samples == fed) << "FLAC must decode to exactly the samples fed";
    else
        EXPECT_GT(alignedCorrelation(fed, d.samples, kChannels, 2048), 0.9);
}

INSTANTIATE_TEST_SUITE_P(EachType, MediaKill, ::testing::Values(FileType::Mp3, FileType::Flac, FileType::Opus),
                         [](const auto& param) { return std::string(fileTypeName(param.param)); });

// --- a full disk -------------------------------------------------------------

class MediaDiskFull : public ::testing::TestWithParam<CaptureCase> {};

// Whatever byte the disk fills at, the file ends on a whole frame or page, decodes
// without a complaint, and framesInFile() says how much of the take it holds.
TEST_P(MediaDiskFull, TheFileIsCutToWholeFramesAndSaysWhatItHolds)
{
    const CaptureCase& c = GetParam();
    testing::TempDir dir("tarvendo-media-full");
    const int64_t frames = 3 * int64_t{c.rateHz};
    const int64_t pieceFrames = c.rateHz / 20;
    const auto fed = tones(frames, c.channels, c.rateHz, 11);

    // The whole take first, for its sizes.
    const std::string whole = dir.file(std::string("whole.") + extensionOf(c.type));
    int64_t headerBytes = 0;
    {
        EncoderMedia encoder;
        ASSERT_EQ(encoder.open(targetFor(c.type, whole, c.rateHz, c.channels, FileQuality{}, someTags())),
                  EncoderResult::Ok)
            << encoder.lastError();
        headerBytes = encoder.bytesWritten();
        ASSERT_EQ(encoder.write(framesOf(fed.data(), frames, c.channels)), EncoderResult::Ok);
        ASSERT_EQ(encoder.close(), EncoderResult::Ok);
    }
    const auto wholeBytes = int64_t(fs::file_size(whole));
    ASSERT_GT(headerBytes, 0);
    ASSERT_GT(wholeBytes, headerBytes);

    for (const int64_t fullAt : {headerBytes + 1, wholeBytes / 3, wholeBytes * 2 / 3 + 7, wholeBytes - 1}) {
        SCOPED_TRACE("disk full at byte " + std::to_string(fullAt) + " of " + std::to_string(wholeBytes));
        const std::string path = dir.file("full-" + std::to_string(fullAt) + "." + extensionOf(c.type));
        EncoderMedia encoder;
        encoder.simulateDiskFullAt(fullAt);
        ASSERT_EQ(encoder.open(targetFor(c.type, path, c.rateHz, c.channels, FileQuality{}, someTags())),
                  EncoderResult::Ok)
            << encoder.lastError();
        EncoderResult rc = EncoderResult::Ok;
        int64_t done = 0;
        while (done < frames && rc == EncoderResult::Ok) {
            rc = encoder.write(framesOf(fed.data() + done * c.channels, std::min(pieceFrames, frames - done), c.channels));
            done += pieceFrames;
        }
        EncoderResult closeRc;
        if (rc == EncoderResult::Ok) {
            // Only the last bytes are past the limit: the closing meets the full disk.
            ASSERT_EQ(fullAt, wholeBytes - 1) << "Encode never failed";
            closeRc = encoder.close();
        } else {
            EXPECT_EQ(rc, EncoderResult::WriteFailed);
            EXPECT_NE(encoder.lastError().find(platform::systemErrorText(ENOSPC)), std::string::npos) << encoder.lastError();
            EXPECT_NE(encoder.lastError().find(path), std::string::npos) << encoder.lastError();
            // No more audio goes to a file that failed.
            const int64_t bytes = encoder.bytesWritten();
            EXPECT_EQ(encoder.write(framesOf(fed.data(), pieceFrames, c.channels)), EncoderResult::WriteFailed);
            EXPECT_EQ(encoder.bytesWritten(), bytes);
            closeRc = encoder.close();
        }
        EXPECT_EQ(closeRc, EncoderResult::WriteFailed);
        EXPECT_NE(encoder.lastError().find(platform::systemErrorText(ENOSPC)), std::string::npos) << encoder.lastError();
        EXPECT_FALSE(encoder.isOpen());

        const std::string bytes = fileText(path);
        const auto size = int64_t(bytes.size());
        EXPECT_LE(size, fullAt);
        EXPECT_EQ(size, encoder.bytesWritten());
        if (c.type == FileType::Opus) {
            EXPECT_EQ(wholeOggPagesBytes(bytes), size) << "the file ends inside an Ogg page";
        } else if (encoder.framesInFile() > 0) {
            EXPECT_EQ(lastPacketEnd(path), size) << "the file ends inside a frame";
        }

        const Decoded d = decode(path, c.type == FileType::Flac ? 0 : c.rateHz);
        const int64_t decodedFrames = int64_t(d.samples.size()) / c.channels;
        if (fullAt == headerBytes + 1) {
            // Nothing but the header: readers of MP3 and Ogg say they found no audio.
            EXPECT_EQ(size, headerBytes);
            EXPECT_EQ(encoder.framesInFile(), 0);
            EXPECT_EQ(decodedFrames, 0);
            continue;
        }
        EXPECT_EQ(d.complaints, "");
        EXPECT_EQ(run("ffprobe -v error -show_format " + quotedForShell(path) + " 2>&1 >/dev/null"), "");
        EXPECT_GT(encoder.framesInFile(), 0);
        EXPECT_LE(encoder.framesInFile(), frames);
        if (c.type == FileType::Flac) {
            EXPECT_EQ(decodedFrames, encoder.framesInFile());
            EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.end(), fed.begin()))
                << "FLAC must decode to exactly the samples fed";
        } else {
            EXPECT_NEAR(double(decodedFrames), double(encoder.framesInFile()),
                        double(codecFrameFrames(c.type, c.rateHz)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EachType, MediaDiskFull,
                         ::testing::Values(CaptureCase{"Mp3", FileType::Mp3, 44100, 2},
                                           CaptureCase{"Flac", FileType::Flac, 44100, 2},
                                           CaptureCase{"Opus", FileType::Opus, 44100, 2},
                                           CaptureCase{"OpusMono16000", FileType::Opus, 16000, 1}),
                         caseName);

// --- openings that fail ------------------------------------------------------

// The opening is refused with `expected`, a reason holding each of `reasonHas`, and no
// file at the target's path.
void expectRefused(EncoderMedia& encoder, const EncoderTarget& target, EncoderResult expected,
                   const std::vector<std::string>& reasonHas = {})
{
    SCOPED_TRACE(std::string("opening ") + fileTypeName(target.type) + " at " + std::to_string(target.captureRateHz) +
                 " Hz, " + std::to_string(target.channels) + " channels");
    EXPECT_EQ(encoder.open(target), expected);
    EXPECT_FALSE(encoder.lastError().empty());
    for (const std::string& piece : reasonHas)
        EXPECT_NE(encoder.lastError().find(piece), std::string::npos) << encoder.lastError();
    EXPECT_FALSE(encoder.isOpen());
    EXPECT_FALSE(fs::exists(target.path));
}

TEST(MediaOpen, AFileInAMissingFolderIsNotCreatedAndTheReasonNamesIt)
{
    testing::TempDir dir("tarvendo-media-open");
    const std::string path = dir.file("missing/take.flac");
    EncoderMedia encoder;
    expectRefused(encoder, targetFor(FileType::Flac, path, 44100, 2, FileQuality{}, someTags()),
                  EncoderResult::NotCreated, {path, platform::systemErrorText(ENOENT)});
    EXPECT_FALSE(fs::exists(dir.file("missing")));
}

TEST(MediaOpen, CloseWithoutOpenSaysNothingWasOpen)
{
    EncoderMedia encoder;
    EXPECT_EQ(encoder.close(), EncoderResult::NotCreated);
    EXPECT_FALSE(encoder.lastError().empty());
}

TEST(MediaOpen, AnEncoderThatCannotTakeTheCaptureLeavesNoFile)
{
    testing::TempDir dir("tarvendo-media-open");
    const std::string path = dir.file("take.opus");
    EncoderMedia encoder;
    expectRefused(encoder, targetFor(FileType::Opus, path, 48000, 3, FileQuality{}, someTags()),
                  EncoderResult::CannotConvert);
    expectRefused(encoder, targetFor(FileType::Mp3, path, 0, 2, FileQuality{}, someTags()),
                  EncoderResult::CannotConvert);
}

TEST(MediaOpen, AHeaderThatDoesNotFitLeavesNoHalfMadeFile)
{
    testing::TempDir dir("tarvendo-media-open");
    for (const FileType type : {FileType::Mp3, FileType::Flac, FileType::Opus}) {
        SCOPED_TRACE(fileTypeName(type));
        const std::string path = dir.file(std::string("take.") + extensionOf(type));
        EncoderMedia encoder;
        encoder.simulateDiskFullAt(10);
        expectRefused(encoder, targetFor(type, path, 44100, 2, FileQuality{}, someTags()), EncoderResult::NotCreated,
                      {platform::systemErrorText(ENOSPC)});
        // The same encoder opens the next file once the disk has room.
        encoder.simulateDiskFullAt(-1);
        EXPECT_EQ(encoder.open(targetFor(type, path, 44100, 2, FileQuality{}, someTags())), EncoderResult::Ok)
            << encoder.lastError();
        EXPECT_EQ(encoder.close(), EncoderResult::Ok) << encoder.lastError();
        EXPECT_TRUE(fs::exists(path));
    }
}

// --- standard output ---------------------------------------------------------

TEST(MediaStandardOutput, FlacThroughAPipeDecodesExactly)
{
    constexpr int32_t kRateHz = 44100;
    constexpr int16_t kChannels = 2;
    const int64_t frames = 2 * int64_t{kRateHz} + 123;
    const auto fed = tones(frames, kChannels, kRateHz, 3);
    testing::TempDir dir("tarvendo-media-pipe");
    const std::string decodedPath = dir.file("decoded.raw");
    const std::string errorsPath = dir.file("ffmpeg.stderr");

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    std::fflush(nullptr);
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        ::dup2(pipeFds[0], STDIN_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        const int err = ::open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, STDERR_FILENO);
        ::execlp("ffmpeg", "ffmpeg", "-v", "error", "-i", "pipe:0", "-f", "s16le", "-y", decodedPath.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::alarm(60);
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        EncoderMedia encoder;
        if (encoder.open(targetFor(FileType::Flac, "-", kRateHz, kChannels)) != EncoderResult::Ok)
            ::_exit(3);
        for (int64_t done = 0; done < frames; done += 1000) {
            if (encoder.write(
                    framesOf(fed.data() + done * kChannels, std::min<int64_t>(1000, frames - done), kChannels)) !=
                EncoderResult::Ok)
                ::_exit(4);
        }
        if (encoder.close() != EncoderResult::Ok)
            ::_exit(5);
        // Standard output stays open for whoever comes after the encoder.
        if (::fcntl(STDOUT_FILENO, F_GETFD) < 0)
            ::_exit(6);
        ::_exit(encoder.framesInFile() == frames ? 0 : 7);
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    int writerStatus = 0, readerStatus = 0;
    ASSERT_EQ(::waitpid(writer, &writerStatus, 0), writer);
    ASSERT_EQ(::waitpid(reader, &readerStatus, 0), reader);
    EXPECT_TRUE(WIFEXITED(writerStatus) && WEXITSTATUS(writerStatus) == 0) << "writer status " << writerStatus;
    EXPECT_TRUE(WIFEXITED(readerStatus) && WEXITSTATUS(readerStatus) == 0) << "ffmpeg status " << readerStatus;
    EXPECT_EQ(fileText(errorsPath), "");
    const std::string pcm = fileText(decodedPath);
    ASSERT_EQ(int64_t(pcm.size()), frames * kChannels * 2);
    EXPECT_EQ(std::memcmp(pcm.data(), fed.data(), pcm.size()), 0) << "FLAC from a pipe must decode exactly";
}

} // namespace
} // namespace tarvendo
