// The take's writer thread with the real encoders on a real disk: every frame pushed
// reaches the file, a stalled disk never holds the producer and is told as Slow and then
// Recovered, a full queue and a failed write end the take with a file readers take.
#include "EncoderMedia.h"
#include "EncoderWAV.h"
#include "Noise.h"
#include "TakeWriter.h"
#include "TempDir.h"
#include "TestSeed.h"
#include "WaitFor.h"
#include "wav_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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

// --- reading the files back ----------------------------------------------------

std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out.append(chunk, n);
    ::pclose(pipe);
    return out;
}

// The file's audio as interleaved samples: a WAV file's data chunk as a strict reader
// finds it (its size field must say what the file holds), a FLAC file as ffmpeg decodes it.
std::vector<int16_t> samplesInFile(FileType type, const std::string& path)
{
    std::vector<int16_t> samples;
    if (type == FileType::Wav) {
        const test::WavFileView wav = test::parseWav(path);
        EXPECT_TRUE(wav.valid) << path;
        if (!wav.valid)
            return samples;
        EXPECT_EQ(size_t(wav.dataSize), wav.bytes.size() - wav.dataOffset) << "the header does not say what the file holds";
        samples.resize((wav.bytes.size() - wav.dataOffset) / 2);
        std::memcpy(samples.data(), wav.bytes.data() + wav.dataOffset, samples.size() * 2);
        return samples;
    }
    const std::string errors = path + ".stderr";
    const std::string pcm =
        run("ffmpeg -nostdin -v error -i " + quoted(path) + " -f s16le - 2>" + quoted(errors));
    EXPECT_EQ(run("cat " + quoted(errors)), "") << "ffmpeg complained of " << path;
    fs::remove(errors);
    samples.resize(pcm.size() / 2);
    std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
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
                                ? run("sox --i -s " + quoted(path) + " 2>&1")
                                : run("ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 " + quoted(path) +
                                      " 2>&1");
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

// A WAV file stores the samples as captured (its encoder's format is the take's own PCM).
std::unique_ptr<Encoder> makeEncoder(FileType type, int32_t rateHz, int16_t channels)
{
    if (type != FileType::Wav)
        return std::make_unique<EncoderMedia>();
    auto wav = std::make_unique<EncoderWAV>();
    wav->SetPCMFormat(rateHz, channels, "", "");
    return wav;
}

EncoderTarget targetFor(FileType type, const std::string& path, int32_t rateHz, int16_t channels)
{
    EncoderTarget target;
    target.path = path;
    target.type = type;
    target.captureRateHz = rateHz;
    target.channels = channels;
    return target;
}

struct Pushed {
    int64_t frames = 0;             // queued
    Clock::duration longest{};      // the longest push() call
    Push last = Push::Ok;
};

// Pushes `fed` from frame `from` in blocks of `blockFrames` until `until` frames are
// queued or a push is refused. Paced: one block per block's worth of real time, as a
// capture hands them over. `before(frame)` runs ahead of each block.
Pushed pushBlocks(TakeWriter& writer, const std::vector<int16_t>& fed, int16_t channels, int32_t rateHz,
                  int64_t blockFrames, int64_t from, int64_t until, bool paced,
                  const std::function<void(int64_t)>& before = {})
{
    Pushed p;
    p.frames = from;
    const auto start = Clock::now();
    while (p.frames < until) {
        if (paced)
            std::this_thread::sleep_until(start + std::chrono::microseconds((p.frames - from) * 1000000 / rateHz));
        if (before)
            before(p.frames);
        const int64_t n = std::min(blockFrames, until - p.frames);
        const auto at = Clock::now();
        p.last = writer.push({fed.data() + p.frames * channels, size_t(n * channels)});
        p.longest = std::max(p.longest, Clock::now() - at);
        if (p.last != Push::Ok)
            break;
        p.frames += n;
    }
    return p;
}

struct TypeCase {
    const char* name;
    FileType type;
};

void PrintTo(const TypeCase& c, std::ostream* os)
{
    *os << c.name;
}

const auto kBothTypes = ::testing::Values(TypeCase{"Wav", FileType::Wav}, TypeCase{"Flac", FileType::Flac});
const auto caseName = [](const auto& info) { return std::string(info.param.name); };

constexpr int32_t kRateHz = 44100;
constexpr int16_t kChannels = 2;
constexpr int64_t kBlockFrames = kRateHz / 50; // 20 ms, a capture buffer

// --- every frame ---------------------------------------------------------------

struct EveryFrameCase {
    const char* name;
    FileType type;
    int32_t rateHz;
    int16_t channels;
};

void PrintTo(const EveryFrameCase& c, std::ostream* os)
{
    *os << c.name;
}

class EveryFrame : public ::testing::TestWithParam<EveryFrameCase> {};

// Uneven blocks through a ring of half a second, round it six times: the file
// holds every frame pushed, in order, and the counters say so.
TEST_P(EveryFrame, PushedFramesAreAllInTheFile)
{
    const EveryFrameCase& c = GetParam();
    const uint32_t seed = testing::testSeed(21);
    TARVENDO_TRACE_SEED(seed);
    testing::TempDir dir("tarvendo-take-writer");
    const std::string path = dir.file(std::string("take.") + fileTypeName(c.type));
    const int64_t frames = 3 * int64_t{c.rateHz} + 7;
    const auto fed = testing::noise(size_t(frames * c.channels), seed);

    auto encoder = makeEncoder(c.type, c.rateHz, c.channels);
    ASSERT_EQ(encoder->open(targetFor(c.type, path, c.rateHz, c.channels)), EncoderResult::Ok) << encoder->lastError();
    NoticeLog notices;
    TakeWriter writer;
    ASSERT_TRUE(writer.begin(*encoder, c.rateHz, c.channels, notices.sink(), 500ms));
    EXPECT_EQ(writer.capacityFrames(), c.rateHz / 2);
    EXPECT_EQ(writer.fileBytes(), encoder->bytesWritten()) << "the header's bytes, before any audio";

    // All below half the ring at the lowest rate.
    const int64_t sizes[] = {1, 441, 997, 1999, 17, 1024};
    int64_t done = 0;
    for (int i = 0; done < frames; ++i) {
        const int64_t n = std::min(sizes[i % 6], frames - done);
        // The producer here waits for room on purpose, to go round the ring without filling it.
        ASSERT_TRUE(testing::waitFor([&] { return writer.queuedFraction() < 0.5; }, 10s));
        ASSERT_EQ(writer.push({fed.data() + done * c.channels, size_t(n * c.channels)}), Push::Ok);
        done += n;
        EXPECT_EQ(writer.framesQueued(), done);
    }
    writer.finish();
    EXPECT_EQ(writer.push({fed.data(), size_t(c.channels)}), Push::Stopped) << "audio after finish() was taken";
    ASSERT_TRUE(writer.waitFinished(30s));
    EXPECT_TRUE(writer.finished());

    ASSERT_EQ(notices.count(WriterNotice::Finished), 1);
    const auto told = notices.entries();
    EXPECT_EQ(told.back().notice.kind, WriterNotice::Finished);
    EXPECT_EQ(told.back().notice.result, EncoderResult::Ok) << encoder->lastError();
    for (const auto& e : told)
        EXPECT_NE(e.thread, std::this_thread::get_id()) << "a notice was told on the producer's thread";
    EXPECT_EQ(notices.count(WriterNotice::Failed), 0);
    EXPECT_EQ(notices.count(WriterNotice::Full), 0);

    EXPECT_FALSE(encoder->isOpen());
    EXPECT_EQ(writer.framesWritten(), frames);
    EXPECT_EQ(encoder->framesInFile(), frames);
    EXPECT_EQ(writer.fileBytes(), int64_t(fs::file_size(path)));
    EXPECT_EQ(writer.queuedFraction(), 0.0);
    expectHolds(c.type, path, fed, frames, c.channels);
}

INSTANTIATE_TEST_SUITE_P(Takes, EveryFrame,
                         ::testing::Values(EveryFrameCase{"WavStereo44100", FileType::Wav, 44100, 2},
                                           EveryFrameCase{"WavMono8000", FileType::Wav, 8000, 1},
                                           EveryFrameCase{"FlacStereo44100", FileType::Flac, 44100, 2},
                                           EveryFrameCase{"FlacMono22050", FileType::Flac, 22050, 1}),
                         caseName);

// --- a stalled disk ------------------------------------------------------------

class StalledWrites : public ::testing::TestWithParam<TypeCase> {};

// The disk stops taking writes for three seconds a second into a take captured in real
// time: no push waits for it, the owner hears Slow while it stalls and Recovered once
// the queue has drained, and nothing is lost.
TEST_P(StalledWrites, PushNeverWaitsAndSlowThenRecoveredAreTold)
{
    const TypeCase& c = GetParam();
    testing::TempDir dir("tarvendo-take-writer");
    const std::string path = dir.file(std::string("take.") + fileTypeName(c.type));
    const int64_t frames = 6 * int64_t{kRateHz};
    const auto fed = testing::noise(size_t(frames * kChannels), 5);

    Gate gate;
    auto encoder = makeEncoder(c.type, kRateHz, kChannels);
    FileFaults faults;
    faults.beforeWrite = gate.hook();
    encoder->setFileFaults(faults);
    ASSERT_EQ(encoder->open(targetFor(c.type, path, kRateHz, kChannels)), EncoderResult::Ok) << encoder->lastError();
    NoticeLog notices;
    TakeWriter writer;
    ASSERT_TRUE(writer.begin(*encoder, kRateHz, kChannels, notices.sink()));

    Clock::time_point closedAt{}, openedAt{};
    const Pushed p = pushBlocks(writer, fed, kChannels, kRateHz, kBlockFrames, 0, frames, true, [&](int64_t frame) {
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
    ASSERT_EQ(p.frames, frames);
    EXPECT_GE(gate.held(), 1) << "the stall never took hold";
    ::testing::Test::RecordProperty("longest_push_us",
                                    int(std::chrono::duration_cast<std::chrono::microseconds>(p.longest).count()));
    // Far below the stall: the producer never waited for the disk.
    EXPECT_LT(p.longest, 100ms) << std::chrono::duration_cast<std::chrono::microseconds>(p.longest).count() << " us";

    ASSERT_TRUE(notices.waitFor(WriterNotice::Recovered, 10s));
    writer.finish();
    ASSERT_TRUE(writer.waitFinished(30s));
    const auto slow = notices.first(WriterNotice::Slow);
    const auto recovered = notices.first(WriterNotice::Recovered);
    ASSERT_EQ(notices.count(WriterNotice::Slow), 1);
    EXPECT_LT(notices.position(WriterNotice::Slow), notices.position(WriterNotice::Recovered));
    // Slow came while the disk stalled, not before a write had waited a second.
    EXPECT_GE(slow.at, closedAt + TakeWriter::kSlowCall);
    EXPECT_LT(slow.at, openedAt);
    EXPECT_GT(recovered.at, openedAt);
    EXPECT_EQ(notices.first(WriterNotice::Finished).notice.result, EncoderResult::Ok) << encoder->lastError();
    EXPECT_EQ(notices.count(WriterNotice::Failed), 0);
    EXPECT_EQ(notices.count(WriterNotice::Full), 0);

    EXPECT_EQ(writer.framesWritten(), frames);
    EXPECT_EQ(encoder->framesInFile(), frames);
    expectHolds(c.type, path, fed, frames, kChannels);
}

INSTANTIATE_TEST_SUITE_P(Types, StalledWrites, kBothTypes, caseName);

class StalledClose : public ::testing::TestWithParam<TypeCase> {};

// The closing's sync hangs: the owner hears Slow while it does, a wait for the end keeps
// its deadline, and the take ends complete once the disk answers.
TEST_P(StalledClose, ASyncThatHangsIsToldAndTheWaitKeepsItsDeadline)
{
    const TypeCase& c = GetParam();
    testing::TempDir dir("tarvendo-take-writer");
    const std::string path = dir.file(std::string("take.") + fileTypeName(c.type));
    const int64_t frames = kRateHz + 123;
    const auto fed = testing::noise(size_t(frames * kChannels), 9);

    Gate gate;
    auto encoder = makeEncoder(c.type, kRateHz, kChannels);
    FileFaults faults;
    faults.beforeSync = gate.hook();
    encoder->setFileFaults(faults);
    ASSERT_EQ(encoder->open(targetFor(c.type, path, kRateHz, kChannels)), EncoderResult::Ok) << encoder->lastError();
    NoticeLog notices;
    TakeWriter writer;
    ASSERT_TRUE(writer.begin(*encoder, kRateHz, kChannels, notices.sink()));
    ASSERT_EQ(pushBlocks(writer, fed, kChannels, kRateHz, kBlockFrames, 0, frames, false).frames, frames);

    gate.close();
    writer.finish();
    ASSERT_TRUE(notices.waitFor(WriterNotice::Slow, 10s));
    EXPECT_GE(gate.held(), 1);
    const auto before = Clock::now();
    EXPECT_FALSE(writer.waitFinished(300ms));
    EXPECT_GE(Clock::now() - before, 300ms);
    EXPECT_FALSE(writer.finished());
    EXPECT_EQ(notices.count(WriterNotice::Finished), 0);

    gate.open();
    ASSERT_TRUE(writer.waitFinished(30s));
    EXPECT_EQ(notices.entries().back().notice.kind, WriterNotice::Finished);
    EXPECT_EQ(notices.first(WriterNotice::Finished).notice.result, EncoderResult::Ok) << encoder->lastError();
    expectHolds(c.type, path, fed, frames, kChannels);
}

INSTANTIATE_TEST_SUITE_P(Types, StalledClose, kBothTypes, caseName);

// --- a full queue --------------------------------------------------------------

class FullQueue : public ::testing::TestWithParam<TypeCase> {};

// A ring of 300 ms behind a disk that takes nothing: the push that does not fit is
// refused whole, the take finishes with everything queued before it, and the file
// holds exactly that, as readers of its type count it.
TEST_P(FullQueue, TheTakeStopsCleanlyWithEverythingQueuedWritten)
{
    const TypeCase& c = GetParam();
    testing::TempDir dir("tarvendo-take-writer");
    const std::string path = dir.file(std::string("take.") + fileTypeName(c.type));
    const int64_t frames = 2 * int64_t{kRateHz};
    const auto fed = testing::noise(size_t(frames * kChannels), 13);

    Gate gate;
    auto encoder = makeEncoder(c.type, kRateHz, kChannels);
    FileFaults faults;
    faults.beforeWrite = gate.hook();
    encoder->setFileFaults(faults);
    ASSERT_EQ(encoder->open(targetFor(c.type, path, kRateHz, kChannels)), EncoderResult::Ok) << encoder->lastError();
    NoticeLog notices;
    TakeWriter writer;
    ASSERT_TRUE(writer.begin(*encoder, kRateHz, kChannels, notices.sink(), 300ms));
    gate.close();

    const Pushed p = pushBlocks(writer, fed, kChannels, kRateHz, kBlockFrames, 0, frames, false);
    ASSERT_EQ(p.last, Push::Full);
    const int64_t queued = writer.framesQueued();
    EXPECT_EQ(queued, p.frames) << "a refused push queued some of its frames";
    // Full means full: the ring held all but less than one block.
    EXPECT_GT(queued + kBlockFrames, writer.capacityFrames());
    EXPECT_EQ(writer.push({fed.data(), size_t(kBlockFrames * kChannels)}), Push::Stopped);
    EXPECT_EQ(writer.framesQueued(), queued);
    ASSERT_TRUE(notices.waitFor(WriterNotice::Full, 10s));
    EXPECT_FALSE(writer.finished()) << "finished with the disk still stalled";

    gate.open();
    ASSERT_TRUE(writer.waitFinished(30s));
    EXPECT_LT(notices.position(WriterNotice::Full), notices.position(WriterNotice::Finished));
    EXPECT_EQ(notices.first(WriterNotice::Finished).notice.result, EncoderResult::Ok) << encoder->lastError();
    EXPECT_EQ(notices.count(WriterNotice::Failed), 0);
    EXPECT_EQ(writer.framesWritten(), queued);
    EXPECT_EQ(encoder->framesInFile(), queued);
    EXPECT_EQ(framesReaderCounts(c.type, path), queued);
    expectHolds(c.type, path, fed, queued, kChannels);
}

INSTANTIATE_TEST_SUITE_P(Types, FullQueue, kBothTypes, caseName);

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
    testing::TempDir dir("tarvendo-take-writer");
    const std::string path = dir.file(std::string("take.") + fileTypeName(c.type));
    const int64_t frames = 3 * int64_t{kRateHz};
    const auto fed = testing::noise(size_t(frames * kChannels), 17);

    auto encoder = makeEncoder(c.type, kRateHz, kChannels);
    c.arrange(*encoder);
    ASSERT_EQ(encoder->open(targetFor(c.type, path, kRateHz, kChannels)), EncoderResult::Ok) << encoder->lastError();
    NoticeLog notices;
    TakeWriter writer;
    ASSERT_TRUE(writer.begin(*encoder, kRateHz, kChannels, notices.sink()));
    const Pushed p = pushBlocks(writer, fed, kChannels, kRateHz, kBlockFrames, 0, frames, false);
    EXPECT_NE(p.last, Push::Full);

    ASSERT_TRUE(notices.waitFor(WriterNotice::Failed, 20s));
    EXPECT_EQ(notices.first(WriterNotice::Failed).notice.result, c.result);
    EXPECT_EQ(writer.push({fed.data(), size_t(kBlockFrames * kChannels)}), Push::Stopped)
        << "a writer that failed took more audio";
    // The writer finishes on its own.
    ASSERT_TRUE(writer.waitFinished(30s));
    EXPECT_LT(notices.position(WriterNotice::Failed), notices.position(WriterNotice::Finished));
    EXPECT_EQ(notices.first(WriterNotice::Finished).notice.result, c.result);
    EXPECT_EQ(notices.count(WriterNotice::Failed), 1);
    EXPECT_FALSE(encoder->isOpen());

    const int64_t inFile = encoder->framesInFile();
    EXPECT_GT(inFile, kRateHz / 2);
    EXPECT_LT(inFile, frames);
    EXPECT_EQ(writer.fileBytes(), int64_t(fs::file_size(path)));
    if (c.type == FileType::Wav) {
        const test::WavFileView wav = test::parseWav(path);
        EXPECT_EQ((wav.bytes.size() - wav.dataOffset) % size_t(2 * kChannels), 0u) << "the file ends inside a frame";
    }
    expectHolds(c.type, path, fed, inFile, kChannels);
}

INSTANTIATE_TEST_SUITE_P(
    Files, FailedWrite,
    ::testing::Values(
        FailureCase{"WavDiskFull", FileType::Wav,
                    [](Encoder& e) {
                        FileFaults faults;
                        faults.diskFullAt = 44 + int64_t{kRateHz} * 2 * kChannels + 3; // inside a frame
                        e.setFileFaults(faults);
                    },
                    EncoderResult::WriteFailed},
        FailureCase{"WavSizeLimit", FileType::Wav,
                    [](Encoder& e) { static_cast<EncoderWAV&>(e).setSizeLimit(44 + int64_t{kRateHz} * 2 * kChannels); },
                    EncoderResult::SizeLimit},
        FailureCase{"FlacDiskFull", FileType::Flac,
                    [](Encoder& e) {
                        FileFaults faults;
                        faults.diskFullAt = int64_t{kRateHz} * 2 * kChannels * 3 / 4;
                        e.setFileFaults(faults);
                    },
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
    FileFaults faults;
    faults.beforeWrite = gate.hook();
    encoder.setFileFaults(faults);
    ASSERT_EQ(encoder.open(targetFor(FileType::Wav, path, kRateHz, kChannels)), EncoderResult::Ok);
    NoticeLog notices;
    {
        TakeWriter writer;
        ASSERT_TRUE(writer.begin(encoder, kRateHz, kChannels, notices.sink()));
        gate.close();
        ASSERT_EQ(pushBlocks(writer, fed, kChannels, kRateHz, kBlockFrames, 0, frames, false).frames, frames);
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
