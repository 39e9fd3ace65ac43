// Both encoders through the one interface the take's writer drives: long writes, what
// framesInFile() counts after a cut, the file faults reaching every write and sync, and
// the calls that must be refused.
#include "EncoderWAV.h"
#include "Noise.h"
#include "OfferedFormat.h"
#include "TempDir.h"
#include "WaitFor.h"
#include "encoder_fixtures.h"
#include "wav_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tarvendo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::CaptureCase;
using test::caseName;
using test::makeEncoder;
using test::targetFor;
using test::TypeCase;

// --- long writes ---------------------------------------------------------------

class WavLongWrites : public ::testing::TestWithParam<CaptureCase> {};

// The old calls take a second at most; write() takes any length and the file holds it
// all, with the header a crash recovery compares it with.
TEST_P(WavLongWrites, TheFileHoldsEverySampleOfOneLongWrite)
{
    const CaptureCase& c = GetParam();
    testing::TempDir dir("tarvendo-encoder-interface");
    const std::string path = dir.file("take.wav");
    const int64_t frames = int64_t{c.rateHz} * 5 / 2 + 3;
    const auto fed = testing::noise(size_t(frames * c.channels), 4);

    EncoderWAV encoder;
    encoder.SetPCMFormat(c.rateHz, c.channels, "", "");
    ASSERT_EQ(encoder.open(targetFor(FileType::Wav, path, c.rateHz, c.channels)), EncoderResult::Ok)
        << encoder.lastError();
    const std::vector<uint8_t> header = encoder.recoveryHeader();
    ASSERT_EQ(header, encoder.takeHeader());
    ASSERT_FALSE(header.empty());
    EXPECT_EQ(encoder.bytesWritten(), int64_t(header.size()));
    ASSERT_EQ(encoder.write(fed), EncoderResult::Ok) << encoder.lastError();
    EXPECT_TRUE(encoder.lastError().empty());
    EXPECT_EQ(encoder.framesInFile(), frames);
    ASSERT_EQ(encoder.close(), EncoderResult::Ok) << encoder.lastError();
    EXPECT_TRUE(encoder.recoveryHeader().empty()) << "a closed file has nothing to mend";
    EXPECT_EQ(encoder.bytesWritten(), int64_t(fs::file_size(path)));

    const test::WavFileView wav = test::parseWav(path);
    ASSERT_TRUE(wav.valid);
    EXPECT_TRUE(std::equal(header.begin() + 8, header.begin() + 36, wav.bytes.begin() + 8))
        << "the format the file says is not the one it was opened with";
    ASSERT_EQ(wav.bytes.size() - wav.dataOffset, fed.size() * 2);
    EXPECT_EQ(std::memcmp(wav.bytes.data() + wav.dataOffset, fed.data(), fed.size() * 2), 0);
}

INSTANTIATE_TEST_SUITE_P(Captures, WavLongWrites,
                         ::testing::Values(CaptureCase{"Mono8000", FileType::Wav, 8000, 1},
                                           CaptureCase{"Stereo44100", FileType::Wav, 44100, 2}),
                         caseName);

// --- frames in the file ----------------------------------------------------------

struct FramesCase {
    const char* name;
    const char* formatTag; // empty: PCM as captured
    const char* formatId;
    bool diskFull;         // the disk fills part way
};

void PrintTo(const FramesCase& c, std::ostream* os)
{
    *os << c.name;
}

class WavFramesInFile : public ::testing::TestWithParam<FramesCase> {};

// PCM counts its bytes exactly; a codec's bytes only estimate the time, so they count
// only where the file was cut, and otherwise the frames handed in do.
TEST_P(WavFramesInFile, CountsWhatTheFileHolds)
{
    const FramesCase& c = GetParam();
    constexpr int32_t kRateHz = 44100;
    constexpr int16_t kChannels = 2;
    const int64_t frames = 2 * int64_t{kRateHz} + 11;
    const auto fed = testing::noise(size_t(frames * kChannels), 6);
    testing::TempDir dir("tarvendo-encoder-interface");
    const std::string path = dir.file("take.wav");

    EncoderWAV encoder;
    if (*c.formatTag) {
        const auto format = testing::offeredFormat(kRateHz, kChannels, c.formatTag, c.formatId);
        encoder.SetFormat(format.block.data(), int32_t(format.block.size()), format.formatId, format.formatTag);
    }
    const int64_t headerBytes = waveHeaderBytes(int32_t(encoder.formatBlock().size()));
    const int64_t bytesPerSec = encoder.OutputBytesPerSec();
    ASSERT_GT(bytesPerSec, 0);
    if (c.diskFull) {
        FileFaults faults;
        faults.diskFullAt = headerBytes + bytesPerSec + 1;
        encoder.setFileFaults(faults);
    }
    ASSERT_EQ(encoder.open(targetFor(FileType::Wav, path, kRateHz, kChannels)), EncoderResult::Ok)
        << encoder.lastError();
    const EncoderResult written = encoder.write(fed);
    const EncoderResult closed = encoder.close();
    const int64_t audioBytes = int64_t(fs::file_size(path)) - headerBytes;
    const int64_t byBytes = audioBytes * kRateHz / bytesPerSec;
    if (c.diskFull) {
        EXPECT_EQ(written, EncoderResult::WriteFailed);
        EXPECT_EQ(closed, EncoderResult::WriteFailed);
        EXPECT_EQ(encoder.framesInFile(), byBytes);
        EXPECT_LT(encoder.framesInFile(), frames);
    } else {
        EXPECT_EQ(written, EncoderResult::Ok) << encoder.lastError();
        EXPECT_EQ(closed, EncoderResult::Ok) << encoder.lastError();
        EXPECT_EQ(encoder.framesInFile(), frames);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, WavFramesInFile,
                         ::testing::Values(FramesCase{"Pcm", "", "", false},
                                           FramesCase{"PcmDiskFull", "", "", true},
                                           FramesCase{"ImaAdpcm", "IMA ADPCM", "44.100 kHz, 4 Bit, Stereo", false},
                                           FramesCase{"ImaAdpcmDiskFull", "IMA ADPCM", "44.100 kHz, 4 Bit, Stereo",
                                                      true}),
                         caseName);

// --- the file faults -------------------------------------------------------------

// Calls of a hook, by the thread they came from.
class HookCalls {
public:
    std::function<void()> hook()
    {
        return [this] {
            const std::lock_guard<std::mutex> hold(m_lock);
            ++m_byThread[std::this_thread::get_id()];
        };
    }
    int onThisThread() const
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        const auto it = m_byThread.find(std::this_thread::get_id());
        return it == m_byThread.end() ? 0 : it->second;
    }
    int onOtherThreads() const
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        int n = 0;
        for (const auto& [thread, count] : m_byThread)
            n += thread == std::this_thread::get_id() ? 0 : count;
        return n;
    }

private:
    mutable std::mutex m_lock;
    std::map<std::thread::id, int> m_byThread;
};

// A file of the case's type for each test. Its encoder is the test's own, made after
// anything its hooks call so that it is gone before them.
class FileFaultSeam : public ::testing::TestWithParam<TypeCase> {
protected:
    const FileType type = GetParam().type;
    testing::TempDir dir{"tarvendo-encoder-interface"};
    const std::string path = dir.file(std::string("take.") + fileTypeName(type));
};

// The hooks stand before the real write(2) and sync calls: every write of the file
// passes the write hook first, the closing's fsync the sync hook, and a WAV take's
// periodic fdatasync the sync hook on its own thread.
TEST_P(FileFaultSeam, EveryWriteAndSyncPassesItsHook)
{
    const auto fed = testing::noise(44100 * 2, 8);
    HookCalls writes;
    HookCalls syncs;
    auto encoder = makeEncoder(type, 44100, 2);
    if (type == FileType::Wav)
        static_cast<EncoderWAV&>(*encoder).setDataSync(&DataSync::fdatasyncOf, 10ms);
    FileFaults faults;
    faults.beforeWrite = writes.hook();
    faults.beforeSync = syncs.hook();
    encoder->setFileFaults(faults);

    ASSERT_EQ(encoder->open(targetFor(type, path, 44100, 2)), EncoderResult::Ok) << encoder->lastError();
    const int atOpen = writes.onThisThread();
    EXPECT_GE(atOpen, 1) << "the header was written past the hook";
    ASSERT_EQ(encoder->write(fed), EncoderResult::Ok) << encoder->lastError();
    EXPECT_GT(writes.onThisThread(), atOpen);
    if (type == FileType::Wav) {
        EXPECT_TRUE(testing::waitFor([&] { return syncs.onOtherThreads() >= 1; }, 10s))
            << "the periodic sync passed no hook";
    }
    EXPECT_EQ(syncs.onThisThread(), 0);
    ASSERT_EQ(encoder->close(), EncoderResult::Ok) << encoder->lastError();
    EXPECT_EQ(syncs.onThisThread(), 1) << "the closing's fsync did not pass the hook once";
    EXPECT_EQ(writes.onOtherThreads(), 0) << "a write was made off the writing thread";
}

// Through the same seam, a full disk: the write that meets it fails, the closing says so.
TEST_P(FileFaultSeam, ADiskFullThroughTheSeamFailsTheWrite)
{
    const auto fed = testing::noise(44100 * 2 * 2, 10);
    auto encoder = makeEncoder(type, 44100, 2);
    FileFaults faults;
    faults.diskFullAt = 100000;
    encoder->setFileFaults(faults);
    ASSERT_EQ(encoder->open(targetFor(type, path, 44100, 2)), EncoderResult::Ok) << encoder->lastError();
    EXPECT_EQ(encoder->write(fed), EncoderResult::WriteFailed);
    EXPECT_FALSE(encoder->lastError().empty());
    EXPECT_EQ(encoder->close(), EncoderResult::WriteFailed);
    EXPECT_LE(int64_t(fs::file_size(path)), faults.diskFullAt);
    EXPECT_EQ(encoder->bytesWritten(), int64_t(fs::file_size(path)));

    // Off again for the next opening.
    encoder->setFileFaults({});
    ASSERT_EQ(encoder->open(targetFor(type, path, 44100, 2)), EncoderResult::Ok) << encoder->lastError();
    EXPECT_EQ(encoder->write(fed), EncoderResult::Ok) << encoder->lastError();
    EXPECT_EQ(encoder->close(), EncoderResult::Ok) << encoder->lastError();
    EXPECT_GT(int64_t(fs::file_size(path)), faults.diskFullAt);
}

// Nothing open: write and close say so; a target of the other encoder's type is refused
// and leaves no file.
TEST_P(FileFaultSeam, CallsWithoutAFileAndTargetsOfTheOtherTypeAreRefused)
{
    auto encoder = makeEncoder(type, 44100, 2);
    const std::vector<int16_t> frame = {1, 2};
    EXPECT_EQ(encoder->write(frame), EncoderResult::NotCreated);
    EXPECT_FALSE(encoder->lastError().empty());
    EXPECT_EQ(encoder->close(), EncoderResult::NotCreated);
    EXPECT_FALSE(encoder->isOpen());

    const FileType other = type == FileType::Wav ? FileType::Flac : FileType::Wav;
    const std::string otherPath = dir.file(std::string("take.") + fileTypeName(other));
    EXPECT_EQ(encoder->open(targetFor(other, otherPath, 44100, 2)), EncoderResult::CannotConvert);
    EXPECT_FALSE(encoder->lastError().empty());
    EXPECT_FALSE(encoder->isOpen());
    EXPECT_FALSE(fs::exists(otherPath));
    EXPECT_TRUE(encoder->recoveryHeader().empty());
}

INSTANTIATE_TEST_SUITE_P(Types, FileFaultSeam, test::kWavAndFlac, caseName);

} // namespace
} // namespace tarvendo
