// The listing building blocks: option words, the scan, the line formats and whole listings.

#include "ftp/engine/dir_listing.hpp"
#include "common/test_support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

namespace korvel::ftp::engine {
namespace {

using korvel::common::test_support::local_time;
using korvel::common::test_support::TempFolder;

// Checks the directory-listing building blocks against fixed expectations: the parsing of
// LIST/NLST option words, the Unix-style and facts line formatters, the NLST name prefix and the
// MLST and control-connection replies. The ListingTree fixture builds a small real folder in
// SetUp. Its listing helper sends every scan through build_dir_list, so the tree tests cover
// sorting, masks, hidden entries, recursion limits, links, hooks and failures together. Each test
// stands alone, and several state changes such as symlinks, modes and the depth folder are made
// after SetUp inside the one test that needs them.
TEST(ListingParams, OptionWordAndPathFollowTheQuotingAndDashRules)
{
    struct Case {
        const char* params;
        ListingCommand command;
        const char* path;
        bool hidden, subdirs;
    };
    // The table pins the rules. "-a" or "-A" shows hidden entries. "-R" or "-SubDirs" sets
    // recursion before or after the path, but lowercase "-r" and a lone "-l" change nothing. A
    // dash word between path words stays in the path, as in "a -b c". Quotes are stripped, but an
    // unclosed quote keeps its text as written. Backslashes become slashes, and SiteIndex recurses
    // even without "-R".
    const Case cases[] = {
        {"", ListingCommand::List, "", false, false},
        {"-la", ListingCommand::List, "", true, false},
        {"-AL", ListingCommand::List, "", true, false},
        // Option words first, then the whole rest is the path (lftp, ncftp, rclone).
        {"-la /pub", ListingCommand::List, "/pub", true, false},
        {"-a sub", ListingCommand::List, "sub", true, false},
        {"-l", ListingCommand::List, "", false, false},
        {"-l -a my dir", ListingCommand::List, "my dir", true, false},
        {"-lR sub", ListingCommand::Nlst, "sub", false, true},
        {"-laR", ListingCommand::Nlst, "", true, true},
        {"-r sub", ListingCommand::List, "sub", false, false},
        {"folder with spaces", ListingCommand::List, "folder with spaces", false, false},
        {"/sub/\xC3\x9Cn\xC3\xAF dir", ListingCommand::Mlsd, "/sub/\xC3\x9Cn\xC3\xAF dir", false, false},
        {"a -b c", ListingCommand::List, "a -b c", false, false},
        {"-- -x", ListingCommand::List, "", false, false},
        {"/pub -la", ListingCommand::List, "/pub", true, false},
        {"pub -r", ListingCommand::List, "pub", false, false},
        {"pub -R", ListingCommand::List, "pub", false, true},
        {"pub -SubDirs", ListingCommand::Nlst, "pub", false, true},
        {"-R", ListingCommand::Nlst, "", false, true},
        {"\"my dir\" -al", ListingCommand::List, "my dir", true, false},
        {"'a b' -R", ListingCommand::Mlsd, "a b", false, true},
        {"\\pub\\sub", ListingCommand::List, "/pub/sub", false, false},
        {"pub", ListingCommand::SiteIndex, "pub", false, true},
        {"  pub   -R  ", ListingCommand::List, "pub", false, true},
        {"\"unclosed -R", ListingCommand::List, "unclosed -R", false, false},
    };
    for (const auto& c : cases) {
        const ListingParams p = parse_listing_params(c.params, c.command);
        EXPECT_EQ(p.path, c.path) << c.params;
        EXPECT_EQ(p.hidden, c.hidden) << c.params;
        EXPECT_EQ(p.subdirs, c.subdirs) << c.params;
    }
}

// The year argument decides the last date column: an entry from that year shows hour and minute,
// and an older one shows the year after two spaces.
TEST(ListingFormats, UnixLinesHaveTheExactColumnsPermissionsAndTimeOrYear)
{
    TSearchRec file;
    file.name = "notes.txt";
    file.size = 12345;
    file.modify_time = local_time(2026, 3, 5, 14, 7);
    EXPECT_EQ(FormatUnixDirEntry(file, "notes.txt", 2026),
              "-rw-rw-rw-   1 ftp      ftp        12345 Mar 05 14:07 notes.txt\r\n");

    TSearchRec dir;
    dir.name = "old";
    dir.directory = true;
    dir.modify_time = local_time(2011, 11, 30, 10, 0);
    EXPECT_EQ(FormatUnixDirEntry(dir, "old", 2026),
              "drw-rw-rw-   1 ftp      ftp            0 Nov 30  2011 old\r\n");

    struct Case {
        const char* name;
        bool read_only;
        const char* perms;
    };
    // Execute bits follow only the final extension, matched without regard to case: "bat" and
    // "a.bat.txt" stay -rw-. A read-only entry loses every w.
    const Case cases[] = {{"readme.BAT", false, "-rwxrwxrwx"}, {"setup.exe", false, "-rwxrwxrwx"},
                          {"x.Com", true, "-r-xr-xr-x"},       {"locked.txt", true, "-r--r--r--"},
                          {"bat", false, "-rw-rw-rw-"},        {"a.bat.txt", false, "-rw-rw-rw-"}};
    for (const auto& c : cases) {
        TSearchRec rec = file;
        rec.name = c.name;
        rec.read_only = c.read_only;
        EXPECT_EQ(FormatUnixDirEntry(rec, c.name, 2026).substr(0, 10), c.perms) << c.name;
    }

    // A size wider than the column pushes the rest along instead of being cut.
    TSearchRec big = file;
    big.size = 123456789012345LL;
    // From the expected lines, the size sits right-aligned in an 11-character field after two
    // spaces. The 15-digit value keeps those two spaces and lengthens the line.
    EXPECT_NE(FormatUnixDirEntry(big, "big", 2026).find("ftp  123456789012345 Mar 05 14:07 big"),
              std::string::npos);
    // Months old but this year: still the time.
    TSearchRec january = file;
    january.modify_time = local_time(2026, 1, 2, 3, 4);
    EXPECT_NE(FormatUnixDirEntry(january, "j", 2026).find("Jan 02 03:04 j"), std::string::npos);
}

TEST(ListingFormats, FactsEntriesAndUtcTimes)
{
    TSearchRec file;
    file.name = "report.pdf";
    file.size = 532;
    file.create_time = 1357291800;  // 2013-01-04 09:30:00 UTC
    file.modify_time = 1361380544;  // 2013-02-20 17:15:44 UTC
    // Facts times are written as UTC in the form YYYYMMDDhhmmss with no separators.
    EXPECT_EQ(FormatFileTimeUtc(file.create_time), "20130104093000");
    EXPECT_EQ(FormatFactsDirEntry(file, "report.pdf"),
              "type=file;size=532;perm=fdrwa;create=20130104093000;modify=20130220171544; report.pdf");

    file.read_only = true;
    // With read_only set, the file's perm fact shrinks to "r"; 29 characters reach just into the
    // "create" fact.
    EXPECT_EQ(FormatFactsDirEntry(file, "x").substr(0, 29), "type=file;size=532;perm=r;cre");

    TSearchRec dir;
    dir.directory = true;
    // Directory type depends on the name: "." is cdir, ".." is pdir and any other name is dir, all
    // with size 0.
    const std::pair<const char*, const char*> dirs[] = {
        {".", "type=cdir;size=0;perm=fdelcmp;"},
        {"..", "type=pdir;size=0;perm=fdelcmp;"},
        {"sub", "type=dir;size=0;perm=fdelcmp;"}};
    for (const auto& [name, facts] : dirs) {
        dir.name = name;
        EXPECT_TRUE(FormatFactsDirEntry(dir, name).starts_with(facts)) << name;
    }
}

// SetUp builds the same fresh tree for every test: a hidden file, an executable-looking name, a
// 0444 file, nested and empty folders, and a file dated 2011.
class ListingTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        tree.write("b.txt", "bb");
        tree.write("A.txt", "a");
        tree.write(".hidden", "h");
        tree.write("readme.BAT", "@echo");
        tree.write("locked.txt", "r");
        tree.set_mode("locked.txt", 0444);
        tree.make_dir("sub/deeper");
        tree.write("sub/c.txt", "ccc");
        tree.write("sub/.secret", "s");
        tree.write("sub/deeper/d.txt", "d");
        tree.make_dir("empty");
        tree.write("old.txt", "old");
        tree.set_mtime("old.txt", local_time(2011, 11, 30, 10, 0));
    }

    // Runs one build_dir_list scan of the given path and mask with no hook or progress callback.
    // It returns the text and, when asked, the count, which is -1 on failure. The 2026 passed here
    // plays the part of the current year.
    std::string listing(ListingCommand command, const std::string& dir_list_path, bool subdirs,
                        bool hidden, long long* count = nullptr)
    {
        std::string out;
        const long long n = build_dir_list({dir_list_path, command, subdirs, hidden, 2026, {}, {}}, out);
        if (count) *count = n;
        return out;
    }

    TempFolder tree;
};

TEST_F(ListingTree, NameListIsSortedIgnoringCaseWithoutDotsOrHiddenEntries)
{
    // "." and ".." are counted (the directory is there) but never written: "mget *" would fetch them.
    long long count = 0;
    // The count of 9 is the seven written names plus "." and ".."; .hidden is left out of both.
    EXPECT_EQ(listing(ListingCommand::Nlst, tree.str() + "*.*", false, false, &count),
              "A.txt\r\nb.txt\r\nempty\r\nlocked.txt\r\nold.txt\r\nreadme.BAT\r\nsub\r\n");
    EXPECT_EQ(count, 9);
    EXPECT_EQ(listing(ListingCommand::Nlst, tree.str() + "*", false, true),
              ".hidden\r\nA.txt\r\nb.txt\r\nempty\r\nlocked.txt\r\nold.txt\r\nreadme.BAT\r\nsub\r\n");
    // An empty folder writes nothing, yet the count is 2, from "." and "..".
    EXPECT_EQ(listing(ListingCommand::Nlst, tree.at("empty/*.*"), false, false, &count), "");
    EXPECT_EQ(count, 2);
    // The long and facts listings keep them.
    EXPECT_TRUE(listing(ListingCommand::List, tree.at("empty/*.*"), false, false).ends_with(" ..\r\n"));
}

// When the argument names a directory, it becomes the prefix with a slash added, as "sub" gives
// "sub/". Otherwise the last part is dropped, as "a/b/c.txt" gives "a/b/". An empty argument gives
// an empty prefix, and "/" stays "/".
TEST(ListingNames, NlstPrefixIsTheDirectoryPartTheClientGave)
{
    const std::tuple<const char*, bool, const char*> cases[] = {
        {"many/entry_0002*", false, "many/"}, {"entry*", false, ""},     {"sub", true, "sub/"},
        {"/pub/", true, "/pub/"},             {"", true, ""},            {"a/b/c.txt", false, "a/b/"},
        {"my dir/x*", false, "my dir/"},     {"/", true, "/"},
    };
    for (const auto& [argument, directory, prefix] : cases)
        EXPECT_EQ(nlst_name_prefix(argument, directory), prefix) << argument;
}

TEST(ListingFormats, PermFactOffersOnlyWhatTheAccountMay)
{
    TSearchRec file;
    file.name = "f";
    TSearchRec dir;
    dir.name = "d";
    dir.directory = true;
    // Unnamed FactsRights fields keep their defaults. Here download and directory change remain,
    // so a file gets "r" and a directory gets "el".
    const FactsRights read_only{.upload = false, .rename = false, .delete_file = false, .delete_directory = false,
                                .make_directory = false};
    EXPECT_NE(FormatFactsDirEntry(file, "f", read_only).find(";perm=r;"), std::string::npos);
    EXPECT_NE(FormatFactsDirEntry(dir, "d", read_only).find(";perm=el;"), std::string::npos);
    // Here only upload and the defaults remain, so a file gets "wa" and a directory gets "lc". The
    // letter "l" appears under both sets.
    const FactsRights upload_only{.download = false, .rename = false, .delete_file = false,
                                  .delete_directory = false, .make_directory = false, .change_directory = false};
    EXPECT_NE(FormatFactsDirEntry(file, "f", upload_only).find(";perm=wa;"), std::string::npos);
    EXPECT_NE(FormatFactsDirEntry(dir, "d", upload_only).find(";perm=lc;"), std::string::npos);
}

TEST_F(ListingTree, RecursiveListingPutsTheTopFirstThenEachSubDirectoryWithItsPath)
{
    // Top-level names come first, then each sub-folder's entries prefixed with its path relative
    // to the listed folder.
    EXPECT_EQ(listing(ListingCommand::Nlst, tree.str() + "*.*", true, false),
              "A.txt\r\nb.txt\r\nempty\r\nlocked.txt\r\nold.txt\r\nreadme.BAT\r\nsub\r\n"
              "sub/c.txt\r\nsub/deeper\r\nsub/deeper/d.txt\r\n");
    EXPECT_EQ(listing(ListingCommand::SiteIndex, tree.at("sub/*.*"), true, true),
              "200-.secret\r\n200-c.txt\r\n200-deeper\r\n200-deeper/d.txt\r\n");
    // A recursive scan of an empty folder counts 0 rather than the 2 counted without recursion.
    // Starting at 1 proves the value is written.
    long long count = 1;
    EXPECT_EQ(listing(ListingCommand::Nlst, tree.at("empty/*.*"), true, false, &count), "");
    EXPECT_EQ(count, 0);
}

TEST_F(ListingTree, MasksSelectEntriesAndNothingMatchingWritesNothing)
{
    EXPECT_EQ(listing(ListingCommand::Nlst, tree.str() + "*.txt", false, false),
              "A.txt\r\nb.txt\r\nlocked.txt\r\nold.txt\r\n");
    EXPECT_EQ(listing(ListingCommand::Nlst, tree.str() + "?.txt", false, false), "A.txt\r\nb.txt\r\n");
    long long count = -1;
    EXPECT_EQ(listing(ListingCommand::Nlst, tree.str() + "*.xyz", false, false, &count), "");
    EXPECT_EQ(count, 0);
    EXPECT_EQ(listing(ListingCommand::Nlst, tree.at("missing/*.*"), false, false, &count), "");
    EXPECT_EQ(count, 0);
    // An empty result text depends on the count: 0 names the path as not found, and -1 reports a
    // failed listing.
    EXPECT_EQ(empty_listing_text(0, "/*.xyz"), "/*.xyz not found\r\n");
    EXPECT_EQ(empty_listing_text(-1, "/x"), "Listing failed\r\n");
}

TEST_F(ListingTree, LongAndFactsListingsCarryTheEntriesAttributes)
{
    const std::string unix_text = listing(ListingCommand::List, tree.str() + "*.*", false, false);
    // readme.BAT holds five bytes and gets execute bits, and locked.txt, set to 0444 in SetUp,
    // shows no w anywhere.
    EXPECT_NE(unix_text.find("-rwxrwxrwx   1 ftp      ftp            5 "), std::string::npos);
    EXPECT_NE(unix_text.find("-r--r--r--   1 ftp      ftp            1 "), std::string::npos);
    EXPECT_NE(unix_text.find("Nov 30  2011 old.txt\r\n"), std::string::npos);
    EXPECT_NE(unix_text.find("drw-rw-rw-   1 ftp      ftp            0 "), std::string::npos);

    const std::string facts = listing(ListingCommand::SiteCmlsd, tree.at("sub/*.*"), false, false);
    EXPECT_TRUE(facts.starts_with("250-type=cdir;size=0;perm=fdelcmp;create=")) << facts;
    EXPECT_NE(facts.find("250-type=file;size=3;perm=fdrwa;create="), std::string::npos);
    EXPECT_NE(facts.find("; c.txt\r\n"), std::string::npos);
    EXPECT_NE(facts.find("type=pdir"), std::string::npos);
    // 1322647200 is 2011-11-30 10:00:00 UTC, so the modify fact reads 20111130100000.
    EXPECT_NE(FormatFactsDirEntry({.name = "old.txt", .modify_time = 1322647200}, "old.txt")
                  .find("modify=20111130100000;"),
              std::string::npos);
}

TEST_F(ListingTree, HostileNamesCannotBreakTheLineStructure)
{
    tree.write("evil\r\n200 END Index", "x");
    tree.write(std::string("latin\xE9\xFF"), "x");
    const std::string text = listing(ListingCommand::SiteIndex, tree.str() + "*.*", true, false);
    // Each CR and LF in a name becomes "?", so a name can never end a reply line early or forge
    // the closing line. Other high bytes pass through unchanged.
    EXPECT_NE(text.find("200-evil??200 END Index\r\n"), std::string::npos);
    EXPECT_NE(text.find(std::string("200-latin\xE9\xFF\r\n")), std::string::npos);
    // Even a path ending in CRLF with an empty body yields no blank line inside the framed reply.
    EXPECT_EQ(control_listing_reply(ListingCommand::SiteIndex, "x\r\n", "").find("\r\n\r\n"),
              std::string::npos);
}

TEST_F(ListingTree, RecursionListsLinksButNeverFollowsThem)
{
    // "up" points back at "sub" and "dangling" points at nothing. Both must be listed, but nothing
    // may appear beneath "deeper/up/".
    ASSERT_EQ(symlink("..", tree.at("sub/deeper/up").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", tree.at("sub/dangling").c_str()), 0);
    for (const auto command : {ListingCommand::Nlst, ListingCommand::List}) {
        const std::string text = listing(command, tree.at("sub/*.*"), true, false);
        EXPECT_NE(text.find("deeper/up\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("dangling\r\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("deeper/up/"), std::string::npos) << text;
    }
}

TEST_F(ListingTree, RecursionNeverEntersAFolderItIsInAndStopsAtItsDepthLimit)
{
    // "sub/\0/deeper/" names "sub/" again for the system: a scan that took the text for a new
    // folder would enter "sub" for ever.
    const std::string loop = tree.at("sub/") + std::string("\0/*.*", 5);
    long long count = -2;
    EXPECT_EQ(listing(ListingCommand::SiteIndex, loop, true, false, &count), "200-c.txt\r\n200-deeper\r\n");
    EXPECT_EQ(count, 2);

    std::string deep = "deep";
    // The folder chain is one level deeper than kMaxScanDepth allows. The whole scan then fails
    // with -1 and no partial text, while the two-level "shallow" tree lists normally.
    for (int level = 0; level < kMaxScanDepth; ++level) deep += "/d";
    tree.make_dir(deep);
    EXPECT_EQ(listing(ListingCommand::Nlst, tree.str() + "*.*", true, false, &count), "");
    EXPECT_EQ(count, -1);
    tree.make_dir("shallow/a/b");
    EXPECT_EQ(listing(ListingCommand::Nlst, tree.at("shallow/*.*"), true, false), "a\r\na/b\r\n");
}

TEST_F(ListingTree, AVirtualEntryAddedByTheHookIsListedAndAStopFailsTheScan)
{
    std::string out;
    // The hook adds a directory record and its index into Recs, bumps the running total, and
    // appends the out-of-range index 999.
    const AddVirtFilesFn add = [](TWyxFileRecs& files, int& total, const std::function<bool()>&) {
        TWyxFileRec rec;
        rec.FrSearchRec.name = "virtual";
        rec.FrSearchRec.directory = true;
        files.Recs.push_back(rec);
        files.List.push_back(files.Recs.size() - 1);
        files.List.push_back(999);  // a stray reference is skipped
        ++total;
    };
    // Four counts d.txt, ".", ".." and the virtual entry. Index 999 adds no line.
    EXPECT_EQ(build_dir_list({tree.at("sub/deeper/*.*"), ListingCommand::Nlst, false, false, 2026, {}, {}}, out, add),
              4);
    EXPECT_EQ(out, "d.txt\r\nvirtual\r\n");

    out.clear();
    int calls = 0;
    // The progress callback returns false on its second call. The scan then gives -1 and leaves
    // out empty, with no partial listing.
    const ListingProgress stop_at_second = [&](std::size_t) { return ++calls < 2; };
    EXPECT_EQ(build_dir_list({tree.str() + "*.*", ListingCommand::Nlst, true, false, 2026, {}, {}}, out, {},
                             stop_at_second),
              -1);
    EXPECT_EQ(out, "");
}

TEST_F(ListingTree, AnUnreadableDirectoryFailsTheScan)
{
    // Mode 0 on a folder deep in the tree is enough to make the whole recursive scan fail, not
    // just skip that folder.
    tree.set_mode("sub/deeper", 0);
    long long count = 0;
    if (geteuid() != 0) {
        EXPECT_EQ(listing(ListingCommand::Nlst, tree.str() + "*.*", true, false, &count), "");
        EXPECT_EQ(count, -1);
        return;
    }
    // root reads every directory: scan as an unprivileged user in a child process.
    tree.set_mode("", 0755);
    tree.set_mode("sub", 0755);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's exit code carries the verdict: 0 pass, 1 wrong result, 2 could not drop its
        // ids. _exit leaves without returning into the test runner.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const std::string text = listing(ListingCommand::Nlst, tree.str() + "*.*", true, false, &count);
        _exit(text.empty() && count == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ListingTree, MlstFindsOneVisibleEntryOrAnswersNoSuchFile)
{
    const std::string file = mlst_reply(tree.at("b.txt"), "b.txt");
    // MLST wraps one facts line, indented by a space, between a "250-Listing" line and "250 END".
    EXPECT_TRUE(file.starts_with("250-Listing b.txt\r\n type=file;size=2;perm=fdrwa;create=")) << file;
    EXPECT_TRUE(file.ends_with("; b.txt\r\n250 END"));
    EXPECT_NE(mlst_reply(tree.at("sub"), "sub").find(" type=dir;size=0;"), std::string::npos);
    EXPECT_NE(mlst_reply(tree.str(), "").find(" type=cdir;size=0;"), std::string::npos);
    // With a mask, the first match in case-insensitive order is reported, so A.txt comes before
    // b.txt.
    EXPECT_NE(mlst_reply(tree.str() + "*.txt", "*.txt").find("; A.txt\r\n"), std::string::npos);
    // Hidden entries are invisible to MLST and get the same 550 as a missing name.
    EXPECT_EQ(mlst_reply(tree.at(".hidden"), ".hidden"), "550 '.hidden': no such file or directory.");
    EXPECT_EQ(mlst_reply(tree.at("nope"), "nope"), "550 'nope': no such file or directory.");
}

TEST(ListingFrames, ControlConnectionListingsAreFramed)
{
    // SITE INDEX frames the body with 200 lines naming the path. SITE CMLSD uses 250 lines, and
    // the last line carries no CRLF.
    EXPECT_EQ(control_listing_reply(ListingCommand::SiteIndex, "/pub", "200-a\r\n"),
              "200-Index /pub\r\n200-a\r\n200 END Index");
    EXPECT_EQ(control_listing_reply(ListingCommand::SiteCmlsd, "", "250-x\r\n"),
              "250-Listing \r\n250-x\r\n250 END");
    // A path ending in a slash gets the "*.*" mask.
    EXPECT_EQ(split_dir_list_path("/h/pub/*.txt"), std::make_pair(std::string("/h/pub/"), std::string("*.txt")));
    EXPECT_EQ(split_dir_list_path("/h/pub/"), std::make_pair(std::string("/h/pub/"), std::string("*.*")));
}

TEST(ListingLarge, HundredThousandEntriesAreListedInOrder)
{
    TempFolder tree;
    constexpr int kFiles = 100000;
    // A hundred thousand empty files in one folder, created directly to keep setup fast.
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = tree.at("f" + std::to_string(i));
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    std::string out;
    EXPECT_EQ(build_dir_list({tree.str() + "*.*", ListingCommand::Nlst, true, false, 2026, {}, {}}, out), kFiles);
    // The order compares text, not numbers, so f10 and f100 come before f2.
    EXPECT_TRUE(out.starts_with("f0\r\nf1\r\nf10\r\nf100\r\nf1000\r\nf10000\r\nf10001\r\n"));
}

}  // namespace
}  // namespace korvel::ftp::engine
