/*
 * Checks conversion between day-count date values and text, both ways, and between the value and
 * the system clock in local time. Values count days from day 0 with the time as a fraction of a
 * day: 2.75 is day 2 at 18:00.
 */
#include "common/datetime.hpp"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace korvel::common;

TEST(DateTime, KnownDaysAndTimes)
{
    EXPECT_EQ(format_data_datetime(0.0), "1899-12-30 00:00:00");
    EXPECT_EQ(format_data_datetime(2.75), "1900-01-01 18:00:00");
    // The whole part picks the day and the fraction is the time: -1.25 is day -1 at 06:00.
    EXPECT_EQ(format_data_datetime(-1.25), "1899-12-29 06:00:00");  // the fraction keeps its sign away
    EXPECT_EQ(format_data_datetime(45000.5), "2023-03-15 12:00:00");
    EXPECT_EQ(format_data_datetime(45000.0 + 86399.9996 / 86400.0), "2023-03-16 00:00:00");  // rounds into the next day
    EXPECT_EQ(format_display_datetime(45000.5), "15.03.2023 12:00:00");
    EXPECT_EQ(format_display_date(45000.5), "15.03.2023");
    EXPECT_EQ(format_display_time(45000.5 + 61.0 / 86400.0), "12:01:01");
    EXPECT_EQ(format_yymmdd(45000.5), "230315");
}

TEST(DateTime, DataTextRoundTripsAndRejectsOtherForms)
{
    for (const char* text : {"2024-02-29 23:59:59", "1999-12-31 00:00:01", "2038-01-19 03:14:08", "1899-12-30 00:00:00"}) {
        const auto value = parse_data_datetime(text);
        ASSERT_TRUE(value.has_value()) << text;
        EXPECT_EQ(format_data_datetime(*value), text);
    }
    EXPECT_DOUBLE_EQ(*parse_data_datetime("1900-01-01 18:00:00"), 2.75);
    // Each bad form breaks exactly one rule: an impossible day, month or time, or a wrong
    // separator, length or order.
    for (const char* bad : {"", "2023-02-29 00:00:00", "2023-04-31 10:00:00", "2023-13-01 10:00:00",
                            "2023-01-01 24:00:00", "2023-01-01 10:60:00", "2023-01-01T10:00:00",
                            "2023-01-01 10:00:00 ", "23-01-01 10:00:00", "2023-1-01 10:00:000", "15.03.2023 12:00:00"})
        EXPECT_FALSE(parse_data_datetime(bad).has_value()) << bad;
}

TEST(DateTime, ClockConversionUsesLocalTime)
{
    // A fixed zone makes local time the same on every machine; tzset makes the C library reread
    // TZ.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // 2023-07-01 10:00:00 UTC is 12:00 in Berlin (summer time).
    const auto when = std::chrono::system_clock::from_time_t(1688205600) + std::chrono::milliseconds(250);
    const TDateTime value = to_tdatetime(when);
    EXPECT_EQ(format_data_datetime(value), "2023-07-01 12:00:00");
    // Equality shows the 250 ms survive the conversion both ways.
    EXPECT_EQ(from_tdatetime(value), when);
    const auto now = std::chrono::system_clock::now();
    EXPECT_LT(std::abs(std::chrono::duration<double>(from_tdatetime(now_tdatetime()) - now).count()), 5.0);
    // Drops the override so later tests use the machine's zone.
    unsetenv("TZ");
    tzset();
}
