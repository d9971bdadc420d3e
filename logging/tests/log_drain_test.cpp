/*
 * Checks how LogDrain empties a log buffer on each tick. Each taken entry goes to the view sink as
 * a LogViewLine and, when logtofile is set, is appended with CR LF to a log file named by the
 * entry's date. tick returns how many entries it took and keeps at most the newest 32. When the
 * file cannot be written, the rest stays buffered. The fixture sends view lines into shown_ and
 * points the log file into a temporary folder.
 */
#include "logging/log_drain.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/test_support/temp_folder.hpp"

namespace korvel::logging {
namespace {

using common::test_support::read_file;
using common::test_support::TempFolder;

constexpr common::TDateTime k15Dec2013 = 41623;  // midnight

// Counts CR LF pairs, so a last line without its terminator is not counted; the next search starts
// at at + 2, just past the pair found.
std::size_t count_lines(const std::string& text)
{
    std::size_t n = 0;
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++n;
    return n;
}

class LogDrainTest : public ::testing::Test {
protected:
    LogDrainTest()
    {
        settings_.logtofile = true;
        settings_.logfile = folder_.str() + "logs/FTPLog.txt";
        drain_.set_view_sink([this](const LogViewLine& line) { shown_.push_back(line); });
    }
    // buffer_ must be declared before drain_, because drain_ is built from it and members are
    // constructed in declaration order.
    Tftploglist buffer_;
    LogDrain drain_{buffer_};
    LogSettingsSnapshot settings_;
    TempFolder folder_;
    std::vector<LogViewLine> shown_;
};

TEST_F(LogDrainTest, FortyLinesBetweenTicksReachViewAndFileAsTheNewest32)
{
    for (int i = 1; i <= 40; ++i) buffer_.add("- line " + std::to_string(i), k15Dec2013 + 0.5);
    EXPECT_EQ(drain_.tick(settings_), 32u);

    ASSERT_EQ(shown_.size(), 32u);
    EXPECT_EQ(shown_.front().text, "- line 9");
    EXPECT_EQ(shown_.back().text, "- line 40");
    EXPECT_EQ(shown_.front().stamp, common::format_display_datetime(k15Dec2013 + 0.5));
    EXPECT_EQ(shown_.front().pieces.front().colour, LogColour::blue);
    EXPECT_EQ(shown_.front().view_limit, 100);

    const std::string file = read_file(folder_.path() / "logs/FTPLog_131215.txt");
    EXPECT_EQ(count_lines(file), 32u);
    EXPECT_TRUE(file.starts_with(shown_.front().stamp + " - line 9\r\n"));
    // The second tick takes nothing: the 8 older entries were discarded, not kept for a later
    // tick.
    EXPECT_EQ(drain_.tick(settings_), 0u);
}

TEST_F(LogDrainTest, EntriesOfTwoDaysGoToTwoFilesAndTheFileKeepsThePort)
{
    settings_.log_dontlogdate = true;
    buffer_.add("> 1.2.3.4:5555> Connected", k15Dec2013 + 0.99);
    // 0.99 falls on the 15th and 1.01 on the 16th, so each entry goes to its own per-day file.
    buffer_.add("> 1.2.3.4:5555> Disconnected", k15Dec2013 + 1.01);
    drain_.tick(settings_);

    const auto first = read_file(folder_.path() / "logs/FTPLog_131215.txt");
    const auto second = read_file(folder_.path() / "logs/FTPLog_131216.txt");
    EXPECT_EQ(first, common::format_display_time(k15Dec2013 + 0.99) + " > 1.2.3.4:5555> Connected\r\n");
    EXPECT_EQ(second, common::format_display_time(k15Dec2013 + 1.01) + " > 1.2.3.4:5555> Disconnected\r\n");
    ASSERT_EQ(shown_.size(), 2u);
    EXPECT_EQ(shown_[0].stamp, common::format_display_time(k15Dec2013 + 0.99));  // time only
    EXPECT_EQ(shown_[0].pieces[2].text, " 1.2.3.4>");  // the view drops the port
}

TEST_F(LogDrainTest, UnwritableLogFileShowsTheLineWritesNothingAndKeepsTheRestBuffered)
{
    common::test_support::write_file(folder_.path() / "blocker", "");
    settings_.logfile = folder_.str() + "blocker/FTPLog.txt";
    for (int i = 1; i <= 3; ++i) buffer_.add("- line " + std::to_string(i), k15Dec2013);

    // The folder blocker cannot be made because a file has that name. The first entry is still
    // shown, its write fails, and the tick stops with two entries left in the buffer.
    EXPECT_EQ(drain_.tick(settings_), 1u);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(buffer_.count(), 2u);
    EXPECT_EQ(read_file(folder_.path() / "blocker"), "");

    // Once the file can be written again, the lines still buffered are written.
    settings_.logfile = folder_.str() + "FTPLog.txt";
    // Without a per-day name, the file is written under exactly the configured path.
    settings_.log_fileperday = false;
    EXPECT_EQ(drain_.tick(settings_), 2u);
    const std::string file = read_file(folder_.path() / "FTPLog.txt");
    EXPECT_EQ(count_lines(file), 2u);
    EXPECT_NE(file.find("- line 2\r\n"), std::string::npos);
}

TEST_F(LogDrainTest, WithoutLogToFileOrViewLinesAreStillTaken)
{
    settings_.logtofile = false;
    drain_.set_view_sink({});
    buffer_.add("- a", k15Dec2013);
    EXPECT_EQ(drain_.tick(settings_), 1u);
    EXPECT_TRUE(shown_.empty());
    EXPECT_TRUE(std::filesystem::is_empty(folder_.path()));
}

TEST(LogDrain, DrainsTheSystemLogOnlyAndTheViewLimitHasAFloor)
{
    systemlog().clear();
    commlog().clear();
    addsystemlog("- system");
    addcommlog("> 1.2.3.4:1> NOOP");
    LogDrain drain;
    // Only the system log is drained; the comm log keeps its entry.
    EXPECT_EQ(drain.tick(LogSettingsSnapshot{}), 1u);
    EXPECT_EQ(commlog().count(), 1u);
    commlog().clear();

    // Zero and negative limits fall back to 200; positive values pass unchanged, even 1.
    EXPECT_EQ(log_view_limit(0), 200);
    EXPECT_EQ(log_view_limit(-5), 200);
    EXPECT_EQ(log_view_limit(1), 1);
    EXPECT_EQ(log_view_limit(100), 100);
}

}  // namespace
}  // namespace korvel::logging
