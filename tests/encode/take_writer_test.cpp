// The take's writer thread with the real encoders on a real disk: every frame pushed
// reaches the file, a stalled disk never holds the producer and is told as Slow and then
// Recovered, a full queue and a failed write end the take with a file readers take.
#include "EncoderWAV.h"
#include "Noise.h"
#include "TakeWriter.h"
#include "TempDir.h"
#include "TestSeed.h"
#include "WaitFor.h"
#include "encoder_fixtures.h"
#include "wav_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvendo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Push = TakeWriter::PushResult;
using test::CaptureCase;
using test::caseName;
using test::kWavAndFlac;
using test::makeEncoder;
using test::targetFor;
using test::TypeCase;

// --- reading the files back ----------------------------------------------------

// The file's audio as interleaved samples: a WAV file's data chunk as a strict reader
// finds it (its size field must say what the file holds), a FLAC file as ffmpeg decodes it.
std::vector<int16_t> samplesInFile(FileType type, const std::string& path)
{
    if (type != FileType::Wav) {
        test::Decoded d = test::decode(path);
        EXPECT_EQ(d.complaints, "") << "ffmpeg complained of " << path;
        return std::move(d.samples);
    }
    std::vector<int16_t> samples;
    const test::WavFileView wav = test::parseWav(path);
    EXPECT_TRUE(wav.valid) << path;
    if (!wav.valid)
        return samples;
    EXPECT_EQ(size_t(wav.dataSize), wav.bytes.size() - wav.dataOffset) << "the header does not say what the file holds";
    samples.resize((wav.bytes.size() - wav.dataOffset) / 2);
    std::memcpy(samples.data(), wav.bytes.data() + wav.dataOffset, samples.size() * 2);
    return samples;
}

// The file holds exactly the first `frames` frames of `fed`, sample for sample.
void expectHolds(FileType type, const std::string& path, const std::vector<int16_t>& fed, int64_t frames,
                 int16_t channels)
{
    const std::vector<int16_t> got = samplesInFile(type, path);
    ASSERT_EQ(int64_t(got.size()), frames * channels) << "frames in the file: " << got.size() / size_t(channels);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), fed.begin())) << "the file holds other samples than were pushed";
}

// Frames in the file as a reader that knows nothing of ours counts them: sox for WAV,
// the FLAC stream's own count through ffprobe.
int64_t framesReaderCounts(FileType type, const std::string& path)
{
    const std::string out = type == FileType::Wav
                                ? test::run("sox --i -s " + test::quotedForShell(path) + " 2>&1")
                                : test::run("ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 " +
                                            test::quotedForShell(path) + " 2>&1");
    return std::strtoll(out.c_str(), nullptr, 10);
}

// --- the disk's faults and the writer's notices ----------------------------------

// A hook a test closes to stall the disk: while closed, each call waits until it opens
// (at most a minute, so a broken test cannot hang the run).
class Gate {
public:
    void close()
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        m_closed = true;
    }
    void open()
    {
        {
            const std::lock_guard<std::mutex> hold(m_lock);
            m_closed = false;
        }
        m_opened.notify_all();
    }
    // Calls that found the gate closed.
    int held() const { return m_held.load(); }
    std::function<void()> hook()
    {
        return [this] {
            std::unique_lock<std::mutex> hold(m_lock);
            if (m_closed)
                ++m_held;
            m_opened.wait_for(hold, 60s, [this] { return !m_closed; });
        };
    }
    // An encoder's faults that stall its writes, or its syncs, here.
    FileFaults holdingWrites()
    {
        FileFaults faults;
        faults.beforeWrite = hook();
        return faults;
    }
    FileFaults holdingSyncs()
    {
        FileFaults faults;
        faults.beforeSync = hook();
        return faults;
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_opened;
    bool m_closed = false;
    std::atomic<int> m_held{0};
};

// The notices as they were told: what, when, on which thread.
class NoticeLog {
public:
    struct Entry {
        WriterNotice notice;
        Clock::time_point at;
        std::thread::id thread;
    };

    TakeWriter::Notify sink()
    {
        return [this](WriterNotice notice) {
            {
                const std::lock_guard<std::mutex> hold(m_lock);
                m_entries.push_back({notice, Clock::now(), std::this_thread::get_id()});
            }
            m_told.notify_all();
        };
    }
    bool waitFor(WriterNotice::Kind kind, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_told.wait_for(hold, limit, [&] { return find(kind) != nullptr; });
    }
    std::vector<Entry> entries() const
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        return m_entries;
    }
    // The first notice of `kind`; a default entry (no thread) when none was told.
    Entry first(WriterNotice::Kind kind) const
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        const Entry* e = find(kind);
        return e ? *e : Entry{};
    }
    int count(WriterNotice::Kind kind) const
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        return int(std::count_if(m_entries.begin(), m_entries.end(),
                                 [kind](const Entry& e) { return e.notice.kind == kind; }));
    }
    // Where `kind` first is in the order told; -1 when never.
    int position(WriterNotice::Kind kind) const
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        const Entry* e = find(kind);
        return e ? int(e - m_entries.data()) : -1;
    }

private:
    const Entry* find(WriterNotice::Kind kind) const
    {
        for (const Entry& e : m_entries)
            if (e.notice.kind == kind)
                return &e;
        return nullptr;
    }

    mutable std::mutex m_lock;
    std::condition_variable m_told;
    std::vector<Entry> m_entries;
};

// --- a take ----------------------------------------------------------------------

constexpr int32_t kRateHz = 44100;
constexpr int16_t kChannels = 2;
constexpr int64_t kBlockFrames = kRateHz / 50; // 20 ms, a capture buffer

struct Pushed {
    int64_t frames = 0;             // queued
    Clock::duration longest{};      // the longest push() call
    Push last = Push::Ok;
};

// Pushes `fed` in blocks of kBlockFrames until `frames` frames are queued or a push is
// refused. Paced: one block per block's worth of real time, as a capture hands them
// over. `before(frame)` runs ahead of each block.
Pushed pushBlocks(TakeWriter& writer, const std::vector<int16_t>& fed, int16_t channels, int32_t rateHz,
                  int64_t frames, bool paced, const std::function<void(int64_t)>& before = {})
{
    Pushed p;
    const auto start = Clock::now();
    while (p.frames < frames) {
        if (paced)
            std::this_thread::sleep_until(start + std::chrono::microseconds(p.frames * 1000000 / rateHz));
        if (before)
            before(p.frames);
        const int64_t n = std::min(kBlockFrames, frames - p.frames);
        const auto at = Clock::now();
        p.last = writer.push({fed.data() + p.frames * channels, size_t(n * channels)});
        p.longest = std::max(p.longest, Clock::now() - at);
        if (p.last != Push::Ok)
            break;
        p.frames += n;
    }
    return p;
}

// A take of `frames` frames of seeded noise into a fresh file of `type`. The test gives
// the encoder its faults, then begin() opens the file and starts the writer on it.
struct Take {
    Take(FileType fileType, int64_t frameCount, uint32_t seed, int32_t rate = kRateHz,
         int16_t channelCount = kChannels)
        : type(fileType), rateHz(rate), channels(channelCount),
          path(dir.file(std::string("take.") + fileTypeName(fileType))), frames(frameCount),
          fed(testing::noise(size_t(frameCount * channelCount), seed)),
          encoder(makeEncoder(fileType, rate, channelCount))
    {
    }

    // Fails fatally: call it through ASSERT_NO_FATAL_FAILURE.
    void begin(std::chrono::milliseconds capacity = TakeWriter::kDefaultCapacity)
    {
        ASSERT_EQ(encoder->open(targetFor(type, path, rateHz, channels)), EncoderResult::Ok) << encoder->lastError();
        ASSERT_TRUE(writer.begin(*encoder, rateHz, channels, notices.sink(), capacity));
    }

    Pushed pushAll(bool paced, const std::function<void(int64_t)>& before = {})
    {
        return pushBlocks(writer, fed, channels, rateHz, frames, paced, before);
    }

    void expectFileHolds(int64_t n) const { expectHolds(type, path, fed, n, channels); }

    // Finished told with the file closed well, and no failure before it.
    void expectFinishedOk() const
    {
        EXPECT_EQ(notices.first(WriterNotice::Finished).notice.result, EncoderResult::Ok) << encoder->lastError();
        EXPECT_EQ(notices.count(WriterNotice::Failed), 0);
    }

    // The first `n` frames fed are written, counted in the file and held by it.
    void expectWritten(int64_t n) const
    {
        EXPECT_EQ(writer.framesWritten(), n);
        EXPECT_EQ(encoder->framesInFile(), n);
        expectFileHolds(n);
    }

    testing::TempDir dir{"tarvendo-take-writer"};
    const FileType type;
    const int32_t rateHz;
    const int16_t channels;
    const std::string path;
    const int64_t frames;
    const std::vector<int16_t> fed;
    std::unique_ptr<Encoder> encoder;
    NoticeLog notices;
    TakeWriter writer; // last, so that it ends before what its threads use
};

// --- every frame ---------------------------------------------------------------

class EveryFrame : public ::testing::TestWithParam<CaptureCase> {};

// Uneven blocks through a ring of half a second, round it six times: the file
// holds every frame pushed, in order, and the counters say so.
TEST_P(EveryFrame, PushedFramesAreAllInTheFile)
{
    const CaptureCase& c = GetParam();
    const uint32_t seed = testing::testSeed(21);
    TARVENDO_TRACE_SEED(seed);
    Take take(c.type, 3 * int64_t{c.rateHz} + 7, seed, c.rateHz, c.channels);
    ASSERT_NO_FATAL_FAILURE(take.begin(500ms));
    TakeWriter& writer = take.writer;
    EXPECT_EQ(writer.capacityFrames(), c.rateHz / 2);
    EXPECT_EQ(writer.fileBytes(), take.encoder->bytesWritten()) << "the header's bytes, before any audio";

    // All below half the ring at the lowest rate.
    const int64_t sizes[] = {1, 441, 997, 1999, 17, 1024};
    int64_t done = 0;
    for (int i = 0; done < take.frames; ++i) {
        const int64_t n = std::min(sizes[i % 6], take.frames - done);
        // The producer here waits for room on purpose, to go round the ring without filling it.
        ASSERT_TRUE(testing::waitFor([&] { return writer.queuedFraction() < 0.5; }, 10s));
        ASSERT_EQ(writer.push({take.fed.data() + done * c.channels, size_t(n * c.channels)}), Push::Ok);
        done += n;
        EXPECT_EQ(writer.framesQueued(), done);
    }
    writer.finish();
    EXPECT_EQ(writer.push({take.fed.data(), size_t(c.channels)}), Push::Stopped) << "audio after finish() was taken";
    ASSERT_TRUE(writer.waitFinished(30s));
    EXPECT_TRUE(writer.finished());

    ASSERT_EQ(take.notices.count(WriterNotice::Finished), 1);
    const auto told = take.notices.entries();
    EXPECT_EQ(told.back().notice.kind, WriterNotice::Finished);
    EXPECT_EQ(told.back().notice.result, EncoderResult::Ok) << take.encoder->lastError();
    for (const auto& e : told)
        EXPECT_NE(e.thread, std::this_thread::get_id()) << "a notice was told on the producer's thread";
    EXPECT_EQ(take.notices.count(WriterNotice::Failed), 0);
    EXPECT_EQ(take.notices.count(WriterNotice::Full), 0);

    EXPECT_FALSE(take.encoder->isOpen());
    EXPECT_EQ(writer.fileBytes(), int64_t(fs::file_size(take.path)));
    EXPECT_EQ(writer.queuedFraction(), 0.0);
    take.expectWritten(take.frames);
}

INSTANTIATE_TEST_SUITE_P(Takes, EveryFrame,
                         ::testing::Values(CaptureCase{"WavStereo44100", FileType::Wav, 44100, 2},
                                           CaptureCase{"WavMono8000", FileType::Wav, 8000, 1},
                                           CaptureCase{"FlacStereo44100", FileType::Flac, 44100, 2},
                                           CaptureCase{"FlacMono22050", FileType::Flac, 22050, 1}),
                         caseName);

// --- a stalled disk ------------------------------------------------------------

class StalledWrites : public ::testing::TestWithParam<TypeCase> {};

// The disk stops taking writes for three seconds a second into a take captured in real
// time: no push waits for it, the owner hears Slow while it stalls and Recovered once
// the queue has drained, and nothing is lost.
TEST_P(StalledWrites, PushNeverWaitsAndSlowThenRecoveredAreTold)
{
    Gate gate;
    Take take(GetParam().type, 6 * int64_t{kRateHz}, 5);
    take.encoder->setFileFaults(gate.holdingWrites());
    ASSERT_NO_FATAL_FAILURE(take.begin());

    Clock::time_point closedAt{}, openedAt{};
    const Pushed p = take.pushAll(true, [&](int64_t frame) {
        if (frame >= kRateHz && closedAt == Clock::time_point{}) {
            gate.close();
            closedAt = Clock::now();
        }
        if (frame >= 4 * kRateHz && openedAt == Clock::time_point{}) {
            gate.open();
            openedAt = Clock::now();
        }
    });
    ASSERT_EQ(p.last, Push::Ok);
    ASSERT_EQ(p.frames, take.frames);
    EXPECT_GE(gate.held(), 1) << "the stall never took hold";
    ::testing::Test::RecordProperty("longest_push_us",
                                    int(std::chrono::duration_cast<std::chrono::microseconds>(p.longest).count()));
    // Far below the stall: the producer never waited for the disk.
    EXPECT_LT(p.longest, 100ms) << std::chrono::duration_cast<std::chrono::microseconds>(p.longest).count() << " us";

    NoticeLog& notices = take.notices;
    ASSERT_TRUE(notices.waitFor(WriterNotice::Recovered, 10s));
    take.writer.finish();
    ASSERT_TRUE(take.writer.waitFinished(30s));
    const auto slow = notices.first(WriterNotice::Slow);
    const auto recovered = notices.first(WriterNotice::Recovered);
    ASSERT_EQ(notices.count(WriterNotice::Slow), 1);
    EXPECT_LT(notices.position(WriterNotice::Slow), notices.position(WriterNotice::Recovered));
    // Slow came while the disk stalled, not before a write had waited a second.
    EXPECT_GE(slow.at, closedAt + TakeWriter::kSlowCall);
    EXPECT_LT(slow.at, openedAt);
    EXPECT_GT(recovered.at, openedAt);
    take.expectFinishedOk();
    EXPECT_EQ(notices.count(WriterNotice::Full), 0);
    take.expectWritten(take.frames);
}

INSTANTIATE_TEST_SUITE_P(Types, StalledWrites, kWavAndFlac, caseName);

class StalledClose : public ::testing::TestWithParam<TypeCase> {};

// The closing's sync hangs: the owner hears Slow while it does, a wait for the end keeps
// its deadline, and the take ends complete once the disk answers.
TEST_P(StalledClose, ASyncThatHangsIsToldAndTheWaitKeepsItsDeadline)
{
    Gate gate;
    Take take(GetParam().type, kRateHz + 123, 9);
    take.encoder->setFileFaults(gate.holdingSyncs());
    ASSERT_NO_FATAL_FAILURE(take.begin());
    ASSERT_EQ(take.pushAll(false).frames, take.frames);

    TakeWriter& writer = take.writer;
    gate.close();
    writer.finish();
    ASSERT_TRUE(take.notices.waitFor(WriterNotice::Slow, 10s));
    EXPECT_GE(gate.held(), 1);
    const auto before = Clock::now();
    EXPECT_FALSE(writer.waitFinished(300ms));
    EXPECT_GE(Clock::now() - before, 300ms);
    EXPECT_FALSE(writer.finished());
    EXPECT_EQ(take.notices.count(WriterNotice::Finished), 0);

    gate.open();
    ASSERT_TRUE(writer.waitFinished(30s));
    EXPECT_EQ(take.notices.entries().back().notice.kind, WriterNotice::Finished);
    take.expectFinishedOk();
    take.expectWritten(take.frames);
}

INSTANTIATE_TEST_SUITE_P(Types, StalledClose, kWavAndFlac, caseName);

// --- a full queue --------------------------------------------------------------

class FullQueue : public ::testing::TestWithParam<TypeCase> {};

// A ring of 300 ms behind a disk that takes nothing: the push that does not fit is
// refused whole, the take finishes with everything queued before it, and the file
// holds exactly that, as readers of its type count it.
TEST_P(FullQueue, TheTakeStopsCleanlyWithEverythingQueuedWritten)
{
    Gate gate;
    Take take(GetParam().type, 2 * int64_t{kRateHz}, 13);
    take.encoder->setFileFaults(gate.holdingWrites());
    ASSERT_NO_FATAL_FAILURE(take.begin(300ms));
    gate.close();

    TakeWriter& writer = take.writer;
    const Pushed p = take.pushAll(false);
    ASSERT_EQ(p.last, Push::Full);
    const int64_t queued = writer.framesQueued();
    EXPECT_EQ(queued, p.frames) << "a refused push queued some of its frames";
    // Full means full: the ring held all but less than one block.
    EXPECT_GT(queued + kBlockFrames, writer.capacityFrames());
    EXPECT_EQ(writer.push({take.fed.data(), size_t(kBlockFrames * kChannels)}), Push::Stopped);
    EXPECT_EQ(writer.framesQueued(), queued);
    ASSERT_TRUE(take.notices.waitFor(WriterNotice::Full, 10s));
    EXPECT_FALSE(writer.finished()) << "finished with the disk still stalled";

    gate.open();
    ASSERT_TRUE(writer.waitFinished(30s));
    EXPECT_LT(take.notices.position(WriterNotice::Full), take.notices.position(WriterNotice::Finished));
    take.expectFinishedOk();
    EXPECT_EQ(framesReaderCounts(take.type, take.path), queued);
    take.expectWritten(queued);
}

INSTANTIATE_TEST_SUITE_P(Types, FullQueue, kWavAndFlac, caseName);

// Three seconds handed over at once to a ring of 300 ms on a disk that answers: the
// pushes wait for room a moment and none is refused; the file holds all of it.
TEST_P(FullQueue, ABurstBiggerThanTheRingIsAllWrittenWhenTheDiskAnswers)
{
    Take take(GetParam().type, 3 * int64_t{kRateHz}, 19);
    ASSERT_NO_FATAL_FAILURE(take.begin(300ms));
    const Pushed p = take.pushAll(false);
    EXPECT_EQ(p.last, Push::Ok);
    ASSERT_EQ(p.frames, 3 * int64_t{kRateHz});
    take.writer.finish();
    ASSERT_TRUE(take.writer.waitFinished(30s));
    take.expectFinishedOk();
    EXPECT_EQ(take.notices.count(WriterNotice::Full), 0);
    take.expectWritten(p.frames);
    take.expectFileHolds(p.frames);
}

// --- a failed write ------------------------------------------------------------

struct FailureCase {
    const char* name;
    FileType type;
    // Makes the file fail about a second into the take.
    std::function<void(Encoder&)> arrange;
    EncoderResult result;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class FailedWrite : public ::testing::TestWithParam<FailureCase> {};

// The disk fills (or the WAV size limit is reached) mid-take: Failed, then Finished with
// the same result; the writer takes nothing more, and the file it leaves ends on a whole
// frame and holds the take up to there.
TEST_P(FailedWrite, FailedThenFinishedAndTheFileIsCutToWholeFrames)
{
    const FailureCase& c = GetParam();
    Take take(c.type, 3 * int64_t{kRateHz}, 17);
    c.arrange(*take.encoder);
    ASSERT_NO_FATAL_FAILURE(take.begin());
    EXPECT_NE(take.pushAll(false).last, Push::Full);

    TakeWriter& writer = take.writer;
    NoticeLog& notices = take.notices;
    ASSERT_TRUE(notices.waitFor(WriterNotice::Failed, 20s));
    EXPECT_EQ(notices.first(WriterNotice::Failed).notice.result, c.result);
    EXPECT_EQ(writer.push({take.fed.data(), size_t(kBlockFrames * kChannels)}), Push::Stopped)
        << "a writer that failed took more audio";
    // The writer finishes on its own.
    ASSERT_TRUE(writer.waitFinished(30s));
    EXPECT_LT(notices.position(WriterNotice::Failed), notices.position(WriterNotice::Finished));
    EXPECT_EQ(notices.first(WriterNotice::Finished).notice.result, c.result);
    EXPECT_EQ(notices.count(WriterNotice::Failed), 1);
    EXPECT_FALSE(take.encoder->isOpen());

    const int64_t inFile = take.encoder->framesInFile();
    EXPECT_GT(inFile, kRateHz / 2);
    EXPECT_LT(inFile, take.frames);
    EXPECT_EQ(writer.fileBytes(), int64_t(fs::file_size(take.path)));
    if (c.type == FileType::Wav) {
        const test::WavFileView wav = test::parseWav(take.path);
        EXPECT_EQ((wav.bytes.size() - wav.dataOffset) % size_t(2 * kChannels), 0u) << "the file ends inside a frame";
    }
    take.expectFileHolds(inFile);
}

// Fills the disk at byte `at` of the file.
std::function<void(Encoder&)> diskFullAt(int64_t at)
{
    return [at](Encoder& e) {
        FileFaults faults;
        faults.diskFullAt = at;
        e.setFileFaults(faults);
    };
}

INSTANTIATE_TEST_SUITE_P(
    Files, FailedWrite,
    ::testing::Values(
        // A second in, inside a frame.
        FailureCase{"WavDiskFull", FileType::Wav, diskFullAt(44 + int64_t{kRateHz} * 2 * kChannels + 3),
                    EncoderResult::WriteFailed},
        FailureCase{"WavSizeLimit", FileType::Wav,
                    [](Encoder& e) { static_cast<EncoderWAV&>(e).setSizeLimit(44 + int64_t{kRateHz} * 2 * kChannels); },
                    EncoderResult::SizeLimit},
        FailureCase{"FlacDiskFull", FileType::Flac, diskFullAt(int64_t{kRateHz} * 2 * kChannels * 3 / 4),
                    EncoderResult::WriteFailed}),
    caseName);

// --- beginning and abandoning ----------------------------------------------------

TEST(TakeWriterBegin, WritesOnlyToAnOpenEncoderAndOneTakeAtATime)
{
    testing::TempDir dir("tarvendo-take-writer");
    const auto fed = testing::noise(size_t(kBlockFrames * kChannels), 1);
    EncoderWAV encoder;
    TakeWriter writer;
    EXPECT_TRUE(writer.finished());
    EXPECT_EQ(writer.push(fed), Push::Stopped) << "audio taken before any take began";
    EXPECT_FALSE(writer.begin(encoder, kRateHz, kChannels, {})) << "began on a closed encoder";

    for (int take = 0; take < 2; ++take) {
        SCOPED_TRACE("take " + std::to_string(take));
        const std::string path = dir.file("take" + std::to_string(take) + ".wav");
        ASSERT_EQ(encoder.open(targetFor(FileType::Wav, path, kRateHz, kChannels)), EncoderResult::Ok);
        EXPECT_FALSE(writer.begin(encoder, 0, kChannels, {}));
        EXPECT_FALSE(writer.begin(encoder, kRateHz, 0, {}));
        ASSERT_TRUE(writer.begin(encoder, kRateHz, kChannels, {}));
        EXPECT_FALSE(writer.finished());
        EXPECT_FALSE(writer.begin(encoder, kRateHz, kChannels, {})) << "a second take over a running one";
        EXPECT_EQ(writer.push(fed), Push::Ok);
        // Half a frame more is not queued.
        EXPECT_EQ(writer.push({fed.data(), 1}), Push::Ok);
        EXPECT_EQ(writer.framesQueued(), kBlockFrames);
        writer.finish();
        ASSERT_TRUE(writer.waitFinished(30s));
        EXPECT_EQ(encoder.framesInFile(), kBlockFrames);
        expectHolds(FileType::Wav, path, fed, kBlockFrames, kChannels);
    }
}

// An Encoder that says whether the writer is inside one of its calls: the test may
// touch the real encoder beneath only once nobody else does.
class WatchedEncoder final : public Encoder {
public:
    explicit WatchedEncoder(Encoder& inner) : m_inner(inner) {}
    EncoderResult open(const EncoderTarget& target) override { return m_inner.open(target); }
    EncoderResult write(std::span<const int16_t> samples) override
    {
        ++m_inside;
        const EncoderResult result = m_inner.write(samples);
        --m_inside;
        return result;
    }
    EncoderResult close() override
    {
        ++m_inside;
        const EncoderResult result = m_inner.close();
        --m_inside;
        return result;
    }
    bool isOpen() const override { return m_inner.isOpen(); }
    int64_t framesInFile() const override { return m_inner.framesInFile(); }
    int64_t bytesWritten() const override { return m_inner.bytesWritten(); }
    const std::string& lastError() const override { return m_inner.lastError(); }
    void setFileFaults(FileFaults faults) override { m_inner.setFileFaults(std::move(faults)); }
    int inside() const { return m_inside.load(); }

private:
    Encoder& m_inner;
    std::atomic<int> m_inside{0};
};

// An exit that cannot wait: abandon() gives up on a writer stuck in the disk within its
// deadline and tells nothing more; the writer, once the disk answers, leaves the
// encoder open and alone, and the file can still be closed whole.
TEST(TakeWriterAbandon, AStuckWriterIsLetGoAndLeavesTheEncoderOpen)
{
    testing::TempDir dir("tarvendo-take-writer");
    const std::string path = dir.file("take.wav");
    const int64_t frames = kRateHz / 2;
    const auto fed = testing::noise(size_t(frames * kChannels), 19);
    Gate gate;
    EncoderWAV wav;
    WatchedEncoder encoder(wav);
    encoder.setFileFaults(gate.holdingWrites());
    ASSERT_EQ(encoder.open(targetFor(FileType::Wav, path, kRateHz, kChannels)), EncoderResult::Ok);
    NoticeLog notices;
    {
        TakeWriter writer;
        ASSERT_TRUE(writer.begin(encoder, kRateHz, kChannels, notices.sink()));
        gate.close();
        ASSERT_EQ(pushBlocks(writer, fed, kChannels, kRateHz, frames, false).frames, frames);
        ASSERT_TRUE(testing::waitFor([&] { return gate.held() >= 1; }, 10s));
        ASSERT_TRUE(notices.waitFor(WriterNotice::Slow, 10s));
        const size_t toldBefore = notices.entries().size();

        const auto before = Clock::now();
        EXPECT_FALSE(writer.abandon(200ms));
        EXPECT_LT(Clock::now() - before, 5s);
        EXPECT_TRUE(writer.finished());
        EXPECT_EQ(writer.push(fed), Push::Stopped);
        gate.open();
        ASSERT_TRUE(testing::waitFor([&] { return encoder.inside() == 0; }, 10s));
        // Time for a writer that would go on to show it.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(notices.entries().size(), toldBefore) << "told after it was abandoned";
    }
    EXPECT_EQ(encoder.inside(), 0);
    EXPECT_TRUE(wav.isOpen()) << "the abandoned writer closed the file";
    const int64_t written = wav.framesInFile();
    EXPECT_LE(written, frames);
    ASSERT_EQ(wav.close(), EncoderResult::Ok) << wav.lastError();
    expectHolds(FileType::Wav, path, fed, written, kChannels);
}

// The owner that drops the writer mid-take without waiting: the threads end, nothing is
// told, the encoder stays the owner's and open.
TEST(TakeWriterAbandon, DestroyingAnUnfinishedTakeAbandonsIt)
{
    testing::TempDir dir("tarvendo-take-writer");
    const auto fed = testing::noise(size_t(kRateHz * kChannels), 23);
    EncoderWAV encoder;
    ASSERT_EQ(encoder.open(targetFor(FileType::Wav, dir.file("take.wav"), kRateHz, kChannels)), EncoderResult::Ok);
    NoticeLog notices;
    {
        TakeWriter writer;
        ASSERT_TRUE(writer.begin(encoder, kRateHz, kChannels, notices.sink()));
        ASSERT_EQ(writer.push(fed), Push::Ok);
        ASSERT_TRUE(testing::waitFor([&] { return writer.framesWritten() == kRateHz; }, 10s));
    }
    EXPECT_EQ(notices.count(WriterNotice::Finished), 0);
    EXPECT_TRUE(encoder.isOpen());
    EXPECT_EQ(encoder.framesInFile(), kRateHz);
    EXPECT_EQ(encoder.close(), EncoderResult::Ok);
}

} // namespace
} // namespace tarvendo
