/*
 * Checks the text form of the statistics file. Fractions are written with a decimal comma in their
 * shortest form, and keys come in a fixed order with CR LF lines. Parsing takes the values in that
 * same order and stops at the first missing or unreadable one, leaving the later fields as they
 * were.
 */
#include "logging/statistics_file.hpp"

#include <gtest/gtest.h>

#include "common/test_support/temp_folder.hpp"

namespace korvel::logging {
namespace {

TEST(StatisticsFile, FractionsUseACommaAndTheShortestForm)
{
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {41623.5, "41623,5"}, {0, "0"}, {-0.0, "0"}, {2, "2"}, {0.25, "0,25"},
        {41623.123456789012345, "41623,123456789"}, {1.5e-7, "0,00000015"}, {-1.25, "-1,25"},
    };
    // Trailing zeros are dropped and negative zero prints as 0. Digits beyond those shown are cut,
    // and small values are written without an exponent.
    for (const auto& c : cases) EXPECT_EQ(format_statistics_fraction(c.value), c.text) << c.value;
}

TEST(StatisticsFile, WrittenInKeyOrderWithCrLf)
{
    StoredStatistics values;
    // One below the 64-bit maximum, to show that counters keep their full range through the text.
    values.connections = 9223372036854775806;
    values.sessions = 7;
    values.bytesread = 1024;
    values.byteswritten = 0;
    values.reset = 41623.5;
    values.started = 0;
    values.totalonline = 0.125;
    values.onlinestarted = 41600.25;
    values.lastsaved = 41624;
    EXPECT_EQ(format_statistics_file(values),
              "connections=9223372036854775806\r\nsessions=7\r\nbytesread=1024\r\n"
              "byteswritten=0\r\nreset=41623,5\r\nstarted=0\r\ntotalonline=0,125\r\n"
              "onlinestarted=41600,25\r\nlastsaved=41624\r\n");

    StoredStatistics back;
    // Parsing reads back what formatting wrote, so each field checked survives the round trip.
    ASSERT_TRUE(parse_statistics_file(format_statistics_file(values), back));
    EXPECT_EQ(back.connections, values.connections);
    EXPECT_EQ(back.sessions, 7);
    EXPECT_EQ(back.reset, 41623.5);
    EXPECT_EQ(back.totalonline, 0.125);
    EXPECT_EQ(back.onlinestarted, 41600.25);
    EXPECT_EQ(back.lastsaved, 41624);
}

TEST(StatisticsFile, ReadingStopsAtTheFirstMissingOrUnreadableValue)
{
    const struct {
        const char* name;
        const char* text;
        bool complete;
        std::int64_t connections;
        std::int64_t bytesread;
        double reset;
    } cases[] = {
        {"any line order, LF, key case, dot",
         "lastsaved=3\nSESSIONS=2\nbytesread=5\nbyteswritten=6\nreset=1.5\nstarted=0\n"
         "totalonline=0\nonlinestarted=1\nconnections=4\n", true, 4, 5, 1.5},
        {"sessions missing", "connections=4\r\nbytesread=5\r\nreset=1\r\n", false, 4, -1, -1},
        {"garbage sessions", "connections=4\r\nsessions=x\r\nbytesread=5\r\n", false, 4, -1, -1},
        {"sessions beyond 32 bits", "connections=4\r\nsessions=2147483648\r\nbytesread=5\r\n", false, 4, -1, -1},
        {"garbage time", "connections=1\r\nsessions=1\r\nbytesread=2\r\nbyteswritten=3\r\n"
                         "reset=yesterday\r\n", false, 1, 2, -1},
        {"time in the data-file form", "connections=1\r\nsessions=1\r\nbytesread=2\r\nbyteswritten=3\r\n"
                                       "reset=2013-12-15 12:00:00\r\nstarted=x\r\n", false, 1, 2, 41623.5},
        {"empty file", "", false, -1, -1, -1},
    };
    // Keys may come in any order and any case, with LF ends and a dot as decimal mark, but values
    // are taken in the fixed key order. Once one is missing or unreadable, later keys are skipped
    // even when present, as bytesread is after a bad sessions. A sessions value beyond 32 bits
    // counts as unreadable. reset also accepts a date-and-time form, with 2013-12-15 12:00:00
    // reading as 41623.5.
    for (const auto& c : cases) {
        StoredStatistics values;
        // -1 marks the fields that the parser did not set.
        values.connections = -1;
        values.bytesread = -1;
        values.reset = -1;
        EXPECT_EQ(parse_statistics_file(c.text, values), c.complete) << c.name;
        EXPECT_EQ(values.connections, c.connections) << c.name;
        EXPECT_EQ(values.bytesread, c.bytesread) << c.name;
        EXPECT_EQ(values.reset, c.reset) << c.name;
    }
}

TEST(StatisticsFile, ReadingAMissingFileGivesNothing)
{
    common::test_support::TempFolder folder;
    // A missing file gives an empty result rather than file contents.
    EXPECT_FALSE(read_whole_file(folder.path() / "missing/f.STAT"));
}

}  // namespace
}  // namespace korvel::logging
