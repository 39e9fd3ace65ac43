#include "LevelMeter.h"
#include "RecordingSurface.h"
#include "clsDraw.h"
#include "modDraw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

using namespace tarvendo;
using tarvendo::test::Op;
using tarvendo::test::RecordingSurface;
using tarvendo::test::rgb;

namespace {

const double kPi = 3.14159265358979323846;

// The real boxes: 103 x 22 pixels with a 2-pixel border, 99 x 18 inside.
RecordingSurface waveBox() { return RecordingSurface("picAmpl", 103, 22, 2); }
RecordingSurface spectrumBox() { return RecordingSurface("picFreq", 103, 22, 2); }
RecordingSurface meterBox() { return RecordingSurface("picVUL", 246, 13, 2); }

std::vector<int16_t> sine(std::size_t count, double cyclesPer1024, double amplitude)
{
    std::vector<int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = int16_t(std::lround(amplitude * std::sin(2.0 * kPi * cyclesPer1024 * double(i) / 1024.0)));
    return samples;
}

// Bar levels after one more spectrum call, from a plain windowed transform.
std::array<double, 22> expectedLevels(const std::vector<int16_t>& samples, std::array<double, 22> levels)
{
    std::array<double, 110> s{};
    for (std::size_t k = 0; k < s.size(); ++k) {
        std::complex<double> sum = 0.0;
        for (std::size_t n = 0; n < 1024; ++n) {
            const double a = 2.0 * kPi * double(n) / 1023.0;
            const double w = 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a);
            sum += samples[n] * w * std::polar(1.0, 2.0 * kPi * double((k * n) % 1024) / 1024.0);
        }
        s[k] = std::min(std::abs(sum) / 256.0 / 32767.0, 0.2) / 0.2;
    }
    double v = 0.0;
    for (std::size_t b = 0; b < 22; ++b) {
        levels[b] = std::max(levels[b] - 0.07, 0.0);
        v += s[5 * b + 1] + s[5 * b + 2] + s[5 * b + 3] + s[5 * b + 4];
        const double h = (1.0 - std::cos(double(b + 3) * 2.0 * kPi / 25.0)) * 0.5;
        v = (h + 1.0) * v / 3.0;
        levels[b] = std::min(std::max(levels[b], v), 1.0);
    }
    return levels;
}

std::array<double, 22> levelsOf(const clsDraw& draw)
{
    std::array<double, 22> levels{};
    for (int32_t b = 0; b < 22; ++b)
        levels[std::size_t(b)] = draw.barLevel(b);
    return levels;
}

} // namespace

// ---- modDraw

TEST(modDraw, SplitColorTakesRedFromTheLowByte)
{
    const ColorParts parts = SplitColor(0x22A8E1);
    EXPECT_EQ(parts.red, 225.0f);
    EXPECT_EQ(parts.green, 168.0f);
    EXPECT_EQ(parts.blue, 34.0f);
}

struct GradientCase {
    float value;
    int red, green, blue;
};

void PrintTo(const GradientCase& c, std::ostream* os) { *os << "value " << c.value; }

class MeterGradient : public testing::TestWithParam<GradientCase> {};

TEST_P(MeterGradient, Colour)
{
    const GradientCase& c = GetParam();
    EXPECT_EQ(GetGradientColor(1.0f, c.value, 0x00FF00, 0x22A8E1, 0x0000FF), rgb(c.red, c.green, c.blue))
        << "value " << c.value;
}

INSTANTIATE_TEST_SUITE_P(DrawTable, MeterGradient,
                         testing::Values(GradientCase{0.0f, 0, 255, 0},
                                         GradientCase{0.25f, 112, 212, 17}, // halves to even
                                         GradientCase{0.5f, 225, 168, 34}, GradientCase{0.75f, 240, 84, 17},
                                         GradientCase{1.0f, 255, 0, 0},
                                         // Outside 0 ... maximum every part is limited to 0 ... 255.
                                         GradientCase{-0.5f, 0, 255, 0}, GradientCase{2.0f, 255, 0, 0},
                                         GradientCase{-100.0f, 0, 255, 0}, GradientCase{100.0f, 255, 0, 0}));

// ---- DrawRect and the level meter

TEST(clsDraw, DrawRectFillsWithTheColour)
{
    RecordingSurface box = meterBox();
    clsDraw::DrawRect(box, 3, 4, 10, 12, rgb(1, 2, 3));
    const auto fills = box.ops(Op::Fill);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].a, 3);
    EXPECT_EQ(fills[0].b, 4);
    EXPECT_EQ(fills[0].c, 10);
    EXPECT_EQ(fills[0].d, 12);
    EXPECT_EQ(fills[0].colour, rgb(1, 2, 3));
}

struct MeterCase {
    float level;
    int32_t right;
    Colour colour;
};

void PrintTo(const MeterCase& c, std::ostream* os) { *os << "level " << c.level; }

class LevelMeter : public testing::TestWithParam<MeterCase> {};

TEST_P(LevelMeter, ClearsThenFillsOverTheOuterWidth)
{
    RecordingSurface box = meterBox();
    DrawLevelMeter(box, GetParam().level);
    ASSERT_EQ(box.log().size(), 2u);
    EXPECT_EQ(box.log()[0].kind, Op::Clear);
    const Op& fill = box.log()[1];
    EXPECT_EQ(fill.kind, Op::Fill);
    EXPECT_EQ(fill.a, 0);
    EXPECT_EQ(fill.b, 0);
    EXPECT_EQ(fill.c, GetParam().right);
    EXPECT_EQ(fill.d, 13);
    EXPECT_EQ(fill.colour, GetParam().colour);
}

INSTANTIATE_TEST_SUITE_P(DrawTable, LevelMeter,
                         testing::Values(MeterCase{1.0f, 246, rgb(255, 0, 0)},
                                         MeterCase{0.5f, 123, rgb(225, 168, 34)},
                                         MeterCase{0.25f, 62, rgb(112, 212, 17)}, // 61.5 to even
                                         MeterCase{1.0f / 32768.0f, 0, rgb(0, 255, 0)}));

struct PeakCase {
    std::vector<int16_t> samples;
    int32_t start, step, peak;
};

void PrintTo(const PeakCase& c, std::ostream* os)
{
    *os << c.samples.size() << " samples from " << c.start << " step " << c.step;
}

class ChannelPeak : public testing::TestWithParam<PeakCase> {};

TEST_P(ChannelPeak, LargestMagnitude)
{
    const PeakCase& c = GetParam();
    EXPECT_EQ(GetChannelPeak(c.samples, c.start, c.step), c.peak);
}

INSTANTIATE_TEST_SUITE_P(DrawTable, ChannelPeak,
    testing::Values(PeakCase{{-32768, 5}, 0, 1, 32768}, PeakCase{{100, -200, 300}, 0, 1, 300},
                    PeakCase{{1, -2, 3}, 0, 2, 3},       // odd stereo: left has one more sample
                    PeakCase{{1, -2, 3}, 1, 2, 2},       // right
                    PeakCase{{9, 1, 9, 2, 9, -7}, 1, 2, 7}, PeakCase{{1, 2}, 2, 2, 0}, // start past the end
                    PeakCase{{}, 0, 1, 0}, PeakCase{{5}, 0, 0, 0}, PeakCase{{5}, -1, 1, 0}));

// ---- Waveform

namespace {

struct Trace {
    std::vector<Op> lines;
    std::vector<Op> start; // the first four calls
};

Trace drawWave(const std::span<const int16_t> data)
{
    RecordingSurface box = waveBox();
    clsDraw draw;
    draw.DrawAmplitudes(data, box);
    Trace trace;
    trace.start.assign(box.log().begin(), box.log().begin() + std::min<std::size_t>(4, box.log().size()));
    trace.lines = box.ops(Op::LineTo);
    return trace;
}

void expectStart(const Trace& trace)
{
    ASSERT_EQ(trace.start.size(), 4u);
    EXPECT_EQ(trace.start[0].kind, Op::Pen);
    EXPECT_EQ(trace.start[0].colour, 0x000000u);
    EXPECT_EQ(trace.start[1].kind, Op::Rectangle);
    EXPECT_EQ(trace.start[1].c, 99);
    EXPECT_EQ(trace.start[1].d, 18);
    EXPECT_EQ(trace.start[2].kind, Op::Pen);
    EXPECT_EQ(trace.start[2].colour, 0xFFFFFFu);
    EXPECT_EQ(trace.start[3].kind, Op::MoveTo);
    EXPECT_EQ(trace.start[3].a, 0);
    EXPECT_EQ(trace.start[3].b, 9);
}

// Columns 1 ... columns at the given heights, then the two closing segments on the centre line.
void expectTrace(const Trace& trace, const std::vector<int32_t>& ys)
{
    ASSERT_EQ(trace.lines.size(), ys.size() + 2);
    for (std::size_t i = 0; i < ys.size(); ++i) {
        EXPECT_EQ(trace.lines[i].a, int32_t(i + 1));
        EXPECT_EQ(trace.lines[i].b, ys[i]) << "column " << i + 1;
    }
    EXPECT_EQ(trace.lines[ys.size()].a, int32_t(ys.size() + 1));
    EXPECT_EQ(trace.lines[ys.size()].b, 9);
    EXPECT_EQ(trace.lines[ys.size() + 1].a, int32_t(ys.size() + 2));
    EXPECT_EQ(trace.lines[ys.size() + 1].b, 9);
}

} // namespace

struct ConstantWaveCase {
    int16_t value;
    int32_t y;
};

void PrintTo(const ConstantWaveCase& c, std::ostream* os) { *os << "all " << c.value; }

class ConstantWave : public testing::TestWithParam<ConstantWaveCase> {};

TEST_P(ConstantWave, FlatTrace)
{
    // 5120 samples over 99 columns: 52 per column, 96 columns.
    const std::vector<int16_t> data(5120, GetParam().value);
    const Trace trace = drawWave(data);
    expectStart(trace);
    expectTrace(trace, std::vector<int32_t>(96, GetParam().y));
}

INSTANTIATE_TEST_SUITE_P(DrawTable, ConstantWave,
                         testing::Values(ConstantWaveCase{0, 9}, ConstantWaveCase{32767, 16}, // 2 * mid - 2
                                         ConstantWaveCase{-32768, 2},                         // clamped
                                         ConstantWaveCase{-32767, 2}));

TEST(clsDraw, WaveformShowsEachColumnsMean)
{
    // 1024 samples over 99 columns: 10 per column.
    std::vector<int16_t> data(1024);
    std::vector<int32_t> ys;
    for (std::size_t column = 0; column < 96; ++column) {
        const int value = int(column * 677 % 65535) - 32767;
        for (std::size_t k = 0; k < 10; ++k)
            data[column * 10 + k] = int16_t(k % 2 == 0 ? value : 0); // mean value / 2
        ys.push_back(int32_t(std::nearbyint(9.0 + 7.0 * (value / 2.0) / 32767.0)));
    }
    // The remainder past the last column is not shown.
    std::fill(data.begin() + 960, data.end(), int16_t(32767));
    expectTrace(drawWave(data), ys);
}

TEST(clsDraw, WaveformReadsOnlyWithinTheBuffer)
{
    // 150 samples: 149 / 99 rounds to 2 per column, so 96 columns would need 192.
    std::vector<int16_t> memory(1000, 32767);
    std::fill(memory.begin(), memory.begin() + 150, int16_t(0));
    const Trace trace = drawWave(std::span<const int16_t>(memory.data(), 150));
    expectTrace(trace, std::vector<int32_t>(75, 9));
}

TEST(clsDraw, WaveformOfTooFewSamplesIsTheCentreLine)
{
    const std::vector<int16_t> data(10, 30000); // 9 / 99 rounds to 0 per column
    expectTrace(drawWave(data), std::vector<int32_t>(96, 9));
    expectTrace(drawWave({}), std::vector<int32_t>(96, 9));
}

// ---- Spectrum

TEST(clsDraw, SpectrumFollowsAPlainTransform)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<int> quiet(-1500, 1500);
    clsDraw draw;
    std::array<double, 22> expected{};
    // A loud tone in band 3, then noise, then silence: rise, carry, fall.
    std::vector<std::vector<int16_t>> buffers;
    buffers.push_back(sine(2048, 17.5, 20000));
    std::vector<int16_t> noise(1024);
    for (auto& s : noise)
        s = int16_t(quiet(random));
    buffers.push_back(noise);
    buffers.push_back(std::vector<int16_t>(1024, 0));
    for (const auto& buffer : buffers) {
        RecordingSurface box = spectrumBox();
        draw.DrawFrequencies(buffer, box);
        expected = expectedLevels(buffer, expected);
        for (int32_t b = 0; b < 22; ++b)
            EXPECT_NEAR(draw.barLevel(b), expected[std::size_t(b)], 1e-6) << "bar " << b;
    }
}

TEST(clsDraw, SpectrumBarsAreDrawnFromTheirLevels)
{
    clsDraw draw;
    RecordingSurface box = spectrumBox();
    draw.DrawFrequencies(sine(1024, 12.5, 12000), box);
    ASSERT_EQ(box.log().size(), 23u);
    EXPECT_EQ(box.log()[0].kind, Op::Clear);
    int partlyFilled = 0;
    for (int32_t b = 0; b < 22; ++b) {
        const double level = draw.barLevel(b);
        partlyFilled += level > 0.05 && level < 0.95;
        const Op& fill = box.log()[std::size_t(b) + 1];
        ASSERT_EQ(fill.kind, Op::Fill);
        EXPECT_EQ(fill.a, 4 * b + 4);
        EXPECT_EQ(fill.c, 4 * b + 7);
        EXPECT_EQ(fill.b, std::max(2, int32_t(std::nearbyint(18.0 - 18.0 * level)) - 2)) << "bar " << b;
        EXPECT_EQ(fill.d, 16);
        EXPECT_EQ(fill.colour, rgb(255, int(std::nearbyint(level * 255.0)), 50)) << "bar " << b;
    }
    EXPECT_GT(partlyFilled, 3); // the signal exercises bars between empty and full
}

TEST(clsDraw, FullBarTopIsTwoPixelsDown)
{
    clsDraw draw;
    RecordingSurface box = spectrumBox();
    draw.DrawFrequencies(sine(1024, 2.5, 32767), box);
    ASSERT_EQ(draw.barLevel(0), 1.0);
    const Op& bar0 = box.log()[1];
    EXPECT_EQ(bar0.b, 2);
    EXPECT_EQ(bar0.d, 16);
    EXPECT_EQ(bar0.colour, rgb(255, 255, 50));
}

TEST(clsDraw, BarsFallBySevenHundredthsPerCall)
{
    clsDraw draw;
    RecordingSurface box = spectrumBox();
    draw.DrawFrequencies(sine(1024, 2.5, 32767), box);
    std::array<double, 22> before = levelsOf(draw);
    const std::vector<int16_t> silence(1024, 0);
    for (int call = 0; call < 16; ++call) {
        draw.DrawFrequencies(silence, box);
        for (int32_t b = 0; b < 22; ++b) {
            EXPECT_NEAR(draw.barLevel(b), std::max(before[std::size_t(b)] - 0.07, 0.0), 1e-12);
            before[std::size_t(b)] = draw.barLevel(b);
        }
    }
    // 16 falls of 0.07 empty a full bar: an empty rectangle in (255, 0, 50).
    const Op& bar0 = box.log()[box.log().size() - 22]; // each call: clear, then 22 fills
    EXPECT_EQ(bar0.b, 16);
    EXPECT_EQ(bar0.d, 16);
    EXPECT_EQ(bar0.colour, rgb(255, 0, 50));
}

TEST(clsDraw, SpectrumNeedsAThousandAndTwentyFourSamples)
{
    clsDraw draw;
    RecordingSurface box = spectrumBox();
    draw.DrawFrequencies(sine(1024, 2.5, 32767), box);
    const std::array<double, 22> before = levelsOf(draw);
    box.log().clear();
    draw.DrawFrequencies(std::vector<int16_t>(1023, 0), box);
    EXPECT_TRUE(box.log().empty());
    EXPECT_EQ(levelsOf(draw), before);
}

TEST(clsDraw, SpectrumUsesTheFirstThousandAndTwentyFourSamples)
{
    clsDraw draw;
    RecordingSurface box = spectrumBox();
    std::vector<int16_t> data = sine(4096, 2.5, 32767);
    std::fill(data.begin(), data.begin() + 1024, int16_t(0));
    draw.DrawFrequencies(data, box);
    for (int32_t b = 0; b < 22; ++b)
        EXPECT_EQ(draw.barLevel(b), 0.0) << "bar " << b;
}
