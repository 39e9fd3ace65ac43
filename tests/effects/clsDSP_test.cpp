/*
 * Checks the clsDSP sample processor from the outside: its settings and their limits, each effect
 * alone, the whole chain, and the state it carries from one buffer to the next. Many tests build a
 * processor with `configured`, pass seeded noise or an impulse through `run`, and compare the
 * 16-bit output exactly. Expected values come from small tables, from other instances fed
 * differently, or from the plain `ref...` functions, which redo the arithmetic one channel and one
 * effect at a time. Those references repeat the numbers set in `tune`, so the two must change
 * together.
 */
#include "IIRFilter.h"
#include "RaisedError.h"
#include "clsDSP.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {
using tarvendo::clsDSP;
using tarvendo::IIRFilter;
using tarvendo::RaisedError;

// Every subset of these flags is numerically no greater than kAll, which lets freezeCases count
// from 0 to kAll and reach them all.
constexpr int32_t kAll = clsDSP::Amplify | clsDSP::Echo | clsDSP::PhaseShift | clsDSP::Equalizer;

// The seed fixes the sequence, so two calls with the same arguments give equal signals. Another
// standard library may turn the same seed into different samples, so no expected value may be
// hard-coded from this noise.
std::vector<int16_t> randomSamples(size_t n, unsigned seed, double sigma = 8000.0)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, sigma);
    std::vector<int16_t> v(n);
    // The clamp has to come before the cast: with a sigma of 20000 about one draw in ten falls
    // outside the 16-bit range, and converting such a double to int16_t is undefined.
    for (auto& s : v)
        s = static_cast<int16_t>(std::clamp(std::round(dist(rng)), -32768.0, 32767.0));
    return v;
}

// The stride of 2 makes this fit for stereo only; `ch` is 0 for left and 1 for right. A mono
// vector would lose every second sample.
std::vector<int16_t> channel(const std::vector<int16_t>& interleaved, int ch)
{
    std::vector<int16_t> v;
    for (size_t i = static_cast<size_t>(ch); i < interleaved.size(); i += 2)
        v.push_back(interleaved[i]);
    return v;
}

// The length comes from `left`, so `right` must hold at least as many samples.
std::vector<int16_t> interleave(const std::vector<int16_t>& left, const std::vector<int16_t>& right)
{
    std::vector<int16_t> v;
    for (size_t i = 0; i < left.size(); ++i) {
        v.push_back(left[i]);
        v.push_back(right[i]);
    }
    return v;
}

// A processor with every effect tuned away from its defaults.
void tune(clsDSP& dsp, int32_t effects = kAll)
{
    dsp.setAmplifyDB(4);
    dsp.setEchoLength(7);
    dsp.setEchoAmp(-0.6f);
    dsp.setPhaseShiftDry(0.7f);
    dsp.setPhaseShiftWet(0.9f);
    dsp.setPhaseShiftFeedback(0.6f);
    dsp.setPhaseShiftSweepRate(1.5f);
    dsp.setPhaseShiftSweepRange(5.0f);
    dsp.setPhaseShiftFrequency(150.0f);
    // These gains need a processor with at least seven bands. They reappear in kTunedGains, and
    // the settings above reappear as literals in refChain; changing one copy without the other
    // makes the reference comparisons fail.
    const float gains[] = {6, -12, 3, 12, -5, 0, 9};
    for (int32_t i = 0; i < 7; ++i)
        dsp.setEqualizerBandGainDB(i, gains[i]);
    dsp.setEffectsUsed(effects);
}

// `effects` only selects what is switched on. Every effect receives its tuned settings, so a test
// may switch one on later without setting it up.
clsDSP configured(int32_t rate, int16_t channels, int32_t effects = kAll)
{
    clsDSP dsp;
    dsp.setSamplerate(rate);
    dsp.setChannels(channels);
    tune(dsp, effects);
    return dsp;
}

// The samples are taken by value and processed in place, so the caller's vector stays available
// for comparison. The processor is taken by reference: its state moves on, and a second call
// continues the same stream.
std::vector<int16_t> run(clsDSP& dsp, std::vector<int16_t> samples)
{
    dsp.ProcessSamples(samples);
    return samples;
}

TEST(clsDSP, Defaults)
{
    const clsDSP dsp;
    EXPECT_EQ(dsp.samplerate(), 0);
    EXPECT_EQ(dsp.Channels(), 0);
    EXPECT_EQ(dsp.EffectsUsed(), 0);
    EXPECT_EQ(dsp.EchoLength(), 100);
    EXPECT_EQ(dsp.EchoAmp(), 0.4f);
    EXPECT_EQ(dsp.AmplifyDB(), 3);
    EXPECT_EQ(dsp.PhaseShiftDry(), 1.0f);
    EXPECT_EQ(dsp.PhaseShiftWet(), 1.0f);
    EXPECT_EQ(dsp.PhaseShiftFeedback(), 0.5f);
    EXPECT_EQ(dsp.PhaseShiftSweepRate(), 1.0f);
    EXPECT_EQ(dsp.PhaseShiftSweepRange(), 4.0f);
    EXPECT_EQ(dsp.PhaseShiftFrequency(), 100.0f);
    EXPECT_EQ(dsp.EqualizerBands(), 7);
    // Seven bands exist from the start, but their upper edge depends on the samplerate, so the
    // centres read 0 until one is set.
    for (int32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(dsp.EqualizerBandGainDB(i), 0.0f);
        EXPECT_EQ(dsp.EqualizerBandFrequency(i), 0) << "no rate yet";
    }
}

// `set` makes the call that must be refused and `get` reads the same setting back as int32_t, so
// one test body serves samplerate, channels and bands.
struct RejectCase {
    const char* name;
    std::function<void(clsDSP&)> set;
    std::function<int32_t(const clsDSP&)> get;
    int32_t before;
    const char* text;
};

class RejectedSetting : public ::testing::TestWithParam<RejectCase> {};

TEST_P(RejectedSetting, Raises32000AndKeepsTheValue)
{
    const auto& c = GetParam();
    clsDSP dsp;
    // These starting values all differ from the defaults (0, 0 and 7), so a setter that reset the
    // value instead of keeping it would be noticed.
    dsp.setSamplerate(22050);
    dsp.setChannels(1);
    dsp.setEqualizerBands(5);
    // FAIL returns from the test when the call is accepted, so the last check runs only after a
    // RaisedError. An exception of an unrelated type passes this catch and is reported by the
    // framework as a failure.
    try {
        c.set(dsp);
        FAIL() << "accepted";
    } catch (const RaisedError& e) {
        EXPECT_EQ(e.number(), 32000);
        EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_EQ(c.get(dsp), c.before);
}

const auto rate = [](const clsDSP& d) { return d.samplerate(); };
const auto channels = [](const clsDSP& d) { return int32_t{d.Channels()}; };
const auto bands = [](const clsDSP& d) { return d.EqualizerBands(); };

INSTANTIATE_TEST_SUITE_P(
    Table, RejectedSetting,
    ::testing::Values(RejectCase{"Rate0", [](clsDSP& d) { d.setSamplerate(0); }, rate, 22050, "invalid samplerate"},
                      RejectCase{"RateNegative", [](clsDSP& d) { d.setSamplerate(-44100); }, rate, 22050, "invalid samplerate"},
                      RejectCase{"Rate96001", [](clsDSP& d) { d.setSamplerate(96001); }, rate, 22050, "invalid samplerate"},
                      RejectCase{"Channels0", [](clsDSP& d) { d.setChannels(0); }, channels, 1, "invalid channels"},
                      RejectCase{"Channels3", [](clsDSP& d) { d.setChannels(3); }, channels, 1, "invalid channels"},
                      RejectCase{"Bands0", [](clsDSP& d) { d.setEqualizerBands(0); }, bands, 5, "Out Of Bounds!"},
                      RejectCase{"Bands11", [](clsDSP& d) { d.setEqualizerBands(11); }, bands, 5, "Out Of Bounds!"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(clsDSP, AcceptsTheLimits)
{
    clsDSP dsp;
    // Each loop takes both ends of an accepted range, next to values the RejectedSetting table
    // refuses: 0 and 96001 for the rate, 0 and 3 for channels, 0 and 11 for bands.
    for (int32_t r : {1, 96000}) {
        dsp.setSamplerate(r);
        EXPECT_EQ(dsp.samplerate(), r);
    }
    for (int16_t c : {2, 1}) {
        dsp.setChannels(c);
        EXPECT_EQ(dsp.Channels(), c);
    }
    for (int32_t b : {1, 10}) {
        dsp.setEqualizerBands(b);
        EXPECT_EQ(dsp.EqualizerBands(), b);
    }
}

TEST(clsDSP, EchoAmpIsKeptWithinPointNine)
{
    // The cap applies to the magnitude and keeps the sign. At 1.0 a repeat would return at full
    // level forever; at 0.9 each one is a tenth weaker than the last.
    const std::pair<float, float> table[] = {{1.0f, 0.9f}, {0.9f, 0.9f}, {0.5f, 0.5f}, {-0.3f, -0.3f}, {-1.0f, -0.9f}, {-50.0f, -0.9f}};
    clsDSP dsp;
    for (auto [in, stored] : table) {
        dsp.setEchoAmp(in);
        EXPECT_EQ(dsp.EchoAmp(), stored) << in;
    }
}

// Until both the rate and the channel count are known nothing changes.
TEST(clsDSP, UnconfiguredLeavesBuffersAlone)
{
    const auto input = randomSamples(1000, 1);
    clsDSP fresh;
    // The default gain is 3 dB, so amplification alone would alter this noise if it ran; unchanged
    // output shows that the effects were skipped.
    fresh.setEffectsUsed(kAll);
    EXPECT_EQ(run(fresh, input), input);
    clsDSP rateOnly;
    rateOnly.setSamplerate(44100);
    tune(rateOnly);
    EXPECT_EQ(run(rateOnly, input), input);
    clsDSP channelsOnly;
    channelsOnly.setChannels(2);
    tune(channelsOnly);
    EXPECT_EQ(run(channelsOnly, input), input);
}

// The centres form a geometric series from 80 Hz to a third of the rate. At 44100 Hz the top is
// 14700, the ratio is (14700 / 80)^(1/6), about 2.384, and the second band falls at 190.75, which
// reads back as 191.
struct CentreCase {
    int32_t rate;
    std::vector<int32_t> centres;
};

class BandCentres : public ::testing::TestWithParam<CentreCase> {};

TEST_P(BandCentres, SevenBandsAtEachRate)
{
    clsDSP dsp;
    dsp.setSamplerate(GetParam().rate);
    dsp.setChannels(2);
    std::vector<int32_t> got;
    for (int32_t i = 0; i < dsp.EqualizerBands(); ++i)
        got.push_back(dsp.EqualizerBandFrequency(i));
    // Comparing whole vectors checks the number of bands as well as their centres.
    EXPECT_EQ(got, GetParam().centres);
}

INSTANTIATE_TEST_SUITE_P(Rates, BandCentres,
                         ::testing::Values(CentreCase{44100, {80, 191, 455, 1084, 2586, 6165, 14700}},
                                           CentreCase{22050, {80, 170, 361, 767, 1629, 3460, 7350}},
                                           CentreCase{11025, {80, 151, 287, 542, 1026, 1942, 3675}},
                                           CentreCase{8000, {80, 144, 257, 462, 829, 1487, 2667}}),
                         [](const auto& row) { return std::to_string(row.param.rate); });

TEST(clsDSP, TenBandsSpreadLogarithmicallyAndDropGains)
{
    clsDSP dsp;
    dsp.setSamplerate(48000);
    dsp.setChannels(1);
    // An index stands for another frequency once the band count changes: band 2 moves from 80 *
    // 200^(2/6), about 468 Hz, to 80 * 200^(2/9), about 260 Hz. The gain set here must therefore
    // read 0 afterwards.
    dsp.setEqualizerBandGainDB(2, 6.0f);
    EXPECT_EQ(dsp.EqualizerBandGainDB(2), 6.0f);
    dsp.setEqualizerBands(10);
    ASSERT_EQ(dsp.EqualizerBands(), 10);
    EXPECT_EQ(dsp.EqualizerBandFrequency(0), 80);
    EXPECT_EQ(dsp.EqualizerBandFrequency(9), 16000);
    const double ratio = std::pow(16000.0 / 80.0, 1.0 / 9.0);
    for (int32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(dsp.EqualizerBandGainDB(i), 0.0f);
        // Half a hertz of tolerance allows for centres being read back as whole numbers.
        EXPECT_NEAR(dsp.EqualizerBandFrequency(i), 80.0 * std::pow(ratio, i), 0.5) << i;
    }
}

// One band sits at the geometric middle of the range: sqrt(80 * top).
TEST(clsDSP, OneBandSitsInTheMiddle)
{
    // At 8000 Hz the top is 2667, and sqrt(80 * 2667) is 461.9, which reads back as 462.
    const std::pair<int32_t, int32_t> table[] = {{44100, 1084}, {22050, 767}, {11025, 542}, {8000, 462}};
    for (auto [r, centre] : table) {
        clsDSP dsp;
        dsp.setSamplerate(r);
        dsp.setChannels(1);
        dsp.setEqualizerBands(1);
        EXPECT_EQ(dsp.EqualizerBandFrequency(0), centre) << r;
    }
}

struct AmpCase {
    const char* name;
    int32_t db;
    int16_t in;
    int16_t out;
};

class Amplifier : public ::testing::TestWithParam<AmpCase> {};

TEST_P(Amplifier, ScalesAndSaturates)
{
    const auto& c = GetParam();
    clsDSP dsp = configured(44100, 1, clsDSP::Amplify);
    dsp.setAmplifyDB(c.db);
    // The braces matter in the expected value: they make one element holding c.out, where
    // parentheses would ask for c.out zeros.
    EXPECT_EQ(run(dsp, {c.in}), std::vector<int16_t>{c.out});
}

INSTANTIATE_TEST_SUITE_P(Table, Amplifier,
                         ::testing::Values(AmpCase{"Plus3", 3, 1000, 1413}, AmpCase{"Plus3Saturates", 3, 30000, 32767},
                                           AmpCase{"Plus3SaturatesLow", 3, -30000, -32768},
                                           AmpCase{"ZeroKeeps", 0, -32768, -32768}, AmpCase{"ZeroKeepsTop", 0, 32767, 32767},
                                           AmpCase{"Minus6", -6, 1000, 501}, AmpCase{"Minus6Negative", -6, -999, -501},
                                           AmpCase{"Minus12", -12, 32767, 8231}),
                         [](const auto& row) { return std::string(row.param.name); });

struct EchoCase {
    const char* name;
    float amp;
    std::vector<int16_t> atMultiplesOf8; // elements 0, 8, 16, 24
};

class EchoRepeats : public ::testing::TestWithParam<EchoCase> {};

TEST_P(EchoRepeats, ImpulseDecaysEveryDelay)
{
    // At 8000 Hz an echo length of 1 ms is 8 delay cells, so the impulse at element 0 returns at
    // 8, 16 and 24, multiplied by the amp each time: 16000, 8000, 4000, 2000 for 0.5. With a
    // negative amp the sign alternates.
    clsDSP dsp = configured(8000, 1, clsDSP::Echo);
    dsp.setEchoLength(1);
    dsp.setEchoAmp(GetParam().amp);
    std::vector<int16_t> in(32, 0);
    in[0] = 16000;
    const auto out = run(dsp, in);
    // Starting from zeros also demands silence at the 28 elements that hold no repeat.
    std::vector<int16_t> expected(32, 0);
    for (size_t k = 0; k < 4; ++k)
        expected[8 * k] = GetParam().atMultiplesOf8[k];
    EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, EchoRepeats,
                         ::testing::Values(EchoCase{"Half", 0.5f, {16000, 8000, 4000, 2000}},
                                           EchoCase{"MinusHalf", -0.5f, {16000, -8000, 4000, -2000}},
                                           EchoCase{"CappedAtPointNine", 5.0f, {16000, 14400, 12960, 11664}}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(clsDSP, EchoSaturatesTheSum)
{
    clsDSP dsp = configured(8000, 1, clsDSP::Echo);
    dsp.setEchoLength(1);
    dsp.setEchoAmp(0.9f);
    std::vector<int16_t> in(9, 0);
    // The echo of the first pulse, 27000, meets the second pulse at element 8. Their sum of 57000
    // must be held at the top instead of wrapping to -8536.
    in[0] = 30000;
    in[8] = 30000;
    EXPECT_EQ(run(dsp, in)[8], 32767);
}

// A length that leaves no delay cells passes the samples unchanged.
TEST(clsDSP, EchoWithoutDelayPasses)
{
    // 100 Hz with 4 ms comes to 0.4 of a cell, which rounds to none; the other two rows give a
    // zero and a negative length directly.
    const std::pair<int32_t, int32_t> table[] = {{44100, 0}, {44100, -5}, {100, 4}};
    const auto input = randomSamples(500, 2);
    for (auto [r, ms] : table) {
        clsDSP dsp = configured(r, 2, clsDSP::Echo);
        dsp.setEchoLength(ms);
        EXPECT_EQ(run(dsp, input), input) << r << " Hz, " << ms << " ms";
    }
}

// Each channel's echo returns in that channel after the full length.
TEST(clsDSP, StereoEchoStaysInItsChannel)
{
    clsDSP dsp = configured(11025, 2, clsDSP::Echo);
    dsp.setEchoLength(1); // 11 frames
    dsp.setEchoAmp(0.5f);
    std::vector<int16_t> in(2 * 40, 0);
    in[0] = 10000;
    const auto out = run(dsp, in);
    const auto left = channel(out, 0), right = channel(out, 1);
    EXPECT_EQ(left[11], 5000);
    EXPECT_EQ(left[22], 2500);
    // The impulse and its repeats fall at frames 0, 11, 22 and 33, and the next at 44 is past the
    // end, so exactly four of the 40 left samples are not zero.
    EXPECT_EQ(std::count(left.begin(), left.end(), 0), 40 - 4);
    EXPECT_EQ(right, std::vector<int16_t>(40, 0));
}

// Every effect keeps a state per channel: an impulse in one channel never
// reaches the other, and each channel of a stereo stream comes out exactly as
// the same signal would through a mono processor.
TEST(clsDSP, StereoChannelsAreIndependentSignals)
{
    for (int32_t r : {8000, 44100}) {
        std::vector<int16_t> impulse(2000, 0);
        impulse[3] = 20000;
        const auto silence = std::vector<int16_t>(2000, 0);
        clsDSP stereo = configured(r, 2);
        const auto out = run(stereo, interleave(impulse, silence));
        EXPECT_EQ(channel(out, 1), silence) << r;
        // Without this check a processor that did nothing would pass too, since it also keeps the
        // silent channel silent.
        EXPECT_NE(channel(out, 0), impulse) << r;

        const auto left = randomSamples(3000, 3), right = randomSamples(3000, 4);
        clsDSP both = configured(r, 2), monoLeft = configured(r, 1), monoRight = configured(r, 1);
        auto stereoOut = interleave(left, right);
        // A stereo piece of 1024 samples and a mono piece of 512 both hold 512 frames, so the
        // three processors meet their buffer boundaries at the same points of the signal.
        for (size_t at = 0; at < stereoOut.size(); at += 1024) // several buffers, like a recording
            both.ProcessSamples(std::span(stereoOut).subspan(at, std::min<size_t>(1024, stereoOut.size() - at)));
        auto l = left, rr = right;
        for (size_t at = 0; at < l.size(); at += 512) {
            monoLeft.ProcessSamples(std::span(l).subspan(at, std::min<size_t>(512, l.size() - at)));
            monoRight.ProcessSamples(std::span(rr).subspan(at, std::min<size_t>(512, rr.size() - at)));
        }
        EXPECT_EQ(channel(stereoOut, 0), l) << r;
        EXPECT_EQ(channel(stereoOut, 1), rr) << r;
    }
}

TEST(clsDSP, FlatEqualizerPasses)
{
    auto input = randomSamples(4000, 5, 20000.0);
    // Full-scale values of both signs: -32768 divided by 32767 lies slightly below -1 and must
    // still come back as -32768.
    input[10] = -32768;
    input[11] = 32767;
    for (int16_t ch : {1, 2}) {
        clsDSP dsp;
        dsp.setSamplerate(44100);
        dsp.setChannels(ch);
        dsp.setEffectsUsed(clsDSP::Equalizer);
        EXPECT_EQ(run(dsp, input), input) << ch;
    }
}

TEST(clsDSP, DryOnlyPhaserPasses)
{
    const auto input = randomSamples(4000, 6, 20000.0);
    clsDSP dsp = configured(22050, 2, clsDSP::PhaseShift);
    // Feedback and sweep keep their tuned values, but with a wet level of 0 none of that may show
    // in the output, and each dry sample must be restored exactly.
    dsp.setPhaseShiftWet(0.0f);
    dsp.setPhaseShiftDry(1.0f);
    EXPECT_EQ(run(dsp, input), input);
}

// The sweep is designed from at least 1 Hz: any base at or below that sounds
// the same, stays bounded, and still reads back as set.
TEST(clsDSP, PhaserBaseBelowOneHertzSweepsFromOne)
{
    const auto input = randomSamples(20000, 7);
    clsDSP fromOne = configured(8000, 1, clsDSP::PhaseShift);
    fromOne.setPhaseShiftFrequency(1.0f);
    const auto expected = run(fromOne, input);
    for (float base : {0.5f, 0.0f, -10.0f}) {
        clsDSP dsp = configured(8000, 1, clsDSP::PhaseShift);
        dsp.setPhaseShiftFrequency(base);
        // The getter returns the value as given, so the lower limit belongs to the sweep
        // computation and not to the stored setting.
        EXPECT_EQ(dsp.PhaseShiftFrequency(), base);
        EXPECT_EQ(run(dsp, input), expected) << base;
    }
    // A base of 2 Hz must sound different; otherwise the equal outputs above could just mean that
    // the base has no effect at all.
    clsDSP higher = configured(8000, 1, clsDSP::PhaseShift);
    higher.setPhaseShiftFrequency(2.0f);
    EXPECT_NE(run(higher, input), expected);
}

// A band boost lifts a tone at its centre by the band's gain.
TEST(clsDSP, EqualizerBandBoostsItsCentre)
{
    clsDSP dsp;
    dsp.setSamplerate(44100);
    dsp.setChannels(1);
    dsp.setEffectsUsed(clsDSP::Equalizer);
    dsp.setEqualizerBandGainDB(3, 12.0f);
    const double f0 = dsp.EqualizerBandFrequency(3);
    // One second of tone at amplitude 2000. A 12 dB boost multiplies it by about 3.98 to some
    // 7960, well below saturation, which would flatten the peak and falsify the ratio.
    std::vector<int16_t> tone(44100);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<int16_t>(std::lround(2000 * std::sin(2 * std::numbers::pi * f0 * double(i) / 44100)));
    const auto out = run(dsp, tone);
    // Only the second half is measured, so the filter's response to the onset of the tone has died
    // away and does not affect the peak.
    const auto peak = [](const std::vector<int16_t>& v) {
        return *std::max_element(v.begin() + 22050, v.end());
    };
    EXPECT_NEAR(20 * std::log10(double(peak(out)) / peak(tone)), 12.0, 0.3);
}

// The bands together equal the plain filters run in cascade over the buffer.
TEST(clsDSP, EqualizerEqualsCascadedFilters)
{
    const int32_t r = 22050;
    clsDSP dsp = configured(r, 1, clsDSP::Equalizer);
    const auto input = randomSamples(6000, 8, 12000.0);
    const auto out = run(dsp, input);

    // The band layout is derived here on its own: the top is a third of the rate, here 7350, and
    // the bandwidth is ln(7350 / 80) / 4, about 1.13. Centres go to the filter as fractions, not
    // as the whole numbers EqualizerBandFrequency reports.
    const double top = std::nearbyint(r / 3.0);
    const auto bw = static_cast<float>(std::log(top / 80.0) / 4.0);
    auto expected = input;
    for (int32_t i = 0; i < 7; ++i) {
        IIRFilter band;
        band.CreateBiquadIIR(IIRFilter::Peaking, dsp.EqualizerBandGainDB(i),
                             static_cast<float>(80.0 * std::pow(top / 80.0, i / 6.0)), float(r), bw);
        // Each band writes 16-bit samples that the next one reads, so the processor's own bands
        // must also round and saturate between stages to match exactly.
        band.ProcessSamples_16bit(expected);
    }
    EXPECT_EQ(out, expected);
}

// The phase shifter and equaliser run as one pipeline; the result is the
// same as the phase shifter over the buffer, then the equaliser.
TEST(clsDSP, PhaserThenEqualizerAsSeparateSteps)
{
    for (int16_t ch : {1, 2}) {
        const auto input = randomSamples(5000, 9, 9000.0);
        // The separate run passes its intermediate result through an int16_t buffer, so the
        // pipeline may not carry extra precision from the phase shifter into the equaliser.
        clsDSP fused = configured(44100, ch, clsDSP::PhaseShift | clsDSP::Equalizer);
        clsDSP phaser = configured(44100, ch, clsDSP::PhaseShift);
        clsDSP equalizer = configured(44100, ch, clsDSP::Equalizer);
        EXPECT_EQ(run(fused, input), run(equalizer, run(phaser, input))) << ch;
    }
}

// Whole buffer against the same samples in buffers of random sizes.
TEST(clsDSP, SplitBuffersMatchOneBuffer)
{
    for (int16_t ch : {1, 2}) {
        for (int32_t bandCount : {1, 4, 7, 10}) {
            const auto input = randomSamples(12000, 10, 15000.0);
            clsDSP whole = configured(32000, ch), split = configured(32000, ch);
            whole.setEqualizerBands(bandCount);
            split.setEqualizerBands(bandCount);
            // Gains are set after the band count, since changing the count resets them. They start
            // at -10 dB and rise in steps of 3, so with ten bands the last one gets 17 dB.
            for (int32_t i = 0; i < bandCount; ++i) {
                whole.setEqualizerBandGainDB(i, float(3 * i - 10));
                split.setEqualizerBandGainDB(i, float(3 * i - 10));
            }
            const auto a = run(whole, input);
            auto b = input;
            std::mt19937 rng(11);
            for (size_t at = 0; at < b.size();) {
                // Pieces are counted in frames, so a stereo pair is not cut in two. A draw of 0
                // gives an empty buffer, which must leave the state as it is; the position then
                // stays put and the loop draws again.
                const size_t frames = std::min<size_t>((b.size() - at) / size_t(ch), rng() % 40);
                split.ProcessSamples(std::span(b).subspan(at, frames * size_t(ch)));
                at += frames * size_t(ch);
            }
            EXPECT_EQ(a, b) << ch << " channels, " << bandCount << " bands";
        }
    }
}

// Setting the rate again, even to the same value, empties the delay line.
TEST(clsDSP, RateChangeDropsPendingEchoes)
{
    clsDSP dsp = configured(8000, 1, clsDSP::Echo);
    dsp.setEchoLength(1);
    dsp.setEchoAmp(0.5f);
    std::vector<int16_t> first(4, 0);
    first[0] = 16000;
    run(dsp, first);
    dsp.setSamplerate(8000);
    // The delay line of 8 cells has taken in 4 samples, so without the reset the echo of the
    // impulse, 8000, would appear at element 4 of this buffer.
    EXPECT_EQ(run(dsp, std::vector<int16_t>(16, 0)), std::vector<int16_t>(16, 0));
}

// Switching an effect off freezes it; on again it goes on from where it was.
TEST(clsDSP, SwitchedOffEffectKeepsItsState)
{
    clsDSP dsp = configured(8000, 1, clsDSP::Echo);
    dsp.setEchoLength(1);
    dsp.setEchoAmp(0.5f);
    std::vector<int16_t> first(4, 0);
    first[0] = 16000;
    run(dsp, first);
    dsp.setEffectsUsed(0);
    // Ten samples are more than the 8-cell delay, so a line that kept running while switched off
    // would lose its place and the echo would not land on element 4 below.
    const auto quiet = randomSamples(10, 12);
    EXPECT_EQ(run(dsp, quiet), quiet);
    dsp.setEffectsUsed(clsDSP::Echo);
    const auto out = run(dsp, std::vector<int16_t>(8, 0));
    EXPECT_EQ(out[4], 8000); // element 8 of the echo's own stream
}

// A stereo buffer cut inside a frame leaves the odd sample alone.
TEST(clsDSP, TrailingPartFrameIsLeftAlone)
{
    clsDSP dsp = configured(44100, 2);
    // 101 samples make 50 stereo frames with one sample left over.
    auto in = randomSamples(101, 13);
    const auto out = run(dsp, in);
    EXPECT_EQ(out.back(), in.back());
    // The samples before the odd one must change, so a processor that skipped the whole buffer
    // would not pass.
    EXPECT_NE(std::vector<int16_t>(out.begin(), out.end() - 1), std::vector<int16_t>(in.begin(), in.end() - 1));
}

} // namespace

namespace {

// Echo lengths beyond the maximum are stored as the maximum; the delay line
// is then sized for it rather than for the value given.
TEST(clsDSP, EchoLengthIsKeptWithinTheMaximum)
{
    // Only the upper side is limited: -5 is stored as given and, as EchoWithoutDelayPasses shows,
    // means no delay. Without the limit, 2147483647 ms at 96000 Hz would ask for about 2 * 10^11
    // cells per channel.
    const std::pair<int32_t, int32_t> table[] = {{1000, 1000},
                                                 {5000, 5000},
                                                 {5001, 5000},
                                                 {2147483647, 5000},
                                                 {-5, -5}};
    for (auto [in, stored] : table) {
        clsDSP dsp = configured(96000, 2, clsDSP::Echo);
        ASSERT_NO_THROW(dsp.setEchoLength(in)) << in;
        EXPECT_EQ(dsp.EchoLength(), stored) << in;
    }
    EXPECT_EQ(clsDSP::kMaxEchoLengthMs, 5000);

    // The longest line: an impulse returns after exactly 5 s, not before.
    clsDSP dsp = configured(8000, 1, clsDSP::Echo);
    dsp.setEchoAmp(0.5f);
    dsp.setEchoLength(2147483647);
    // 5 s at 8000 Hz are 40000 cells, so it takes one sample more than that to see the echo, which
    // lands in the last element.
    std::vector<int16_t> in(40001, 0);
    in[0] = 16000;
    const auto out = run(dsp, in);
    EXPECT_EQ(std::count(out.begin() + 1, out.end() - 1, 0), 39999);
    EXPECT_EQ(out[40000], 8000);
}

// Plain references, written straight from the effect descriptions: each
// channel is its own signal, each effect runs over the whole of it.
std::vector<int16_t> refEcho(std::vector<int16_t> x, int32_t rateHz, int32_t lengthMs, float gain)
{
    // The length must round to at least one cell, because the position below is taken modulo
    // `cells`. The tuned 7 ms at 22050 Hz gives 154.35, hence 154 cells.
    const auto cells = static_cast<size_t>(std::nearbyint(rateHz / 1000.0 * lengthMs));
    std::vector<int16_t> line(cells, 0);
    size_t pos = 0;
    for (auto& s : x) {
        const double sum = double(s) + line[pos];
        s = static_cast<int16_t>(std::clamp(std::nearbyint(sum), -32768.0, 32767.0));
        // The output after saturation goes back into the line, not the raw sum, so the repeats of
        // a clipped sample fade from the clipped level. The product is rounded to 16 bits here as
        // well, and the exact comparison depends on that.
        line[pos] = static_cast<int16_t>(std::nearbyint(s * double(gain)));
        pos = (pos + 1) % cells;
    }
    return x;
}

int16_t clip(double v)
{
    // Only NaN differs from itself. It has to be caught first, since clamp would let it through
    // and converting it to int16_t is undefined.
    if (v != v)
        return 0;
    return static_cast<int16_t>(std::clamp(std::nearbyint(v), -32768.0, 32767.0));
}

std::vector<int16_t> refPhaser(std::vector<int16_t> x, int32_t rateHz, float dry, float wet, float feedback, float sweepRate,
                               float range, float base)
{
    const float pi = 3.1415927f;
    // `range` counts octaves: 5 puts a factor of 32 between the two ends of the sweep.
    const double p = std::pow(2.0, double(range));
    // With the tuned base of 150 Hz at 22050 Hz, w runs between about 0.0214 and 0.684. The base
    // is used as given, without the 1 Hz floor, so callers must pass at least 1.
    const auto sweepMin = float(base * double(pi) / rateHz), sweepMax = float(base * double(pi) * p / rateHz);
    // Multiplying by this once per sample covers the whole range in rateHz / (2 * sweepRate)
    // samples, so up and down together take about 1 / sweepRate seconds. At 22050 Hz and 1.5 that
    // is 7350 samples each way.
    const auto step = float(std::pow(p, 2.0 * sweepRate / rateHz));
    float w = sweepMin, factor = step;
    float in[4] = {}, out[4] = {};
    for (auto& s : x) {
        const double u = s / 32767.0;
        // One coefficient serves all four all-pass stages of this sample. It falls as w rises,
        // from about 0.958 at w = 0.0214 to 0.188 at w = 0.684.
        const double c = (1 - double(w)) / (1 + double(w));
        // out[3] still holds the last stage's result for the previous sample, which gives the
        // feedback its delay of one sample.
        double v = u + double(feedback) * out[3];
        for (int k = 0; k < 4; ++k) {
            const double y = c * (v + out[k]) - in[k];
            // The state is narrowed to float at each stage, and the next stage reads the narrowed
            // value. Keeping doubles here would change the low bits and could tip an output sample
            // to its neighbour.
            in[k] = float(v);
            out[k] = float(y);
            v = out[k];
        }
        s = clip((dry * u + wet * double(out[3])) * 32767.0);
        // w moves before the test, so it oversteps a limit slightly before the direction turns.
        // Between the limits the factor stays as it was, which is what keeps the sweep going one
        // way.
        w = float(w * double(factor));
        if (w > sweepMax)
            factor = float(1.0 / step);
        else if (w < sweepMin)
            factor = step;
    }
    return x;
}

std::vector<int16_t> refEqualizer(std::vector<int16_t> x, int32_t rateHz, const std::vector<float>& gainsDB)
{
    // At least two gains are needed, since the exponent of the centre divides by n - 1; a single
    // gain would give 0 / 0.
    const double top = std::nearbyint(rateHz / 3.0);
    const auto bw = float(std::log(top / 80.0) / 4.0);
    const size_t n = gainsDB.size();
    for (size_t i = 0; i < n; ++i) {
        IIRFilter design;
        design.CreateBiquadIIR(IIRFilter::Peaking, gainsDB[i], float(80.0 * std::pow(top / 80.0, double(i) / double(n - 1))),
                               float(rateHz), bw);
        const auto k = design.coefficients();
        // Each band starts from silence. x1 and x2 are its last two inputs and y1 and y2 its last
        // two outputs, held as floats while the sum is formed in double.
        float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (auto& s : x) {
            const double in = s / 32767.0;
            const double y = double(k.b0) * in + double(k.b1) * x1 + double(k.b2) * x2 - double(k.a1) * y1 - double(k.a2) * y2;
            // The order matters: the older value is moved on before the newer one overwrites it.
            // y1 is kept before clipping, so the recursion follows the true output even where the
            // sample written below saturates.
            x2 = x1, x1 = float(in), y2 = y1, y1 = float(y);
            // The limits are tested on the unit scale, so anything below -1 gives -32768. Scaling
            // alone would turn -1.00001 into -32767.33 and round it to -32767.
            s = y1 > 1 ? 32767 : y1 < -1 ? -32768 : clip(double(y1) * 32767.0);
        }
    }
    return x;
}

// The settings `tune` gives, as the references take them.
const std::vector<float> kTunedGains = {6, -12, 3, 12, -5, 0, 9};

// Takes the signal apart by channel, runs the selected effects over each one in the fixed order
// amplify, echo, phase shift, equaliser, and weaves the results together again. The order matters
// because each step rounds and saturates to 16 bits before the next one starts.
std::vector<int16_t> refChain(const std::vector<int16_t>& interleaved, int channelCount, int32_t rateHz, int32_t effects)
{
    std::vector<int16_t> out(interleaved.size());
    for (int ch = 0; ch < channelCount; ++ch) {
        std::vector<int16_t> x;
        for (size_t i = size_t(ch); i < interleaved.size(); i += size_t(channelCount))
            x.push_back(interleaved[i]);
        if (effects & clsDSP::Amplify) {
            // The factor is rounded to float before use. 4 dB is about 1.5849, so 1000 becomes
            // 1585.
            const double factor = float(std::pow(10.0, 4.0f / 20.0));
            for (auto& s : x)
                s = clip(s * factor);
        }
        if (effects & clsDSP::Echo)
            x = refEcho(x, rateHz, 7, -0.6f);
        if (effects & clsDSP::PhaseShift)
            x = refPhaser(x, rateHz, 0.7f, 0.9f, 0.6f, 1.5f, 5.0f, 150.0f);
        if (effects & clsDSP::Equalizer)
            x = refEqualizer(x, rateHz, kTunedGains);
        for (size_t i = 0; i < x.size(); ++i)
            out[i * size_t(channelCount) + size_t(ch)] = x[i];
    }
    return out;
}

enum class Feed { Whole, FrameByFrame, RandomSplits };

// `name` is not owned: it points into the static strings built by feedCases.
struct FeedCase {
    const char* name;
    int32_t effects;
    int16_t channels;
    Feed feed;
};

class ThreeWays : public ::testing::TestWithParam<FeedCase> {};

// One seeded signal fed whole, a frame at a time and in random pieces must
// match the reference exactly: state carried across buffers is never lost.
TEST_P(ThreeWays, MatchesThePlainReference)
{
    const auto& c = GetParam();
    const int32_t r = 22050;
    const size_t frames = 6000;
    // The seed depends on the effect mask, so each chain gets its own noise, while the three ways
    // of feeding a chain share one signal for a given channel count.
    const auto input = randomSamples(frames * size_t(c.channels), 40 + unsigned(c.effects), 11000.0);
    clsDSP dsp = configured(r, c.channels, c.effects);
    auto got = input;
    const auto ch = size_t(c.channels);
    std::mt19937 rng(41);
    for (size_t at = 0; at < got.size();) {
        // The piece starts as all that remains, so the whole feed passes through this loop once.
        size_t piece = got.size() - at;
        if (c.feed == Feed::FrameByFrame)
            piece = ch;
        else if (c.feed == Feed::RandomSplits)
            piece = std::min(piece, (rng() % 700) * ch); // empty pieces too
        dsp.ProcessSamples(std::span(got).subspan(at, piece));
        at += piece;
    }
    const auto expected = refChain(input, c.channels, r, c.effects);
    ASSERT_EQ(got.size(), expected.size());
    // The size stands for "no difference found". Reporting just the first index keeps a failure
    // short and shows where the two streams part.
    size_t firstDiff = got.size();
    for (size_t i = 0; i < got.size() && firstDiff == got.size(); ++i)
        if (got[i] != expected[i])
            firstDiff = i;
    EXPECT_EQ(firstDiff, got.size()) << "first difference at sample " << firstDiff;
    // Rules out a match that holds only because neither the processor nor the reference changed
    // the signal.
    EXPECT_NE(got, input);
}

std::vector<FeedCase> feedCases()
{
    struct Named {
        const char* name;
        int32_t effects;
    };
    static const Named effects[] = {{"Echo", clsDSP::Echo},
                                    {"Phaser", clsDSP::PhaseShift},
                                    {"Equalizer", clsDSP::Equalizer},
                                    {"WholeChain", kAll}};
    static const std::pair<const char*, Feed> feeds[] = {
        {"Whole", Feed::Whole}, {"FrameByFrame", Feed::FrameByFrame}, {"RandomSplits", Feed::RandomSplits}};
    static std::vector<std::string> names;
    std::vector<FeedCase> cases;
    // The cases keep c_str() pointers into `names`, which is static so that the strings outlive
    // this call. The reserve must cover all 4 * 2 * 3 = 24 of them: growing the vector would move
    // the strings, and a short string may hold its characters inside the object, so earlier
    // pointers would dangle.
    names.reserve(64);
    for (const auto& e : effects)
        for (int16_t ch : {1, 2})
            for (const auto& [feedName, feed] : feeds) {
                names.push_back(std::string(e.name) + (ch == 1 ? "Mono" : "Stereo") + feedName);
                cases.push_back({names.back().c_str(), e.effects, ch, feed});
            }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, ThreeWays, ::testing::ValuesIn(feedCases()),
                         [](const auto& row) { return std::string(row.param.name); });

struct FreezeCase {
    int32_t frozen; // the effect switched off and on again
    int32_t others; // effects that stay on throughout
    int16_t channels;
};

class SwitchedOff : public ::testing::TestWithParam<FreezeCase> {};

// An effect switched off keeps its state, whatever else runs meanwhile: the
// processor must match one processor per effect, each fed only the buffers
// in which its effect is on.
TEST_P(SwitchedOff, EffectContinuesWhereItStopped)
{
    const auto& c = GetParam();
    const int32_t r = 8000;
    const auto ch = size_t(c.channels);
    // At 8000 Hz the tuned echo of 7 ms is 56 cells and a buffer is 400 frames, so the delay line
    // is full of pending echoes each time the echo is switched off.
    const auto input = randomSamples(5 * 400 * ch, 50, 9000.0);
    // On, off, on, off, on: buffers of 400 frames.
    const int32_t schedule[] = {c.frozen | c.others, c.others, c.frozen | c.others, c.others, c.frozen | c.others};

    clsDSP dsp = configured(r, c.channels, 0);
    std::vector<clsDSP> single;
    // This must be the processor's own order, because each single processor below works on what
    // the one before it left in `expected`.
    const int32_t chain[] = {clsDSP::Amplify, clsDSP::Echo, clsDSP::PhaseShift, clsDSP::Equalizer};
    for (int32_t e : chain)
        single.push_back(configured(r, c.channels, e));

    auto got = input, expected = input;
    for (size_t k = 0; k < 5; ++k) {
        // `piece` and `want` are views into `got` and `expected`, so processing changes those
        // vectors in place.
        const auto piece = std::span(got).subspan(k * 400 * ch, 400 * ch);
        dsp.setEffectsUsed(schedule[k]);
        dsp.ProcessSamples(piece);
        const auto want = std::span(expected).subspan(k * 400 * ch, 400 * ch);
        for (size_t e = 0; e < 4; ++e)
            if (schedule[k] & chain[e])
                single[e].ProcessSamples(want);
    }
    EXPECT_EQ(got, expected);
}

// Pairs each of three effects with every combination of the other flags, the empty one included,
// in mono and stereo. Amplify takes part only as one of the others.
std::vector<FreezeCase> freezeCases()
{
    std::vector<FreezeCase> cases;
    for (int32_t frozen : {int32_t{clsDSP::Echo}, int32_t{clsDSP::PhaseShift}, int32_t{clsDSP::Equalizer}})
        for (int32_t others = 0; others <= kAll; ++others)
            if ((others & frozen) == 0)
                for (int16_t ch : {1, 2})
                    cases.push_back({frozen, others, ch});
    return cases;
}

// The result becomes part of a test name, which must be unique and may hold no spaces or
// punctuation. An empty set therefore needs a word of its own, as in EchoOffWhileNothingOnMono.
std::string effectNames(int32_t bits)
{
    std::string s;
    if (bits & clsDSP::Amplify)
        s += "Amp";
    if (bits & clsDSP::Echo)
        s += "Echo";
    if (bits & clsDSP::PhaseShift)
        s += "Phaser";
    if (bits & clsDSP::Equalizer)
        s += "Eq";
    return s.empty() ? "Nothing" : s;
}

INSTANTIATE_TEST_SUITE_P(Table, SwitchedOff, ::testing::ValuesIn(freezeCases()), [](const auto& row) {
    const auto& c = row.param;
    return effectNames(c.frozen) + "OffWhile" + effectNames(c.others) + "On" + (c.channels == 1 ? "Mono" : "Stereo");
});

} // namespace

namespace {

// Each band as the plain recurrence, its coefficients designed from `gainsBefore`
// up to frame `changeAt` and from `gainsAfter` from then on; the state runs on.
std::vector<int16_t> refEqualizerRetuned(std::vector<int16_t> x, int32_t rateHz, const std::vector<float>& gainsBefore,
                                         const std::vector<float>& gainsAfter, size_t changeAt)
{
    const double top = std::nearbyint(rateHz / 3.0);
    const auto bw = float(std::log(top / 80.0) / 4.0);
    const size_t n = gainsBefore.size();
    for (size_t i = 0; i < n; ++i) {
        const auto centre = float(80.0 * std::pow(top / 80.0, double(i) / double(n - 1)));
        IIRFilter before, after;
        // Both designs share centre and bandwidth and differ only in gain. gainsAfter must be at
        // least as long as gainsBefore, and as in refEqualizer there must be two gains or more.
        before.CreateBiquadIIR(IIRFilter::Peaking, gainsBefore[i], centre, float(rateHz), bw);
        after.CreateBiquadIIR(IIRFilter::Peaking, gainsAfter[i], centre, float(rateHz), bw);
        // Declared outside the sample loop, so the history runs straight across the change of
        // coefficients.
        float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (size_t at = 0; at < x.size(); ++at) {
            const auto k = at < changeAt ? before.coefficients() : after.coefficients();
            const double in = x[at] / 32767.0;
            const double y = double(k.b0) * in + double(k.b1) * x1 + double(k.b2) * x2 - double(k.a1) * y1 - double(k.a2) * y2;
            x2 = x1, x1 = float(in), y2 = y1, y1 = float(y);
            x[at] = y1 > 1 ? 32767 : y1 < -1 ? -32768 : clip(double(y1) * 32767.0);
        }
    }
    return x;
}

struct RetuneCase {
    const char* name;
    int16_t channels;
    std::vector<int32_t> bands; // the bands whose gain changes
    float newGainDB;
};

class BandRetuned : public ::testing::TestWithParam<RetuneCase> {};

// A band gain changed between two buffers of a take (a slider dragged while
// recording) changes that band's response from the next sample on and keeps
// every band's filter state: no click. The result is the plain recurrence
// with the band's new coefficients taking over at that frame.
TEST_P(BandRetuned, KeepsEveryBandsState)
{
    const auto& c = GetParam();
    const int32_t r = 44100;
    const auto ch = size_t(c.channels);
    const size_t frames = 4000, changeAt = 1500;
    const auto input = randomSamples(frames * ch, 60, 6000.0);
    clsDSP dsp = configured(r, c.channels, clsDSP::Equalizer);
    clsDSP undisturbed = configured(r, c.channels, clsDSP::Equalizer);
    // The gains in force after the change; bands the case does not name keep their tuned value.
    std::vector<float> after = kTunedGains;
    for (int32_t band : c.bands)
        after[size_t(band)] = c.newGainDB;

    auto got = input, steady = input;
    // The setter calls fall between two parts of one stream, with no other setting touched. The
    // cut is given in samples, so 1500 frames are 3000 stereo samples.
    dsp.ProcessSamples(std::span(got).first(changeAt * ch));
    for (int32_t band : c.bands)
        dsp.setEqualizerBandGainDB(band, c.newGainDB);
    dsp.ProcessSamples(std::span(got).subspan(changeAt * ch));
    undisturbed.ProcessSamples(steady);

    // Each channel is compared with a reference of its own, so filter states shared or swapped
    // between channels would show.
    for (size_t k = 0; k < ch; ++k) {
        const auto want = refEqualizerRetuned(ch == 1 ? input : channel(input, int(k)), r, kTunedGains, after, changeAt);
        const auto mine = ch == 1 ? got : channel(got, int(k));
        // `frames` stands for "no difference found". An index below 1500 points at the processing
        // before the change, one at or just after it at state lost by the change.
        size_t firstDiff = frames;
        for (size_t i = 0; i < frames && firstDiff == frames; ++i)
            if (mine[i] != want[i])
                firstDiff = i;
        EXPECT_EQ(firstDiff, frames) << "channel " << k << ": first difference at frame " << firstDiff
                                     << " (gain changed at frame " << changeAt << ")";
    }
    // As a click: a step of 0.1 dB (1.2 % in level) on the same bands moves
    // the samples after it by less than 2 % of full scale; a cleared state
    // by thousands.
    clsDSP nudged = configured(r, c.channels, clsDSP::Equalizer);
    auto near = input;
    nudged.ProcessSamples(std::span(near).first(changeAt * ch));
    for (int32_t band : c.bands)
        nudged.setEqualizerBandGainDB(band, kTunedGains[size_t(band)] + 0.1f);
    nudged.ProcessSamples(std::span(near).subspan(changeAt * ch));
    int worst = 0;
    // Only samples after the change count. The limit of 655 below is 2 % of 32767.
    for (size_t i = changeAt * ch; i < near.size(); ++i)
        worst = std::max(worst, std::abs(near[i] - steady[i]));
    EXPECT_LE(worst, 655) << "largest difference from the undisturbed run after a 0.1 dB step";
}

// The single-band cases move a tuned gain by 1 dB, such as band 3 from 12 to 13. The last case
// takes three bands from -12, 3 and 0 dB to 1 dB at once.
INSTANTIATE_TEST_SUITE_P(Table, BandRetuned,
                         ::testing::Values(RetuneCase{"MonoOneBand", 1, {3}, 13.0f},
                                           RetuneCase{"MonoLowestBand", 1, {0}, 5.0f},
                                           RetuneCase{"StereoOneBand", 2, {3}, 13.0f},
                                           RetuneCase{"StereoTopBand", 2, {6}, 8.0f},
                                           RetuneCase{"StereoThreeBands", 2, {1, 2, 5}, 1.0f}),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
