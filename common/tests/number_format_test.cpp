/*
 * Tests the helpers that turn numbers into display text and text back into numbers. Display texts
 * use a decimal comma. Parsing accepts a comma or a point but rejects partial, signed-twice,
 * infinite and NaN texts.
 */
#include "common/number_format.hpp"

#include <gtest/gtest.h>
#include <limits>

using namespace korvel::common;

TEST(NumberFormat, SizeTexts)
{
    // Values below 1024 stay whole bytes, and so do negative values. Larger values are divided by
    // 1024 per unit and shown with two decimals. 1048575 / 1024 = 1023.999 stays in KB and rounds
    // to "1024,00". The int64 maximum / 2^30 is just below 8589934592 and rounds up to it.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 Byte(s)"},          {1023, "1023 Byte(s)"},   {1024, "1,00 KB"},
        {1536, "1,50 KB"},         {1048575, "1024,00 KB"},  {1048576, "1,00 MB"},
        {1073741824, "1,00 GB"},   {5368709120, "5,00 GB"},  {-1536, "-1536 Byte(s)"},
        {std::numeric_limits<std::int64_t>::max(), "8589934592,00 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(formatsize(bytes), text) << bytes;
}

TEST(NumberFormat, DurationTexts)
{
    // Values up to 120 are shown in seconds, up to 3600 in minutes with one decimal, and above
    // that in hours. 121 / 60 = 2.016 gives "2,0"; 5400 / 3600 gives "1,5".
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 s"}, {120, "120 s"}, {121, "2,0 min"}, {3600, "60,0 min"}, {3601, "1,0 h"}, {5400, "1,5 h"}, {-5, "-5 s"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(formatduration(seconds), text) << seconds;
}

TEST(NumberFormat, HoursMinutesSeconds)
{
    // The argument counts days. One day plus 30 s gives 24:00:30, so the hours do not wrap at 24.
    // Five days plus 3723 s gives 120 + 1 h 2 min 3 s.
    EXPECT_EQ(formathms(1.0 + 30.0 / 86400.0), "24:00:30");
    EXPECT_EQ(formathms(0), "0:00:00");
    EXPECT_EQ(formathms(59.9 / 86400.0), "0:00:59");  // the fraction of a second is cut off
    EXPECT_EQ(formathms(5.0 + 3723.0 / 86400.0), "121:02:03");
}

TEST(NumberFormat, DecimalsAndIntegers)
{
    EXPECT_EQ(format_decimal(2.5, 1), "2,5");
    // The exact tie -0.125 comes out as "-0,12" at two decimals.
    EXPECT_EQ(format_decimal(-0.125, 2), "-0,12");
    EXPECT_EQ(parse_decimal("2,5"), 2.5);
    EXPECT_EQ(parse_decimal("2.5"), 2.5);
    EXPECT_EQ(parse_decimal("-3"), -3.0);
    for (const char* bad : {"", "1,2,3", "abc", "1.5x", "inf", "nan", ",", "1e"})
        EXPECT_FALSE(parse_decimal(bad).has_value()) << bad;

    EXPECT_EQ(parse_integer("42"), 42);
    EXPECT_EQ(parse_integer("-17"), -17);
    EXPECT_EQ(parse_integer("+7"), 7);
    EXPECT_EQ(parse_integer("0x1F"), 31);
    EXPECT_EQ(parse_integer("0X10"), 16);
    EXPECT_EQ(parse_integer("-0x10"), -16);
    // The int64 minimum parses, while the maximum plus one, a leading space, a sign after "0x" and
    // a doubled sign are all rejected.
    EXPECT_EQ(parse_integer("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    for (const char* bad : {"", "-", "0x", "12a", "abc", " 1", "1.5", "9223372036854775808", "--1", "0x-1"})
        EXPECT_FALSE(parse_integer(bad).has_value()) << bad;
}

TEST(NumberFormat, RoundTripTextsReadBackExactly)
{
    // format_roundtrip gives a decimal-comma text that parse_decimal reads back to the same
    // double. NaN becomes "0", and tiny values such as 1e-9 are written without an exponent.
    EXPECT_EQ(format_roundtrip(45123.5), "45123,5");
    EXPECT_EQ(format_roundtrip(0), "0");
    EXPECT_EQ(format_roundtrip(std::numeric_limits<double>::quiet_NaN()), "0");
    // A file time to the millisecond needs more digits than 15 significant ones.
    for (const double value : {45123.0 + 1234.0 / 86400000.0, -2.75, 1e-9, 1e300, 46000.123456789012})
        EXPECT_EQ(parse_decimal(format_roundtrip(value)), value) << format_roundtrip(value);
    EXPECT_EQ(format_roundtrip(1e-9).find('e'), std::string::npos);
}
