/*
 * Checks two text formatters against tables of inputs and expected strings: a duration in
 * milliseconds as minutes and seconds, and a byte count with a unit and an optional number
 * pattern. Each table row becomes a gtest case of its own, so one wrong row fails alone. Many rows
 * sit on a rounding tie or at the edge between two units.
 */
#include "StatusText.h"

#include <gtest/gtest.h>

#include <string>

using tarvendo::FormatDuration;
using tarvendo::FormatFileSize;

struct DurationCase {
    int64_t milliseconds;
    const char* text;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of its type.
void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.milliseconds << " ms"; }

class Duration : public testing::TestWithParam<DurationCase> {};

TEST_P(Duration, Text)
{
    EXPECT_EQ(FormatDuration(GetParam().milliseconds), GetParam().text) << GetParam().milliseconds << " ms";
}

// Rounding to whole seconds comes before the split into minutes: 59500 is 59.5, rounds to 60 and
// shows 1:00, not 0:60. Minutes grow without an hours part, and a negative time shows as zero.
INSTANTIATE_TEST_SUITE_P(StatusTable, Duration,
                         testing::Values(DurationCase{0, "0:00"}, DurationCase{499, "0:00"},
                                         DurationCase{500, "0:00"},   // half to even: 0
                                         DurationCase{501, "0:01"}, DurationCase{1500, "0:02"},
                                         DurationCase{2500, "0:02"},  // half to even: 2
                                         DurationCase{59499, "0:59"}, DurationCase{59500, "1:00"},
                                         DurationCase{61500, "1:02"}, DurationCase{3599499, "59:59"},
                                         DurationCase{3600000, "60:00"}, DurationCase{36000000, "600:00"},
                                         DurationCase{2147483647, "35791:24"},
                                         DurationCase{1099511627776, "18325193:48"},
                                         DurationCase{-1000, "0:00"}));

// An empty format stands for the built-in patterns: whole KB, one decimal for MB and GB.
struct SizeCase {
    double bytes;
    const char* format;
    const char* text;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.bytes << " bytes \"" << c.format << "\""; }

class FileSize : public testing::TestWithParam<SizeCase> {};

TEST_P(FileSize, Text)
{
    EXPECT_EQ(FormatFileSize(GetParam().bytes, GetParam().format), GetParam().text)
        << GetParam().bytes << " bytes, format \"" << GetParam().format << "\"";
}

// The unit is chosen from the byte count before rounding: 1048575 bytes is 1023.999 KB and prints
// as 1024 KB, not 1.0 MB. The ranges end at whole bytes, so 1023.5 falls between 1023 and 1024 and
// gives an empty string.
INSTANTIATE_TEST_SUITE_P(StatusTable, FileSize,
    testing::Values(SizeCase{0, "", "0 bytes"}, SizeCase{44, "", "44 bytes"}, SizeCase{1023, "", "1023 bytes"},
                    SizeCase{1024, "", "1 KB"}, SizeCase{1535, "", "1 KB"},
                    SizeCase{1536, "", "2 KB"}, // 1.5: ties away from zero
                    SizeCase{2047, "", "2 KB"}, SizeCase{1048575, "", "1024 KB"}, SizeCase{1048576, "", "1.0 MB"},
                    SizeCase{1310720, "", "1.3 MB"}, // 1.25
                    SizeCase{5000000, "", "4.8 MB"}, SizeCase{1073741823, "", "1024.0 MB"},
                    SizeCase{1073741824, "", "1.0 GB"}, SizeCase{1610612736, "", "1.5 GB"},
                    SizeCase{1099511627776.0, "", "1024.0 GB"},
                    // Outside every range.
                    SizeCase{-1, "", ""}, SizeCase{1023.5, "", ""}, SizeCase{1048575.5, "", ""},
                    // Sizes that do not occur, printed as the number itself.
                    SizeCase{0.5, "", "0.5 bytes"},
                    // A given format replaces the KB, MB and GB patterns only.
                    SizeCase{1000, "0.00", "1000 bytes"}, SizeCase{5000000, "0.00", "4.77 MB"},
                    SizeCase{1536, "0.0", "1.5 KB"}, SizeCase{2048, "0.##", "2 KB"},
                    SizeCase{5000000, "0.##", "4.77 MB"}, SizeCase{1024 * 1024 * 1024 * 1500.0, "#,##0.0", "1,500.0 GB"},
                    SizeCase{1024 * 1024 * 1024 * 1500.0, "###0", "1500 GB"}, SizeCase{2048, "000", "002 KB"},
                    SizeCase{1024 * 1024 * 1024 * 1234567.0, "#,##0", "1,234,567 GB"}));
