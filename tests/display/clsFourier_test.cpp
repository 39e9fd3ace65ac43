/*
 * Checks a power-of-two Fourier transform against small cases worked by hand and against a direct
 * O(N^2) sum. Each transform needs a size first, then inputs, then reads; positions are 1-based,
 * so index k reads bin k - 1. The expectations share one scaling: a real input is stored halved
 * while the window is off, and times its Blackman weight without halving while it is on; imaginary
 * inputs are stored as given. The first read after an input transforms the buffer in place, so the
 * order of writes and reads matters.
 */
#include "RaisedError.h"
#include "clsFourier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <string>
#include <vector>

using tarvendo::clsFourier;
using tarvendo::RaisedError;

namespace {

const double kPi = 3.14159265358979323846;

// Runs f and returns the number of the RaisedError it throws, or 0 when it throws none.
int raisedNumber(const std::function<void()>& f, std::string* text = nullptr)
{
    // Only RaisedError is caught; another exception type passes through and fails the calling
    // test. When nothing is thrown, text keeps its old content.
    try {
        f();
    } catch (const RaisedError& e) {
        if (text)
            *text = e.what();
        return e.number();
    }
    return 0;
}

// Plain O(N^2) transform with the positive exponent, for comparison.
std::vector<std::complex<double>> referenceTransform(const std::vector<std::complex<double>>& x)
{
    const std::size_t n = x.size();
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> sum = 0.0;
        // The phase repeats every n steps, so reducing k * j modulo n leaves the value unchanged
        // but keeps the angle below 2 pi, where it is precise. For n = 512 and k = j = 511, 261121
        // becomes 1.
        for (std::size_t j = 0; j < n; ++j)
            sum += x[j] * std::polar(1.0, 2.0 * kPi * double((k * j) % n) / double(n));
        out[k] = sum;
    }
    return out;
}

// n counts from 0, and size must be at least 2, since size 1 would divide by zero. Dividing by
// size - 1 puts both ends at 0.42 - 0.5 + 0.08 = 0. For blackman(1, 4) the angle is 2 pi / 3,
// giving 0.42 + 0.25 - 0.04 = 0.63.
double blackman(std::size_t n, std::size_t size)
{
    const double a = 2.0 * kPi * double(n) / double(size - 1);
    return 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a);
}

} // namespace

class RejectedSize : public testing::TestWithParam<int32_t> {};

TEST_P(RejectedSize, Raises380AndKeepsTheBuffer)
{
    clsFourier f;
    f.setNumberOfSamples(2);
    // Stored halved as 3 and 1, so the bins are 3 + 1 = 4 and 3 - 1 = 2. A rejected size that
    // cleared the buffer would change these reads.
    f.setRealIn(1, 6.0);
    f.setRealIn(2, 2.0);
    std::string text;
    EXPECT_EQ(raisedNumber([&] { f.setNumberOfSamples(GetParam()); }, &text), 380);
    EXPECT_EQ(text, "Number of samples must be a positive value of the form 2 ^ n");
    // Still N = 2 with the inputs written before.
    EXPECT_DOUBLE_EQ(f.RealOut(1), 4.0);
    EXPECT_DOUBLE_EQ(f.RealOut(2), 2.0);
    EXPECT_EQ(raisedNumber([&] { f.RealOut(3); }), 381);
}

// 1 is 2 ^ 0 yet is rejected: the smallest size is 2. INT32_MIN has a single bit set, so a
// power-of-two bit test without a sign check would let it through.
INSTANTIATE_TEST_SUITE_P(FourierSizes, RejectedSize,
                         testing::Values(0, 1, 3, 6, -8, 1023, 1025, INT32_MIN, INT32_MAX));

class AcceptedSize : public testing::TestWithParam<int32_t> {};

TEST_P(AcceptedSize, IndicesOneToNWork)
{
    const int32_t n = GetParam();
    clsFourier f;
    ASSERT_EQ(raisedNumber([&] { f.setNumberOfSamples(n); }), 0);
    EXPECT_EQ(raisedNumber([&] { f.setRealIn(n, 1.0); }), 0);
    EXPECT_EQ(raisedNumber([&] { f.setImagIn(n, 1.0); }), 0);
    EXPECT_EQ(raisedNumber([&] { f.ComplexOut(n); }), 0);
    std::string text;
    EXPECT_EQ(raisedNumber([&] { f.RealOut(n + 1); }, &text), 381);
    EXPECT_EQ(text, "Index out of range or number of samples unknown");
    EXPECT_EQ(raisedNumber([&] { f.setRealIn(0, 1.0); }), 381);
    EXPECT_EQ(raisedNumber([&] { f.setImagIn(n + 1, 1.0); }), 381);
    EXPECT_EQ(raisedNumber([&] { f.ImagOut(0); }), 381);
    EXPECT_EQ(raisedNumber([&] { f.ComplexOut(-1); }), 381);
}

INSTANTIATE_TEST_SUITE_P(FourierSizes, AcceptedSize, testing::Values(2, 4, 1024, 1 << 16));

TEST(clsFourier, EveryOperationBeforeTheSizeRaises381)
{
    clsFourier f;
    const std::vector<std::function<void()>> ops = {
        [&] { f.setRealIn(1, 1.0); }, [&] { f.setImagIn(1, 1.0); }, [&] { f.RealOut(1); },
        [&] { f.ImagOut(1); },        [&] { f.ComplexOut(1); },
    };
    for (std::size_t i = 0; i < ops.size(); ++i)
        EXPECT_EQ(raisedNumber(ops[i]), 381) << "operation " << i;
    // The window can be set in any state.
    EXPECT_EQ(raisedNumber([&] { f.setWithTimeWindow(1); }), 0);
}

struct PairCase {
    double x0, x1;
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.x0 << ", " << c.x1; }

class TwoPoint : public testing::TestWithParam<PairCase> {};

TEST_P(TwoPoint, HalvedSumAndDifference)
{
    const auto [x0, x1] = GetParam();
    clsFourier f;
    f.setNumberOfSamples(2);
    f.setRealIn(1, x0);
    f.setRealIn(2, x1);
    EXPECT_DOUBLE_EQ(f.RealOut(1), (x0 + x1) / 2);
    EXPECT_DOUBLE_EQ(f.RealOut(2), (x0 - x1) / 2);
    EXPECT_EQ(f.ImagOut(1), 0.0);
    EXPECT_EQ(f.ImagOut(2), 0.0);
    // The magnitude drops the sign: for -32768 and 32767, RealOut(2) is -32767.5 and ComplexOut(2)
    // is 32767.5.
    EXPECT_DOUBLE_EQ(f.ComplexOut(2), std::fabs(x0 - x1) / 2);
}

INSTANTIATE_TEST_SUITE_P(FourierValues, TwoPoint,
                         testing::Values(PairCase{6, 2}, PairCase{1, 1}, PairCase{-32768, 32767}, PairCase{0.5, -3.25}));

class ConstantInput : public testing::TestWithParam<int32_t> {};

TEST_P(ConstantInput, OnlyBinZero)
{
    const int32_t n = GetParam();
    const double c = 1234.5;
    clsFourier f;
    f.setNumberOfSamples(n);
    for (int32_t i = 1; i <= n; ++i)
        f.setRealIn(i, c);
    EXPECT_NEAR(f.RealOut(1), n * c / 2, 1e-9 * n * c);
    EXPECT_NEAR(f.ImagOut(1), 0.0, 1e-9 * n * c);
    for (int32_t k = 2; k <= n; ++k)
        EXPECT_NEAR(f.ComplexOut(k), 0.0, 1e-9 * n * c) << "bin " << k - 1;
}

INSTANTIATE_TEST_SUITE_P(FourierSizes, ConstantInput, testing::Values(2, 8, 64, 1024));

class SineInput : public testing::TestWithParam<int32_t> {};

TEST_P(SineInput, PositiveExponentPutsPlusNOverFourInBinOne)
{
    const int32_t n = GetParam();
    clsFourier f;
    f.setNumberOfSamples(n);
    for (int32_t i = 1; i <= n; ++i)
        f.setRealIn(i, std::sin(2.0 * kPi * (i - 1) / n));
    const double tolerance = 1e-9 * n;
    // The sine is stored with amplitude 1/2 and splits evenly between bins 1 and n - 1, giving
    // (1/2) * (n/2) = n/4 in each. The positive exponent makes bin 1 positive imaginary and bin n
    // - 1 negative; the opposite exponent would swap the signs. For n = 8 the values are 2 and -2.
    EXPECT_NEAR(f.ImagOut(2), n / 4.0, tolerance);
    EXPECT_NEAR(f.ImagOut(n), -n / 4.0, tolerance);
    EXPECT_NEAR(f.RealOut(2), 0.0, tolerance);
    EXPECT_NEAR(f.ComplexOut(2), n / 4.0, tolerance);
    for (int32_t k = 3; k < n; ++k)
        EXPECT_NEAR(f.ComplexOut(k), 0.0, tolerance) << "bin " << k - 1;
}

INSTANTIATE_TEST_SUITE_P(FourierSizes, SineInput, testing::Values(4, 8, 256, 1024));

// Every bin against a plain transform: catches reordering, sign and twiddle faults.
class AgainstReference : public testing::TestWithParam<std::tuple<int32_t, bool>> {};

TEST_P(AgainstReference, EveryBinMatches)
{
    const auto [n, windowed] = GetParam();
    std::mt19937 random(42u + unsigned(n));
    std::uniform_real_distribution<double> value(-32768.0, 32767.0);

    clsFourier f;
    f.setNumberOfSamples(n);
    // Set before the inputs, because the weight is applied as each real input is written.
    f.setWithTimeWindow(windowed ? 1 : 0);
    std::vector<std::complex<double>> stored(static_cast<std::size_t>(n));
    for (int32_t i = 1; i <= n; ++i) {
        const double re = value(random);
        const double im = value(random);
        // Real before imaginary: setRealIn zeroes the imaginary part at its position, so the other
        // order would lose im.
        f.setRealIn(i, re);
        f.setImagIn(i, im);
        const double scaledRe = windowed ? re * blackman(std::size_t(i - 1), std::size_t(n)) : re / 2;
        stored[std::size_t(i - 1)] = {scaledRe, im};
    }
    const auto expected = referenceTransform(stored);
    const double tolerance = 1e-9 * 32768.0 * n;
    for (int32_t k = 1; k <= n; ++k) {
        EXPECT_NEAR(f.RealOut(k), expected[std::size_t(k - 1)].real(), tolerance) << "bin " << k - 1;
        EXPECT_NEAR(f.ImagOut(k), expected[std::size_t(k - 1)].imag(), tolerance) << "bin " << k - 1;
        EXPECT_NEAR(f.ComplexOut(k), std::abs(expected[std::size_t(k - 1)]), tolerance) << "bin " << k - 1;
    }
}

INSTANTIATE_TEST_SUITE_P(FourierSizes, AgainstReference,
                         testing::Combine(testing::Values(2, 8, 32, 512), testing::Bool()));

class WindowEnds : public testing::TestWithParam<int32_t> {};

TEST_P(WindowEnds, FirstAndLastInputStoreZero)
{
    const int32_t n = 16;
    clsFourier f;
    f.setNumberOfSamples(n);
    f.setWithTimeWindow(1);
    f.setRealIn(GetParam(), 1.0); // a lone impulse: every bin equals the stored value
    for (int32_t k = 1; k <= n; ++k)
        EXPECT_NEAR(f.ComplexOut(k), 0.0, 1e-15);
}

INSTANTIATE_TEST_SUITE_P(FourierEnds, WindowEnds, testing::Values(1, 16));

TEST(clsFourier, WindowAffectsOnlyLaterRealInputs)
{
    clsFourier f;
    f.setNumberOfSamples(4);
    f.setRealIn(1, 8.0); // halved: 4
    f.setWithTimeWindow(1);
    // Bin 0 = 4 + windowed middle sample: w(1) of a 4-point Blackman window.
    f.setRealIn(2, 8.0);
    // Bin 0 is the plain sum of the stored entries, and positions 3 and 4 are still 0 from the
    // sizing. The total is 4 + 8 * 0.63 = 9.04; weighting the earlier input as well would leave
    // only 5.04.
    EXPECT_NEAR(f.RealOut(1), 4.0 + 8.0 * blackman(1, 4), 1e-12);
}

TEST(clsFourier, RealInAfterImagInClearsTheImaginaryPart)
{
    clsFourier f;
    f.setNumberOfSamples(4);
    f.setImagIn(1, 5.0);
    f.setRealIn(1, 2.0); // impulse of 1 + 0i: every bin is 1 + 0i
    for (int32_t k = 1; k <= 4; ++k) {
        EXPECT_DOUBLE_EQ(f.RealOut(k), 1.0);
        EXPECT_DOUBLE_EQ(f.ImagOut(k), 0.0);
    }
}

TEST(clsFourier, ReadsWithoutNewInputReuseTheResult)
{
    clsFourier f;
    f.setNumberOfSamples(2);
    f.setRealIn(1, 6.0);
    f.setRealIn(2, 2.0);
    EXPECT_EQ(f.Timing(), 0.0f);
    EXPECT_DOUBLE_EQ(f.RealOut(1), 4.0);
    const float timing = f.Timing();
    EXPECT_GE(timing, 0.0f);
    // A second transform would turn (4, 2) into (6, 2).
    EXPECT_DOUBLE_EQ(f.RealOut(1), 4.0);
    EXPECT_DOUBLE_EQ(f.RealOut(2), 2.0);
    EXPECT_EQ(f.Timing(), timing);
}

TEST(clsFourier, AnInputNotRewrittenKeepsThePreviousBin)
{
    clsFourier f;
    f.setNumberOfSamples(2);
    f.setRealIn(1, 6.0);
    f.setRealIn(2, 2.0);
    ASSERT_DOUBLE_EQ(f.RealOut(1), 4.0); // bins (4, 2)
    f.setRealIn(1, 10.0);                // position 0 = 5, position 1 still holds bin 1 = 2
    // The transform overwrote the inputs, so the bins are now 5 + 2 = 7 and 5 - 2 = 3. A caller
    // has to write all N inputs again to get a fresh spectrum.
    EXPECT_DOUBLE_EQ(f.RealOut(1), 7.0);
    EXPECT_DOUBLE_EQ(f.RealOut(2), 3.0);
}

TEST(clsFourier, SettingTheSameSizeAgainClearsEveryEntry)
{
    clsFourier f;
    f.setNumberOfSamples(8);
    for (int32_t i = 1; i <= 8; ++i)
        f.setRealIn(i, 100.0 * i);
    // Bin 0 is 100 * 36 / 2 = 1800 here, so the zeros below must come from the second sizing, not
    // from an empty buffer.
    ASSERT_GT(f.ComplexOut(1), 0.0);
    f.setNumberOfSamples(8);
    for (int32_t k = 1; k <= 8; ++k)
        EXPECT_EQ(f.ComplexOut(k), 0.0);
}
