/*
 * Checks the drawing of the waveform, the spectrum bars and the level meter without a window. The
 * tests draw on a recording surface, then compare its log of calls or its painted raster with
 * values worked out by hand or by plain reference code. Helpers supply the boxes, test tones and a
 * slow reference transform. The spectrum object keeps its bar levels from call to call and the
 * reference takes the previous levels as an argument, so both must get the same buffers in the
 * same order.
 */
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
// Returned straight from the constructor call, so the box is built in the caller's variable and
// its log pointer keeps pointing at its own log.
RecordingSurface spectrumBox() { return RecordingSurface("picFreq", 103, 22, 2); }
RecordingSurface meterBox() { return RecordingSurface("picVUL", 246, 13, 2); }

// The frequency is in cycles per 1024 samples, the length of the transform, so it reads as a bin
// number: 108.0 sits on bin 108, while 2.5 lies between bins 2 and 3 and feeds both. A larger
// count makes the tone longer, not lower. The amplitude must not exceed 32767, or the result no
// longer fits int16_t.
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
    // 22 bars take four bins each, 5 * b + 1 to 5 * b + 4, so the last bin read is 109. Every
    // fifth bin, starting with bin 0, feeds no bar.
    std::array<double, 110> s{};
    for (std::size_t k = 0; k < s.size(); ++k) {
        std::complex<double> sum = 0.0;
        // Reads 1024 samples whatever the buffer's length, so a caller must pass at least that
        // many.
        for (std::size_t n = 0; n < 1024; ++n) {
            // A Blackman window: the weight is 0.42 - 0.5 + 0.08 = 0 at both ends and close to 1
            // in the middle.
            const double a = 2.0 * kPi * double(n) / 1023.0;
            const double w = 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a);
            // Taking k * n modulo 1024 drops whole turns, which keeps the angle small and precise
            // without changing the result. The sign of the angle does not matter, as only the
            // magnitude is used below.
            sum += samples[n] * w * std::polar(1.0, 2.0 * kPi * double((k * n) % 1024) / 1024.0);
        }
        // 0.2 counts as full. A full-scale tone on a bin centre gives a sum of about 215 * 32767,
        // which is 0.84 after the two divisions, is cut to 0.2 and ends as 1.
        s[k] = std::min(std::abs(sum) / 256.0 / 32767.0, 0.2) / 0.2;
    }
    // Not reset between bars, so each bar spills into the next. Four full bins in band 0 give v =
    // 4 * 1.136 / 3 = 1.51. Bar 0 shows 1, but the uncut 1.51 is carried on and lifts an empty
    // band 1 to 1.51 * 1.232 / 3 = 0.62.
    double v = 0.0;
    for (std::size_t b = 0; b < 22; ++b) {
        // The fall is taken first and the new value compared after it, so a bar rises at once but
        // drops by at most 0.07 a call.
        levels[b] = std::max(levels[b] - 0.07, 0.0);
        v += s[5 * b + 1] + s[5 * b + 2] + s[5 * b + 3] + s[5 * b + 4];
        // h stays between 0 and 1, so the factor (h + 1) / 3 is at most 2 / 3 and the carried part
        // dies away over the bars that follow.
        const double h = (1.0 - std::cos(double(b + 3) * 2.0 * kPi / 25.0)) * 0.5;
        v = (h + 1.0) * v / 3.0;
        levels[b] = std::min(std::max(levels[b], v), 1.0);
    }
    return levels;
}

// Takes a copy of the levels, so a test can hold the state before a call against the state after
// it.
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
    // The bytes from low to high are E1, A8 and 22, which is 225, 168 and 34.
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
    // The arguments are the maximum, the value, and the colours at zero, at half the maximum and
    // at the maximum. Red is the low byte, so 0x0000FF is red and not blue.
    EXPECT_EQ(GetGradientColor(1.0f, c.value, 0x00FF00, 0x22A8E1, 0x0000FF), rgb(c.red, c.green, c.blue))
        << "value " << c.value;
}

// A value of 0.25 is halfway from (0, 255, 0) to (225, 168, 34): 112.5 rounds to 112 and 211.5 to
// 212, each to its even neighbour, and blue is 17.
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
    // Ends the test on a wrong count, because the lines below read fills[0].
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].a, 3);
    EXPECT_EQ(fills[0].b, 4);
    EXPECT_EQ(fills[0].c, 10);
    EXPECT_EQ(fills[0].d, 12);
    EXPECT_EQ(fills[0].colour, rgb(1, 2, 3));
}

// right is the fill's exclusive right edge, 246 * level rounded, so 0 means that no column is
// painted.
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
    // Exactly two calls, with the clear in front, since a later clear would wipe the bar.
    ASSERT_EQ(box.log().size(), 2u);
    EXPECT_EQ(box.log()[0].kind, Op::Clear);
    const Op& fill = box.log()[1];
    EXPECT_EQ(fill.kind, Op::Fill);
    EXPECT_EQ(fill.a, 0);
    EXPECT_EQ(fill.b, 0);
    EXPECT_EQ(fill.c, GetParam().right);
    // The outer height, to match the outer width of 246; the client area has only 9 rows.
    EXPECT_EQ(fill.d, 13);
    EXPECT_EQ(fill.colour, GetParam().colour);
}

INSTANTIATE_TEST_SUITE_P(DrawTable, LevelMeter,
                         testing::Values(MeterCase{1.0f, 246, rgb(255, 0, 0)},
                                         MeterCase{0.5f, 123, rgb(225, 168, 34)},
                                         MeterCase{0.25f, 62, rgb(112, 212, 17)}, // 61.5 to even
                                         MeterCase{1.0f / 32768.0f, 0, rgb(0, 255, 0)}));

// lastLit is one less than the rounded bar width and stops at column 241: level 1.0 gives a width
// of 246, whose last column would be 245, but the raster ends at 241.
struct MeterPixelCase {
    float level;
    int32_t lastLit; // last client column of the bar, -1 for none
    Colour colour;
};

void PrintTo(const MeterPixelCase& c, std::ostream* os) { *os << "level " << c.level; }

class LevelMeterPixels : public testing::TestWithParam<MeterPixelCase> {};

// The meter's 242 x 9 client area: the bar covers columns 0 ... lastLit of every row on the
// box's background; the outer width (246) it is sized by runs into the border.
TEST_P(LevelMeterPixels, BarOnTheBackground)
{
    const MeterPixelCase& c = GetParam();
    RecordingSurface box = meterBox();
    box.setBackColor(0xC8D0D4);
    // This colour is neither a bar colour of the table nor the background, so a pixel left over
    // from it fails the check below.
    clsDraw::DrawRect(box, 0, 0, 242, 9, rgb(1, 2, 3)); // an earlier picture, cleared first
    DrawLevelMeter(box, c.level);
    for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 0; x < 242; ++x)
            ASSERT_EQ(box.pixel(x, y), x <= c.lastLit ? c.colour : Colour(0xC8D0D4)) << x << ", " << y;
}

INSTANTIATE_TEST_SUITE_P(DrawTable, LevelMeterPixels,
                         testing::Values(MeterPixelCase{1.0f, 241, rgb(255, 0, 0)},
                                         MeterPixelCase{0.5f, 122, rgb(225, 168, 34)},   // 246 / 2 = 123 columns
                                         MeterPixelCase{0.25f, 61, rgb(112, 212, 17)},   // 61.5 to even: 62
                                         MeterPixelCase{0.1f, 24, rgb(45, 238, 7)},      // 24.6: 25 columns
                                         MeterPixelCase{1.0f / 32768.0f, -1, 0}));

TEST(LevelMeterMarks, ClipMarkIsTheLastFourColumnsInDarkRed)
{
    RecordingSurface box = meterBox();
    // The bar has to come first because drawing it clears the box. At full level it colours the
    // whole client area, so column 237 shows that the mark reaches no further left.
    DrawLevelMeter(box, 1.0f);
    DrawClipMark(box);
    for (int32_t y = 0; y < 9; ++y) {
        EXPECT_EQ(box.pixel(237, y), rgb(255, 0, 0)) << "the bar, row " << y;
        for (int32_t x = 238; x < 242; ++x)
            EXPECT_EQ(box.pixel(x, y), rgb(192, 0, 0)) << x << ", " << y;
    }
}

// The column is the last one a bar of the same level would light: 0.25 rounds to 62 columns, so
// the line stands in column 61.
struct PeakHoldCase {
    float level;
    int32_t column; // -1: no line
};

void PrintTo(const PeakHoldCase& c, std::ostream* os) { *os << "level " << c.level; }

class PeakHoldLine : public testing::TestWithParam<PeakHoldCase> {};

TEST_P(PeakHoldLine, OneBlackColumnAtTheBarsEnd)
{
    RecordingSurface box = meterBox();
    // Drawn on an untouched box, so the loop also shows that the line leaves every other pixel at
    // the default background.
    DrawPeakHold(box, GetParam().level);
    for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 0; x < 242; ++x)
            ASSERT_EQ(box.pixel(x, y), x == GetParam().column ? Colour(0x000000) : Colour(0xF0F0F0))
                << x << ", " << y;
}

INSTANTIATE_TEST_SUITE_P(DrawTable, PeakHoldLine,
                         testing::Values(PeakHoldCase{0.5f, 122}, PeakHoldCase{0.25f, 61},
                                         PeakHoldCase{0.99f, 241}, // 243.5 lies in the border: kept inside
                                         PeakHoldCase{1.0f, 241}, PeakHoldCase{1.0f / 32768.0f, -1},
                                         PeakHoldCase{0.0f, -1}));

// peak is wider than a sample because the magnitude of -32768 is 32768, which int16_t cannot hold.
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

// Start and step pick one channel out of interleaved samples: start 1, step 2 over {9, 1, 9, 2, 9,
// -7} sees 1, 2 and -7 and gives 7. No samples, a step of 0, a negative start or a start past the
// end give 0.
INSTANTIATE_TEST_SUITE_P(DrawTable, ChannelPeak,
    testing::Values(PeakCase{{-32768, 5}, 0, 1, 32768}, PeakCase{{100, -200, 300}, 0, 1, 300},
                    PeakCase{{1, -2, 3}, 0, 2, 3},       // odd stereo: left has one more sample
                    PeakCase{{1, -2, 3}, 1, 2, 2},       // right
                    PeakCase{{9, 1, 9, 2, 9, -7}, 1, 2, 7}, PeakCase{{1, 2}, 2, 2, 0}, // start past the end
                    PeakCase{{}, 0, 1, 0}, PeakCase{{5}, 0, 0, 0}, PeakCase{{5}, -1, 1, 0}));

// fullScale is kept apart from peak because the peak alone cannot decide it: 32767 and -32767 both
// have the magnitude 32767, but only the first is the end of the sample range.
struct ScanCase {
    std::vector<int16_t> samples;
    int32_t start, step, peak;
    bool fullScale;
};

void PrintTo(const ScanCase& c, std::ostream* os)
{
    *os << c.samples.size() << " samples from " << c.start << " step " << c.step;
}

class ChannelFullScale : public testing::TestWithParam<ScanCase> {};

TEST_P(ChannelFullScale, PeakAndFullScale)
{
    const ScanCase& c = GetParam();
    const ChannelScan scan = ScanChannel(c.samples, c.start, c.step);
    EXPECT_EQ(scan.peak, c.peak);
    EXPECT_EQ(scan.fullScale, c.fullScale);
}

INSTANTIATE_TEST_SUITE_P(DrawTable, ChannelFullScale,
    testing::Values(ScanCase{{0, 32767, 5}, 0, 1, 32767, true}, ScanCase{{-32768, 5}, 0, 1, 32768, true},
                    ScanCase{{32766, -32767}, 0, 1, 32767, false}, // loud but not at full scale
                    ScanCase{{5, 32767, 6}, 0, 2, 6, false},       // full scale on the other channel
                    ScanCase{{5, -32768, 6}, 1, 2, 32768, true}, ScanCase{{-3, -7, -1}, 0, 1, 7, false},
                    ScanCase{{}, 0, 1, 0, false}, ScanCase{{32767}, 1, 1, 0, false},
                    ScanCase{{32767}, 0, 0, 0, false}));

// ---- Waveform

namespace {

// Holds copies of the recorded calls, so it stays valid after the box in drawWave is gone.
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
    // Takes fewer than four calls if the log is shorter; expectStart then reports the wrong size
    // instead of reading past the end.
    trace.start.assign(box.log().begin(), box.log().begin() + std::min<std::size_t>(4, box.log().size()));
    trace.lines = box.ops(Op::LineTo);
    return trace;
}

void expectStart(const Trace& trace)
{
    // ASSERT macros need a function that returns void, and a failure leaves only this helper, not
    // the calling test.
    ASSERT_EQ(trace.start.size(), 4u);
    EXPECT_EQ(trace.start[0].kind, Op::Pen);
    EXPECT_EQ(trace.start[0].colour, 0x000000u);
    EXPECT_EQ(trace.start[1].kind, Op::Rectangle);
    // The black box covers the whole 99 x 18 client area, and the white trace starts at its left
    // edge on the centre line, 18 / 2 = 9.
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
    // With 96 heights the trace runs through columns 1 to 96 and closes in 97 and 98, the last
    // column of the client area. With fewer heights it closes earlier.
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

// The height follows 9 + 7 * mean / 32767, so positive samples lie below the centre line: 32767
// gives 16 and -32767 gives 2.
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
    // 5119 / 99 is 51.7 and rounds to 52. The 96 columns use 4992 samples and the rest is dropped.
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
        // Climbs in steps of 677 from -32767 to 31548, so the columns cover nearly the whole
        // height. Each column mixes the value with zeros, which tells its mean apart from its peak
        // or its first sample.
        const int value = int(column * 677 % 65535) - 32767;
        for (std::size_t k = 0; k < 10; ++k)
            data[column * 10 + k] = int16_t(k % 2 == 0 ? value : 0); // mean value / 2
        // nearbyint takes ties to the even number in the default rounding mode. Column 0 has a
        // mean of -16383.5, so its height is 9 - 3.5 = 5.5, which becomes 6.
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
    // Zeros inside the span and full-scale samples behind it: reading on would add columns or pull
    // the line off the centre. 150 samples at 2 per column make 75 columns.
    std::fill(memory.begin(), memory.begin() + 150, int16_t(0));
    const Trace trace = drawWave(std::span<const int16_t>(memory.data(), 150));
    expectTrace(trace, std::vector<int32_t>(75, 9));
}

TEST(clsDraw, WaveformOfTooFewSamplesIsTheCentreLine)
{
    // The samples are loud, so using even one of them would move the line away from the centre.
    const std::vector<int16_t> data(10, 30000); // 9 / 99 rounds to 0 per column
    expectTrace(drawWave(data), std::vector<int32_t>(96, 9));
    expectTrace(drawWave({}), std::vector<int32_t>(96, 9));
}

// ---- Spectrum

TEST(clsDraw, SpectrumFollowsAPlainTransform)
{
    // The seed is fixed, and the expected levels come from the same buffer, so the test does not
    // depend on which numbers the library draws.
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
        // A new box for each buffer but one draw object throughout, since the bar levels belong to
        // the object and not to the surface.
        RecordingSurface box = spectrumBox();
        draw.DrawFrequencies(buffer, box);
        // Advanced once per draw call, so that both sides have taken the same number of falls.
        expected = expectedLevels(buffer, expected);
        for (int32_t b = 0; b < 22; ++b)
            EXPECT_NEAR(draw.barLevel(b), expected[std::size_t(b)], 1e-6) << "bar " << b;
    }
}

namespace {

RecordingSurface blackSpectrumBox()
{
    RecordingSurface box = spectrumBox();
    // On black, each pixel of another colour belongs to a bar: bar colours keep red at 255, so
    // they are not black even at a low level.
    box.setBackColor(0x000000);
    box.setSolidFill(0x000000);
    return box;
}

// Rows of column x (client area, 18 rows) that are not black.
std::vector<int32_t> litRows(const RecordingSurface& box, int32_t x, Colour* colour = nullptr)
{
    std::vector<int32_t> rows;
    for (int32_t y = 0; y < 18; ++y)
        if (box.pixel(x, y) != 0x000000) {
            // colour ends up as that of the lowest lit row and is left as it was when no row is
            // lit.
            rows.push_back(y);
            if (colour)
                *colour = box.pixel(x, y);
        }
    return rows;
}

// bottom is exclusive, so top equal to bottom gives the empty list that an empty bar needs.
std::vector<int32_t> rowsFrom(int32_t top, int32_t bottom)
{
    std::vector<int32_t> rows;
    for (int32_t y = top; y < bottom; ++y)
        rows.push_back(y);
    return rows;
}

} // namespace

struct FallenBarCase {
    int silentCalls;  // after a full bar 21
    int32_t top;      // first lit row, bottom row 15; top 16 is an empty bar
    int green;        // of (255, green, 50)
};

void PrintTo(const FallenBarCase& c, std::ostream* os) { *os << c.silentCalls << " silent calls"; }

class SpectrumBarPixels : public testing::TestWithParam<FallenBarCase> {};

// A full-scale tone at bin 108 fills bar 21 (bins 106 ... 109, the last band) and leaves every
// other bar below 1e-4, which draws nothing. Each silent call then takes 0.07 off bar 21.
// Pixel rows by hand in the 99 x 18 client area: top = max(2, round(18 - 18 * level) - 2),
// bottom = 18 - 2 = 16, columns 4 * 21 + 4 = 88 ... 90.
TEST_P(SpectrumBarPixels, LastBarAfterItsFall)
{
    const FallenBarCase& c = GetParam();
    clsDraw draw;
    RecordingSurface box = blackSpectrumBox();
    // By the formula in expectedLevels, bins 107 to 109 are cut to 1 and bin 106 gets about 0.4,
    // so v is 3.4 * 1.016 / 3 = 1.15. The cut at 1 makes the level exactly 1.0, which lets the
    // next line compare without a tolerance.
    draw.DrawFrequencies(sine(1024, 108.0, 32767), box);
    ASSERT_EQ(draw.barLevel(21), 1.0);
    const std::vector<int16_t> silence(1024, 0);
    for (int call = 0; call < c.silentCalls; ++call)
        draw.DrawFrequencies(silence, box);

    for (int32_t x = 88; x <= 90; ++x) {
        Colour colour = 0;
        EXPECT_EQ(litRows(box, x, &colour), rowsFrom(c.top, 16)) << "column " << x;
        // An empty bar has no pixel to take a colour from, so its colour is not compared.
        if (c.top < 16) {
            EXPECT_EQ(colour, rgb(255, c.green, 50)) << "column " << x;
        }
    }
    // The gaps beside it, every other bar and the right margin stay black.
    for (int32_t x = 0; x < 99; ++x)
        if (x < 88 || x > 90) {
            EXPECT_TRUE(litRows(box, x).empty()) << "column " << x;
        }
}

INSTANTIATE_TEST_SUITE_P(DrawTable, SpectrumBarPixels,
                         testing::Values(FallenBarCase{0, 2, 255},   // full: 2 below the top
                                         FallenBarCase{5, 4, 166},   // 0.65: 6.3 -> 6, 165.75 -> 166
                                         FallenBarCase{7, 7, 130},   // 0.51: 8.82 -> 9, 130.05 -> 130
                                         FallenBarCase{12, 13, 41},  // 0.16: 15.12 -> 15, 40.8 -> 41
                                         FallenBarCase{15, 16, 0})); // below 0: empty

TEST(clsDraw, FullBarTopIsTwoPixelsDown)
{
    clsDraw draw;
    RecordingSurface box = spectrumBox();
    draw.DrawFrequencies(sine(1024, 2.5, 32767), box);
    ASSERT_EQ(draw.barLevel(0), 1.0);
    // Entry 0 is the clear, so bar 0 is entry 1. At level 1 the top works out as 0 - 2 = -2 and is
    // held at 2.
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
    // Silence adds nothing to a band, so each call shows the fall alone. Bar 0 reaches zero on the
    // 15th call, and the 16th shows that it stays there.
    for (int call = 0; call < 16; ++call) {
        draw.DrawFrequencies(silence, box);
        for (int32_t b = 0; b < 22; ++b) {
            EXPECT_NEAR(draw.barLevel(b), std::max(before[std::size_t(b)] - 0.07, 0.0), 1e-12);
            // Starts again from the actual level, so rounding errors do not add up over the calls
            // and the tolerance can be as small as 1e-12.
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
    // Empties the log so that the check below sees only the short call. That call must not draw
    // and must not let the bars fall either.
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
    // The tone is left only behind sample 1024, so any sample read from there would lift a bar
    // above zero.
    std::fill(data.begin(), data.begin() + 1024, int16_t(0));
    draw.DrawFrequencies(data, box);
    for (int32_t b = 0; b < 22; ++b)
        EXPECT_EQ(draw.barLevel(b), 0.0) << "bar " << b;
}

// A tick between two buffers finds the same samples again. The bars must move as if each
// call transformed its samples afresh: checked against the plain transform, and exactly
// against fresh objects (a fresh object's one call gives a buffer's bands, clipped to 0 ... 1).
TEST(clsDraw, RepeatedSamplesMoveTheBarsAsAFreshTransformWould)
{
    std::mt19937 random(11);
    std::uniform_int_distribution<int> noise(-3000, 3000);
    std::vector<int16_t> tone = sine(2048, 17.5, 20000);
    // At most 750 is added to a tone of 20000, so the sum stays within int16_t.
    for (auto& s : tone)
        s = int16_t(s + noise(random) / 4);
    std::vector<int16_t> oneSampleOff = tone;
    // The tone is near -5570 at this sample, so adding 20000 still fits int16_t.
    oneSampleOff[500] = int16_t(oneSampleOff[500] + 20000); // inside the transformed samples
    std::vector<int16_t> tailOff = tone;
    tailOff[1500] = int16_t(-tailOff[1500]); // past them: the same bands
    const std::vector<int16_t> silence(1024, 0);
    // The order covers a plain repeat, a change of one sample, a return to earlier samples,
    // repeated silence, and at the end two buffers that differ only past sample 1024.
    const std::vector<const std::vector<int16_t>*> calls = {&tone,         &tone,    &tone,  &oneSampleOff,
                                                            &oneSampleOff, &tone,    &silence, &silence,
                                                            &silence,      &tailOff, &tone,  &tailOff};
    clsDraw draw;
    RecordingSurface box = spectrumBox();
    std::array<double, 22> plain{};
    std::array<double, 22> exact{};
    for (std::size_t call = 0; call < calls.size(); ++call) {
        const std::vector<int16_t>& buffer = *calls[call];
        draw.DrawFrequencies(buffer, box);
        plain = expectedLevels(buffer, plain);
        clsDraw fresh;
        // A new object starts with all bars at zero, so nothing but this buffer shapes its levels.
        ASSERT_TRUE(fresh.UpdateFrequencies(buffer));
        // The fall, the comparison and the cut at 1 are done here as in expectedLevels, but with
        // the bands of the class itself, so the result can be compared exactly.
        for (std::size_t b = 0; b < 22; ++b)
            exact[b] = std::min(1.0, std::max(std::max(exact[b] - 0.07, 0.0), fresh.barLevels()[b]));
        for (int32_t b = 0; b < 22; ++b) {
            EXPECT_NEAR(draw.barLevel(b), plain[std::size_t(b)], 1e-6) << "call " << call << ", bar " << b;
            EXPECT_EQ(draw.barLevel(b), exact[std::size_t(b)]) << "call " << call << ", bar " << b;
        }
    }
}

TEST(clsDraw, UpdateAndDrawBarsDrawWhatDrawFrequenciesDraws)
{
    const std::vector<int16_t> tone = sine(1024, 40.0, 25000);
    clsDraw whole, parts;
    RecordingSurface wholeBox = spectrumBox(), partsBox = spectrumBox();
    for (int call = 0; call < 3; ++call) {
        // One tone and then two silent calls, so both ways are compared on a rise and on falls.
        whole.DrawFrequencies(call == 0 ? tone : std::vector<int16_t>(1024, 0), wholeBox);
        ASSERT_TRUE(parts.UpdateFrequencies(call == 0 ? tone : std::vector<int16_t>(1024, 0)));
        parts.DrawBars(partsBox);
    }
    // Too few samples are refused with false; the boxes are compared after this and still hold the
    // third picture.
    EXPECT_FALSE(parts.UpdateFrequencies(std::vector<int16_t>(1000, 0)));
    for (int32_t y = 0; y < 18; ++y)
        for (int32_t x = 0; x < 99; ++x)
            ASSERT_EQ(partsBox.pixel(x, y), wholeBox.pixel(x, y)) << x << ", " << y;
    // The pixels show only the last picture; the count of fills also covers the two before it.
    EXPECT_EQ(partsBox.ops(Op::Fill).size(), wholeBox.ops(Op::Fill).size());
}

// ---- A meter's picture

struct MeterPictureCase {
    // Becomes part of the gtest case name, so it must be unique in the table and use only letters,
    // digits and underscores.
    const char* name;
    float level, held;
    bool clip;
};

void PrintTo(const MeterPictureCase& c, std::ostream* os) { *os << c.name; }

class MeterPictures : public testing::TestWithParam<MeterPictureCase> {};

// One call draws what the bar, held line and light draw one after the other.
TEST_P(MeterPictures, DrawMeterDrawsThePartsOneByOne)
{
    const MeterPictureCase& c = GetParam();
    RecordingSurface parts = meterBox(), whole = meterBox();
    // The order matters: the bar clears the box, and the clip mark comes last because it covers a
    // held line in column 241, as in the full_lit row.
    DrawLevelMeter(parts, c.level);
    DrawPeakHold(parts, c.held);
    if (c.clip)
        DrawClipMark(parts);
    // MeterPictureOf turns the levels into pixel edges for this box, and DrawMeter paints from
    // that result alone.
    DrawMeter(whole, MeterPictureOf(whole, c.level, c.held, c.clip));
    for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 0; x < 242; ++x)
            ASSERT_EQ(whole.pixel(x, y), parts.pixel(x, y)) << x << ", " << y;
}

INSTANTIATE_TEST_SUITE_P(Table, MeterPictures,
                         testing::Values(MeterPictureCase{"empty", 0.0f, 0.0f, false},
                                         MeterPictureCase{"half_held_higher", 0.5f, 0.8f, false},
                                         MeterPictureCase{"held_past_the_client_area", 0.9f, 1.0f, false},
                                         MeterPictureCase{"full_lit", 1.0f, 1.0f, true},
                                         MeterPictureCase{"quiet_lit", 0.1f, 0.1f, true}),
                         [](const auto& row) { return std::string(row.param.name); });

// Levels a pixel's worth apart differ; levels that round to one picture do not.
TEST(MeterPictures, EqualOnlyWhenThePixelsAre)
{
    RecordingSurface box = meterBox();
    // 246 outer columns: 0.5 gives 123; 0.5 + 0.1 / 246 still 123, 0.5 + 1 / 246 gives 124.
    EXPECT_EQ(MeterPictureOf(box, 0.5f, 0.6f, false).barRight, 123);
    // 246 * 0.6 is 147.6, which rounds to 148; 0.7 gives 172, so the two pictures compared further
    // down differ in this edge.
    EXPECT_EQ(MeterPictureOf(box, 0.5f, 0.6f, false).holdEdge, 148);
    EXPECT_NE(MeterPictureOf(box, 0.5f, 0.6f, false), MeterPictureOf(box, 0.5f + 1.0f / 246, 0.6f, false));
    EXPECT_NE(MeterPictureOf(box, 0.5f, 0.6f, false), MeterPictureOf(box, 0.5f, 0.6f, true));
    EXPECT_NE(MeterPictureOf(box, 0.5f, 0.6f, false), MeterPictureOf(box, 0.5f, 0.7f, false));
    // Held lines past the client area both sit in its last column: one picture.
    EXPECT_EQ(MeterPictureOf(box, 0.5f, 0.99f, false), MeterPictureOf(box, 0.5f, 1.0f, false));
    // The edge is exclusive, so 242 puts the line in column 241. Level 0.99 would give 244 and is
    // held at the same edge.
    EXPECT_EQ(MeterPictureOf(box, 0.5f, 1.0f, false).holdEdge, 242);
}
