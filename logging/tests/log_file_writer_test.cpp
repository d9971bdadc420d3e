/*
 * Checks the free functions behind the log file: per-day file names, escaping of control bytes,
 * and appending stamped CR LF lines to a file whose folders are created when missing.
 */
#include "logging/log_file_writer.hpp"

#include <gtest/gtest.h>

#include "common/test_support/temp_folder.hpp"

namespace korvel::logging {
namespace {

using common::test_support::read_file;
using common::test_support::TempFolder;

constexpr common::TDateTime k15Dec2013Noon = 41623.5;

// The per-day suffix _131215 goes before the last extension of the final path part only. Dots in
// folder names are ignored, and a name without an extension just gets the suffix at its end.
TEST(LogFileWriter, PerDayNameMovesOnlyTheFinalExtensionBehindTheDate)
{
    const struct {
        const char* logfile;
        bool per_day;
        const char* expected;
    } cases[] = {
        {"/logs/FTPLog.txt", true, "/logs/FTPLog_131215.txt"},
        {"/logs/FTPLog.txt", false, "/logs/FTPLog.txt"},
        {"/d/a.txt.d/log.txt", true, "/d/a.txt.d/log_131215.txt"},
        {"/d/a.txt.d/log", true, "/d/a.txt.d/log_131215"},
        {"/logs/ftp.log.old", true, "/logs/ftp.log_131215.old"},
        {"FTPLog.txt", true, "FTPLog_131215.txt"},
        {"FTPLog", true, "FTPLog_131215"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(log_file_name(c.logfile, c.per_day, k15Dec2013Noon), c.expected) << c.logfile;
}

TEST(LogFileWriter, ControlCharactersAreEscaped)
{
    EXPECT_EQ(escape_control_characters("> 1.2.3.4:5> CWD a\r\n- Server stopped"),
              "> 1.2.3.4:5> CWD a\\x0D\\x0A- Server stopped");
    // The length 6 keeps the embedded NUL in the string; DEL is escaped like the bytes below 0x20,
    // each as \x with two upper-case hex digits.
    EXPECT_EQ(escape_control_characters(std::string("a\0b\tc\x7f", 6)), "a\\x00b\\x09c\\x7F");
    // Bytes above 0x7F, as in UTF-8 text, pass unchanged.
    EXPECT_EQ(escape_control_characters("Grüße / ok > x"), "Grüße / ok > x");
}

TEST(LogFileWriter, AppendsLinesWithCrLfAndCreatesMissingFolders)
{
    TempFolder folder;
    const std::string file = folder.str() + "deep/er/log.txt";
    ASSERT_TRUE(append_log_line(file, "15.12.2013 12:00:00", "- Server started (Port 21)"));
    // The line feed inside the text is escaped, so each entry stays one line in the file.
    ASSERT_TRUE(append_log_line(file, "15.12.2013 12:00:01", "bob> STOR x\ny"));
    EXPECT_EQ(read_file(file),
              "15.12.2013 12:00:00 - Server started (Port 21)\r\n"
              "15.12.2013 12:00:01 bob> STOR x\\x0Ay\r\n");
}

TEST(LogFileWriter, UnwritablePlaceFails)
{
    TempFolder folder;
    common::test_support::write_file(folder.path() / "file", "x");
    // A folder that cannot exist (its parent is a file) fails even for the superuser.
    EXPECT_FALSE(append_log_line(folder.str() + "file/log.txt", "t", "text"));
    // An empty path fails as well.
    EXPECT_FALSE(append_log_line("", "t", "text"));
    EXPECT_EQ(read_file(folder.path() / "file"), "x");
}

}  // namespace
}  // namespace korvel::logging
