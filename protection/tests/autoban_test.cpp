/*
 * Checks TAutoBanRecord's three record lists (login, get and dir), each counted per exact address
 * within a window of minutes before "now", where a window of 0 counts every record. It also covers
 * the threshold pattern, where the event that takes the count past the limit bans, as well as
 * purging by window, removing the oldest dir record and clearing everything. Times are fractional
 * days.
 */
#include <gtest/gtest.h>

#include "protection/autoban.hpp"

using korvel::protection::TAutoBanRecord;

namespace {
// One minute as a fraction of a day, matching the units of the timestamps.
constexpr double kMinute = 1.0 / 1440;
constexpr double kT0 = 46000.5;  // an afternoon in 2025
}  // namespace

TEST(AutoBan, CountsPerListAndAddressWithinTheWindow)
{
    TAutoBanRecord records;
    for (int i = 0; i < 4; ++i) records.addloginrecord("10.0.0.1", kT0 + i * kMinute);
    records.addloginrecord("10.0.0.10", kT0);
    records.addgetrecord("10.0.0.1", kT0);
    records.adddirrecord("10.0.0.1", kT0);

    const double now = kT0 + 3.5 * kMinute;
    // Logins at 0, 1, 2 and 3 minutes, counted at 3.5: a 1-minute window reaches back to 2.5 and
    // keeps one record, 2 minutes keeps two, and 4 minutes or more keeps all four.
    struct { int minutes; int expected; } cases[] = {{0, 4}, {1, 1}, {2, 2}, {4, 4}, {60, 4}};
    for (const auto& c : cases) EXPECT_EQ(records.countloginrecords("10.0.0.1", c.minutes, now), c.expected) << c.minutes;
    EXPECT_EQ(records.countloginrecords("10.0.0.10", 0, now), 1);   // exact address, no prefix
    EXPECT_EQ(records.countloginrecords("10.0.0", 0, now), 0);
    EXPECT_EQ(records.countgetrecords("10.0.0.1", 0, now), 1);
    EXPECT_EQ(records.countdirrecords("10.0.0.1", 0, now), 1);
    EXPECT_EQ(records.countgetrecords("10.0.0.10", 0, now), 0);
}

TEST(AutoBan, ThresholdIsCrossedByTheEventAboveIt)
{
    // autoban_logins 3, one minute: the fourth failure within the minute bans.
    TAutoBanRecord records;
    int count = 0;
    for (int i = 1; i <= 4; ++i) {
        // The four logins fall 0.1 minutes apart, all inside one minute, so only the fourth takes
        // the count above 3.
        records.addloginrecord("1.2.3.4", kT0 + i * 0.1 * kMinute);
        count = records.countloginrecords("1.2.3.4", 1, kT0 + i * 0.1 * kMinute);
        EXPECT_EQ(count > 3, i == 4) << i;
    }
    // Two quiet minutes with the 2-second purge: counting starts again.
    records.purgerecords(1, kT0 + 2.5 * kMinute);
    // The purge at 2.5 minutes with a 1-minute window removed all four earlier logins, so this one
    // counts alone.
    records.addloginrecord("1.2.3.4", kT0 + 2.5 * kMinute);
    EXPECT_EQ(records.countloginrecords("1.2.3.4", 1, kT0 + 2.5 * kMinute), 1);
}

TEST(AutoBan, OnePurgeRemovesExactlyTheExpiredRecords)
{
    TAutoBanRecord records;
    for (int i = 0; i < 10; ++i) {
        // Ten logins within the first 0.1 minutes, plus ten gets and ten dirs at kT0, are all five
        // minutes old by `now`; only the three logins from 0.2 minutes earlier and the dir at
        // `now` survive a 1-minute purge.
        records.addloginrecord("5.5.5.5", kT0 + i * 0.01 * kMinute);
        records.addgetrecord("5.5.5.5", kT0);
        records.adddirrecord("6.6.6.6", kT0);
    }
    const double now = kT0 + 5 * kMinute;
    for (int i = 0; i < 3; ++i) records.addloginrecord("5.5.5.5", now - 0.2 * kMinute);
    records.adddirrecord("6.6.6.6", now);

    records.purgerecords(1, now);
    EXPECT_EQ(records.countloginrecords("5.5.5.5", 0, now), 3);
    EXPECT_EQ(records.countgetrecords("5.5.5.5", 0, now), 0);
    EXPECT_EQ(records.countdirrecords("6.6.6.6", 0, now), 1);

    // Window 0: everything older than the moment of the purge goes.
    records.purgerecords(0, now);
    EXPECT_EQ(records.countloginrecords("5.5.5.5", 0, now), 0);
    // A record exactly as old as the window's edge is kept.
    EXPECT_EQ(records.countdirrecords("6.6.6.6", 0, now), 1);  // stamped exactly now
}

TEST(AutoBan, RemoveDirRecordTakesTheOldestOfTheAddressAndClearEmptiesAll)
{
    TAutoBanRecord records;
    records.adddirrecord("7.7.7.7", kT0);
    records.adddirrecord("8.8.8.8", kT0);
    records.adddirrecord("7.7.7.7", kT0 + 10 * kMinute);
    EXPECT_TRUE(records.removedirrecord("7.7.7.7"));
    // At 10.5 minutes, a 1-minute window still counts the record from minute 10, so the removal
    // took the kT0 one.
    EXPECT_EQ(records.countdirrecords("7.7.7.7", 1, kT0 + 10.5 * kMinute), 1);  // the young one stayed
    EXPECT_TRUE(records.removedirrecord("7.7.7.7"));
    EXPECT_FALSE(records.removedirrecord("7.7.7.7"));
    EXPECT_EQ(records.countdirrecords("8.8.8.8", 0, kT0), 1);

    records.addloginrecord("8.8.8.8", kT0);
    records.addgetrecord("8.8.8.8", kT0);
    records.clearrecords();
    EXPECT_EQ(records.countloginrecords("8.8.8.8", 0, kT0) + records.countgetrecords("8.8.8.8", 0, kT0) +
                  records.countdirrecords("8.8.8.8", 0, kT0),
              0);
}
