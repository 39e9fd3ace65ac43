/*
 * Checks the conversions between 16-bit samples and the unit scale, and the rounding of doubles to
 * float precision. One table of inputs drives both rounding functions, first as scalars and then
 * inside two- and four-lane vectors, so that scalar and lane results are held to the same numbers.
 * Comparisons are exact, with no tolerance.
 */
#include "SampleMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// Quads reach only always inlined functions (see SampleMath.h).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {
using namespace tarvendo::sample;

// The division-free form must equal the division for every 16-bit value.
TEST(SampleMath, ToUnitEqualsDivisionForEverySample)
{
    // Counting first and asserting once gives a single failure with a total instead of up to 65536
    // separate reports.
    int mismatches = 0;
    for (int s = -32768; s <= 32767; ++s) {
        volatile double divisor = 32767.0; // keep the compiler from folding the check away
        const double expected = s / divisor;
        if (toUnit(static_cast<double>(s)) != expected)
            ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
}

// In the table the two results differ for one row: -32767.2 rounds to -32767 on the sample scale,
// but divided by 32767 it lies below -1 and gives -32768.
struct RoundCase {
    const char* name;
    double in;
    double clipped;  // clipToSample(in)
    double fromUnit; // unitToSample(in / 32767)
};

class SampleRounding : public ::testing::TestWithParam<RoundCase> {};

const double kNaNLane = std::numeric_limits<double>::quiet_NaN();

TEST_P(SampleRounding, SaturatesAndRoundsHalvesToEven)
{
    const RoundCase& c = GetParam();
    EXPECT_EQ(clipToSample(c.in), c.clipped);
    const double unit = c.in / 32767.0;
    EXPECT_EQ(unitToSample(unit), c.fromUnit);
    // The lane forms give each lane the scalar result, whatever its neighbours hold.
    EXPECT_EQ(clipToSample(Pair{c.in, 1.0})[0], c.clipped);
    EXPECT_EQ(unitToSample(Pair{0.0, unit})[1], c.fromUnit);
    // One neighbour is far out of range and one is NaN, so a clamp or NaN mask that leaked across
    // lanes would spoil the lane under test.
    const Quad lanes = unitToSample(Quad{0.5, -2.0, unit, kNaNLane});
    EXPECT_EQ(lanes[2], c.fromUnit);
    EXPECT_EQ(lanes[1], -32768.0);
    EXPECT_EQ(lanes[3], 0.0);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(Table, SampleRounding,
                         ::testing::Values(RoundCase{"HalfDownToEven", 0.5, 0, 0}, RoundCase{"HalfUpToEven", 1.5, 2, 2},
                                           RoundCase{"NegativeHalf", -2.5, -2, -2}, RoundCase{"JustAboveHalf", 2.5000001, 3, 3},
                                           RoundCase{"Top", 32767.0, 32767, 32767},
                                           RoundCase{"AboveTop", 32767.4, 32767, 32767},
                                           RoundCase{"Bottom", -32768.0, -32768, -32768},
                                           RoundCase{"BelowBottom", -32768.6, -32768, -32768},
                                           RoundCase{"JustBelowMinusOne", -32767.2, -32767, -32768},
                                           RoundCase{"Huge", 1e300, 32767, 32767},
                                           RoundCase{"MinusInfinity", -kInf, -32768, -32768},
                                           RoundCase{"NaNIsSilence", kNaN, 0, 0}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(SampleMath, AsStoredRoundsToFloat)
{
    // The float and double roundings of 0.1 differ, so a function that returned its argument
    // untouched would fail here.
    const double v = 0.1;
    EXPECT_EQ(asStored(v), static_cast<double>(0.1f));
    const Pair p = asStored(Pair{v, 1.0 / 3.0});
    EXPECT_EQ(p[0], static_cast<double>(0.1f));
    EXPECT_EQ(p[1], static_cast<double>(1.0f / 3.0f));
    // 1e-40 lies below the smallest normal float, about 1.18e-38, so lane 3 requires gradual
    // underflow rather than a flush to zero.
    const Quad q = asStored(Quad{1.0 / 3.0, v, -v, 1e-40});
    EXPECT_EQ(q[0], static_cast<double>(1.0f / 3.0f));
    EXPECT_EQ(q[1], static_cast<double>(0.1f));
    EXPECT_EQ(q[2], static_cast<double>(-0.1f));
    EXPECT_EQ(q[3], static_cast<double>(static_cast<float>(1e-40))); // a subnormal float
}

} // namespace
