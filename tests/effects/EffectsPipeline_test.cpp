/*
 * Checks that the effects chain gives identical results whichever vector width runs it. The
 * two-lane run is the yardstick: it processes random samples in irregular pieces, then the four-
 * and eight-lane runs repeat the same pieces from the same starting state. Samples, echo line,
 * phaser values and band state must all match exactly, because a difference in state would surface
 * in later buffers.
 */
#include "EffectsPipeline.h"
#include "IIRFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {
using tarvendo::EffectsPipeline;
using tarvendo::IIRFilter;

std::vector<int16_t> randomSamples(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, 12000.0);
    std::vector<int16_t> v(n);
    // The spread of 12000 puts some draws outside the 16-bit range; they are clamped first, since
    // converting an out-of-range double to int16_t is undefined.
    for (auto& s : v)
        s = static_cast<int16_t>(std::clamp(std::round(dist(rng)), -32768.0, 32767.0));
    return v;
}

struct Chain {
    bool amplify, echo, phaser;
    size_t bands;
    int channels;
};

// A pipeline with the effects of `setup` on and their state as a fresh
// processor would have it.
EffectsPipeline make(const Chain& setup, std::vector<int16_t>& echoLine)
{
    EffectsPipeline p;
    p.amplify = setup.amplify;
    p.amplifyFactor = 1.4125376f;
    p.echo = setup.echo;
    // The caller owns the echo line so that it can be compared after the run. At 37 frames it is
    // much shorter than the largest piece of 299 frames, so a single call has to wrap it several
    // times.
    echoLine.assign(37 * static_cast<size_t>(setup.channels), 0);
    p.echoLine = echoLine;
    p.echoGain = -0.7f;
    p.phaser = setup.phaser;
    p.dry = 0.8f, p.wet = 0.9f, p.feedback = 0.6f;
    p.sweepMin = 0.0071238f, p.sweepMax = 0.1139807f, p.sweepStep = 1.003f;
    p.sweep = p.sweepMin, p.sweepFactor = p.sweepStep;
    p.bands = setup.bands;
    for (size_t b = 0; b < setup.bands; ++b) {
        IIRFilter f;
        // Cuts of 7 dB and boosts of 9 dB alternate. The centres rise from 80 Hz by a factor of
        // 1.8, so the tenth is near 15869 Hz, still below half the rate.
        f.CreateBiquadIIR(IIRFilter::Peaking, float(b % 2 ? 9 : -7), float(80 * std::pow(1.8, double(b))), 44100.0f, 1.1f);
        p.design[b] = f.coefficients();
    }
    return p;
}

class LaneWidths : public ::testing::TestWithParam<Chain> {};

// Every vector width the processor offers gives the same samples and the same
// state as the two-lane code, buffer after buffer.
TEST_P(LaneWidths, AgreeWithTwoLanes)
{
    const Chain& setup = GetParam();
    const auto input = randomSamples(6000, 21);
    std::vector<int16_t> lineTwo, lineWide;
    std::vector<int16_t> expected = input;
    EffectsPipeline two = make(setup, lineTwo);
    std::mt19937 rng(3);
    std::vector<size_t> cuts;
    for (size_t at = 0; at < input.size();) {
        // Pieces hold 0 to 299 whole frames, so empty buffers are covered too.
        const size_t frames = std::min<size_t>((input.size() - at) / size_t(setup.channels), rng() % 300);
        cuts.push_back(frames * size_t(setup.channels));
        at += cuts.back();
        if (frames == 0 && at + size_t(setup.channels) > input.size())
            break;
    }
    size_t at = 0;
    for (size_t n : cuts) {
        ASSERT_TRUE(two.runWithLanes(std::span(expected).subspan(at, n), setup.channels, 2));
        at += n;
    }
    // Guards against a chain that does nothing, which would make every width agree.
    EXPECT_NE(expected, input);

    for (int lanes : {4, 8}) {
        EffectsPipeline wide = make(setup, lineWide);
        std::vector<int16_t> got = input;
        at = 0;
        bool supported = true;
        for (size_t n : cuts) {
            supported = wide.runWithLanes(std::span(got).subspan(at, n), setup.channels, lanes);
            if (!supported)
                break;
            at += n;
        }
        if (!supported)
            continue; // this processor lacks the width
        EXPECT_EQ(got, expected) << lanes << " lanes";
        EXPECT_EQ(lineWide, lineTwo) << lanes << " lanes";
        EXPECT_EQ(wide.echoPos, two.echoPos);
        EXPECT_EQ(wide.sweep, two.sweep);
        // Compared byte by byte: float differences too small to change a 16-bit sample still count
        // as a mismatch.
        EXPECT_EQ(std::memcmp(wide.apOut, two.apOut, sizeof two.apOut), 0);
        EXPECT_EQ(std::memcmp(wide.state, two.state, sizeof two.state), 0);
    }
}

// Band counts lie just below, on and just above both wider lane counts: 3, 4, 5 and 7, 8, 9. Zero
// bands is covered as well.
INSTANTIATE_TEST_SUITE_P(Table, LaneWidths,
                         ::testing::Values(Chain{true, true, true, 7, 2}, Chain{true, true, true, 7, 1},
                                           Chain{false, false, false, 1, 1}, Chain{false, false, false, 10, 2},
                                           Chain{false, false, false, 9, 1}, Chain{false, false, true, 3, 2},
                                           Chain{false, true, true, 0, 2}, Chain{true, false, false, 5, 1},
                                           Chain{false, false, true, 8, 1}, Chain{true, true, false, 4, 2}),
                         [](const auto& row) {
                             const Chain& s = row.param;
                             return std::string(s.amplify ? "Amp" : "") + (s.echo ? "Echo" : "") +
                                    (s.phaser ? "Phaser" : "") + std::to_string(s.bands) + "Bands" +
                                    (s.channels == 2 ? "Stereo" : "Mono");
                         });

} // namespace
