/*
 * Checks TSpecialFile, the list of monitored download names. specialfiles_count counts a download
 * once an hour per client unless countall is set, and adds unknown names only when asked. The
 * tests also cover the daily and average figures, the display rows and sorting, and saving to and
 * loading from FtpSpecialFiles.LST with a backup. Times are day numbers with the time of day as a
 * fraction, so kMinute is one minute. Each test builds a fresh list, changes it through its
 * specialfiles_ methods and inspects the stored records through items().
 */
#include <gtest/gtest.h>

#include "common/test_support/temp_folder.hpp"
#include "logging/monitored_files.hpp"

namespace fs = std::filesystem;
using korvel::common::test_support::TempFolder;
using korvel::common::test_support::read_file;
using korvel::common::test_support::write_file;
using korvel::logging::SpecialFileColumn;
using korvel::logging::TSpecialFile;
using korvel::logging::TSpecialfiledata;

namespace {

constexpr double kMinute = 1.0 / 1440;
constexpr double kDay0 = 46000;             // 2025-12-09
constexpr double kT0 = kDay0 + 0.5;         // 12:00 that day

}  // namespace

TEST(MonitoredFiles, RepeatedDownloadsOfOneClientCountOnceAnHour)
{
    // (counting every download, second client, minutes after the first download, counted twice)
    struct Case { bool countall; const char* second_client; double after; bool counted; };
    // A client is an address with its port, so a new connection from the same address is a new
    // client. Without countall, a repeat by the same client 59 minutes after its last counted
    // download is skipped; after 61 minutes, or with a clock that went back, it counts again.
    const Case cases[] = {
        {false, "10.0.0.1:5000", 59, false},
        {true, "10.0.0.1:5000", 59, true},
        {false, "10.0.0.1:5001", 1, true},    // a new connection has a new port: a new client
        {false, "10.0.0.1:5000", 61, true},
        {false, "10.0.0.1:5000", -10, true},  // the clock went back: not a repeat
    };
    for (const Case& c : cases) {
        TSpecialFile list;
        list.setcountall(c.countall);
        ASSERT_TRUE(list.specialfiles_add("setup.exe", kT0));
        // The first download of a listed name counts and records the client and time that the
        // repeat check compares against.
        EXPECT_TRUE(list.specialfiles_count("setup.exe", "10.0.0.1:5000", false, kT0));
        EXPECT_EQ(list.specialfiles_count("setup.exe", c.second_client, false, kT0 + c.after * kMinute), c.counted)
            << c.second_client << " after " << c.after;
        // count rises only for downloads that were counted.
        EXPECT_EQ(list.items()[0].count, c.counted ? 2 : 1);
    }
}

TEST(MonitoredFiles, UnlistedFilesCountOnlyWhenAddedAutomatically)
{
    TSpecialFile list;
    // Without the add flag, an unlisted name is neither counted nor added.
    EXPECT_FALSE(list.specialfiles_count("new.zip", "10.0.0.1:5000", false, kT0));
    EXPECT_EQ(list.count(), 0);
    EXPECT_TRUE(list.specialfiles_count("new.zip", "10.0.0.1:5000", true, kT0));
    const TSpecialfiledata item = list.items().at(0);
    EXPECT_EQ(item.filename, "new.zip");
    EXPECT_EQ(item.count, 1);
    EXPECT_EQ(item.counttoday, 1);
    // An item added by a download takes that download's time as its start time.
    EXPECT_EQ(item.starttime, kT0);
    EXPECT_EQ(item.lastip, "10.0.0.1:5000");
    // Names are matched ignoring case; a name that cannot stand on one line of the file is never added.
    EXPECT_TRUE(list.specialfiles_count("NEW.ZIP", "10.0.0.2:5000", false, kT0));
    EXPECT_FALSE(list.specialfiles_count("a\r\n[specialfiles]", "10.0.0.2:5000", true, kT0));
    EXPECT_FALSE(list.specialfiles_add(""));
    // Adding a name that differs only in case is refused.
    EXPECT_FALSE(list.specialfiles_add("New.Zip"));
    EXPECT_EQ(list.count(), 1);
}

TEST(MonitoredFiles, TodaysCountAndTheDailyAverage)
{
    TSpecialFile list;
    list.setcountall(true);
    ASSERT_TRUE(list.specialfiles_add("a.txt", kT0));
    // With countall set, all five downloads by one client within five minutes count.
    for (int i = 0; i < 5; ++i) list.specialfiles_count("a.txt", "10.0.0.1:1", false, kT0 + i * kMinute);
    // The average divides by the whole days from the start time to the start of today, raised to
    // at least one. Here that is 0 days, so 5 / 1.
    EXPECT_DOUBLE_EQ(list.items()[0].avgperday, 5.0);  // at least one day
    EXPECT_EQ(list.items()[0].counttoday, 5);
    // Next day: today's count starts again; 6 downloads over 1 day.
    list.specialfiles_count("a.txt", "10.0.0.1:1", false, kT0 + 1);
    EXPECT_EQ(list.items()[0].counttoday, 1);
    EXPECT_EQ(list.items()[0].today, kDay0 + 1);
    // kDay0 + 1 minus the start at kDay0 + 0.5 is 0.5 days, cut to 0 and raised to 1, so the
    // average is 6 / 1.
    EXPECT_DOUBLE_EQ(list.items()[0].avgperday, 6.0);
    // Ten days later: 7 downloads over 9 whole days since the start (counted from today's start).
    list.specialfiles_count("a.txt", "10.0.0.1:1", false, kT0 + 10);
    // Today is now kDay0 + 10, 9.5 days after the start; the 9 whole days divide the 7 downloads.
    EXPECT_DOUBLE_EQ(list.items()[0].avgperday, 7.0 / 9.0);

    // Reset keeps the start and the average until the next counted download.
    ASSERT_TRUE(list.specialfiles_reset("A.TXT", kT0 + 10));
    TSpecialfiledata reset = list.items()[0];
    EXPECT_EQ(reset.count, 0);
    EXPECT_EQ(reset.lasttime, 0);
    EXPECT_EQ(reset.lastip, "");
    EXPECT_EQ(reset.counttoday, 0);
    EXPECT_EQ(reset.starttime, kT0);
    EXPECT_DOUBLE_EQ(reset.avgperday, 7.0 / 9.0);
    list.specialfiles_count("a.txt", "10.0.0.1:1", false, kT0 + 10);
    // The count restarts at 1 but the start time stays, so the same 9 days give 1 / 9.
    EXPECT_DOUBLE_EQ(list.items()[0].avgperday, 1.0 / 9.0);
}

TEST(MonitoredFiles, RowsSortingAndTheUpdatedMark)
{
    TSpecialFile list;
    // A new list reports itself updated once, so the display draws it; taking the mark clears it.
    EXPECT_TRUE(list.specialfiles_takeupdated());  // drawn once at start
    EXPECT_FALSE(list.specialfiles_takeupdated());
    list.specialfiles_add("b.txt", kT0);
    list.specialfiles_add("a.txt", kT0);
    list.specialfiles_add("C.txt", kT0);
    list.setcountall(true);
    // With countall set, both downloads of a.txt count, giving it 2.
    list.specialfiles_count("a.txt", "10.0.0.9:2", false, kT0);
    list.specialfiles_count("a.txt", "10.0.0.1:2", false, kT0 + kMinute);
    list.specialfiles_count("b.txt", "10.0.0.5:2", false, kT0 + 2 * kMinute);
    EXPECT_TRUE(list.specialfiles_takeupdated());

    std::vector<std::string> rows;
    list.specialfiles_rows(rows);
    ASSERT_EQ(rows.size(), 3U);
    // Rows follow list order, with fields joined by ||: name, count, last time, last client, the
    // average with a comma plus the start date in brackets, and today's count. An unset time and
    // client show as -.
    EXPECT_EQ(rows[0], "b.txt||1||09.12.2025 12:02:00||10.0.0.5:2||1,00 (09.12.2025)||1||");
    EXPECT_EQ(rows[2], "C.txt||0||-||-||0,00 (09.12.2025)||0||");

    const auto names = [&list] {
        std::string out;
        for (const auto& item : list.items()) out += item.filename + " ";
        return out;
    };
    // Names sort by plain byte order, so upper-case C comes before a. Count and last time sort
    // highest first, last client lowest first.
    const std::pair<SpecialFileColumn, const char*> sorts[] = {
        {SpecialFileColumn::filename, "C.txt a.txt b.txt "},  // plain character order
        {SpecialFileColumn::count, "a.txt b.txt C.txt "},
        {SpecialFileColumn::lasttime, "b.txt a.txt C.txt "},
        {SpecialFileColumn::lastip, "C.txt a.txt b.txt "},    // empty first, then 10.0.0.1, 10.0.0.5
    };
    for (const auto& [column, order] : sorts) {
        list.specialfiles_sort(column);
        EXPECT_EQ(names(), order) << static_cast<int>(column);
    }
    // Removal matches names ignoring case; a second removal, and a reset of the removed name, find
    // nothing.
    EXPECT_TRUE(list.specialfiles_remove("A.TXT"));
    EXPECT_FALSE(list.specialfiles_remove("a.txt"));
    EXPECT_FALSE(list.specialfiles_reset("a.txt", kT0));
    EXPECT_EQ(names(), "C.txt b.txt ");
}

TEST(MonitoredFiles, FileRoundTripBackupAndLeftoverSections)
{
    TempFolder folder("korvel_monitor");
    TSpecialFile list;
    // A missing file is not an error; the list is left empty.
    EXPECT_TRUE(list.specialfiles_load(folder.path()));  // first start: no file, an empty list
    EXPECT_EQ(list.count(), 0);
    list.setaddmissingfiles(true);
    for (const char* name : {"one.iso", "two.iso", "three.iso"}) list.specialfiles_add(name, kT0 + 0.125);
    // One download, a day and a quarter after the list's start.
    list.specialfiles_count("two.iso", "10.0.0.1:40000", false, kT0 + 1.25);
    ASSERT_TRUE(list.specialfiles_save(folder.path()));
    EXPECT_FALSE(fs::exists(folder / "FtpSpecialFiles.LST.bak"));  // nothing to back up the first time

    const std::string text = read_file(folder / "FtpSpecialFiles.LST");
    // The file is INI-like text with CR LF line ends, and fractions use a comma. Items go to
    // sections numbered from 0 in list order, so two.iso lands in specialfile1.
    EXPECT_NE(text.find("[specialfiles]\r\ncountall=0\r\naddmissingfiles=1\r\nspecialfiles=3\r\n"), std::string::npos);
    // lasttime is kT0 + 1.25 = 46001.75 and starttime is kT0 + 0.125 = 46000.625. Today, 46001, is
    // 0.375 days after the start, which is raised to one day, so avgperday is 1 / 1.
    EXPECT_NE(text.find("[specialfile1]\r\nfilename=two.iso\r\ncount=1\r\nlasttime=46001,75\r\n"
                        "lastip=10.0.0.1:40000\r\nstarttime=46000,625\r\navgperday=1\r\ntoday=46001\r\n"
                        "counttoday=1\r\n"),
              std::string::npos) << text;

    TSpecialFile reread;
    ASSERT_TRUE(reread.specialfiles_load(folder.path()));
    EXPECT_EQ(reread.items(), list.items());  // times read back exactly
    EXPECT_TRUE(reread.getaddmissingfiles());
    EXPECT_FALSE(reread.getcountall());

    // A shorter list: the count shrinks, the third item's section stays unread, a backup appears.
    ASSERT_TRUE(reread.specialfiles_remove("one.iso"));
    ASSERT_TRUE(reread.specialfiles_save(folder.path()));
    // Before overwriting, the previous file is kept as FtpSpecialFiles.LST.bak with exactly its
    // old text.
    EXPECT_EQ(read_file(folder / "FtpSpecialFiles.LST.bak"), text);
    // Saving leaves sections beyond the new count in place; loading reads only as many items as
    // specialfiles gives.
    EXPECT_NE(read_file(folder / "FtpSpecialFiles.LST").find("[specialfile2]\r\nfilename=three.iso"), std::string::npos);
    TSpecialFile shorter;
    ASSERT_TRUE(shorter.specialfiles_load(folder.path()));
    EXPECT_EQ(shorter.count(), 2);

    // The main file lost: its backup stands in.
    fs::remove(folder / "FtpSpecialFiles.LST");
    TSpecialFile restored;
    ASSERT_TRUE(restored.specialfiles_load(folder.path()));
    // The backup still holds three items, and a main file exists again after this load.
    EXPECT_EQ(restored.count(), 3);
    EXPECT_TRUE(fs::exists(folder / "FtpSpecialFiles.LST"));
}

TEST(MonitoredFiles, DamagedFilesLoadWhatTheyHold)
{
    TempFolder folder("korvel_monitor");
    // Each case pairs a damaged file with the names expected after loading; the load reports
    // success for every one of them.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        // A count far beyond the sections: only the items that are there (missing ones read as failed).
        {"[specialfiles]\r\nspecialfiles=2147483647\r\n[specialfile0]\r\nfilename=a\r\n[specialfile2]\r\nfilename=c\r\n",
         {"a", "readfailed", "c"}},
        {"[specialfiles]\r\nspecialfiles=-4\r\n[specialfile0]\r\nfilename=a\r\n", {}},
        {"[specialfiles]\r\nspecialfiles=1\r\n[specialfile0]\r\nfilename=a\r\ncount=lots\r\nlasttime=yesterday\r\n"
         "avgperday=1e999\r\ncounttoday=99999999999\r\n",
         {"a"}},
        {"[specialfiles]\r\nspecialfiles=1\r\n[specialfile0]\r\nfilename=a\r\n[specialfile0", {"a"}},  // cut short
        {"garbage without any section\r\n", {}},
    };
    for (const auto& [text, names] : cases) {
        write_file(folder / "FtpSpecialFiles.LST", text);
        TSpecialFile list;
        ASSERT_TRUE(list.specialfiles_load(folder.path())) << text;
        std::vector<std::string> loaded;
        for (const auto& item : list.items()) {
            loaded.push_back(item.filename);
            EXPECT_EQ(item.count, 0);
            EXPECT_EQ(item.lasttime, 0);
            EXPECT_EQ(item.avgperday, 0);
            // An out-of-range counttoday reads either as zero or as the largest 32-bit value; the
            // other unreadable numbers read as zero.
            EXPECT_TRUE(item.counttoday == 0 || item.counttoday == 2147483647);
        }
        EXPECT_EQ(loaded, names) << text;
    }
}

TEST(MonitoredFiles, AFileThatCannotBeReadIsNeverSavedOver)
{
    TempFolder folder("korvel_monitor");
    // A folder under the file's name makes loading fail.
    fs::create_directory(folder / "FtpSpecialFiles.LST");  // there, but not a file anyone can read
    TSpecialFile list;
    list.specialfiles_add("kept.txt", kT0);
    EXPECT_FALSE(list.specialfiles_load(folder.path()));
    EXPECT_EQ(list.count(), 1);  // keeps what it had
    // Saving fails too, so the entry that could not be read is not replaced by this list.
    EXPECT_FALSE(list.specialfiles_save(folder.path()));
    EXPECT_TRUE(fs::is_directory(folder / "FtpSpecialFiles.LST"));
}
