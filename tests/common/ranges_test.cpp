// The table's own rules: the mixer volume's percent both ways, and what a range takes.
#include "Ranges.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {
using tarvendo::MixerRanges;
using tarvendo::SettingRange;
using tarvendo::volumePercentShown;
using tarvendo::volumeRawForPercent;

// The window's label has always shown the whole part of raw / 65535 * 100, in doubles.
TEST(VolumeRule, ShownPercentIsTheWholePartForEveryRawValue)
{
    for (int32_t raw = MixerRanges::volumeRaw.lowest; raw <= MixerRanges::volumeRaw.highest; ++raw)
        ASSERT_EQ(volumePercentShown(raw), static_cast<int>(double(raw) / 65535 * 100)) << "raw " << raw;
}

// Each percent sets the smallest raw value shown as that percent: the window shows what
// was asked for, and one raw step less shows the percent below.
TEST(VolumeRule, RawForPercentIsTheSmallestShownAsIt)
{
    for (int percent = MixerRanges::volumePercent.lowest; percent <= MixerRanges::volumePercent.highest; ++percent) {
        const int32_t raw = volumeRawForPercent(percent);
        ASSERT_TRUE(MixerRanges::volumeRaw.contains(raw)) << percent << "%";
        EXPECT_EQ(volumePercentShown(raw), percent) << percent << "%";
        if (percent > MixerRanges::volumePercent.lowest) {
            EXPECT_EQ(volumePercentShown(raw - 1), percent - 1) << percent << "%";
        } else {
            EXPECT_EQ(raw, MixerRanges::volumeRaw.lowest);
        }
    }
    EXPECT_EQ(volumeRawForPercent(1), 656); // 655 shows as 0 %
    EXPECT_EQ(volumeRawForPercent(50), 32768);
    EXPECT_EQ(volumeRawForPercent(100), 65535);
}

TEST(VolumeRule, OutsideTheRangesTheEdgesHold)
{
    EXPECT_EQ(volumeRawForPercent(-1), MixerRanges::volumeRaw.lowest);
    EXPECT_EQ(volumeRawForPercent(101), MixerRanges::volumeRaw.highest);
    EXPECT_EQ(volumeRawForPercent(std::numeric_limits<int>::max()), MixerRanges::volumeRaw.highest);
    EXPECT_EQ(volumePercentShown(-5), MixerRanges::volumePercent.lowest);
    EXPECT_EQ(volumePercentShown(70000), MixerRanges::volumePercent.highest);
}

struct AcceptCase {
    double given;
    bool taken;
    double stored;
};

// A whole setting takes the nearest whole number inside its edges; a float one its float,
// compared after the conversion; nothing that is not finite.
TEST(SettingRange, AcceptsAsTheSettingStores)
{
    constexpr SettingRange<int32_t> whole{0, 400};
    for (const AcceptCase c : {AcceptCase{0, true, 0}, AcceptCase{400, true, 400}, AcceptCase{399.6, true, 400},
                               AcceptCase{400.2, false, 0}, AcceptCase{-0.1, false, 0},
                               AcceptCase{std::nan(""), false, 0}}) {
        const auto got = whole.accept(c.given);
        EXPECT_EQ(got.has_value(), c.taken) << c.given;
        if (got) {
            EXPECT_EQ(*got, int32_t(c.stored)) << c.given;
        }
    }
    constexpr SettingRange<float> gain{0.0f, 0.9f};
    EXPECT_EQ(gain.accept(0.9000000001), 0.9f); // 0.9 once stored as a float
    EXPECT_FALSE(gain.accept(0.91));
    EXPECT_FALSE(gain.accept(1e300)); // beyond any float
    EXPECT_FALSE(gain.accept(std::numeric_limits<double>::infinity()));
}

} // namespace
