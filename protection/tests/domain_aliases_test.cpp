/*
 * Exercises TDomainRecord and parse_domainalias_line at fixed instants: matching order and case,
 * IPv6 comparison by address, the listed averages, a file round trip with backup and appending
 * load, tolerant parsing of bad lines, and the delayed save. Each call gets an explicit "now", so
 * the results do not depend on the clock.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/datetime.hpp"
#include "common/test_support/temp_folder.hpp"
#include "protection/domain_aliases.hpp"

namespace fs = std::filesystem;
using korvel::protection::TDomainRecord;
using korvel::protection::parse_domainalias_line;
using korvel::common::test_support::TempFolder;
using korvel::common::test_support::read_file;
using korvel::common::test_support::write_file;

namespace {

// One minute as a fraction of a day; TDateTime values are days.
constexpr double kMinute = 1.0 / 1440;
constexpr double kT0 = 46000.25;  // 2025-12-09 06:00

void write_aliases(const TempFolder& folder, const std::string& text)
{
    write_file(folder / "FtpDomainAliases.LST", text);
}

std::string read_aliases(const TempFolder& folder, const std::string& name = "FtpDomainAliases.LST")
{
    return read_file(folder / name);
}

}  // namespace

TEST(DomainAliases, FirstMatchingPatternWinsIgnoringCase)
{
    TDomainRecord aliases;
    ASSERT_TRUE(aliases.domainalias_add("FILES*", "/srv/files/", kT0));
    ASSERT_TRUE(aliases.domainalias_add("other.example", "/srv/other/", kT0));
    // Duplicates are refused by matching, not by equal text.
    EXPECT_FALSE(aliases.domainalias_add("files2", "/srv/files2/", kT0));  // already matched by FILES*
    std::string root;
    EXPECT_TRUE(aliases.domainalias_getroot("Files2", root));
    EXPECT_EQ(root, "/srv/files/");
    EXPECT_TRUE(aliases.domainalias_getroot("OTHER.example", root));
    EXPECT_EQ(root, "/srv/other/");
    EXPECT_FALSE(aliases.domainalias_getroot("", root));              // no host: only "" or stars match
    EXPECT_FALSE(aliases.domainalias_getroot("nothing", root));

    // A lone "*" matches every non-IPv6 host, even "", so any add is refused and a delete by any
    // name removes it.
    TDomainRecord star;
    ASSERT_TRUE(star.domainalias_add("*", "/srv/any/", kT0));
    EXPECT_FALSE(star.domainalias_add("brand.new", "/x/", kT0));
    EXPECT_TRUE(star.domainalias_getroot("", root));
    EXPECT_EQ(root, "/srv/any/");
    EXPECT_TRUE(star.domainalias_delete("whatever", kT0));
    EXPECT_EQ(star.count(), 0);

    std::string host;
    // Index 1 is "other.example"; the alias is renamed in place.
    EXPECT_TRUE(aliases.domainalias_set(1, "other2.example", "/srv/o2/", kT0));
    EXPECT_TRUE(aliases.domainalias_get(1, host, root));
    EXPECT_EQ(host + root, "other2.example/srv/o2/");
    EXPECT_FALSE(aliases.domainalias_set(2, "x", "y", kT0));
    EXPECT_FALSE(aliases.domainalias_get(-1, host, root));
}

TEST(DomainAliases, AnIpv6HostMatchesOnlyTheSameIpv6Address)
{
    TDomainRecord aliases;
    ASSERT_TRUE(aliases.domainalias_add("*", "/srv/any/", kT0));
    ASSERT_TRUE(aliases.domainalias_add("2001:DB8::1", "/srv/v6/", kT0));  // "*" does not block it
    ASSERT_TRUE(aliases.domainalias_add("[::1]", "/srv/lo/", kT0));
    // The same 16-byte address in another spelling counts as a duplicate.
    EXPECT_FALSE(aliases.domainalias_add("2001:db8:0:0::1", "/x/", kT0));  // the same address
    // Index 0 is "*", which serves IPv4 text and names but no IPv6 host; an IPv4-mapped IPv6
    // address equals neither IPv6 alias, so it gets -1.
    const std::pair<const char*, int> cases[] = {
        {"[2001:db8::1]", 1}, {"2001:db8:0::1", 1}, {"::1", 2}, {"[::1]", 2},
        {"[::2]", -1}, {"::ffff:10.0.0.1", -1}, {"10.0.0.1", 0}, {"example.org", 0},
    };
    for (const auto& [host, index] : cases) EXPECT_EQ(aliases.domainalias_find(host), index) << host;
    std::string root;
    EXPECT_TRUE(aliases.domainalias_getroot("[2001:DB8::1]", root));
    EXPECT_EQ(root, "/srv/v6/");
}

TEST(DomainAliases, AveragesHaveOneDecimalAndComma)
{
    TDomainRecord aliases;
    ASSERT_TRUE(aliases.domainalias_add("a", "/a/", kT0));
    ASSERT_TRUE(aliases.domainalias_add("b", "/b/", kT0));
    // "A" matches alias "a" ignoring case; "nomatch" matches neither alias, so it counts nowhere.
    for (int i = 0; i < 15; ++i) aliases.domainalias_addsession("A", kT0);
    aliases.domainalias_addsession("nomatch", kT0);

    std::vector<std::string> lines;
    // Traced: 15 / 2 = 7.5 per day, 15 / (2 / 7) = 52.5 truncated to 52, and 15 / (2 / 30.4375) ≈
    // 228.3 truncated to 228.
    aliases.domainalias_list(lines, true, kT0 + 2.0);   // 15 sessions in 2 days
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "a||/a/||7,5||52||228||");
    EXPECT_EQ(lines[1], "b||/b/||0,0||0||0||");
    aliases.domainalias_list(lines, false, kT0 + 2.0);
    EXPECT_EQ(lines[0], "a||/a/||");

    aliases.domainalias_list(lines, true, kT0 - 1.0);   // clock set back: no division by nonsense
    EXPECT_EQ(lines[0], "a||/a/||0,0||0||0||");
    aliases.domainalias_list(lines, true, kT0);         // same instant
    EXPECT_EQ(lines[0], "a||/a/||0,0||0||0||");

    // The reset zeroes sessions, so the averages fall back to zero even with a day elapsed.
    aliases.domainalias_resetstats("a", kT0 + 1);
    aliases.domainalias_list(lines, true, kT0 + 2.0);
    EXPECT_EQ(lines[0], "a||/a/||0,0||0||0||");
}

TEST(DomainAliases, FileRoundTripWithCrLfAndBackup)
{
    TempFolder folder("aliases");
    TDomainRecord aliases;
    ASSERT_TRUE(aliases.domainalias_add("ftp.one", "/srv/one/", kT0));
    ASSERT_TRUE(aliases.domainalias_add("*.two", "/srv/two/", kT0));
    aliases.domainalias_addsession("x.two", kT0);
    ASSERT_TRUE(aliases.domainalias_save(folder.path()));
    EXPECT_EQ(aliases.domainalias_changed(), 0);
    const std::string stamp = korvel::common::format_data_datetime(kT0);
    // Counters are written as connections;sessions;bytesread;byteswritten, so the session on
    // "x.two" shows as the second counter of "*.two".
    EXPECT_EQ(read_aliases(folder), "ftp.one;/srv/one/;" + stamp + ";0;0;0;0;\r\n*.two;/srv/two/;" + stamp + ";0;1;0;0;\r\n");

    ASSERT_TRUE(aliases.domainalias_delete("ftp.one", kT0));
    ASSERT_TRUE(aliases.domainalias_save(folder.path()));
    // The backup holds the earlier save, which still listed ftp.one.
    EXPECT_NE(read_aliases(folder, "FtpDomainAliases.LST.bak").find("ftp.one"), std::string::npos);

    TDomainRecord loaded;
    ASSERT_TRUE(loaded.domainalias_add("kept", "/k/", kT0));
    // The load's "now" lies five days later, so a stamp equal to kT0 can only come from the file.
    ASSERT_TRUE(loaded.domainalias_load(folder.path(), kT0 + 5));
    EXPECT_EQ(loaded.domainalias_changed(), 0);
    const auto items = loaded.items();
    // "kept" stays at index 0 and the file's one line is appended after it.
    ASSERT_EQ(items.size(), 2u);  // appended to what was there
    EXPECT_EQ(items[1].host, "*.two");
    EXPECT_EQ(items[1].sessions, 1);
    EXPECT_DOUBLE_EQ(items[1].statreset, kT0);

    TDomainRecord none;
    // A missing folder makes the file unreadable for load and unwritable for save.
    EXPECT_FALSE(none.domainalias_load(folder.path() / "missing", kT0));
    EXPECT_FALSE(none.domainalias_save(folder.path() / "missing"));
}

TEST(DomainAliases, BadLinesLoadAsLinesWithoutDateAndCounters)
{
    // Three days after kT0, so a line that falls back to "now" is told apart from one that kept
    // its stamp.
    const double now = kT0 + 3;
    const std::string stamp = korvel::common::format_data_datetime(kT0);
    struct Case {
        const char* name;
        std::string line;
        std::string host, root;
        double statreset;
        std::int64_t sessions;
    } cases[] = {
        {"complete", "h;r;" + stamp + ";1;2;3;4;", "h", "r", kT0, 2},
        {"date only, no time", "h;r;" + stamp.substr(0, 10) + ";1;2;3;4;", "h", "r", std::floor(kT0), 2},
        {"host and root", "a;b;", "a", "b", now, 0},
        {"no semicolon", "justtext", "", "", now, 0},
        {"root without its semicolon", "a;b", "a", "", now, 0},
        {"unreadable date", "h;r;31/12/2024;1;2;3;4;", "h", "r", now, 0},
        {"zero date", "h;r;1899-12-30 00:00:00;1;2;3;4;", "h", "r", now, 0},
        {"counter not a number", "h;r;" + stamp + ";1;two;3;4;", "h", "r", now, 0},
        {"counters missing", "h;r;" + stamp + ";1;", "h", "r", now, 0},
        {"counter overflows", "h;r;" + stamp + ";1;99999999999999999999;3;4;", "h", "r", now, 0},
    };
    for (const auto& c : cases) {
        const auto alias = parse_domainalias_line(c.line, now);
        EXPECT_EQ(alias.host, c.host) << c.name;
        EXPECT_EQ(alias.root, c.root) << c.name;
        EXPECT_DOUBLE_EQ(alias.statreset, c.statreset) << c.name;
        EXPECT_EQ(alias.sessions, c.sessions) << c.name;
    }

    TempFolder folder("aliases");
    // Mixes CR LF and LF endings; "broken" has no ";" and loads as an entry with empty host and
    // root.
    write_aliases(folder, "a;b;\r\n\r\nc;d;" + stamp + ";0;9;0;0;\nbroken\r\n");
    TDomainRecord aliases;
    ASSERT_TRUE(aliases.domainalias_load(folder.path(), now));
    const auto items = aliases.items();
    ASSERT_EQ(items.size(), 3u);  // the empty line is skipped
    EXPECT_EQ(items[1].sessions, 9);
    EXPECT_EQ(items[2].host, "");
}

TEST(DomainAliases, SavedOnceWhenTheFirstChangeIsTenMinutesOld)
{
    TempFolder folder("aliases");
    TDomainRecord aliases;
    // Nothing has changed yet, so nothing is due.
    EXPECT_FALSE(aliases.domainalias_saveifdue(folder.path(), kT0));
    ASSERT_TRUE(aliases.domainalias_add("a", "/a/", kT0));
    aliases.domainalias_addsession("a", kT0 + 4 * kMinute);           // does not move the moment
    EXPECT_EQ(aliases.domainalias_changed(), kT0);
    EXPECT_FALSE(aliases.domainalias_saveifdue(folder.path(), kT0 + 9 * kMinute));
    // Due strictly after ten minutes from kT0.
    EXPECT_TRUE(aliases.domainalias_saveifdue(folder.path(), kT0 + 10.1 * kMinute));
    // The save cleared the unsaved mark, so nothing is due later.
    EXPECT_FALSE(aliases.domainalias_saveifdue(folder.path(), kT0 + 30 * kMinute));

    aliases.domainalias_addsession("a", kT0 + 31 * kMinute);
    aliases.domainalias_resetstats("a", kT0 + 35 * kMinute);           // a reset does move it
    // Seven minutes after the reset, which moved the stamp to +35.
    EXPECT_FALSE(aliases.domainalias_saveifdue(folder.path(), kT0 + 42 * kMinute));
    // 10.5 minutes after the reset.
    EXPECT_TRUE(aliases.domainalias_saveifdue(folder.path(), kT0 + 45.5 * kMinute));

    // A save that fails keeps the change for the next tick.
    aliases.domainalias_addsession("a", kT0 + 50 * kMinute);
    // The folder does not exist, so the write fails and the stamp of the change at +50 remains.
    EXPECT_FALSE(aliases.domainalias_saveifdue(folder.path() / "gone", kT0 + 61 * kMinute));
    EXPECT_EQ(aliases.domainalias_changed(), kT0 + 50 * kMinute);
}
