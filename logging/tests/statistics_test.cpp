/*
 * Checks Statistics, which keeps run counters and stored totals for connections, sessions and
 * bytes, tracks online time, and saves and loads them through KorvelFtpServer.STAT. Each instance
 * reads the time from a clock function; the fixture's clock returns now_, so tests move time by
 * changing it. start_run follows the program's start order: clear the run counters, reset the
 * totals along with the online clock, then load the saved file over them. Whether stats_saveifdue
 * writes depends on stats_lastsaved, and the online percentage depends on the stored onlinestarted
 * and totalonline.
 */
#include "logging/statistics.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "common/number_format.hpp"
#include "common/test_support/temp_folder.hpp"

namespace korvel::logging {
namespace {

// Times are in days, so one hour is 1/24.
constexpr double kHour = 1.0 / 24;
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

// A program run: statistics on a fake clock, started the way the program starts them.
class StatisticsTest : public ::testing::Test {
protected:
    std::unique_ptr<Statistics> start_run()
    {
        // The lambda reads now_ on each call, so the clock follows later changes to now_.
        auto stats = std::make_unique<Statistics>([this] { return now_; });
        stats->stats_clearrun();
        stats->stats_reset(true);
        // Loading comes last, so values from the file override those of the fresh reset.
        stats->stats_load(folder_.str());
        return stats;
    }
    std::string stat_file() const { return common::test_support::read_file(folder_.path() / "KorvelFtpServer.STAT"); }

    double now_ = 41600;
    common::test_support::TempFolder folder_;
};

TEST_F(StatisticsTest, CountersSaturateBelowTheMaximum)
{
    Statistics stats([this] { return now_; });
    stats.stats_addbytesread(kMax64 - 10);
    // An addition whose result would reach the maximum is skipped whole, not clamped, so the
    // largest count held is kMax64 - 1.
    stats.stats_addbytesread(10);  // would reach the maximum: skipped
    EXPECT_EQ(stats.stats_runbytesread(), kMax64 - 10);
    stats.stats_addbytesread(9);
    EXPECT_EQ(stats.stats_totalbytesread(), kMax64 - 1);
    stats.stats_addbytesread(1);
    EXPECT_EQ(stats.stats_totalbytesread(), kMax64 - 1);

    // Negative byte counts are ignored, and so is kMax64, which would reach the maximum at once.
    stats.stats_addbyteswritten(-5);  // not a count
    stats.stats_addbyteswritten(kMax64);
    EXPECT_EQ(stats.stats_runbyteswritten(), 0);

    stats.stats_addconnection();
    stats.stats_addsession();
    stats.stats_addsession();
    EXPECT_EQ(stats.stats_runconnections(), 1);
    EXPECT_EQ(stats.stats_totalsessions(), 2);
    // reset(false) clears the totals only; the run counters need stats_clearrun.
    stats.stats_reset(false);
    EXPECT_EQ(stats.stats_totalsessions(), 0);
    EXPECT_EQ(stats.stats_runsessions(), 2);  // run counters are not cleared by a reset
    stats.stats_clearrun();
    EXPECT_EQ(stats.stats_runsessions(), 0);
}

TEST_F(StatisticsTest, FileRoundTripAcrossRuns)
{
    {
        auto stats_run = start_run();
        Statistics& stats = *stats_run;
        stats.stats_addconnection();
        stats.stats_addsession();
        stats.stats_addbytesread(1500);
        stats.stats_addbyteswritten(3);
        now_ += 0.5;
        ASSERT_TRUE(stats.stats_save(folder_.str()));
        EXPECT_EQ(stats.stats_lastsaved(), 41600.5);
    }
    // reset and onlinestarted are 41600 from the reset in start_run. started is 0 because the run
    // never went online, and lastsaved is the save time, 41600.5.
    EXPECT_EQ(stat_file(),
              "connections=1\r\nsessions=1\r\nbytesread=1500\r\nbyteswritten=3\r\n"
              "reset=41600\r\nstarted=0\r\ntotalonline=0\r\nonlinestarted=41600\r\n"
              "lastsaved=41600,5\r\n");

    now_ = 41700;
    auto next_run = start_run();
        Statistics& next = *next_run;
    EXPECT_EQ(next.stats_totalconnections(), 1);
    EXPECT_EQ(next.stats_totalbytesread(), 1500);
    EXPECT_EQ(next.stats_resettime(), 41600);
    // Totals and the reset time come from the file; run counters start at zero in each run.
    EXPECT_EQ(next.stats_runconnections(), 0);
}

TEST_F(StatisticsTest, MissingSessionsLineLoadsConnectionsOnly)
{
    common::test_support::write_file(folder_.path() / "KorvelFtpServer.STAT",
                        "connections=12\r\nbytesread=5\r\nreset=1\r\nonlinestarted=2\r\n");
    Statistics stats([this] { return now_; });
    stats.stats_reset(true);
    // Loading reports failure because sessions is missing, yet connections, read before it, is
    // kept. bytesread, reset and onlinestarted come after it, so they keep the values set by
    // reset(true).
    EXPECT_FALSE(stats.stats_load(folder_.str()));
    EXPECT_EQ(stats.stats_totalconnections(), 12);
    EXPECT_EQ(stats.stats_totalbytesread(), 0);
    EXPECT_EQ(stats.stats_resettime(), now_);
    EXPECT_EQ(stats.snapshot().stored.onlinestarted, now_);
    // A folder that does not exist also fails.
    EXPECT_FALSE(Statistics().stats_load(folder_.str() + "none/"));
}

TEST_F(StatisticsTest, KilledRunCountsOnlineTimeUpToItsLastSave)
{
    {
        auto killed_run = start_run();
        Statistics& killed = *killed_run;  // onlinestarted 41600
        killed.stats_setonline(true);      // started 41600
        now_ += 10 * kHour;
        // The save at +10 h stores the online time up to that moment.
        ASSERT_TRUE(killed.stats_saveifdue(folder_.str()));  // last save at +10 h
        now_ += 0.2 * kHour;
        EXPECT_FALSE(killed.stats_saveifdue(folder_.str()));  // not half an hour yet
        // killed here: no setonline(false), no final save
    }
    now_ += 30 * kHour;  // down for a day and more
    auto stats_run = start_run();
        Statistics& stats = *stats_run;
    // The display tick may save before the engine starts: that must not count the downtime.
    EXPECT_TRUE(stats.stats_saveifdue(folder_.str()));
    now_ += kHour;
    stats.stats_setonline(true);
    stats.stats_setonline(true);  // the TLS engine of the same start sequence
    now_ += kHour;
    const auto s = stats.snapshot().stored;
    // Only the 10 h up to the killed run's last save are stored. The 0.2 h after that save and the
    // 30 h down count as offline, and the current hour is not yet in totalonline.
    EXPECT_NEAR(s.totalonline, 10 * kHour, 1e-9);
    EXPECT_EQ(s.onlinestarted, 41600);
    // 10 h before the kill plus 1 h now, over 10.2 + 30 + 2 h elapsed.
    EXPECT_NEAR(stats.stats_onlinepercent(), 11.0 / 42.2 * 100, 1e-6);

    // Going offline adds the current period's hour to totalonline and sets stats_lastsaved to 0,
    // the state in which stats_saveifdue writes.
    stats.stats_setonline(false);
    EXPECT_NEAR(stats.snapshot().stored.totalonline, 11 * kHour, 1e-9);
    EXPECT_EQ(stats.stats_lastsaved(), 0);  // saved at the next tick
    now_ += kHour;  // stopped: the percentage is accumulated time over elapsed time
    EXPECT_NEAR(stats.stats_onlinepercent(), 11.0 / 43.2 * 100, 1e-6);
}

TEST_F(StatisticsTest, ClearStatsNoKeepsTheOnlineClockYesRestartsIt)
{
    auto stats_run = start_run();
        Statistics& stats = *stats_run;
    stats.stats_setonline(true);
    stats.stats_addconnection();
    now_ += kHour;
    // reset(false) clears the counters and moves the reset time but keeps started and
    // onlinestarted, so 1 h online over 1 h elapsed still reads 100%.
    stats.stats_reset(false);
    EXPECT_EQ(stats.stats_totalconnections(), 0);
    EXPECT_EQ(stats.stats_resettime(), now_);
    EXPECT_NEAR(stats.stats_onlinepercent(), 100, 1e-9);
    EXPECT_EQ(stats.snapshot().stored.started, 41600);

    stats.stats_reset(true);  // while online: the current period no longer counts
    now_ += kHour;
    // reset(true) restarts the online clock at that moment without counting the running period, so
    // an hour later nothing is online.
    EXPECT_EQ(stats.stats_onlinepercent(), 0);
    stats.stats_setonline(false);
    stats.stats_setonline(true);
    now_ += kHour;
    // Online again for the last of the 2 hours since reset(true) gives 50%.
    EXPECT_NEAR(stats.stats_onlinepercent(), 50, 1e-9);
}

TEST_F(StatisticsTest, SaveFailureKeepsTheSaveDue)
{
    common::test_support::write_file(folder_.path() / "file", "");
    Statistics stats([this] { return now_; });
    // The folder name is a file, so the save fails and lastsaved stays 0, which keeps the save
    // due.
    EXPECT_FALSE(stats.stats_saveifdue(folder_.str() + "file"));  // "file/KorvelFtpServer.STAT"
    EXPECT_EQ(stats.stats_lastsaved(), 0);
    EXPECT_TRUE(stats.stats_saveifdue(folder_.path().string()));  // separator added
    EXPECT_FALSE(stat_file().empty());
}

TEST_F(StatisticsTest, AboutRows)
{
    auto stats_run = start_run();
        Statistics& stats = *stats_run;
    stats.stats_setonline(true);
    stats.stats_addbytesread(2048);
    stats.stats_addconnection();
    now_ += 0.5 * kHour + 1.0 / 86400;
    // The argument is the start time that the Online row measures from.
    const auto rows = stats.stats_rows(41600);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], (StatisticsRow{"Online:", common::formathms(0.5 * kHour + 1.0 / 86400),
                                      common::format_display_datetime(41600)}));
    // One decimal after a comma: the server was online for the whole half hour since the reset.
    EXPECT_EQ(rows[1].since_reset, "100,0%");
    EXPECT_EQ(rows[2], (StatisticsRow{"Connections:", "1", "1"}));
    EXPECT_EQ(rows[4], (StatisticsRow{"Downloaded:", common::formatsize(2048), common::formatsize(2048)}));
    // With a start time of 0, the Online row reads Stopped.
    EXPECT_EQ(stats.stats_rows(0)[0].since_start, "Stopped");
}

}  // namespace
}  // namespace korvel::logging
