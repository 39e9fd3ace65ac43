// Two sources mixed into one take, on timelines made up here: each source delivers
// buffers at its own true rate and phase, with capture times that come late by up to a
// few milliseconds as a woken reader's do. The mix is checked against what it must hold:
// the saturated sum frame for frame where the clocks agree, a source's time within 5 ms
// where they drift, and the survivor alone after a loss.
#include "CountingNew.h"
#include "KnownSignal.h"
#include "SincInterpolator.h"
#include "SourceMix.h"
#include "TestSeed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace tarvendo {
namespace {

using testing::KnownSignal;
using Clock = SourceMix::Clock;

constexpr uint32_t kRate = 44100;
constexpr double kPi = 3.14159265358979323846;

int16_t saturatedSum(int32_t a, int32_t b)
{
    return static_cast<int16_t>(std::clamp(a + b, -32768, 32767));
}

// One source as a device delivers it: buffers of `bufferFrames` at its true rate, each
// handed on `latencySeconds` after its last frame was captured, its capture time told
// up to a few milliseconds late.
struct FakeSource {
    double rateHz = kRate;          // frames a second by the steady clock
    double startSeconds = 0.0;      // when frame 0 was captured
    size_t bufferFrames = 2560;
    double latencySeconds = 0.02;
    std::function<int16_t(uint64_t frame, unsigned channel)> sample;
    // Its frames are the signal's, which must outlive the source.
    void play(const KnownSignal& signal)
    {
        sample = [&signal](uint64_t f, unsigned c) { return signal.sample(f, c); };
    }
    // A stretch [from, to) of the source's frames that never comes (lost) or comes late.
    std::optional<std::pair<uint64_t, uint64_t>> gap;
    bool gapLost = true;
    // Instead: the stretch comes in its time, but told this much later than it was
    // captured, as a burst a server passed on late reads.
    double gapToldLateSeconds = 0.0;
    double endSeconds = 1e9;        // it delivers nothing captured after this
    // Handed on this much later than its reads show, for good (a server that passes its
    // stream on a graph cycle behind the other's), and the latency it tells: that delay,
    // in the server's steps of a millisecond or two.
    double deliveredLaterSeconds = 0.0;
    bool tellsLatency = false;

    uint64_t next = 0;
    uint64_t lost = 0; // skipped since the last push: the stream tells it with the next one
    int pushes = 0;
    bool done = false;

    double due() const
    {
        double at = startSeconds + double(next + bufferFrames) / rateHz + latencySeconds;
        // A late stretch reaches the reader only when the frames after it do.
        if (gap && !gapLost && gapToldLateSeconds == 0.0 && next >= gap->first && next < gap->second)
            at = startSeconds + double(gap->second) / rateHz + latencySeconds;
        return at;
    }
};

// Frame k, channel c of a take in which source b's frame 0 stands `lead` frames after
// source a's (a negative lead: a's after b's); each source is silence outside [0, end).
struct TwoSignals {
    const KnownSignal& a;
    const KnownSignal& b;
    uint64_t aEnd = UINT64_MAX;
    uint64_t bEnd = UINT64_MAX;

    int16_t at(size_t k, unsigned c, int64_t lead) const
    {
        const int64_t ia = int64_t(k) - std::max<int64_t>(0, -lead);
        const int64_t ib = int64_t(k) - std::max<int64_t>(0, lead);
        const int32_t va = ia >= 0 && uint64_t(ia) < aEnd ? a.sample(uint64_t(ia), c) : 0;
        const int32_t vb = ib >= 0 && uint64_t(ib) < bEnd ? b.sample(uint64_t(ib), c) : 0;
        return saturatedSum(va, vb);
    }
    // The lead within `range` of `near` that makes 256 frames from `from` on the sum.
    std::optional<int64_t> findLead(const std::vector<int16_t>& mixed, size_t channels, size_t from, int64_t near,
                                    int64_t range) const
    {
        for (int64_t lead = near - range; lead <= near + range; ++lead) {
            bool all = true;
            for (size_t k = from; all && k < from + 256 && k < mixed.size() / channels; ++k)
                for (unsigned c = 0; c < channels && all; ++c)
                    all = mixed[k * channels + c] == at(k, c, lead);
            if (all)
                return lead;
        }
        return std::nullopt;
    }
    // Frames in [from, to) where the take is not the sum.
    size_t mismatches(const std::vector<int16_t>& mixed, size_t channels, size_t from, size_t to, int64_t lead) const
    {
        size_t wrong = 0;
        for (size_t k = from; k < to; ++k) {
            bool same = true;
            for (unsigned c = 0; c < channels; ++c)
                same = same && mixed[k * channels + c] == at(k, c, lead);
            wrong += !same;
        }
        return wrong;
    }
};

class Timeline {
public:
    Timeline(int16_t channels, uint32_t seed) : m_channels(channels), m_random(seed) {}

    // Delivers both sources' buffers in the order they come until `seconds`, mixing after
    // each; every block out is appended to `mixed`.
    void run(SourceMix& mix, FakeSource (&sources)[2], double seconds, std::vector<int16_t>& mixed,
             const std::function<void(double now)>& afterEach = {})
    {
        std::vector<int16_t> buffer;
        std::vector<int16_t> block(4096 * size_t(m_channels));
        std::uniform_real_distribution<double> late(0.0, 0.003);
        for (;;) {
            int which = -1;
            for (int i = 0; i < 2; ++i) {
                if (!sources[i].done && (which < 0 || sources[i].due() < sources[which].due()))
                    which = i;
            }
            if (which < 0 || sources[which].due() > seconds)
                break;
            FakeSource& s = sources[which];
            if (s.startSeconds + double(s.next) / s.rateHz > s.endSeconds) {
                s.done = true;
                mix.end(which);
            } else if (s.gap && s.gapLost && s.gapToldLateSeconds == 0.0 && s.next >= s.gap->first &&
                       s.next < s.gap->second) {
                // The stream skips it, and says so with its next buffer.
                s.lost += s.gap->second - s.next;
                s.next = s.gap->second;
            } else {
                buffer.resize(s.bufferFrames * size_t(m_channels));
                for (size_t f = 0; f < s.bufferFrames; ++f)
                    for (unsigned c = 0; c < unsigned(m_channels); ++c)
                        buffer[f * size_t(m_channels) + c] = s.sample(s.next + f, c);
                // Late by up to 3 ms, and now and then by 5 ms more, never early.
                double lateBy = late(m_random) + (++s.pushes % 11 == 0 ? 0.005 : 0.0);
                if (s.gap && s.next >= s.gap->first && s.next < s.gap->second)
                    lateBy += s.gapToldLateSeconds;
                const double captured = s.startSeconds + double(s.next) / s.rateHz + lateBy + s.deliveredLaterSeconds;
                std::optional<std::chrono::microseconds> latency;
                if (s.tellsLatency)
                    latency = std::chrono::microseconds(
                        std::llround((0.004 + s.deliveredLaterSeconds + 0.0015 * (s.pushes % 3)) * 1e6));
                mix.push(which, buffer,
                         m_epoch + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(captured)),
                         latency, std::exchange(s.lost, 0));
                s.next += s.bufferFrames;
            }
            for (size_t n; (n = mix.pull(block)) > 0;)
                mixed.insert(mixed.end(), block.begin(), block.begin() + std::ptrdiff_t(n * size_t(m_channels)));
            if (afterEach)
                afterEach(s.due());
        }
    }

    static void drain(SourceMix& mix, std::vector<int16_t>& mixed, int16_t channels)
    {
        std::vector<int16_t> block(4096 * size_t(channels));
        for (size_t n; (n = mix.pull(block, true)) > 0;)
            mixed.insert(mixed.end(), block.begin(), block.begin() + std::ptrdiff_t(n * size_t(channels)));
    }

private:
    int16_t m_channels;
    std::mt19937 m_random;
    Clock::time_point m_epoch = Clock::now();
};

// ---------------------------------------------------------------- the interpolator

TEST(SincInterpolator, FractionZeroGivesTheSampleItself)
{
    const SincInterpolator interpolator;
    const KnownSignal signal(1, 1);
    const std::vector<int16_t> samples = signal.frames(0, 64);
    for (size_t at = SincInterpolator::kHalf - 1; at + SincInterpolator::kHalf < samples.size(); ++at)
        EXPECT_EQ(interpolator.at(&samples[at + 1 - SincInterpolator::kHalf], 1, 0.0), float(samples[at])) << at;
}

TEST(SincInterpolator, ReadsASineBetweenItsSamples)
{
    const SincInterpolator interpolator;
    const struct {
        double cyclesPerSample;
        double worst; // of the peak
    } rows[] = {{0.01, 1e-4}, {0.1, 1e-4}, {0.25, 2e-4}, {0.35, 1e-3}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cyclesPerSample);
        std::vector<int16_t> samples(256);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = int16_t(std::lround(30000.0 * std::sin(2 * kPi * row.cyclesPerSample * double(i) + 0.3)));
        double worst = 0.0;
        for (double fraction = 0.0; fraction < 1.0; fraction += 0.0371) {
            for (size_t at = 40; at < 200; at += 7) {
                const double exact = 30000.0 * std::sin(2 * kPi * row.cyclesPerSample * (double(at) + fraction) + 0.3);
                const double read = interpolator.at(&samples[at + 1 - SincInterpolator::kHalf], 1, fraction);
                worst = std::max(worst, std::abs(read - exact));
            }
        }
        // The samples themselves are rounded to half a step.
        EXPECT_LT(worst, row.worst * 30000.0 + 1.0);
    }
}

// ---------------------------------------------------------------- equal clocks

struct EqualRow {
    const char* name;
    double laterSeconds; // source 1 begins this much after source 0 (negative: before)
    size_t buffer0;
    size_t buffer1;
    int16_t channels;
    double deliveredLaterSeconds = 0.0; // source 1's, told by both streams' latencies
};

class EqualClocks : public ::testing::TestWithParam<EqualRow> {};

TEST_P(EqualClocks, GiveTheSaturatedSumSampleForSample)
{
    const EqualRow row = GetParam();
    const uint32_t seed = testing::testSeed(0x5EED0001);
    TARVENDO_TRACE_SEED(seed);
    const KnownSignal a(seed, unsigned(row.channels));
    const KnownSignal b(seed + 1, unsigned(row.channels));
    FakeSource sources[2];
    sources[0].bufferFrames = row.buffer0;
    sources[0].play(a);
    sources[1].startSeconds = row.laterSeconds;
    sources[1].bufferFrames = row.buffer1;
    sources[1].latencySeconds = 0.031;
    sources[1].play(b);
    sources[1].deliveredLaterSeconds = row.deliveredLaterSeconds;
    sources[0].tellsLatency = sources[1].tellsLatency = row.deliveredLaterSeconds > 0;
    if (row.laterSeconds < 0) {
        sources[0].startSeconds = -row.laterSeconds;
        sources[1].startSeconds = 0.0;
    }

    SourceMix mix;
    mix.prepare(kRate, row.channels, 2560);
    std::vector<int16_t> mixed;
    bool everResampled = false;
    Timeline timeline(row.channels, seed);
    timeline.run(mix, sources, 60.0, mixed, [&](double) { everResampled = everResampled || mix.isResampling(); });
    Timeline::drain(mix, mixed, row.channels);
    EXPECT_FALSE(everResampled) << "equal clocks pass untouched";

    // Source 1's frame 0 stands `lead` frames after source 0's; within 20 ms of the truth.
    const size_t ch = size_t(row.channels);
    const size_t frames = mixed.size() / ch;
    const auto trueLead = static_cast<int64_t>(std::llround(row.laterSeconds * kRate));
    const TwoSignals two{a, b};
    const std::optional<int64_t> lead = two.findLead(mixed, ch, size_t(std::abs(trueLead)) + kRate / 50, trueLead, kRate / 50);
    ASSERT_TRUE(lead) << "no alignment within 20 ms of the true one makes the take the sum";
    EXPECT_EQ(two.mismatches(mixed, ch, 0, frames, *lead), 0u) << "of " << frames << " frames";
    // Nothing was left out: the take runs to the end of both feeds, less a buffer.
    EXPECT_GT(double(frames), 59.8 * kRate);
    EXPECT_EQ(mix.framesLeftOut(0) + mix.framesLeftOut(1), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EqualClocks,
    ::testing::Values(EqualRow{"SecondLater", 0.037, 2560, 1764, 2}, EqualRow{"FirstLater", -0.053, 1024, 2560, 2},
                      EqualRow{"Together", 0.0, 2560, 2560, 2}, EqualRow{"Mono", 0.012, 2205, 4096, 1},
                      EqualRow{"SecondHandedOnAGraphCycleLater", 0.008, 2560, 1024, 2, 1024.0 / 48000}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- drifting clocks

// A tone's phase over a window of the take, as a time: what part of a period it lags
// the tone at the take's own time.
double toneOffsetSeconds(const std::vector<int16_t>& mixed, size_t channels, size_t from, size_t frames,
                         double toneHz, double takeStartSeconds)
{
    double sinSum = 0.0;
    double cosSum = 0.0;
    for (size_t k = from; k < from + frames; ++k) {
        const double t = takeStartSeconds + double(k) / kRate;
        sinSum += mixed[k * channels] * std::sin(2 * kPi * toneHz * t);
        cosSum += mixed[k * channels] * std::cos(2 * kPi * toneHz * t);
    }
    // mixed ~ sin(2 pi f (t - d)) = sin(wt) cos(wd) - cos(wt) sin(wd)
    return std::atan2(-cosSum, sinSum) / (2 * kPi * toneHz);
}

struct DriftRow {
    const char* name;
    double secondFaster; // source 1's clock against source 0's: 0.001 is 0.1 % fast
};

class DriftingClocks : public ::testing::TestWithParam<DriftRow> {};

TEST_P(DriftingClocks, KeepTheSecondSourceWithinFiveMillisecondsAndDropNothing)
{
    const DriftRow row = GetParam();
    const uint32_t seed = testing::testSeed(0x5EED0002);
    TARVENDO_TRACE_SEED(seed);
    constexpr double kToneHz = 50.0;   // source 1: its phase tells its time (a period is 20 ms)
    constexpr double kOtherHz = 1000.0; // source 0: whole periods in each window, so it drops out of the fit
    constexpr double kSeconds = 300.0;
    FakeSource sources[2];
    sources[0].startSeconds = 0.2;
    sources[0].sample = [](uint64_t f, unsigned) {
        return int16_t(std::lround(8000.0 * std::sin(2 * kPi * kOtherHz * double(f) / kRate)));
    };
    sources[1].rateHz = kRate * (1.0 + row.secondFaster);
    sources[1].startSeconds = 0.2 + 0.0123;
    sources[1].bufferFrames = 1764;
    sources[1].latencySeconds = 0.045;
    const double start1 = sources[1].startSeconds;
    const double rate1 = sources[1].rateHz;
    sources[1].sample = [&](uint64_t f, unsigned) {
        const double captured = start1 + double(f) / rate1;
        return int16_t(std::lround(12000.0 * std::sin(2 * kPi * kToneHz * captured)));
    };

    SourceMix mix;
    mix.prepare(kRate, 1, 2560);
    std::vector<int16_t> mixed;
    double mostRatio = 0.0;
    Timeline timeline(1, seed);
    timeline.run(mix, sources, kSeconds, mixed,
                 [&](double) { mostRatio = std::max(mostRatio, std::abs(mix.ratio() - 1.0)); });
    EXPECT_EQ(mix.framesLeftOut(1), 0) << "nothing of source 1 left out";
    EXPECT_LT(double(mix.framesFilled(1)), 0.02 * kRate) << "no silence but the start's";
    EXPECT_LT(mostRatio, 0.003);

    // Source 0's frame 0 is the take's frame 0, captured at 0.2 s.
    const size_t window = kRate / 10; // 5 periods of the tone, 100 of the other
    double first = 0.0;
    double previous = 0.0;
    double worst = 0.0;
    double worstStep = 0.0;
    for (size_t from = 0; from + window <= mixed.size(); from += window) {
        const double offset = toneOffsetSeconds(mixed, 1, from, window, kToneHz, 0.2);
        if (from == 0)
            first = previous = offset;
        worst = std::max(worst, std::abs(offset - first));
        worstStep = std::max(worstStep, std::abs(offset - previous));
        previous = offset;
    }
    EXPECT_LT(std::abs(first), 0.020) << "aligned within 20 ms at the start";
    EXPECT_LT(worst, 0.005) << "the offset stays within 5 ms of the start's";
    // A block dropped or repeated would move the tone by 18 ms (58 ms, less whole periods).
    EXPECT_LT(worstStep, 0.0005);
    EXPECT_GT(double(mixed.size()), (kSeconds - 0.5) * kRate);

    // Where source 1 was read between samples the take is still the two tones: what is
    // left after fitting both over a period of the slow one is small. (Over longer spans
    // the controller's small corrections show as a few microseconds of phase.)
    const size_t period = kRate / 50;
    double residual = 0.0;
    for (size_t from = mixed.size() / 2; from + period <= mixed.size(); from += mixed.size() / 40) {
        const double d = toneOffsetSeconds(mixed, 1, from, period, kToneHz, 0.2);
        for (size_t k = from; k < from + period; ++k) {
            const double t = 0.2 + double(k) / kRate;
            const double model = 12000.0 * std::sin(2 * kPi * kToneHz * (t - d)) +
                                 std::round(8000.0 * std::sin(2 * kPi * kOtherHz * double(k) / kRate));
            residual = std::max(residual, std::abs(mixed[k] - model));
        }
    }
    EXPECT_LT(residual, 12000.0 * 2e-3) << "resampled within -54 dB of the tone";
}

INSTANTIATE_TEST_SUITE_P(Rows, DriftingClocks,
                         ::testing::Values(DriftRow{"TenthOfAPercentFast", 0.001},
                                           DriftRow{"TenthOfAPercentSlow", -0.001},
                                           DriftRow{"HundredPpmFast", 0.0001},
                                           DriftRow{"ThirtyPpmSlow", -0.00003}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- losses and stalls

struct LossRow {
    const char* name;
    int lost;            // the source that ends at 10 s
};

class LostSource : public ::testing::TestWithParam<LossRow> {};

TEST_P(LostSource, LeavesTheOtherRunningAloneUnbroken)
{
    const LossRow row = GetParam();
    const KnownSignal a(11, 2);
    const KnownSignal b(12, 2);
    FakeSource sources[2];
    sources[0].play(a);
    sources[1].play(b);
    sources[1].bufferFrames = 2205;
    sources[size_t(row.lost)].endSeconds = 10.0;

    SourceMix mix;
    mix.prepare(kRate, 2, 2560);
    std::vector<int16_t> mixed;
    Timeline timeline(2, 7);
    timeline.run(mix, sources, 30.0, mixed);
    Timeline::drain(mix, mixed, 2);
    EXPECT_TRUE(mix.hasEnded(row.lost));

    // Both started together; the lead is the start's estimate, within a few ms.
    const size_t frames = mixed.size() / 2;
    TwoSignals two{a, b};
    (row.lost == 0 ? two.aEnd : two.bEnd) = sources[size_t(row.lost)].next;
    const std::optional<int64_t> lead = two.findLead(mixed, 2, kRate, 0, kRate / 200);
    ASSERT_TRUE(lead);
    EXPECT_EQ(two.mismatches(mixed, 2, 0, frames, *lead), 0u)
        << "the take is both, then the survivor alone from where the other's audio ended";
    EXPECT_GT(double(frames), 29.8 * kRate) << "it runs on to the survivor's end";
}

INSTANTIATE_TEST_SUITE_P(Rows, LostSource, ::testing::Values(LossRow{"First", 0}, LossRow{"Second", 1}),
                         [](const auto& row) { return std::string(row.param.name); });

struct StallRow {
    const char* name;
    bool lost; // the stretch never comes (a hole the stream counts and tells with its next buffer) or comes late
};

class StalledSource : public ::testing::TestWithParam<StallRow> {};

TEST_P(StalledSource, IsSilenceMeanwhileAndInStepAfter)
{
    const StallRow row = GetParam();
    const KnownSignal a(21, 2);
    const KnownSignal b(22, 2);
    FakeSource sources[2];
    sources[0].play(a);
    sources[1].play(b);
    // Two seconds of source 1, from 10 s on.
    sources[1].gap = std::pair<uint64_t, uint64_t>(2560 * 172, 2560 * 206);
    sources[1].gapLost = row.lost;

    SourceMix mix;
    mix.prepare(kRate, 2, 2560);
    std::vector<int16_t> mixed;
    Timeline timeline(2, 9);
    timeline.run(mix, sources, 25.0, mixed);
    const size_t frames = mixed.size() / 2;
    ASSERT_GT(double(frames), 24.0 * kRate);

    // Source 0 runs through unbroken; source 1 is there before and after the stall, and
    // silent for the stretch it did not give in time. Audio that came late is put back in
    // step to the frame; a stretch lost is measured by the times, within a few ms.
    const uint64_t gapFrom = sources[1].gap->first;
    const uint64_t gapTo = sources[1].gap->second;
    const TwoSignals two{a, b};
    const std::optional<int64_t> before = two.findLead(mixed, 2, kRate, 0, kRate / 200);
    ASSERT_TRUE(before);
    const size_t gapStart = size_t(int64_t(gapFrom) + std::max<int64_t>(*before, 0));
    EXPECT_EQ(two.mismatches(mixed, 2, 0, gapStart, *before), 0u);
    const size_t resumed = size_t(gapTo) + kRate / 10;
    const std::optional<int64_t> after = two.findLead(mixed, 2, resumed, *before, row.lost ? kRate / 200 : 0);
    ASSERT_TRUE(after) << "in step after the stall";
    EXPECT_EQ(two.mismatches(mixed, 2, resumed, frames, *after), 0u);
    size_t silentInGap = 0;
    for (size_t k = gapStart; k < size_t(gapTo); ++k)
        silentInGap += mixed[k * 2] == a.sample(k - size_t(std::max<int64_t>(-*before, 0)), 0);
    // Of a late stretch, what came after the stall threshold had filled its time is kept.
    EXPECT_GE(double(silentInGap), (row.lost ? 1.9 : 1.4) * kRate);
    EXPECT_EQ(mix.framesLeftOut(0), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, StalledSource,
                         ::testing::Values(StallRow{"Lost", true}, StallRow{"Late", false}),
                         [](const auto& row) { return std::string(row.param.name); });

// A short stretch of source 1 that is lost (its next buffer's time jumps ahead for good),
// or that comes told 50 ms late (a server passing an output's monitor on in a late
// burst): the loss is silence for its length and in step after; the late stretch is no
// loss at all, the take the sum sample for sample throughout.
struct ShortRow {
    const char* name;
    bool lost;
};

class ShortStretch : public ::testing::TestWithParam<ShortRow> {};

TEST_P(ShortStretch, LostIsSilenceForItsLengthAndLateIsNoLoss)
{
    const ShortRow row = GetParam();
    const KnownSignal a(31, 2);
    const KnownSignal b(32, 2);
    FakeSource sources[2];
    sources[0].play(a);
    sources[1].play(b);
    // Two buffers (116 ms) at 5.8 s.
    constexpr uint64_t kFrom = 2560 * 100, kTo = 2560 * 102;
    sources[1].gap = std::pair<uint64_t, uint64_t>(kFrom, kTo);
    sources[1].gapLost = row.lost;
    sources[1].gapToldLateSeconds = row.lost ? 0.0 : 0.05;

    SourceMix mix;
    mix.prepare(kRate, 2, 2560);
    std::vector<int16_t> mixed;
    bool everResampled = false;
    Timeline timeline(2, 11);
    timeline.run(mix, sources, 20.0, mixed, [&](double) { everResampled = everResampled || mix.isResampling(); });
    const size_t frames = mixed.size() / 2;
    ASSERT_GT(double(frames), 19.0 * kRate);
    const TwoSignals two{a, b};
    const std::optional<int64_t> before = two.findLead(mixed, 2, kRate, 0, kRate / 200);
    ASSERT_TRUE(before);
    EXPECT_EQ(mix.framesLeftOut(0) + mix.framesLeftOut(1), 0);
    if (!row.lost) {
        EXPECT_EQ(two.mismatches(mixed, 2, 0, frames, *before), 0u) << "of " << frames;
        EXPECT_FALSE(everResampled);
        return;
    }
    const size_t gapStart = size_t(int64_t(kFrom) + std::max<int64_t>(*before, 0));
    EXPECT_EQ(two.mismatches(mixed, 2, 0, gapStart, *before), 0u);
    // The stream told the loss: silence exactly as long, and source 1 in step again after.
    const size_t lostFrames = size_t(kTo - kFrom);
    EXPECT_EQ(two.mismatches(mixed, 2, gapStart + lostFrames, frames, *before), 0u);
    size_t silent = 0;
    for (size_t k = gapStart; k < gapStart + lostFrames; ++k)
        silent += mixed[k * 2] == a.sample(k - size_t(std::max<int64_t>(-*before, 0)), 0);
    EXPECT_EQ(silent, lostFrames) << "the loss is silence";
}

INSTANTIATE_TEST_SUITE_P(Rows, ShortStretch, ::testing::Values(ShortRow{"Lost", true}, ShortRow{"ToldLate", false}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- gains

TEST(SourceMix, GainsScaleEachSourceAndTheSumSaturates)
{
    const struct {
        float gain0, gain1;
        int16_t sample0, sample1;
        int16_t mixed;
    } rows[] = {
        {1.0f, 1.0f, 20000, 20000, 32767},   {1.0f, 1.0f, -20000, -20000, -32768},
        {0.5f, 2.0f, 10000, 10001, 25002},   {2.0f, 2.0f, -9000, -9000, -32768},
        {0.0f, 1.0f, 30000, -123, -123},     {1.0f, 0.25f, 100, 3, 101}, // 100.75 rounds up
        {8.0f, 1.0f, 1000, 0, 4000},         // gains stop at kMaxGain
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.gain0 << " x " << row.sample0 << " + " << row.gain1 << " x "
                                          << row.sample1);
        SourceMix mix;
        mix.prepare(kRate, 1, 512);
        mix.setGain(0, row.gain0);
        mix.setGain(1, row.gain1);
        const std::vector<int16_t> first(kRate, row.sample0);
        const std::vector<int16_t> second(kRate, row.sample1);
        mix.push(0, first, std::nullopt);
        mix.push(1, second, std::nullopt);
        std::vector<int16_t> out(512);
        ASSERT_EQ(mix.pull(out), 512u);
        EXPECT_EQ(out[100], row.mixed);
        EXPECT_EQ(mix.peak(0), std::min<int32_t>(int32_t(std::lround(std::abs(row.sample0) * mix.gain(0))), 32768));
    }
}

// ---------------------------------------------------------------- the buffer path

TEST(SourceMix, PushAndPullAllocateNothing)
{
    SourceMix mix;
    mix.prepare(kRate, 2, 2560);
    const KnownSignal a(31, 2);
    const std::vector<int16_t> buffer = a.frames(0, 2560);
    std::vector<int16_t> block(2560 * 2);
    const auto start = Clock::now();
    // Source 1 drifts, so the interpolating path runs too.
    uint64_t frames1 = 0;
    testing::allocations::news.store(0);
    testing::allocations::counting.store(true);
    for (int i = 0; i < 2000; ++i) {
        mix.push(0, buffer, start + std::chrono::microseconds(int64_t(i) * 2560 * 1000000 / kRate));
        mix.push(1, buffer, start + std::chrono::microseconds(int64_t(double(frames1) * 1e6 / (kRate * 1.002))));
        frames1 += 2560;
        while (mix.pull(block) > 0) {
        }
    }
    testing::allocations::counting.store(false);
    EXPECT_EQ(testing::allocations::news.load(), 0);
    EXPECT_TRUE(mix.isResampling());
}

} // namespace
} // namespace tarvendo
