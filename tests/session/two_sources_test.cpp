// A take of two sources through the real capture engine, from a sound server of the
// test's own (PulseAudio, and PipeWire through its PulseAudio server): two pipe sources
// fed with different known signals, each captured on its own stream and mixed by the
// session. The file is compared with the saturated sum of the two signals sample for
// sample; a source unloaded mid-take leaves the other running; one that is gone before
// the start fails it with its name.
#include "KnownSignal.h"
#include "PulseServer.h"
#include "RecordingSession.h"
#include "TempDir.h"
#include "WaveInRecorder.h"
#include "wav_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <sys/stat.h>

namespace tarvendo {
namespace {

using testing::CapturedApart;
using testing::KnownSignal;
using testing::PulseServer;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kSeed = 0x2500'0001;

int16_t saturatedSum(int32_t a, int32_t b)
{
    return static_cast<int16_t>(std::clamp(a + b, -32768, 32767));
}

std::vector<int16_t> samplesOf(const std::string& path)
{
    const test::WavFileView wav = test::parseWav(path);
    std::vector<int16_t> samples(wav.dataSize / 2);
    if (wav.valid && wav.dataOffset + wav.dataSize <= wav.bytes.size())
        std::memcpy(samples.data(), wav.bytes.data() + wav.dataOffset, samples.size() * 2);
    return samples;
}

// The frame of `signal` in [from, to) that the take's frames [at, at + 2048) correlate
// with best, channel 0: found through the other source's audio and the saturation.
uint64_t bestLag(const std::vector<int16_t>& take, size_t at, const KnownSignal& signal, uint64_t from, uint64_t to)
{
    constexpr size_t kSpan = 2048;
    const std::vector<int16_t> wanted = signal.frames(from, size_t(to - from) + kSpan);
    double best = -1e300;
    uint64_t bestFrame = from;
    for (uint64_t lag = from; lag < to; ++lag) {
        double sum = 0.0;
        for (size_t k = 0; k < kSpan; ++k)
            sum += double(take[(at + k) * 2]) * wanted[size_t(lag - from + k) * 2];
        if (sum > best) {
            best = sum;
            bestFrame = lag;
        }
    }
    return bestFrame >= at ? bestFrame - at : 0;
}

class TwoSources : public ::testing::TestWithParam<PulseServer::Kind> {
protected:
    const uint32_t m_rateHz = PulseServer::serverRateHz(GetParam());

    void SetUp() override
    {
        ASSERT_TRUE(m_server.start(PulseServer::optionsFor(GetParam()))) << m_server.error();
        m_micModule = m_server.addPipeSource("test_mic", "测试麦克风");
        m_outModule = m_server.addPipeSource("test_out", "测试输出");
        ASSERT_GE(m_micModule, 0) << m_server.error();
        ASSERT_GE(m_outModule, 0) << m_server.error();
        m_server.exportClientEnvironment();
        auto engine = std::make_unique<WaveInRecorder>();
        m_rec = engine.get();
        m_session = std::make_unique<RecordingSession>(std::move(engine));
        m_session->setTakeEnded([this](const TakeSummary& s) { m_ended.push_back(s); });
        m_session->setSourceLost([this](const SourceLoss& loss) { m_lost.push_back(loss); });
    }
    void TearDown() override
    {
        m_session.reset();
        m_server.stop();
        PulseServer::clearClientEnvironment();
    }

    // Both sources run in real time, as a microphone and an output do, before the take;
    // their FIFOs hold nothing from before (PipeWire reads a pipe source only while
    // something records from it).
    void feed()
    {
        ASSERT_TRUE(m_server.startListening("test_mic")) << m_server.error();
        ASSERT_TRUE(m_server.startListening("test_out")) << m_server.error();
        ASSERT_TRUE(m_server.startFeedingSource("test_mic", m_mic));
        ASSERT_TRUE(m_server.startFeedingSource("test_out", m_out));
    }

    // The take's frame k: the two signals' saturated sum, or one alone where the other
    // began later (its first frame is preceded by silence for the difference).
    int16_t expected(size_t k, unsigned c, uint64_t mic, uint64_t out, size_t micFrom, size_t outFrom) const
    {
        return saturatedSum(k >= micFrom ? m_mic.sample(mic + k, c) : 0, k >= outFrom ? m_out.sample(out + k, c) : 0);
    }
    // Of the two, the one that began later begins at this take frame (the other at 0).
    std::pair<size_t, size_t> startsOf(const std::vector<int16_t>& take, uint64_t mic, uint64_t out) const
    {
        const size_t limit = m_rateHz / 50;
        for (size_t lead = 0; lead <= limit; ++lead) {
            for (const auto& [micFrom, outFrom] : {std::pair(lead, size_t(0)), std::pair(size_t(0), lead)}) {
                bool all = true;
                for (size_t k = 0; k < lead + 64 && all; ++k)
                    for (unsigned c = 0; c < 2 && all; ++c)
                        all = take[k * 2 + c] == expected(k, c, mic, out, micFrom, outFrom);
                if (all)
                    return {micFrom, outFrom};
            }
        }
        return {SIZE_MAX, SIZE_MAX};
    }

    void selectPair()
    {
        const int32_t index = m_rec->AddDevicePair("test_mic+test_out");
        ASSERT_GE(index, 0);
        ASSERT_TRUE(m_rec->SelectDevice(index));
    }

    // PCM at the server's own rate: every sample reaches the file as it was mixed.
    TakeSettings settings(const std::string& name) const
    {
        m_session->encoder().SetPCMFormat(int32_t(m_rateHz), 2, "", "");
        TakeSettings s;
        s.outputPath = m_dir.file(name);
        s.samplerateHz = int32_t(m_rateHz);
        s.channels = 2;
        return s;
    }

    // Pumps until the take has `ms` recorded, calling `each` between pumps.
    void pumpUntil(int64_t ms, const std::function<void()>& each = {})
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms + 10000);
        while (m_session->isRecording() && m_session->recordedMs() < ms && Clock::now() < deadline) {
            win::PumpMessages(std::chrono::milliseconds(20));
            if (each)
                each();
        }
        ASSERT_LT(Clock::now(), deadline) << "the take never reached " << ms << " ms";
    }

    // Where each fed signal stands in the take: the frames of mic and out at take frame 0.
    std::pair<uint64_t, uint64_t> alignment(const std::vector<int16_t>& take, uint64_t micFedAtStart,
                                            uint64_t outFedAtStart)
    {
        const uint64_t window = m_rateHz;
        const uint64_t mic = bestLag(take, m_rateHz / 2, m_mic, micFedAtStart > window ? micFedAtStart - window : 0,
                                     micFedAtStart + window);
        const uint64_t out = bestLag(take, m_rateHz / 2, m_out, outFedAtStart > window ? outFedAtStart - window : 0,
                                     outFedAtStart + window);
        return {mic, out};
    }

    PulseServer m_server;
    CapturedApart m_apart{m_server, "test_mic", "test_out"};
    TempDir m_dir{"tarvendo-two-sources"};
    const KnownSignal m_mic{kSeed, 2};
    const KnownSignal m_out{kSeed + 1, 2};
    int m_micModule = -1;
    int m_outModule = -1;
    WaveInRecorder* m_rec = nullptr;
    std::unique_ptr<RecordingSession> m_session;
    std::vector<TakeSummary> m_ended;
    std::vector<SourceLoss> m_lost;
};

// PulseAudio's pipe sources run on their feeds' clock, one clock for both. (PipeWire
// hands a pipe source's audio on in bursts a few quanta apart, and its arrival times
// wander by a couple of milliseconds: the mix may then read one of them between samples.)
class TwoSourcesOneClock : public TwoSources {};

TEST_P(TwoSourcesOneClock, TheTakeIsTheSaturatedSumOfBothSampleForSample)
{
    feed();
    selectPair();
    const uint64_t micFed = m_server.framesFedTo("test_mic");
    const uint64_t outFed = m_server.framesFedTo("test_out");
    const StartOutcome started = m_session->start(settings("both.wav"));
    ASSERT_TRUE(started.ok()) << started.reason;
    EXPECT_EQ(m_session->sourceCount(), 2);
    EXPECT_EQ(m_session->sourceNames(), (std::vector<std::string>{"测试麦克风", "测试输出"}));
    bool resampled = false;
    pumpUntil(6000, [&] {
        resampled = resampled || m_session->mix().isResampling();
        m_apart.note();
    });
    const TakeSummary summary = m_session->stop();
    ASSERT_TRUE(summary.saved) << summary.reason;
    EXPECT_FALSE(resampled) << "the two sources run on one clock: nothing is resampled";
    EXPECT_EQ(summary.dropouts.count, 0);
    EXPECT_TRUE(summary.sourcesLost.empty());

    const std::vector<int16_t> take = samplesOf(m_dir.file("both.wav"));
    const size_t frames = take.size() / 2;
    ASSERT_GT(frames, size_t(m_rateHz) * 5);
    const auto [mic, out] = alignment(take, micFed, outFed);
    EXPECT_LT(std::abs(m_apart.seconds(double(mic), double(out))), 0.020) << "aligned within 20 ms";
    const auto [micFrom, outFrom] = startsOf(take, mic, out);
    ASSERT_NE(micFrom, SIZE_MAX) << "the take begins with the sum, or with one source for at most 20 ms";
    size_t wrong = 0;
    size_t firstWrong = 0;
    for (size_t k = 0; k < frames; ++k) {
        for (unsigned c = 0; c < 2; ++c) {
            if (take[k * 2 + c] != expected(k, c, mic, out, micFrom, outFrom) && wrong++ == 0)
                firstWrong = k;
        }
    }
    EXPECT_EQ(wrong, 0u) << "first at frame " << firstWrong << " of " << frames;
}

TEST_P(TwoSources, ASourceRemovedMidTakeLeavesTheOtherAndTheTakeEndsClean)
{
    feed();
    selectPair();
    const uint64_t micFed = m_server.framesFedTo("test_mic");
    const uint64_t outFed = m_server.framesFedTo("test_out");
    ASSERT_TRUE(m_session->start(settings("lost.wav")).ok());
    pumpUntil(2000, [this] { m_apart.note(); });
    ASSERT_TRUE(m_server.unloadModule(m_outModule));
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (m_lost.empty() && Clock::now() < deadline)
        win::PumpMessages(std::chrono::milliseconds(20));
    ASSERT_EQ(m_lost.size(), 1u) << "the session tells which source went";
    EXPECT_EQ(m_lost[0].source, 1);
    EXPECT_EQ(m_lost[0].name, "测试输出");
    EXPECT_TRUE(m_session->isRecording()) << "the take goes on";
    EXPECT_TRUE(m_session->sourceLost(1));
    const int64_t lostAtMs = m_lost[0].atMs;
    EXPECT_GE(lostAtMs, 1900);
    EXPECT_LE(lostAtMs, 3000);
    pumpUntil(5000);
    const TakeSummary summary = m_session->stop();
    EXPECT_TRUE(m_ended.empty()) << "it did not end on its own";
    EXPECT_EQ(summary.end, TakeEnd::Stopped);
    ASSERT_TRUE(summary.saved) << summary.reason;
    ASSERT_EQ(summary.sourcesLost.size(), 1u);
    EXPECT_EQ(summary.sourcesLost[0].name, "测试输出");
    EXPECT_EQ(summary.sourcesLost[0].atMs, lostAtMs);

    // Both, then the microphone alone, unbroken to the end: sample for sample where the
    // two ran on one clock (see TwoSourcesOneClock).
    const std::vector<int16_t> take = samplesOf(m_dir.file("lost.wav"));
    const size_t frames = take.size() / 2;
    ASSERT_GT(double(frames), 4.9 * m_rateHz) << summary.durationMs << " ms said";
    const auto [mic, out] = alignment(take, micFed, outFed);
    EXPECT_LT(std::abs(m_apart.seconds(double(mic), double(out))), 0.020) << "aligned within 20 ms";
    if (GetParam() != PulseServer::Kind::PulseAudio)
        return;
    const auto [micFrom, outFrom] = startsOf(take, mic, out);
    ASSERT_NE(micFrom, SIZE_MAX);
    size_t both = 0;
    while (both < frames && take[both * 2] == expected(both, 0, mic, out, micFrom, outFrom) &&
           take[both * 2 + 1] == expected(both, 1, mic, out, micFrom, outFrom))
        ++both;
    EXPECT_GT(double(both), 1.5 * m_rateHz);
    EXPECT_LT(double(both), double(lostAtMs + 500) / 1000 * m_rateHz);
    // The server may pass a little silence, or the other source's tail, as the source goes.
    size_t alone = both;
    while (alone < frames && (take[alone * 2] != m_mic.sample(mic + alone, 0) || take[alone * 2 + 1] != m_mic.sample(mic + alone, 1)))
        ++alone;
    EXPECT_LT(double(alone - both), 0.2 * m_rateHz);
    size_t wrong = 0;
    for (size_t k = alone; k < frames; ++k)
        wrong += take[k * 2] != m_mic.sample(mic + k, 0) || take[k * 2 + 1] != m_mic.sample(mic + k, 1);
    EXPECT_EQ(wrong, 0u) << "the microphone alone from frame " << alone << " of " << frames;
}

TEST_P(TwoSources, ASourceGoneBeforeTheStartFailsItWithItsNameAndTouchesNothing)
{
    feed();
    selectPair();
    ASSERT_TRUE(m_server.unloadModule(m_outModule));
    const TakeSettings take = settings("never.wav");
    const StartOutcome outcome = m_session->start(take);
    EXPECT_EQ(outcome.step, StartStep::DeviceFailed);
    EXPECT_NE(outcome.reason.find("测试输出"), std::string::npos) << outcome.reason;
    EXPECT_FALSE(m_session->isRecording());
    EXPECT_FALSE(m_session->isCapturing()) << "the first source is closed again";
    struct stat st {};
    EXPECT_NE(::stat(take.outputPath.c_str(), &st), 0) << "no file was made";
    // Monitoring the pair refuses the same way.
    const StartOutcome monitoring = m_session->startMonitoring(int32_t(m_rateHz), 2);
    EXPECT_EQ(monitoring.step, StartStep::DeviceFailed);
    EXPECT_NE(monitoring.reason.find("测试输出"), std::string::npos) << monitoring.reason;
}

INSTANTIATE_TEST_SUITE_P(PulseAudio, TwoSourcesOneClock, ::testing::Values(PulseServer::Kind::PulseAudio),
                         testing::PulseServerKindName());
INSTANTIATE_TEST_SUITE_P(Servers, TwoSources,
                         ::testing::Values(PulseServer::Kind::PulseAudio, PulseServer::Kind::PipeWire),
                         testing::PulseServerKindName());

} // namespace
} // namespace tarvendo
