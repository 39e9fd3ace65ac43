// One take from a real ALSA device to a file, with no window and no Qt event
// loop: the session is all a terminal recorder needs.
#include "AlsaTestConfig.h"
#include "FileFedSource.h"
#include "KnownSignal.h"
#include "MessageWindow.h"
#include "RecordingSession.h"
#include "TempDir.h"
#include "WaveInRecorder.h"
#include "acm/AcmStream.h"
#include "OfferedFormat.h"
#include "wav_reader.h"
#include "ScriptedEngine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>

namespace tarvendo {
namespace {

using testing::AlsaTestConfig;
using testing::FileFedSource;
using testing::KnownSignal;
using testing::TempDir;

constexpr uint64_t kSeed = 0x5E55'1011;
constexpr std::size_t kInputFrames = 441000; // 10 s at 44.1 kHz

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string ffprobeErrors(const std::string& path)
{
    const std::string command = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "' 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, p))
            out += line;
        ::pclose(p);
    }
    return out;
}

class RecordingSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Opens like any device, then refuses every rate but 48000 Hz: its converter is missing.
        m_config.addText("pcm.tarvendo_refuses {\n    type plug\n    slave { pcm \"null\" rate 48000 }\n"
                         "    rate_converter \"no_such_converter\"\n"
                         "    hint {\n        show on\n        description \"Tarvendo refusing device\"\n    }\n}\n");
        ASSERT_TRUE(FileFedSource::install(m_config, m_signal, m_dir.file("input.raw"), kInputFrames));
        auto engine = std::make_unique<WaveInRecorder>();
        m_rec = engine.get();
        m_session = std::make_unique<RecordingSession>(std::move(engine));
        m_session->setTakeEnded([this](const TakeSummary& s) { m_ended.push_back(s); });
        ASSERT_TRUE(select(FileFedSource::kName));
    }

    bool select(const std::string& name) { return m_rec->SelectDevice(testing::deviceNamed(*m_rec, name)); }

    // The thread's own message loop, as a terminal program runs it; what is still
    // queued when the take ends (its ended notice) is dispatched too.
    void pumpUntil(int64_t ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_session->isRecording() && m_session->recordedMs() < ms && std::chrono::steady_clock::now() < deadline)
            win::PumpMessages(std::chrono::milliseconds(20));
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the take never reached " << ms << " ms";
        // A take that ended on its own is told once its file is complete.
        while (!m_session->isRecording() && m_session->isSaving() && std::chrono::steady_clock::now() < deadline)
            win::PumpMessages(std::chrono::milliseconds(20));
        win::PumpMessages();
    }

    TakeSettings settings(const std::string& name) const
    {
        TakeSettings s;
        s.outputPath = m_dir.file(name);
        return s;
    }

    TempDir m_dir{"tarvendo-session"};
    KnownSignal m_signal{kSeed, 2};
    AlsaTestConfig m_config{m_dir.file("test.conf")};
    WaveInRecorder* m_rec = nullptr;
    std::unique_ptr<RecordingSession> m_session;
    std::vector<TakeSummary> m_ended;
};

TEST_F(RecordingSessionTest, ATakeHoldsExactlyWhatWasCapturedAndSumsItselfUp)
{
    ASSERT_TRUE(m_session->start(settings("take.wav")).ok());
    pumpUntil(1500);
    const TakeSummary s = m_session->stop();
    EXPECT_FALSE(m_session->isRecording());
    EXPECT_EQ(s.end, TakeEnd::Stopped);
    EXPECT_TRUE(s.saved) << s.reason;
    EXPECT_EQ(s.dropouts.count, 0);
    EXPECT_TRUE(m_ended.empty()) << "a stop asked for is no take that ended on its own";

    const auto v = test::parseWav(m_dir.file("take.wav"));
    ASSERT_TRUE(v.valid);
    EXPECT_EQ(int64_t(v.dataSize), s.bytes);
    EXPECT_EQ(s.frames * 4, s.bytes);
    EXPECT_EQ(s.durationMs, std::llround(double(s.frames) * 1000.0 / 44100));
    ASSERT_GE(s.frames, 44100 * 3 / 2);
    std::span<const int16_t> data(reinterpret_cast<const int16_t*>(v.bytes.data() + v.dataOffset), v.dataSize / 2);
    EXPECT_EQ(m_signal.matchingFrames(data, 0), std::min<std::size_t>(size_t(s.frames), kInputFrames));
    EXPECT_EQ(ffprobeErrors(m_dir.file("take.wav")).find("rror"), std::string::npos);
}

// Every start that fails leaves an earlier take byte for byte, and nothing open.
TEST_F(RecordingSessionTest, AFailedStartLeavesThePreviousTakeAlone)
{
    const std::string previous = "RIFF and a previous take that must survive";
    struct Case {
        const char* what;
        bool deviceGone; // listed when chosen, unable to open at the start
        int32_t rateHz;
        bool overwrite;
        StartStep step;
    } cases[] = {
        {"device cannot open", true, 44100, true, StartStep::DeviceFailed},
        {"rate below the accepted ones", false, 500, true, StartStep::BadRate},
        {"rate just below the accepted ones", false, 999, true, StartStep::BadRate},
        {"existing take, no overwrite", false, 44100, false, StartStep::OutputExists},
        {"rate above the limit", false, 96001, true, StartStep::BadRate},
        {"rate 0", false, 0, true, StartStep::BadRate},
    };
    const std::string input = m_dir.file("input.raw");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(m_dir.file("keep.wav"), previous);
        if (c.deviceGone) {
            ASSERT_EQ(std::rename(input.c_str(), (input + ".away").c_str()), 0);
        }
        TakeSettings s = settings("keep.wav");
        s.samplerateHz = c.rateHz;
        s.overwrite = c.overwrite;
        EXPECT_EQ(m_session->start(s).step, c.step);
        if (c.deviceGone) {
            ASSERT_EQ(std::rename((input + ".away").c_str(), input.c_str()), 0);
        }
        EXPECT_FALSE(m_session->isRecording());
        EXPECT_FALSE(m_rec->IsRecording());
        EXPECT_FALSE(m_session->encoder().isOpen());
        EXPECT_EQ(contents(m_dir.file("keep.wav")), previous);
    }
    TakeSettings s = settings("keep.wav");
    s.overwrite = true;
    ASSERT_TRUE(m_session->start(s).ok()) << "asked for, the take is replaced";
    pumpUntil(100);
    EXPECT_TRUE(m_session->stop().saved);
    EXPECT_TRUE(test::parseWav(m_dir.file("keep.wav")).valid);
}

// One definition of the accepted rates for every caller that reads a typed one.
TEST_F(RecordingSessionTest, TypedRatesAreAcceptedFromTheLowestDeviceRateToTheEffectsLimit)
{
    const struct {
        const char* text;
        bool accepted;
    } cases[] = {{"0", false},     {"1", false},     {"999", false},  {"1000", true}, {"8000", true},
                 {"96000", true},  {"96001", false}, {"", false},     {"-8000", false}, {"44100 ", false},
                 {"4e4", false},   {"99999999999", false}};
    for (const auto& c : cases) {
        int32_t rate = -1;
        EXPECT_EQ(RecordingSession::parseRate(c.text, rate), c.accepted) << '"' << c.text << '"';
        if (c.accepted) {
            EXPECT_EQ(rate, std::stoi(c.text));
            EXPECT_TRUE(RecordingSession::isAcceptedRate(rate));
        }
    }
}

TEST_F(RecordingSessionTest, ADeviceThatRefusesSaysWhyAndTouchesNothing)
{
    ASSERT_TRUE(select("Tarvendo refusing device"));
    writeFile(m_dir.file("keep.wav"), "an older take");
    TakeSettings s = settings("keep.wav");
    s.overwrite = true;
    const StartOutcome outcome = m_session->start(s);
    EXPECT_EQ(outcome.step, StartStep::DeviceFailed);
    EXPECT_NE(outcome.reason.find("tarvendo_refuses: "), std::string::npos) << outcome.reason;
    EXPECT_NE(outcome.reason.find("拒绝"), std::string::npos) << "the device's own words: " << outcome.reason;
    EXPECT_EQ(contents(m_dir.file("keep.wav")), "an older take");
    EXPECT_FALSE(m_session->encoder().isOpen());
}

// An opening that cannot write the header (a full disk) leaves no empty file behind.
TEST_F(RecordingSessionTest, AnEncoderThatFailsAtTheStartLeavesNoFileItCreated)
{
    m_session->encoder().simulateDiskFullAt(10);
    const StartOutcome outcome = m_session->start(settings("new.wav"));
    m_session->encoder().simulateDiskFullAt(-1);
    EXPECT_EQ(outcome.step, StartStep::EncoderFailed);
    EXPECT_FALSE(outcome.reason.empty());
    struct stat st {};
    EXPECT_NE(::lstat(m_dir.file("new.wav").c_str(), &st), 0) << "the file the opening created is gone";
    EXPECT_FALSE(m_rec->IsRecording());
}

// Nothing that ends a take on its own calls the presenter from inside the buffer path:
// the writer's failure reaches it from the message loop, once the file is closed.
TEST_F(RecordingSessionTest, ATakeThatEndsOnItsOwnIsToldAfterItsBufferReturns)
{
    FileFaults faults;
    faults.diskFullAt = 46 + 100;
    m_session->setFileFaults(faults);
    ASSERT_TRUE(m_session->start(settings("told.wav")).ok());
    std::vector<int16_t> buffer(4096, 1000);
    const BufferOutcome outcome = m_session->processBuffer(buffer, int32_t(buffer.size() * 2));
    EXPECT_EQ(outcome, BufferOutcome::Ok) << "the buffer is queued; the disk is the writer's";
    EXPECT_TRUE(m_ended.empty()) << "the presenter hears of it only from the message loop";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_ended.empty() && std::chrono::steady_clock::now() < deadline)
        win::PumpMessages(std::chrono::milliseconds(10));
    m_session->setFileFaults({});
    ASSERT_EQ(m_ended.size(), 1u);
    EXPECT_EQ(m_ended[0].end, TakeEnd::WriteFailed);
    EXPECT_FALSE(m_session->isRecording());
    win::PumpMessages(std::chrono::milliseconds(50));
    EXPECT_EQ(m_ended.size(), 1u) << "told once";
}

// A file deleted or moved away during the take is not reported as saved.
TEST_F(RecordingSessionTest, AFileMovedAwayDuringTheTakeIsNotSaved)
{
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "another file put in its place" : "moved away");
        const std::string name = replaced ? "replaced.wav" : "moved.wav";
        ASSERT_TRUE(m_session->start(settings(name)).ok());
        pumpUntil(300);
        ASSERT_EQ(std::rename(m_dir.file(name).c_str(), m_dir.file(name + ".away").c_str()), 0);
        if (replaced)
            writeFile(m_dir.file(name), "someone else's file");
        const TakeSummary s = m_session->stop();
        EXPECT_TRUE(s.fileGone);
        EXPECT_FALSE(s.saved);
        EXPECT_NE(s.reason.find(m_dir.file(name)), std::string::npos) << s.reason;
        EXPECT_TRUE(test::parseWav(m_dir.file(name + ".away")).valid) << "the moved file itself is complete";
    }
    ASSERT_TRUE(m_session->start(settings("stays.wav")).ok());
    pumpUntil(100);
    const TakeSummary s = m_session->stop();
    EXPECT_FALSE(s.fileGone);
    EXPECT_TRUE(s.saved);
}

TEST_F(RecordingSessionTest, UnusableOutputsAreRefusedBeforeTheDeviceOpens)
{
    ASSERT_EQ(::mkfifo(m_dir.file("fifo.wav").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(m_dir.file("folder.wav").c_str(), 0700), 0);
    for (const std::string name : {"fifo.wav", "folder.wav", "missing/take.wav"}) {
        SCOPED_TRACE(name);
        const StartOutcome outcome = m_session->start(settings(name));
        EXPECT_EQ(outcome.step, StartStep::OutputUnusable);
        EXPECT_NE(outcome.reason.find(m_dir.file(name.substr(0, name.find('/')))), std::string::npos)
            << "the reason names the path: " << outcome.reason;
        EXPECT_FALSE(m_rec->IsRecording());
    }
}

TEST_F(RecordingSessionTest, AFormatForAnotherRateSaysWhatItNeeds)
{
    const auto mp3 = testing::offeredFormat(44100, 2, "MPEG Layer-3");
    m_session->encoder().SetFormat(mp3.block.data(), int32_t(mp3.block.size()), mp3.formatId, mp3.formatTag);
    writeFile(m_dir.file("mp3.wav"), "an older take");
    TakeSettings s = settings("mp3.wav");
    s.samplerateHz = 22050;
    s.overwrite = true;
    const StartOutcome outcome = m_session->start(s);
    EXPECT_EQ(outcome.step, StartStep::EncoderFailed);
    EXPECT_NE(outcome.reason.find("44100 Hz"), std::string::npos) << outcome.reason;
    EXPECT_FALSE(m_rec->IsRecording());
    EXPECT_EQ(contents(m_dir.file("mp3.wav")), "an older take");
}

// A take that ends on its own is reported once, with the file complete up to the failure.
TEST_F(RecordingSessionTest, FailuresMidTakeEndItWithAValidFile)
{
    struct Case {
        const char* what;
        std::function<void(RecordingSession&)> arm;
        TakeEnd end;
    } cases[] = {
        {"disk full",
         [](RecordingSession& s) {
             FileFaults faults;
             faults.diskFullAt = 46 + 30001;
             s.setFileFaults(faults);
         },
         TakeEnd::WriteFailed},
        {"codec fails", [](RecordingSession&) { platform::failConversionForTesting(4); }, TakeEnd::CodecFailed},
        {"size limit", [](RecordingSession& s) { s.encoder().setSizeLimit(46 + 40000); }, TakeEnd::SizeLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_ended.clear();
        const std::string name = std::string(c.what) + ".wav";
        // Before the start: from then on the encoder is the writer thread's.
        c.arm(*m_session);
        ASSERT_TRUE(m_session->start(settings(name)).ok());
        pumpUntil(5000);
        platform::failConversionForTesting(0);
        m_session->setFileFaults({});
        m_session->encoder().setSizeLimit(EncoderWAV::kWaveSizeLimit);
        EXPECT_FALSE(m_session->isRecording());
        ASSERT_EQ(m_ended.size(), 1u);
        EXPECT_EQ(m_ended[0].end, c.end);
        const auto v = test::parseWav(m_dir.file(name));
        ASSERT_TRUE(v.valid);
        EXPECT_EQ(v.dataSize % 4, 0u) << "whole frames only";
        EXPECT_EQ(m_ended[0].bytes, int64_t(v.dataSize)) << "the summary tells what the file holds";
        EXPECT_EQ(m_ended[0].frames, int64_t(v.dataSize / 4));
        EXPECT_EQ(m_ended[0].durationMs, std::llround(double(v.dataSize / 4) * 1000.0 / 44100));
        EXPECT_EQ(v.bytes.size(), v.dataOffset + v.dataSize);
        EXPECT_GT(v.dataSize, 0u);
        std::span<const int16_t> data(reinterpret_cast<const int16_t*>(v.bytes.data() + v.dataOffset),
                                      v.dataSize / 2);
        EXPECT_EQ(m_signal.matchingFrames(data, 0), v.dataSize / 4) << "what reached the file is the capture's start";
        EXPECT_EQ(ffprobeErrors(m_dir.file(name)).find("rror"), std::string::npos);
        EXPECT_FALSE(m_session->stop().saved) << "nothing left to stop";
    }
}

std::span<const int16_t> samplesOf(const test::WavFileView& v)
{
    return {reinterpret_cast<const int16_t*>(v.bytes.data() + v.dataOffset), v.dataSize / 2};
}

// Nothing captures until asked; monitoring writes nothing, and a take started from it
// begins with the very frame after the last one shown; the stop returns to monitoring.
TEST_F(RecordingSessionTest, MonitoringWritesNothingAndRunsOnIntoTheTakeWithoutAGap)
{
    uint64_t seen = 0;
    EXPECT_FALSE(m_session->isCapturing()) << "nothing captures before the user asks";
    ASSERT_TRUE(m_session->startMonitoring(44100, 2).ok());
    EXPECT_TRUE(m_session->isCapturing());
    EXPECT_FALSE(m_session->isRecording());
    // One pump may run through much of the file: the take starts between buffers, at a
    // frame the test picks.
    uint64_t shownBeforeTake = 0;
    bool started = false;
    m_session->setBufferSeen([&](std::span<const int16_t> s) {
        if (!started && seen >= 22050) {
            EXPECT_EQ(m_session->recordedMs(), 0);
            struct stat st {};
            EXPECT_NE(::stat(m_dir.file("take.wav").c_str(), &st), 0) << "monitoring touches no file";
            started = m_session->start(settings("take.wav")).ok();
            shownBeforeTake = seen;
        }
        seen += s.size() / 2;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!started && std::chrono::steady_clock::now() < deadline)
        win::PumpMessages(std::chrono::milliseconds(20));
    ASSERT_TRUE(started);
    pumpUntil(1000);
    const TakeSummary s = m_session->stop();
    EXPECT_TRUE(s.saved);
    EXPECT_TRUE(m_session->isMonitoring()) << "the stop returns to monitoring";
    EXPECT_TRUE(m_session->isCapturing());

    const auto v = test::parseWav(m_dir.file("take.wav"));
    ASSERT_TRUE(v.valid);
    const auto data = samplesOf(v);
    // The source reads its file as fast as it is asked: a busy machine may take the take past its end.
    ASSERT_LT(shownBeforeTake, kInputFrames);
    EXPECT_EQ(m_signal.matchingFrames(data, 0, shownBeforeTake), std::min(data.size() / 2, kInputFrames - shownBeforeTake))
        << m_signal.describe(data, 0, shownBeforeTake);

    // A slow machine may spend the first deadline on the take and its check: the wait
    // for monitoring to go on gets its own.
    const uint64_t afterTake = seen;
    const auto goOnBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen == afterTake && std::chrono::steady_clock::now() < goOnBy)
        win::PumpMessages(std::chrono::milliseconds(20));
    EXPECT_GT(seen, afterTake) << "monitoring goes on after the take";
    EXPECT_EQ(test::parseWav(m_dir.file("take.wav")).dataSize, v.dataSize) << "and writes nothing more";
    m_session->stopMonitoring();
    EXPECT_FALSE(m_session->isCapturing());
}

// The file holds every frame up to the pause and from the resume on, and none of the
// frames captured in between; the recorded time stands while paused.
TEST_F(RecordingSessionTest, APauseDropsExactlyWhatWasCapturedWhileItLasted)
{
    // The source reads its file as fast as it is asked and one pump may run through much of
    // it: the pause and the resume are made between buffers, at the frames the test picks.
    uint64_t seen = 0, pausedAt = 0, resumedAt = 0;
    int64_t recordedAtPause = -1;
    bool lengthMoved = false;
    m_session->setBufferSeen([&](std::span<const int16_t> s) {
        if (pausedAt == 0 && seen >= 22050) {
            ASSERT_TRUE(m_session->pause());
            pausedAt = seen;
            recordedAtPause = m_session->recordedMs();
        } else if (m_session->isPaused()) {
            lengthMoved |= m_session->recordedMs() != recordedAtPause;
            if (seen >= pausedAt + 30000) {
                ASSERT_TRUE(m_session->resume());
                resumedAt = seen;
            }
        }
        seen += s.size() / 2;
    });
    ASSERT_TRUE(m_session->start(settings("paused.wav")).ok());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((resumedAt == 0 || seen < resumedAt + 30000) && std::chrono::steady_clock::now() < deadline)
        win::PumpMessages(std::chrono::milliseconds(20));
    ASSERT_NE(resumedAt, 0u) << "the meters go on while paused";
    EXPECT_FALSE(lengthMoved) << "the length stands";
    const TakeSummary s = m_session->stop();
    ASSERT_TRUE(s.saved);

    const auto v = test::parseWav(m_dir.file("paused.wav"));
    ASSERT_TRUE(v.valid);
    const auto data = samplesOf(v);
    ASSERT_EQ(m_signal.matchingFrames(data, 0, 0), pausedAt) << m_signal.describe(data);
    ASSERT_LT(resumedAt, kInputFrames);
    EXPECT_EQ(m_signal.matchingFrames(data, pausedAt, resumedAt), std::min(data.size() / 2 - pausedAt, kInputFrames - resumedAt))
        << m_signal.describe(data, pausedAt, resumedAt);
    EXPECT_EQ(s.frames, int64_t(data.size() / 2));
}

// Silence, a burst, a long silence, a burst: the file holds both bursts exactly, each
// after its pre-roll, and each silence after a burst cut to the hold.
TEST_F(RecordingSessionTest, ASoundStartedTakeKeepsTheBurstsWithTheirPreRollAndCutsTheSilences)
{
    constexpr size_t kRate = 44100, kBurst = 26460, kHold = 44100, kPreRoll = 22050, kBufferFrames = 2560;
    const size_t starts[2] = {44100, 44100 + kBurst + 3 * 44100};
    std::vector<int16_t> input((starts[1] + kBurst + 3 * kRate) * 2, 0);
    for (int b = 0; b < 2; ++b) {
        const auto burst = m_signal.frames(uint64_t(b) * kBurst, kBurst);
        std::copy(burst.begin(), burst.end(), input.begin() + std::ptrdiff_t(starts[b] * 2));
    }
    // Where the second burst last reaches -40 dBFS: the hold runs from there.
    size_t lastLoud = 0;
    for (size_t f = 0; f < kBurst; ++f) {
        if (std::abs(int(m_signal.sample(kBurst + f, 0))) >= 328 || std::abs(int(m_signal.sample(kBurst + f, 1))) >= 328)
            lastLoud = f;
    }
    {
        std::ofstream raw(m_dir.file("vox.raw"), std::ios::binary);
        raw.write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size() * 2));
    }
    m_config.addFileCapture("tarvendo_vox", "Tarvendo vox source", m_dir.file("vox.raw"));
    ASSERT_TRUE(m_config.apply());
    ASSERT_TRUE(select("Tarvendo vox source"));

    uint64_t seen = 0;
    m_session->setBufferSeen([&seen](std::span<const int16_t> s) { seen += s.size() / 2; });
    m_session->setVoiceStart(VoiceStart{-40.0, 1.0, 0.5});
    ASSERT_TRUE(m_session->start(settings("vox.wav")).ok());
    EXPECT_TRUE(m_session->waitingForSound());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen < input.size() / 2 && std::chrono::steady_clock::now() < deadline)
        win::PumpMessages(std::chrono::milliseconds(20));
    ASSERT_GE(seen, input.size() / 2);
    EXPECT_TRUE(m_session->waitingForSound()) << "the trailing silence outlasts the hold";
    const TakeSummary s = m_session->stop();
    ASSERT_TRUE(s.saved);

    const auto v = test::parseWav(m_dir.file("vox.wav"));
    ASSERT_TRUE(v.valid);
    const auto data = samplesOf(v);
    const size_t frames = data.size() / 2;
    const size_t first = m_signal.leadingSilence(data);
    EXPECT_GE(first, kPreRoll) << "the first burst keeps its pre-roll";
    EXPECT_LT(first, kPreRoll + kBufferFrames);
    ASSERT_EQ(m_signal.matchingFrames(data, first, 0), kBurst) << m_signal.describe(data, first);
    size_t second = first + kBurst;
    while (second < frames && data[second * 2] == 0 && data[second * 2 + 1] == 0)
        ++second;
    EXPECT_GE(second - first - kBurst, kHold + kPreRoll) << "the silence between: the hold, then the pre-roll";
    EXPECT_LT(second - first - kBurst, kHold + kPreRoll + kBufferFrames);
    ASSERT_EQ(m_signal.matchingFrames(data, second, kBurst), kBurst) << m_signal.describe(data, second, kBurst);
    EXPECT_EQ(frames - second - kBurst, kHold - (kBurst - 1 - lastLoud)) << "the trailing silence is the hold";
    EXPECT_EQ(s.frames, int64_t(frames));
}

// Losses while paused or waiting are not the take's: the count and the milliseconds leave them out.
TEST(RecordingSessionHeld, DropoutsInsideAPauseAreNotTheTakes)
{
    TempDir dir("tarvendo-session-held");
    auto engine = std::make_unique<test::ScriptedEngine>();
    test::ScriptedEngine& e = *engine;
    RecordingSession session(std::move(engine));
    TakeSettings settings;
    settings.outputPath = dir.file("held.wav");
    ASSERT_TRUE(session.start(settings).ok());
    e.drops = {1, 441};
    EXPECT_EQ(session.dropouts().count, 1);
    ASSERT_TRUE(session.pause());
    e.drops = {3, 4410};
    EXPECT_EQ(session.dropouts().count, 1) << "the pause's own losses do not show";
    ASSERT_TRUE(session.resume());
    e.drops = {4, 4851};
    const TakeSummary s = session.stop();
    EXPECT_EQ(s.dropouts.count, 2);
    EXPECT_EQ(s.dropouts.framesLost, 882);
    EXPECT_EQ(s.dropoutMs, 20);

    // A stop while paused completes the file with what came before the pause.
    settings.overwrite = true;
    ASSERT_TRUE(session.start(settings).ok());
    const std::vector<int16_t> kept(4096, 1234);
    e.deliver(kept);
    ASSERT_TRUE(session.pause());
    e.deliver(std::vector<int16_t>(4096, -999));
    const TakeSummary paused = session.stop();
    EXPECT_TRUE(paused.saved);
    EXPECT_FALSE(session.isPaused());
    const auto v = test::parseWav(settings.outputPath);
    ASSERT_TRUE(v.valid);
    const auto data = samplesOf(v);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), kept.begin(), kept.end()));
    EXPECT_EQ(paused.frames, 2048);
}

} // namespace
} // namespace tarvendo
