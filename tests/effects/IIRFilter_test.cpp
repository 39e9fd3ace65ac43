/*
 * Checks a biquad filter from three sides: its coefficients against formulas in double precision,
 * its gain measured on constants and sines, and its handling of state between blocks.
 * CreateBiquadIIR designs the filter, and the ProcessSamples calls then change a block in place
 * and carry the state into the next one. Before a design the output is silence, which is 0 for
 * 16-bit samples and 128 for 8-bit ones. Once a rate is known, each setter designs again from the
 * stored settings and clears the state.
 */
#include "IIRFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {
using tarvendo::IIRFilter;

std::vector<int16_t> randomSamples(size_t n, unsigned seed, double sigma = 8000.0)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, sigma);
    std::vector<int16_t> v(n);
    for (auto& s : v)
        s = static_cast<int16_t>(std::clamp(std::round(dist(rng)), -32768.0, 32767.0));
    return v;
}

std::vector<int16_t> everySample()
{
    std::vector<int16_t> v;
    // The counter is an int because an int16_t could never exceed 32767 and the loop would not
    // end. Shuffling then makes neighbouring values jump, so the filter's memory is exercised
    // while the fixed seed keeps the order repeatable.
    for (int s = -32768; s <= 32767; ++s)
        v.push_back(static_cast<int16_t>(s));
    std::shuffle(v.begin(), v.end(), std::mt19937(5));
    return v;
}

double rms(const std::vector<int16_t>& v, size_t from)
{
    // from skips the filter's start-up transient. It must be less than v.size(), or the division
    // has no samples to count.
    double sum = 0;
    for (size_t i = from; i < v.size(); ++i)
        sum += double(v[i]) * v[i];
    return std::sqrt(sum / double(v.size() - from));
}

std::vector<int16_t> sine(double freqHz, double rateHz, double amplitude, size_t n)
{
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * freqHz * double(i) / rateHz)));
    return v;
}

TEST(IIRFilter, NewFilterIsEnabledUndesignedAndSilent)
{
    IIRFilter f;
    EXPECT_TRUE(f.Enabled());
    EXPECT_EQ(f.samplerate(), 0);
    EXPECT_EQ(f.IIRType(), 0);
    EXPECT_EQ(f.Frequency(), 0.0f);
    std::vector<int16_t> block{1000, -32768, 32767, 5};
    f.ProcessSamples_16bit(block);
    EXPECT_EQ(block, (std::vector<int16_t>{0, 0, 0, 0}));
    std::vector<uint8_t> bytes{0, 10, 128, 255};
    f.ProcessSamples_8bit(bytes);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{128, 128, 128, 128}));
}

// A 0 dB peaking design passes every 16-bit value, the extremes by saturation.
TEST(IIRFilter, FlatPeakingPassesEverySample)
{
    const auto input = everySample();
    for (float freq : {80.0f, 1000.0f, 14700.0f}) {
        IIRFilter f;
        // At 0 dB the peaking factor A is 1, so 1 + alpha * A equals 1 + alpha / A and the
        // numerator matches the denominator. The filter then returns its input, apart from float
        // rounding that the conversion back to 16 bits has to absorb.
        f.CreateBiquadIIR(IIRFilter::Peaking, 0.0f, freq, 44100.0f, 1.3f);
        auto block = input;
        f.ProcessSamples_16bit(block);
        EXPECT_EQ(block, input) << freq << " Hz";
    }
}

TEST(IIRFilter, FlatPeakingPassesEvery8bitSample)
{
    std::vector<uint8_t> input;
    for (int b = 0; b <= 255; ++b)
        input.push_back(static_cast<uint8_t>(b));
    IIRFilter f;
    f.CreateBiquadIIR(IIRFilter::Peaking, 0.0f, 1000.0f, 8000.0f, 1.0f);
    auto block = input;
    f.ProcessSamples_8bit(block);
    EXPECT_EQ(block, input); // 0 maps below -1 and saturates back to 0
}

struct SettleCase {
    const char* name;
    int32_t type;
    int expected;
};

class SettlesOnConstant : public ::testing::TestWithParam<SettleCase> {};

TEST_P(SettlesOnConstant, AtDcGain)
{
    IIRFilter f;
    // The gain at 0 Hz is (b0 + b1 + b2) / (a0 + a1 + a2). For the low pass both sums are 2 - 2
    // cos(w0), giving 1; the high-pass and band-pass numerators sum to 0; peaking at 0 dB gives 1.
    // After 4000 samples the transient has died away, and the tolerance of 1 allows for rounding.
    f.CreateBiquadIIR(GetParam().type, 0.0f, 1000.0f, 44100.0f, 1.0f);
    std::vector<int16_t> block(4000, 16384);
    f.ProcessSamples_16bit(block);
    EXPECT_NEAR(block.back(), GetParam().expected, 1);
}

INSTANTIATE_TEST_SUITE_P(Designs, SettlesOnConstant,
                         ::testing::Values(SettleCase{"LowPass", IIRFilter::LowPass, 16384},
                                           SettleCase{"HighPass", IIRFilter::HighPass, 0},
                                           SettleCase{"BandPass", IIRFilter::BandPass, 0},
                                           SettleCase{"Peaking", IIRFilter::Peaking, 16384}),
                         [](const auto& row) { return std::string(row.param.name); });

// The gain at the centre frequency is what the design promises.
struct ResponseCase {
    const char* name;
    int32_t type;
    float gainDB;
    double probeHz;
    double expectedDB;
};

class Response : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(Response, SineGainMatchesDesign)
{
    const auto& c = GetParam();
    IIRFilter f;
    f.CreateBiquadIIR(c.type, c.gainDB, 1000.0f, 44100.0f, 1.0f);
    // One second at 1000 Hz holds whole cycles, and both measurements skip the first 4410 samples,
    // a tenth of a second, to leave out the transient. The amplitude of 4000 leaves headroom: a 6
    // dB boost roughly doubles it to 8000, far from saturation, which would falsify the gain.
    const auto in = sine(c.probeHz, 44100.0, 4000.0, 44100);
    auto out = in;
    f.ProcessSamples_16bit(out);
    const double gainDB = 20 * std::log10(rms(out, 4410) / rms(in, 4410));
    EXPECT_NEAR(gainDB, c.expectedDB, 0.15);
}

// At the corner the low and high pass have a gain of Q, not -3 dB. One octave of bandwidth gives Q
// of about 1.41, and 20 * log10(1.41) is about 3 dB.
INSTANTIATE_TEST_SUITE_P(Designs, Response,
                         ::testing::Values(ResponseCase{"PeakingBoost", IIRFilter::Peaking, 6.0f, 1000.0, 6.0},
                                           ResponseCase{"PeakingCut", IIRFilter::Peaking, -12.0f, 1000.0, -12.0},
                                           ResponseCase{"PeakingFarAway", IIRFilter::Peaking, 12.0f, 20000.0, 0.0},
                                           ResponseCase{"BandPassCentre", IIRFilter::BandPass, 0.0f, 1000.0, 0.0},
                                           ResponseCase{"LowPassCornerIsQ", IIRFilter::LowPass, 0.0f, 1000.0, 3.0},
                                           ResponseCase{"HighPassCornerIsQ", IIRFilter::HighPass, 0.0f, 1000.0, 3.0}),
                         [](const auto& row) { return std::string(row.param.name); });

// Normalised coefficients against the cookbook formulas worked out here in
// plain double precision: equal to float accuracy.
TEST(IIRFilter, CoefficientsFollowTheCookbook)
{
    const double fs = 22050, f0 = 1500, bw = 0.8, gainDB = 5;
    const double w0 = 2 * std::numbers::pi * f0 / fs;
    const double alpha = std::sin(w0) * std::sinh(std::log(2.0) / 2 * bw * w0 / std::sin(w0));
    // The divisor is 40, not 20, because A acts twice: it raises the numerator and lowers the
    // denominator, so the peak gain is A squared. For 5 dB, A is 1.3335 and its square 1.778,
    // which is 5 dB.
    const double A = std::pow(10.0, gainDB / 40), cs = std::cos(w0);
    struct Raw {
        int32_t type;
        double b0, b1, b2, a0, a1, a2;
    };
    const Raw table[] = {
        {IIRFilter::LowPass, (1 - cs) / 2, 1 - cs, (1 - cs) / 2, 1 + alpha, -2 * cs, 1 - alpha},
        {IIRFilter::HighPass, (1 + cs) / 2, -(1 + cs), (1 + cs) / 2, 1 + alpha, -2 * cs, 1 - alpha},
        {IIRFilter::BandPass, alpha, 0, -alpha, 1 + alpha, -2 * cs, 1 - alpha},
        {IIRFilter::Peaking, 1 + alpha * A, -2 * cs, 1 - alpha * A, 1 + alpha / A, -2 * cs, 1 - alpha / A},
    };
    for (const auto& r : table) {
        IIRFilter f;
        // The gain of 5 dB goes to every type, but only the peaking row contains A, so the other
        // three must ignore it.
        f.CreateBiquadIIR(r.type, float(gainDB), float(f0), float(fs), float(bw));
        const auto k = f.coefficients();
        EXPECT_NEAR(k.b0, r.b0 / r.a0, 1e-5) << r.type;
        EXPECT_NEAR(k.b1, r.b1 / r.a0, 1e-5) << r.type;
        EXPECT_NEAR(k.b2, r.b2 / r.a0, 1e-5) << r.type;
        EXPECT_NEAR(k.a1, r.a1 / r.a0, 1e-5) << r.type;
        EXPECT_NEAR(k.a2, r.a2 / r.a0, 1e-5) << r.type;
        EXPECT_EQ(f.IIRType(), r.type);
    }
}

TEST(IIRFilter, UnknownTypeIsSilent)
{
    for (int32_t type : {-1, 4, 99}) {
        IIRFilter f;
        f.CreateBiquadIIR(type, 3.0f, 1000.0f, 44100.0f, 1.0f);
        auto block = randomSamples(100, 1);
        f.ProcessSamples_16bit(block);
        EXPECT_EQ(block, std::vector<int16_t>(100, 0)) << type;
    }
}

// At 0 Hz and at half the rate the bandwidth term has no finite value; the
// design takes zero bandwidth, which leaves a peaking band flat.
TEST(IIRFilter, DegenerateCentresPassUnchanged)
{
    for (float freq : {0.0f, 22050.0f}) {
        IIRFilter f;
        // With zero bandwidth alpha is 0, so alpha * A and alpha / A both vanish and numerator and
        // denominator are equal whatever the gain. That is why even 9 dB changes nothing.
        f.CreateBiquadIIR(IIRFilter::Peaking, 9.0f, freq, 44100.0f, 1.0f);
        const auto in = randomSamples(1000, 2);
        auto block = in;
        f.ProcessSamples_16bit(block);
        EXPECT_EQ(block, in) << freq;
    }
}

TEST(IIRFilter, CreateRoundsTheStoredRateButDesignsWithTheGivenOne)
{
    IIRFilter exact, fractional;
    exact.CreateBiquadIIR(IIRFilter::Peaking, 6.0f, 1000.0f, 44100.0f, 1.0f);
    // The extra 0.4 Hz shifts w0 slightly and with it a1. Designing from the rounded 44100 would
    // make both a1 values equal.
    fractional.CreateBiquadIIR(IIRFilter::Peaking, 6.0f, 1000.0f, 44100.4f, 1.0f);
    EXPECT_EQ(fractional.samplerate(), 44100);
    EXPECT_NE(fractional.coefficients().a1, exact.coefficients().a1);
}

TEST(IIRFilter, SettersWaitForARate)
{
    IIRFilter f;
    // Without a rate w0 = 2 pi f / rate has no value, so the setters can only store their setting.
    f.setGainDB(6.0f);
    f.setFrequency(1000.0f);
    f.setBandwidth(1.0f);
    EXPECT_EQ(f.GainDB(), 6.0f);
    EXPECT_EQ(f.coefficients().b0, 0.0f); // still undesigned
}

// Every setter re-designs from all stored settings and clears the state,
// even when the value is unchanged.
TEST(IIRFilter, SettersRedesignAndClearState)
{
    IIRFilter reference;
    reference.CreateBiquadIIR(IIRFilter::Peaking, 4.0f, 900.0f, 32000.0f, 0.7f);
    using Setter = void (*)(IIRFilter&);
    // Each entry sets the value the filter already has. The coefficients must therefore equal the
    // reference exactly, and a setter that returned early on an unchanged value would fail the
    // state checks.
    const Setter setters[] = {
        [](IIRFilter& f) { f.setGainDB(4.0f); },
        [](IIRFilter& f) { f.setFrequency(900.0f); },
        [](IIRFilter& f) { f.setBandwidth(0.7f); },
        [](IIRFilter& f) { f.setSamplerate(32000); },
    };
    for (size_t i = 0; i < std::size(setters); ++i) {
        IIRFilter f;
        f.CreateBiquadIIR(IIRFilter::Peaking, 4.0f, 900.0f, 32000.0f, 0.7f);
        auto block = randomSamples(50, 3);
        f.ProcessSamples_16bit(block);
        // The state has to be non-zero first, or finding it cleared below would prove nothing.
        ASSERT_NE(f.state().y1, 0.0f);
        setters[i](f);
        EXPECT_EQ(f.state().x1, 0.0f) << i;
        EXPECT_EQ(f.state().y1, 0.0f) << i;
        EXPECT_EQ(f.state().y2, 0.0f) << i;
        EXPECT_EQ(f.coefficients().a1, reference.coefficients().a1) << i;
        EXPECT_EQ(f.coefficients().b0, reference.coefficients().b0) << i;
    }
    IIRFilter f;
    f.CreateBiquadIIR(IIRFilter::Peaking, 4.0f, 900.0f, 32000.0f, 0.7f);
    f.setGainDB(-4.0f);
    EXPECT_NE(f.coefficients().b0, reference.coefficients().b0);
}

// Blocks of any size form one signal: whole and split processing agree.
TEST(IIRFilter, SplitBlocksMatchOneBlock)
{
    const auto input = randomSamples(5000, 4, 12000.0);
    IIRFilter whole, split;
    whole.CreateBiquadIIR(IIRFilter::Peaking, 9.0f, 2000.0f, 44100.0f, 1.2f);
    split.CreateBiquadIIR(IIRFilter::Peaking, 9.0f, 2000.0f, 44100.0f, 1.2f);
    auto a = input;
    whole.ProcessSamples_16bit(a);
    auto b = input;
    std::mt19937 rng(9);
    for (size_t at = 0; at < b.size();) {
        // Sizes run from 0 to 699, so an empty block must leave the state as it is.
        const size_t n = std::min<size_t>(b.size() - at, rng() % 700);
        split.ProcessSamples_16bit(std::span(b).subspan(at, n));
        at += n;
    }
    EXPECT_EQ(a, b);
}

// A disabled filter leaves blocks alone and resumes from the state it had.
TEST(IIRFilter, DisabledKeepsState)
{
    const auto first = randomSamples(300, 5), skipped = randomSamples(200, 6), last = randomSamples(300, 7);
    IIRFilter continuous, paused;
    continuous.CreateBiquadIIR(IIRFilter::LowPass, 0.0f, 500.0f, 8000.0f, 1.0f);
    paused.CreateBiquadIIR(IIRFilter::LowPass, 0.0f, 500.0f, 8000.0f, 1.0f);
    auto a1 = first, a2 = last, b1 = first, b2 = last, gap = skipped;
    continuous.ProcessSamples_16bit(a1);
    continuous.ProcessSamples_16bit(a2);
    paused.ProcessSamples_16bit(b1);
    paused.setEnabled(false);
    // If the disabled filter still advanced its state over this block, b2 would start from a
    // different history than a2 and the last comparison would fail.
    paused.ProcessSamples_16bit(gap);
    EXPECT_EQ(gap, skipped);
    paused.setEnabled(true);
    paused.ProcessSamples_16bit(b2);
    EXPECT_EQ(a2, b2);
}

} // namespace
