/*
 * Checks a mean over the most recently added values. SmoothNew sets how many values count and must
 * come first, SmoothAdd pushes out the oldest once that many are held, and SmoothGetMax returns
 * their mean, not a maximum.
 */
#include "clsSmooth.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using tarvendo::clsSmooth;

struct SmoothCase {
    const char* name;
    int32_t capacity;
    std::vector<float> added;
    float mean;
};

void PrintTo(const SmoothCase& c, std::ostream* os) { *os << c.name; }

class SmoothMean : public testing::TestWithParam<SmoothCase> {};

TEST_P(SmoothMean, MeanOfTheLastValues)
{
    const SmoothCase& c = GetParam();
    clsSmooth smooth;
    smooth.SmoothNew(c.capacity);
    for (float value : c.added)
        smooth.SmoothAdd(value);
    EXPECT_FLOAT_EQ(smooth.SmoothGetMax(), c.mean);
}

// The divisor is the number of values held, not the capacity: 10 and 20 in a capacity of 3 give 30
// / 2 = 15. After seven additions only 50, 60 and 70 remain, so the mean is 60.
INSTANTIATE_TEST_SUITE_P(SmoothCases, SmoothMean,
    testing::Values(SmoothCase{"Empty", 3, {}, 0.0f}, SmoothCase{"TwoOfThree", 3, {10, 20}, 15.0f},
                    SmoothCase{"WrapsOnce", 3, {10, 20, 30, 40}, 30.0f},
                    SmoothCase{"WrapsTwice", 3, {10, 20, 30, 40, 50, 60, 70}, 60.0f},
                    SmoothCase{"CapacityOne", 1, {5, 7, -3}, -3.0f},
                    SmoothCase{"Negatives", 3, {-10, 10, 30}, 10.0f},
                    SmoothCase{"MeterPeaks", 3, {1, 32768, 32768, 32768}, 32768.0f}),
    [](const testing::TestParamInfo<SmoothCase>& row) { return std::string(row.param.name); });

TEST(clsSmooth, SmoothNewDiscardsEarlierValues)
{
    clsSmooth smooth;
    smooth.SmoothNew(3);
    smooth.SmoothAdd(100);
    smooth.SmoothAdd(200);
    smooth.SmoothNew(2);
    // With no values held the mean is defined as 0, so the empty case never divides by zero.
    EXPECT_EQ(smooth.SmoothGetMax(), 0.0f);
    smooth.SmoothAdd(7);
    EXPECT_FLOAT_EQ(smooth.SmoothGetMax(), 7.0f);
    smooth.SmoothAdd(9);
    smooth.SmoothAdd(11); // capacity 2 now: 9 and 11
    EXPECT_FLOAT_EQ(smooth.SmoothGetMax(), 10.0f);
}

TEST(clsSmooth, OutsideTheContract)
{
    clsSmooth smooth;
    smooth.SmoothAdd(5); // before SmoothNew: ignored
    EXPECT_EQ(smooth.SmoothGetMax(), 0.0f);
    EXPECT_THROW(smooth.SmoothNew(0), std::invalid_argument);
    EXPECT_THROW(smooth.SmoothNew(-3), std::invalid_argument);
}
