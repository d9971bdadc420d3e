// The file operations' own replies and log lines, the change-directory decision with its auto-ban,
// the listing hooks, ALLO with a quota, COMB and the SITE commands: the real engine with the
// program's handlers on loopback, and the pure parts on their own.

#include <filesystem>
#include <thread>

#include "ftp/policy/file_operations.hpp"
#include "common/test_support/wait_until.hpp"
#include "ftp/policy/site_policy.hpp"
#include "ftp/policy/tests/policy_fixture.hpp"
#include "ftp/policy/tokens.hpp"

namespace korvel::ftp::policy::test {
namespace {

namespace fs = std::filesystem;
using common::test_support::read_file;
using common::test_support::write_file;

TEST(NextToken, SplitsAtTheFirstSeparatorAndTrims)
{
    // Each case gives the input, the expected token and remainder, and whether a separator was
    // found at all (more).
    const struct {
        const char* text;
        const char *token, *rest;
        bool more;
    } cases[] = {
        {"old new", "old", "new", true},
        {"  old new", "", "old new", true},  // a doubled separator gives an empty token
        {" old new", "old", "new", true},
        {"my-old new", "my", "old new", true},
        {"single", "single", "", false},
        {" padded ", "padded", "", true},
        {"a.b", "a", "b", true},
    };
    // The cases show blank, "-" and "." all act as separators. One leading separator is skipped
    // before the token. A trailing one still sets more but leaves the remainder empty.
    for (const auto& c : cases) {
        const Token t = nexttoken(c.text, kWordSeparators);
        EXPECT_EQ(t.token, c.token) << c.text;
        EXPECT_EQ(t.rest, c.rest) << c.text;
        EXPECT_EQ(t.more, c.more) << c.text;
    }
    // Empty input finds no separator.
    const Token none = nexttoken("", kWordSeparators);
    EXPECT_FALSE(none.more);
    // With no separators given, nothing splits and the remainder is the whole text.
    EXPECT_EQ(nexttoken("a b", "").rest, "a b");
    EXPECT_EQ(split_words("big 1 2", kWordSeparators), (std::vector<std::string>{"big", "1", "2"}));
    // An embedded NUL byte also separates words in split_words.
    EXPECT_EQ(split_words(std::string("a\0b", 3), kWordSeparators), (std::vector<std::string>{"a", "b"}));
}

TEST(Combine, ParametersTargetAndParts)
{
    // The target is the first word, but the parts come from splitting the whole text. So the
    // target's own name pieces, split at ".", lead the list of parts.
    const CombineRequest r = parse_combine("out.bin part1 part2");
    EXPECT_EQ(r.target, "out.bin");
    EXPECT_EQ(r.parts, (std::vector<std::string>{"out", "bin", "part1", "part2"}));
    EXPECT_EQ(parse_combine("").target, "");
    // An item is quoted only when it holds a blank, a comma or a quote, and quotes inside it are
    // doubled.
    EXPECT_EQ(comma_text({"a", "b c", "d,e", "f\"g"}), "a,\"b c\",\"d,e\",\"f\"\"g\"");
}

TEST(QuotaAllo, AnswersWithWhatIsLeft)
{
    // Arguments are the requested size, the quota and the usage. The space left is 5000 - 3000 =
    // 2000 bytes, shown as 2000 / 1024 = 1,95 KB. A request is granted only when it is strictly
    // below what is left: 2000 is refused.
    EXPECT_EQ(quota_allo_reply("1000", 5000, 3000), "200 ALLO Ok: 1,95 KB available");
    EXPECT_EQ(quota_allo_reply("3000", 5000, 3000), "501 Insufficient disk space: only 1,95 KB available");
    EXPECT_EQ(quota_allo_reply("2000", 5000, 3000), "501 Insufficient disk space: only 1,95 KB available");
    // A usage above the quota leaves a negative amount, printed in bytes rather than KB.
    EXPECT_EQ(quota_allo_reply("10", 1000, 1500), "501 Insufficient disk space: only -500 Byte(s) available");
    // The int64 extremes parse: the largest is refused and the most negative is granted, since it
    // is below what is left.
    EXPECT_EQ(quota_allo_reply("9223372036854775807", 5000, 0).value_or("").substr(0, 4), "501 ");
    EXPECT_EQ(quota_allo_reply("-9223372036854775808", 5000, 0).value_or("").substr(0, 4), "200 ");
    // Text that is not a number, or nothing at all, gives nullopt rather than a reply.
    EXPECT_EQ(quota_allo_reply("abc", 5000, 0), std::nullopt);
    EXPECT_EQ(quota_allo_reply("", 5000, 0), std::nullopt);
}

TEST(HomeUsage, CountsFilesBelowTheHomeButNotDotFoldersOrLinks)
{
    common::test_support::TempFolder folder{"korvel_usage"};
    fs::create_directories(folder / "home/sub/deeper");
    fs::create_directories(folder / "home/.hidden");
    fs::create_directories(folder / "other");
    write_file(folder / "home/a", std::string(100, 'a'));
    write_file(folder / "home/.dotfile", std::string(10, 'a'));
    write_file(folder / "home/sub/deeper/b", std::string(1000, 'b'));
    write_file(folder / "home/.hidden/c", std::string(5000, 'c'));
    write_file(folder / "other/d", std::string(7000, 'd'));
    fs::create_directory_symlink(folder / "other", folder / "home/link");
    fs::create_symlink(folder / "other/d", folder / "home/filelink");
    // 1110 = a (100) + .dotfile (10) + sub/deeper/b (1000). The dot folder's 5000 bytes and both
    // links are left out, so a dot file counts but a dot folder does not. A trailing slash on the
    // home is accepted.
    EXPECT_EQ(homeusage((folder / "home").string() + "/"), 1110);
    // A home that does not exist counts as 0 bytes.
    EXPECT_EQ(homeusage((folder / "missing").string()), 0);
}

TEST(SiteText, LineBreaksAreLeftOut)
{
    // Only CRLF pairs are removed; a lone CR or LF stays.
    EXPECT_EQ(without_line_breaks("a\r\nb\r\n"), "ab");
    EXPECT_EQ(without_line_breaks("a\rb\nc"), "a\rb\nc");
}

// The constructor only builds the tree and the account; each test calls start() itself, so it can
// change the account or the settings first.
class OperationsOnLoopback : public PolicyOnLoopback {
protected:
    OperationsOnLoopback()
    {
        for (const char* dir : {"bob/sub", "bob/empty", "media/music"}) fs::create_directories(root / dir);
        write_file(root / "bob/a.txt", "hello");
        write_file(root / "bob/p1", "one,");
        write_file(root / "bob/p2", "two");
        write_file(root / "media/music/a.mp3", "mp3");
        accounts::TFtpUserData bob;
        bob.user = "bob";
        bob.pass = "bobpw";
        bob.home = home.string();
        auto& rights = bob.HomeAllos;
        rights.download = rights.changedirectory = rights.upload = rights.rename = rights.deletefile =
            rights.makedirectory = rights.deletedirectory = true;
        // In virtual directories bob may only download and change directory, while at home he
        // holds every right set above.
        bob.VirtualAllos.download = bob.VirtualAllos.changedirectory = true;
        // Virtual directories are "name=path;" pairs. The target of "gone" is never created.
        bob.virtualdir = "music=" + (root / "media/music").string() + ";gone=" + (root / "nowhere").string() + ";";
        EXPECT_TRUE(accounts.addaccount(bob));
    }

    // Reads the account by index, applies the change and writes it back. It asserts both steps, so
    // a failed read or write stops the test.
    void change_bob(const std::function<void(accounts::TFtpUserData&)>& change)
    {
        const int i = accounts.findaccountbyname("bob");
        accounts::TFtpUserData a;
        ASSERT_TRUE(accounts.getaccount(i, a));
        change(a);
        ASSERT_TRUE(accounts.modifyaccount(i, a));
    }
    // Turns on the auto-ban for directory failures under the settings lock, with the given
    // threshold and a one-minute period.
    void autoban_directories(int threshold)
    {
        std::lock_guard g(settings.lock);
        settings.autoban = true;
        settings.autoban_mkdir = threshold;
        settings.autoban_minutes = 1;
    }

    // Reads the greeting first, then logs in and expects the 230 reply.
    std::unique_ptr<FtpClient> login(const std::string& password = "bobpw")
    {
        auto c = std::make_unique<FtpClient>(port);
        c->reply();
        EXPECT_EQ(c->user_pass("bob", password), "230 User bob logged in.");
        return c;
    }
    // "<host>> <key>, bob> " + text, as the system log shows it.
    bool logged(const FtpClient& c, const std::string& text) { return log.wait_system("> " + c.key() + ", bob> " + text); }

    fs::path root = folder.path();
    fs::path home = root / "bob";
    // Ends with "/" so that log paths read as h plus the name.
    std::string h = home.string() + "/";
};

TEST_F(OperationsOnLoopback, AllowedOperationsAreLoggedWithTheirPaths)
{
    start();
    auto c = login();
    const struct {
        // A null line means the step writes no log line that is checked.
        const char *command, *reply, *line;  // "%" in the line: the home directory
    } steps[] = {
        {"MKD made", "257 '/made': directory created.", "Make directory %made"},
        {"RMD made", "250 '/made': directory removed.", "Remove directory %made"},
        {"RNFR a.txt", "350 File exists, ready for destination name.", nullptr},
        {"RNTO b.txt", "250 File '/a.txt' renamed to '/b.txt'.", "Rename %b.txt"},
        {"MFMT 20200101120000 b.txt", "213 Date/time changed OK", "Modify file attributes %b.txt"},
        {"DELE b.txt", "250 File '/b.txt' deleted.", "Delete file %b.txt"},
        {"CWD sub", "250 CWD command successful. \"/sub\" is current directory.", "Change directory %sub/"},
        {"CWD /music", "250 CWD command successful. \"/music\" is current directory.", nullptr},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(c->cmd(s.command), s.reply) << s.command;
        if (s.line) {
            std::string line = s.line;
            // Puts the home path, with its trailing slash, in place of "%".
            line.replace(line.find('%'), 1, h);
            EXPECT_TRUE(logged(*c, line)) << line;
        }
    }
    // The log names the real target of the virtual directory, not its virtual name.
    EXPECT_TRUE(logged(*c, "Change virtual directory " + (root / "media/music").string() + "/"));
}

TEST_F(OperationsOnLoopback, MissingFilesAndDirectoriesAreWaitedForWhileOtherSessionsGoOn)
{
    start();
    auto c = login();
    auto other = login();
    // A missing directory is looked for during 5 s; meanwhile the other session is answered at once.
    const auto began = std::chrono::steady_clock::now();
    c->send("CWD nothere");
    // The other session's NOOP must answer within 2.5 s while the CWD is still waiting. The CWD
    // reply itself comes only after at least 4.5 s.
    EXPECT_EQ(other->cmd("NOOP").substr(0, 4), "200 ");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
    EXPECT_EQ(c->reply(), "501 CWD failed. Directory does not exist");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 4500ms);
    EXPECT_TRUE(logged(*c, "Directory doesn't exist " + h + "nothere/"));
    // A file that appears during the wait is found.
    c->send("DELE late.txt");
    // The file is written 300 ms into the wait, well before it runs out.
    std::this_thread::sleep_for(300ms);
    write_file(home / "late.txt", "late");
    EXPECT_EQ(c->reply(), "250 File '/late.txt' deleted.");
    EXPECT_FALSE(fs::exists(home / "late.txt"));
    // A virtual directory whose target is missing, and a missing file, are refused in the end.
    EXPECT_EQ(c->cmd("CWD gone"), "501 CWD failed. Directory does not exist");
    EXPECT_TRUE(logged(*c, "Virtual directory doesn't exist " + (root / "nowhere").string() + "/"));
    EXPECT_EQ(c->cmd("DELE nothere.txt"), "501 File not found");
    EXPECT_TRUE(logged(*c, "Cannot delete file, File not found " + h + "nothere.txt"));
    // The failed CWDs leave the session in the home root.
    EXPECT_EQ(c->cmd("PWD"), "257 \"/\" is current directory.");
}

TEST_F(OperationsOnLoopback, RefusedAndMissingDirectoryOperationsBanTheAddress)
{
    autoban_directories(2);
    change_bob([](accounts::TFtpUserData& a) { a.HomeAllos.makedirectory = a.HomeAllos.deletedirectory = false; });
    start();
    auto c = login();
    // The first refusal names no path, only the reason with a trailing blank.
    const std::string refused = "550 'Not allowed to make directory ': can't create directory.";
    EXPECT_EQ(c->cmd("MKD x1"), refused);
    EXPECT_TRUE(logged(*c, "Not allowed to make directory " + h + "x1"));
    // A refused RMD is the second directory failure.
    EXPECT_EQ(c->cmd("RMD sub"), "501 Not allowed to remove directory");
    // The third directory failure within the minute bans, and the failure names the path. A ";"
    // in the path would end the entry of the banned list: the reason carries "," instead.
    EXPECT_EQ(c->cmd("MKD x;3=y"), "550 'Not allowed to make directory " + h + "x;3=y': can't create directory.");
    // The banned list holds "address=reason;" entries. The ";" from the path shows up as ",".
    EXPECT_EQ(settings.getbannedlist(), "127.0.0.1=Autoban: Not allowed to make directory " + h + "x,3=y;");
    // The ban stops new connections only: the open session keeps working, while a new client gets
    // 421.
    EXPECT_EQ(c->cmd("NOOP").substr(0, 4), "200 ");  // the open session goes on
    FtpClient refused_client(port);
    EXPECT_EQ(refused_client.reply(), "421 Connection not allowed");
}

TEST_F(OperationsOnLoopback, ChangesToMissingDirectoriesBanAndAMadeDirectoryTakesOneBack)
{
    autoban_directories(2);
    change_bob([](accounts::TFtpUserData& a) { a.HomeAllos.deletedirectory = false; });
    start();
    auto c = login();
    EXPECT_EQ(c->cmd("RMD sub"), "501 Not allowed to remove directory");
    EXPECT_EQ(c->cmd("RMD empty"), "501 Not allowed to remove directory");
    // A successful MKD takes one failure back. The count goes 1, 2, then back to 1, and the next
    // CWD makes it 2, still not past the threshold.
    EXPECT_EQ(c->cmd("MKD made"), "257 '/made': directory created.");  // one record less
    EXPECT_EQ(c->cmd("CWD none1"), "501 CWD failed. Directory does not exist");
    EXPECT_EQ(settings.getbannedlist(), "");
    // The third failure passes the threshold of 2, and this time the ban reason is the chdir one.
    EXPECT_EQ(c->cmd("CWD none2"), "501 CWD failed. Banned");
    EXPECT_TRUE(logged(*c, "AutoBan (make or change directory)"));
    EXPECT_EQ(settings.getbannedlist(), "127.0.0.1=autoban (chdir);");
}

TEST_F(OperationsOnLoopback, ListingsShowVirtualDirectoriesInTheHomeRootAndHideWhatTheyMust)
{
    start();
    auto c = login();
    // getline splits at "\n" only, so each line keeps its "\r"; that is why the checks below end
    // in "\r".
    const auto lines_of = [](const std::string& text) {
        std::vector<std::string> lines;
        std::stringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };
    // LIST: the real entries, then one folder line per virtual directory, in list order.
    auto list = lines_of(c->transfer("LIST", nullptr).data);
    ASSERT_GE(list.size(), 3u);
    // Virtual directories come last, in list order (music, then gone), with a read-only mode.
    EXPECT_TRUE(list[list.size() - 2].starts_with("dr--r--r--")) << list[list.size() - 2];
    EXPECT_TRUE(list[list.size() - 2].ends_with(" music\r")) << list[list.size() - 2];
    EXPECT_TRUE(list.back().ends_with(" gone\r")) << list.back();
    EXPECT_NE(c->transfer("LIST", nullptr).data.find(" a.txt\r\n"), std::string::npos);
    // MLSD: facts lines; NLST: the real names only.
    auto facts = lines_of(c->transfer("MLSD", nullptr).data);
    ASSERT_GE(facts.size(), 2u);
    EXPECT_NE(facts[facts.size() - 2].find("type=dir;"), std::string::npos) << facts[facts.size() - 2];
    EXPECT_TRUE(facts[facts.size() - 2].ends_with("; music\r"));
    const std::string names = c->transfer("NLST", nullptr).data;
    // NLST lists only the real entries, so no virtual name appears.
    EXPECT_EQ(names.find("music"), std::string::npos) << names;
    // The lines follow the current directory, not the listed one.
    EXPECT_NE(c->transfer("LIST sub", nullptr).data.find(" music\r\n"), std::string::npos);
    EXPECT_EQ(c->cmd("CWD sub").substr(0, 4), "250 ");
    EXPECT_EQ(c->transfer("LIST /", nullptr).data.find(" music\r\n"), std::string::npos);
    // The virtual directory's own contents.
    EXPECT_NE(c->transfer("LIST /music", nullptr).data.find("a.mp3"), std::string::npos);
    // The virtual path lists its contents with or without a trailing slash.
    EXPECT_NE(c->transfer("LIST /music/", nullptr).data.find("a.mp3"), std::string::npos);
    // The "perm" fact follows the area: every right at home, reading only in the virtual directory.
    EXPECT_NE(c->transfer("MLSD /music", nullptr).data.find("type=file;size=3;perm=r;"), std::string::npos);
    EXPECT_NE(c->transfer("MLSD /", nullptr).data.find("type=file;size=5;perm=fdrwa;"), std::string::npos);
    // SIZE resolves virtual paths too.
    EXPECT_EQ(c->cmd("SIZE /music/a.mp3"), "213 3");
}

TEST_F(OperationsOnLoopback, DirectoryControlHidesDetailedListings)
{
    change_bob([&](accounts::TFtpUserData& a) {
        a.directorycontrol_enabled = true;
        // Directory control entries are "path||flags||;", one for the home and one for sub.
        a.directorycontrol = h + "||cd||;" + h + "sub/||scd||;";
    });
    write_file(home / "sub/hidden.txt", "x");
    start();
    auto c = login();
    // With control on sub, detailed listings of sub come back empty, while the home listing keeps
    // its entries.
    EXPECT_EQ(c->transfer("LIST sub", nullptr).data, "");
    EXPECT_EQ(c->transfer("MLSD sub", nullptr).data, "");
    EXPECT_NE(c->transfer("NLST sub", nullptr).data.find("hidden.txt"), std::string::npos);  // names are no detail
    EXPECT_NE(c->transfer("LIST", nullptr).data.find("a.txt"), std::string::npos);
    // Directory control narrows what the "perm" fact offers: here reading and entering only.
    const std::string facts = c->transfer("MLSD", nullptr).data;
    EXPECT_NE(facts.find("type=file;size=5;perm=r;"), std::string::npos) << facts;
    EXPECT_NE(facts.find("type=dir;size=0;perm=el;"), std::string::npos) << facts;
}

// The quota is 5000 bytes. With p1 and p2 emptied the home holds only a.txt at 3000, so 2000 bytes
// are left.
TEST_F(OperationsOnLoopback, AlloCountsTheQuotaAfterATransferIntoTheHome)
{
    change_bob([](accounts::TFtpUserData& a) { a.foldersize = 5000; });
    write_file(home / "a.txt", std::string(3000, 'x'));
    write_file(home / "p1", "");
    write_file(home / "p2", "");
    start();
    auto c = login();
    EXPECT_EQ(c->cmd("ALLO 1000").substr(0, 4), "200 ");  // no transfer yet: the engine's free-space check
    EXPECT_EQ(c->transfer("RETR a.txt", nullptr).final, "226 File sent ok");
    // After a transfer inside the home the quota reply is used: 1000 is below the 2000 left.
    EXPECT_EQ(c->cmd("ALLO 1000"), "200 ALLO Ok: 1,95 KB available");
    EXPECT_EQ(c->cmd("ALLO 3000"), "501 Insufficient disk space: only 1,95 KB available");
    EXPECT_TRUE(logged(*c, "Insufficient disk space: only 1,95 KB available"));
    // A size that is not a number gets this reply and a log line naming the text.
    EXPECT_EQ(c->cmd("ALLO lots"), "501 Required size parameter bad or missing");
    EXPECT_TRUE(logged(*c, "ALLO size parameter bad (lots)"));
    // After a transfer from a virtual directory outside the home, the quota does not apply.
    EXPECT_EQ(c->transfer("RETR /music/a.mp3", nullptr).final, "226 File sent ok");
    // After the virtual transfer the same bad size gets the other reply, no longer the quota one.
    EXPECT_EQ(c->cmd("ALLO lots"), "501 Invalid size parameter.");
}

TEST_F(OperationsOnLoopback, CombineJoinsThePartsIntoTheTarget)
{
    // The target holds stale text first, to show that it is emptied.
    write_file(home / "big", "stale");
    write_file(home / "1", "one,");
    write_file(home / "2", "two");
    start();
    auto c = login();
    EXPECT_EQ(c->cmd("COMB big 1 2"), "250 Files combined.");
    EXPECT_EQ(read_file(home / "big"), "one,two");  // the first part is the target itself, emptied
    // The parameters are logged comma-joined, in the form comma_text builds.
    EXPECT_TRUE(log.wait_system("debug_COMBINE: params = \"big,1,2\""));
    EXPECT_TRUE(logged(*c, "Files combined to " + h + "big (big 1 2)"));

    EXPECT_EQ(c->cmd("COMB big 1 nothere 2"), "501 Failed to combine files");
    // The target is emptied, "big" adds nothing and "1" adds "one,". Then the missing part stops
    // the join, and the text already written stays.
    EXPECT_EQ(read_file(home / "big"), "one,");  // what was written before the missing part stays
    EXPECT_TRUE(logged(*c, "Failed to combine big 1 nothere 2"));
    // After emptying, "1" appends "one,". Reading the target then appends its current "one," a
    // single time, giving "one,one,".
    EXPECT_EQ(c->cmd("COMB big 1 big"), "250 Files combined.");  // a part that is the target grows once
    EXPECT_EQ(read_file(home / "big"), "one,one,");
    // A target outside the home is refused with "Can't", and nothing is created there.
    EXPECT_EQ(c->cmd("COMB ../escape 1"), "501 Can't combine files");
    EXPECT_FALSE(fs::exists(root / "escape"));
    // A part outside the home fails with "Failed", but the target x has already been created,
    // empty.
    EXPECT_EQ(c->cmd("COMB x ../../etc/passwd"), "501 Failed to combine files");
    EXPECT_EQ(read_file(home / "x"), "");
    EXPECT_EQ(c->cmd("COMB /music/x 1"), "501 Can't combine files");  // no upload right there
    EXPECT_EQ(c->cmd("COMB y ;"), "501 Failed to combine files");  // no name between the separators
}

TEST_F(OperationsOnLoopback, SiteExecStartsAProgramWithoutAShellAndOnlyWithTheRight)
{
    start();
    {
        auto c = login();
        // Without allowsiteexec the program does not run, and the refusal is logged with the full
        // command.
        EXPECT_EQ(c->cmd("SITE EXEC touch " + h + "ran"), "501 Not allowed to run program");
        EXPECT_TRUE(logged(*c, "Not allowed to run touch " + h + "ran"));
    }
    // The right is given before a new login; the first session was closed at the end of the block.
    change_bob([](accounts::TFtpUserData& a) { a.allowsiteexec = true; });
    auto c = login();
    // Words, never a shell: ";" is a character of the first name; quotes keep blanks in a word.
    const std::string command = "touch " + h + "one;touch \"" + h + "two words\"";
    EXPECT_EQ(c->cmd("SITE EXEC " + command), "200 Command executed succesfully.");
    EXPECT_TRUE(logged(*c, "Command executed: " + command));
    // The test polls for the second file rather than expecting it when the reply arrives.
    EXPECT_TRUE(common::test_support::wait_until([&] { return fs::exists(home / "two words"); }));
    // The first program got "one;touch" as a single word, so no file "one" was made.
    EXPECT_TRUE(fs::exists(home / "one;touch"));
    EXPECT_FALSE(fs::exists(home / "one"));
    EXPECT_EQ(c->cmd("SITE EXEC no-such-program-here"), "501 Failed to run program");
    EXPECT_TRUE(logged(*c, "Failed to run no-such-program-here"));
    // The message is logged inside quotes.
    EXPECT_EQ(c->cmd("SITE MSG hello there"), "200 Noted OK");
    EXPECT_TRUE(logged(*c, "Site message: \"hello there\""));
}

TEST_F(OperationsOnLoopback, SitePswdChangesThePasswordAndTheSessionKeepsTheOldOne)
{
    start();
    auto c = login();
    // A wrong old password is refused.
    EXPECT_EQ(c->cmd("SITE PSWD wrong next"), "501 Failed to change password");
    EXPECT_TRUE(logged(*c, "Failed to change password"));
    EXPECT_EQ(c->cmd("SITE PSWD bobpw next-one"), "501 Failed to change password");  // "-" splits
    EXPECT_EQ(c->cmd("SITE PSWD bob-pw nextpw"), "501 Failed to change password");
    // The old and new passwords must each be one word, split as nexttoken splits.
    EXPECT_EQ(c->cmd("SITE PSWD bobpw nextpw"), "200 Password changed");
    EXPECT_TRUE(logged(*c, "Password changed"));
    // The session still presents the old password: every check refuses it now.
    EXPECT_EQ(c->cmd("CWD sub"), "501 CWD failed. Not allowed to change directory");
    EXPECT_EQ(c->transfer("LIST", nullptr).data, "");
    auto again = login("nextpw");
    EXPECT_EQ(again->cmd("CWD sub").substr(0, 4), "250 ");
    // No system log line may contain the new password.
    for (const auto& line : log.system()) EXPECT_EQ(line.find("nextpw"), std::string::npos) << line;
}

TEST_F(OperationsOnLoopback, FeatListsTheSiteWordsAndComb)
{
    start();
    auto c = login();
    const std::string feat = c->cmd("FEAT");
    // The SITE words appear on one line joined by ";", and COMB has a line of its own.
    EXPECT_NE(feat.find(" SITE INDEX;ZONE;MSG;EXEC;PSWD"), std::string::npos) << feat;
    EXPECT_NE(feat.find("\n COMB\n"), std::string::npos) << feat;
}

}  // namespace
}  // namespace korvel::ftp::policy::test
