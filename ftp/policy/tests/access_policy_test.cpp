// Account rights over loopback: the real engine with the session and access handlers and the real
// shared lists. A download-only account (download and change-directory rights) may read and move
// around but changes nothing; an account with every right may change its home tree but, like any
// account, nothing outside it.

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "common/test_support/wait_until.hpp"
#include "ftp/policy/tests/policy_fixture.hpp"

extern char** environ;

namespace korvel::ftp::policy::test {
namespace {

namespace fs = std::filesystem;
using common::test_support::read_file;
using common::test_support::write_file;

std::set<std::string> names_in(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

class AccessOnLoopback : public PolicyOnLoopback {
protected:
    // An account whose home holds a.txt ("hello"), del.txt, old.txt and the folders sub and empty;
    // beside the home lies outside.txt, which no account may touch.
    fs::path add_with_home(const std::string& user, const std::string& password, bool every_right)
    {
        const fs::path home = folder.path() / user;
        add_account(user, password, home.string());  // download and change directory
        if (every_right) {
            const int i = accounts.findaccountbyname(user);
            accounts::TFtpUserData a;
            EXPECT_TRUE(accounts.getaccount(i, a));
            auto& r = a.HomeAllos;
            r.upload = r.rename = r.makedirectory = r.deletefile = r.deletedirectory = true;
            EXPECT_TRUE(accounts.modifyaccount(i, a));
        }
        write_file(home / "a.txt", "hello");
        write_file(home / "del.txt", "x");
        write_file(home / "old.txt", "y");
        fs::create_directories(home / "sub");
        fs::create_directories(home / "empty");
        write_file(folder.path() / "outside.txt", "z");
        return home;
    }

    // Runs every checked command in one session; the expected replies are those of a download-only
    // account or of an account with every right.
    void run_commands(const std::string& user, const std::string& password, const fs::path& home, bool full)
    {
        FtpClient c(port);
        c.reply();
        EXPECT_EQ(c.user_pass(user, password), "230 User " + user + " logged in.");

        const struct {
            const char* command;
            const char* download_only;  // reply of the download-only account
            const char* every_right;    // reply of the account with every right
            const char* refused_line;   // download-only: log text after "Not allowed to ", "%" = home
        } control[] = {
            {"DELE del.txt", "501 Not allowed to delete file", "250 File '/del.txt' deleted.", "delete file %del.txt"},
            {"RMD empty", "501 Not allowed to remove directory", "250 '/empty': directory removed.",
             "remove directory %empty"},
            {"MKD made", "550 'Not allowed to make directory ': can't create directory.", "257 '/made': directory created.",
             "make directory %made"},
            {"RNFR old.txt", "350 File exists, ready for destination name.",
             "350 File exists, ready for destination name.", nullptr},
            {"RNTO new.txt", "501 Not allowed to rename", "250 File '/old.txt' renamed to '/new.txt'.", "rename %new.txt"},
            {"MDTM 20200101120000 a.txt", "550 MDTM/MFMT cannot change date/time on this server", "253 Date/time changed OK", "modify %a.txt"},
            {"MFMT 20200101120000 a.txt", "550 MDTM/MFMT cannot change date/time on this server", "213 Date/time changed OK", "modify %a.txt"},
            {"MDTM a.txt", "213 *", "213 20200101120000.000", nullptr},
            {"CWD sub", "250 CWD command successful. \"/sub\" is current directory.",
             "250 CWD command successful. \"/sub\" is current directory.", nullptr},
            {"CDUP", "250 CWD command successful. \"/\" is current directory.",
             "250 CWD command successful. \"/\" is current directory.", nullptr},
            // Outside the home tree every command is refused with its own text, whatever the rights.
            {"CWD ..", "501 CWD failed. Not allowed to change directory",
             "501 CWD failed. Not allowed to change directory", nullptr},
            {"DELE ../outside.txt", "501 Not allowed to delete file", "501 Not allowed to delete file", nullptr},
        };
        for (const auto& t : control) {
            expect_reply(c.cmd(t.command), full ? t.every_right : t.download_only, t.command);
            if (!full && t.refused_line) {
                std::string text = t.refused_line;
                text.replace(text.find('%'), 1, home.string() + "/");
                EXPECT_TRUE(log.wait_system("> " + c.key() + ", " + user + "> Not allowed to " + text)) << t.command;
            }
        }

        EXPECT_EQ(c.cmd("MKD ../escape"), "550 'Not allowed to make directory ': can't create directory.");

        const std::string up = "up", more = "+more";
        const struct {
            const char* command;
            const std::string* upload;
            const char* download_only;
            const char* every_right;
        } data[] = {
            {"RETR a.txt", nullptr, "150 Opening data connection for a.txt.", "150 Opening data connection for a.txt."},
            {"LIST", nullptr, "150 *", "150 *"},
            {"MLSD", nullptr, "150 *", "150 *"},
            // Downloads and uploads are refused with the program's own texts (APPE hides them).
            {"STOR up.txt", &up, "501 Cannot STOR. Not allowed to upload files", "150 Opening data connection for up.txt."},
            {"APPE a.txt", &more, "550 APPE failed.", "150 APPE supported.*"},
            {"STOU", &up, "501 Cannot STOU. Not allowed to upload files", "150 Opening data connection for *"},
            {"RETR ../outside.txt", nullptr, "501 Cannot RETR. Not allowed to download file",
             "501 Cannot RETR. Not allowed to download file"},
            {"STOR ../escape.txt", &up, "501 Cannot STOR. Not allowed to upload files",
             "501 Cannot STOR. Not allowed to upload files"},
        };
        for (const auto& t : data) {
            const DataReply r = c.transfer(t.command, t.upload);
            expect_reply(r.opening, full ? t.every_right : t.download_only, t.command);
            if (r.opening.starts_with("150")) expect_reply(r.final, t.upload ? "2*" : "226 File sent ok", t.command);
            if (std::string(t.command) == "RETR a.txt") {
                EXPECT_EQ(r.data, "hello");
            }
            if (std::string(t.command) == "LIST") {
                EXPECT_NE(r.data.find("a.txt"), std::string::npos) << r.data;
            }
            if (std::string(t.command) == "MLSD") {
                // The "perm" fact offers only what the account may do (clients grey out the rest).
                EXPECT_NE(r.data.find(full ? "type=file;size=5;perm=fdrwa;" : "type=file;size=5;perm=r;"),
                          std::string::npos) << r.data;
                EXPECT_NE(r.data.find(full ? "type=dir;size=0;perm=fdelcmp;" : "type=dir;size=0;perm=el;"),
                          std::string::npos) << r.data;
            }
        }
        if (!full) {
            EXPECT_TRUE(log.wait_system("> " + c.key() + ", " + user + "> Not allowed to upload file " + home.string() +
                                        "/up.txt"));
        }
        c.cmd("QUIT");
    }
};

TEST_F(AccessOnLoopback, DownloadOnlyAccountReadsAndChangesNothing)
{
    const fs::path home = add_with_home("reader", "readerpw", false);
    start();
    run_commands("reader", "readerpw", home, false);

    EXPECT_EQ(names_in(home), (std::set<std::string>{"a.txt", "del.txt", "old.txt", "sub", "empty"}));
    EXPECT_EQ(read_file(home / "a.txt"), "hello");
    EXPECT_TRUE(fs::exists(folder.path() / "outside.txt"));
    for (const char* name : {"escape", "escape.txt"}) EXPECT_FALSE(fs::exists(folder.path() / name)) << name;
}

TEST_F(AccessOnLoopback, AccountWithEveryRightChangesItsHomeOnly)
{
    const fs::path home = add_with_home("writer", "writerpw", true);
    start();
    run_commands("writer", "writerpw", home, true);

    std::set<std::string> names = names_in(home);
    EXPECT_EQ(names.erase("a.txt") + names.erase("new.txt") + names.erase("up.txt") + names.erase("sub") +
                  names.erase("made"),
              5u);
    EXPECT_EQ(names.size(), 1u);  // the file STOU made; del.txt, old.txt and empty are gone
    EXPECT_EQ(read_file(home / "a.txt"), "hello+more");
    EXPECT_EQ(read_file(home / "up.txt"), "up");
    EXPECT_TRUE(fs::exists(folder.path() / "outside.txt"));
    for (const char* name : {"escape", "escape.txt"}) EXPECT_FALSE(fs::exists(folder.path() / name)) << name;
    // The outside refusals are logged like a missing right.
    const std::string refusal = "> Not allowed to delete file " + (folder.path() / "outside.txt").string();
    EXPECT_TRUE(common::test_support::wait_until([&] {
        const auto lines = log.system();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(refusal); });
    }));
}

TEST_F(AccessOnLoopback, DirectoryControlNarrowsTheRightsToTheListedFolders)
{
    const fs::path home = add_with_home("narrow", "narrowpw", true);
    write_file(home / "sub" / "b.txt", "inside");
    {
        const int i = accounts.findaccountbyname("narrow");
        accounts::TFtpUserData a;
        ASSERT_TRUE(accounts.getaccount(i, a));
        a.directorycontrol_enabled = true;
        // The home root may be entered; sub may be entered, read and written to.
        a.directorycontrol = home.string() + "/||c||;" + (home / "sub").string() + "/||cdu||;";
        ASSERT_TRUE(accounts.modifyaccount(i, a));
    }
    start();
    FtpClient c(port);
    c.reply();
    ASSERT_EQ(c.user_pass("narrow", "narrowpw"), "230 User narrow logged in.");
    EXPECT_EQ(c.transfer("RETR a.txt", nullptr).opening, "501 Cannot RETR. Not allowed to download file");
    EXPECT_EQ(c.cmd("DELE del.txt"), "501 Not allowed to delete file");
    EXPECT_EQ(c.cmd("CWD sub"), "250 CWD command successful. \"/sub\" is current directory.");
    const DataReply got = c.transfer("RETR b.txt", nullptr);
    EXPECT_EQ(got.data, "inside");
    const std::string text = "new";
    EXPECT_EQ(c.transfer("STOR c.txt", &text).final, "226 File received ok");
    EXPECT_EQ(c.cmd("DELE c.txt"), "501 Not allowed to delete file");
    EXPECT_EQ(read_file(home / "sub" / "c.txt"), "new");
}

// Runs curl (a real client) with the arguments; its exit code, or -1 when it could not run.
int run_curl(std::vector<std::string> args)
{
    args.insert(args.begin(), {"curl", "--silent", "--show-error", "--max-time", "20"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(AccessOnLoopback, CurlCannotUploadToADownloadOnlyAccount)
{
    const fs::path home = add_with_home("reader", "readerpw", false);
    write_file(folder.path() / "local.txt", "from curl");
    start();
    const std::string url = "ftp://reader:readerpw@127.0.0.1:" + std::to_string(port) + "/";

    EXPECT_NE(run_curl({"-T", (folder.path() / "local.txt").string(), url + "sent.txt"}), 0);
    EXPECT_FALSE(fs::exists(home / "sent.txt"));

    // The same client and account may download.
    const fs::path fetched = folder.path() / "fetched.txt";
    ASSERT_EQ(run_curl({"-o", fetched.string(), url + "a.txt"}), 0);
    EXPECT_EQ(read_file(fetched), "hello");
}

}  // namespace
}  // namespace korvel::ftp::policy::test
