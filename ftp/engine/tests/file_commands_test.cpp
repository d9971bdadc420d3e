// Path and file commands over loopback: the change-directory rules, confinement to the home
// folder, the file commands' replies and the checksum-void notices.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>

#include "common/test_support/ftp_client.hpp"
#include "test_host.hpp"

using namespace korvel::ftp::engine;
using namespace korvel::ftp::engine::testing;
using namespace korvel::common::test_support;
namespace fs = std::filesystem;

namespace {
// One command line and the exact reply line expected for it; run compares the two as whole
// strings.
struct Case {
    const char* command;
    const char* reply;  // exact reply
};

// The fixture's SetUp only writes files, so a test can set its hooks on host.server before calling
// start, which starts the host and then logs one client in.
struct Files : ::testing::Test {
    TestHost host;
    std::unique_ptr<FtpClient> c;
    void SetUp() override
    {
        host.write_file("a.txt", "hello");
        host.write_file("sub/inner.txt", "x");
        // The name begins with a digit run and a space. MDTM must take "2013" as part of the name,
        // and in listing order this file comes before "a.txt", which decides what the SIZE masks
        // below return.
        host.write_file("2013 a.txt", "odd name");
        // The file lands one folder above the home, outside the client's reach; the process id in
        // its name keeps concurrent runs of the suite apart.
        host.write_file("../outside-" + std::to_string(::getpid()) + ".txt", "secret");
    }
    void TearDown() override
    {
        std::error_code ec;
        // host.home ends with "/", so the first parent_path only drops that slash and the second
        // reaches the folder above: "/tmp/t/home/" gives "/tmp/t/home", then "/tmp/t". The error
        // code keeps a file that is already gone from throwing.
        fs::remove(fs::path(host.home).parent_path().parent_path() / ("outside-" + std::to_string(::getpid()) + ".txt"), ec);
    }
    void start()
    {
        host.start();
        c = std::make_unique<FtpClient>(host.port());
        // Each test thus begins logged in, with "/" (the home folder) as its current directory.
        c->login();
    }
    void run(const std::vector<Case>& cases)
    {
        // A mismatch names its command and the loop goes on, so one run reports every failing
        // case. The cases share one session, so each reply depends on the cases before it.
        for (const auto& [command, expected] : cases) EXPECT_EQ(c->cmd(command), expected) << command;
    }
};
}  // namespace

TEST_F(Files, ChangeDirectoryRules)
{
    start();
    // Backslashes count as slashes and "." parts are dropped, but a ".." anywhere other than a
    // bare "CWD .." is refused as dot notation, even where it would resolve inside the home. A
    // failed CWD keeps the old directory, as the PWD after "nothere" shows.
    run({
        {"CWD sub", "250 CWD command successful. \"/sub\" is current directory."},
        {"PWD", "257 \"/sub\" is current directory."},
        {"CWD ..", "250 CWD command successful. \"/\" is current directory."},
        {"CWD /sub/", "250 CWD command successful. \"/sub\" is current directory."},
        {"CWD /", "250 CWD command successful. \"/\" is current directory."},
        {"CWD \\sub", "250 CWD command successful. \"/sub\" is current directory."},
        {"CDUP", "250 CWD command successful. \"/\" is current directory."},
        {"CWD nothere", "550 CWD Failed to change directory to /nothere"},
        {"PWD", "257 \"/\" is current directory."},
        {"CWD ../x", "501 CWD failed. Cannot accept relative path using dot notation"},
        {"CWD /.", "250 CWD command successful. \"/\" is current directory."},  // Midnight Commander
        {"CWD sub/.", "250 CWD command successful. \"/sub\" is current directory."},
        {"CWD /./sub/./", "250 CWD command successful. \"/sub\" is current directory."},
        {"CWD /", "250 CWD command successful. \"/\" is current directory."},
        {"CWD sub/./..", "501 CWD failed. Cannot accept relative path using dot notation"},
        {"CWD sub/..", "501 CWD failed. Cannot accept relative path using dot notation"},
        {"CWD /sub/../..", "501 CWD failed. Cannot accept relative path using dot notation"},
        {"CDUP", "501 CWD failed. No permission"},  // above the home folder
        {"CWD a.txt", "550 CWD Failed to change directory to /a.txt"},
        {"PWD", "257 \"/\" is current directory."},
    });
}

TEST_F(Files, CdupAtHomeAsksTheHookWithTheParent)
{
    std::string asked;
    bool preset = true;
    // The hook gets the target as a host path and may change allowed; here it only records both
    // values.
    host.server.OnChangeDirectory = [&](TFtpServer&, TFtpCtrlSocket&, const std::string& dir, bool& allowed) {
        asked = dir;
        preset = allowed;
    };
    start();
    EXPECT_EQ(c->cmd("CDUP"), "501 CWD failed. No permission");
    // CDUP at "/" asks about the folder above the home, with a trailing slash: for a home
    // "/tmp/t/home/" that is "/tmp/t/".
    EXPECT_EQ(asked, fs::path(host.home).parent_path().parent_path().string() + "/");
    // allowed arrives already false, and since the hook leaves it so, the 501 follows.
    EXPECT_FALSE(preset);
}

TEST_F(Files, NothingOutsideTheHomeIsReachable)
{
    start();
    const std::string out = "outside-" + std::to_string(::getpid()) + ".txt";
    // Absolute client paths start at the home folder; ".." cannot climb out of it.
    EXPECT_EQ(c->cmd("SIZE ../" + out), "501 Permission Denied");
    // A path that first dips into sub still ends outside after resolution and is refused.
    EXPECT_EQ(c->cmd("SIZE sub/../../" + out), "501 Permission Denied");
    EXPECT_EQ(c->cmd("SIZE /../" + out), "501 Permission Denied");
    // RETR, DELE and RNFR refuse with their own failure replies rather than the 501 that SIZE
    // gives; the backslash counts as a separator here too.
    EXPECT_EQ(c->cmd("RETR ..\\" + out), "500 Cannot RETR.");
    EXPECT_EQ(c->cmd("DELE ../" + out), "550 Cannot delete.");
    EXPECT_EQ(c->cmd("RNFR ../" + out), "500 Cannot RNFR.");
    EXPECT_EQ(c->cmd("STOR ../" + out), "501 Permission Denied");
    EXPECT_TRUE(c->cmd("MKD ../evil").ends_with("': can't create directory."));
    // The MKD reply alone is not enough: nothing named evil may appear in the folder above the
    // home.
    EXPECT_FALSE(fs::exists(fs::path(host.home).parent_path().parent_path() / "evil"));
    EXPECT_EQ(c->cmd("SIZE sub/../a.txt"), "213 5");  // inside after resolution: fine
    // Whether a file outside exists, and its time, stay unknown: one reply either way.
    for (const std::string& name : std::vector<std::string>{"../" + out, "/../../../../../../../../etc/passwd", "../missing-" + out})
        for (const std::string verb : {"MDTM ", "MFMT 20130101120000 "})
            EXPECT_EQ(c->cmd(verb + name), "501 Permission Denied") << verb << name;
}

// The system reads a path only up to a NUL: "..\0" passes the home test as a name of its own and
// reaches the folder above as "..". Such an argument is refused before anything resolves it.
TEST_F(Files, ArgumentsWithANulAreRefusedBeforeAnyPathIsResolved)
{
    start();
    const std::string nul(1, '\0');
    // A NUL is appended after each argument. Every command must give the same 501, whether it
    // reads, writes, lists or changes directory.
    for (const std::string command : {"LIST ..", "NLST sub/../..", "MLSD ..", "MLST ..", "SIZE ..", "MDTM ..",
                                      "CWD ..", "RETR ..", "STOR ..", "DELE ../x", "XMD5 ..", "SITE INDEX "})
        EXPECT_EQ(c->cmd(command + nul), "501 Syntax error in parameter.") << command;
    // The CWD that carried a NUL left the session where it was.
    EXPECT_EQ(c->cmd("PWD"), "257 \"/\" is current directory.");
}

TEST_F(Files, DirectoryAndFileCommands)
{
    start();
    // A folder's SIZE is 0, and DELE on a folder answers as for a missing file. An RNTO after a
    // finished rename still points at the old source "/a.txt", which is gone, so it gets 550. RETR
    // with no argument resolves to "/" and fails as no such file.
    run({
        {"MKD new", "257 '/new': directory created."},
        {"XMKD new", "550 '/new': file or directory already exists."},
        {"MKD", "501 Syntax error in parameter."},
        {"MKD deep/er", "550 '/deep/er': can't create directory."},
        {"RMD new", "250 '/new': directory removed."},
        {"XRMD new", "550 '/new': no such directory."},
        {"RMD sub", "550 '/sub': can't remove directory."},  // not empty
        {"SIZE a.txt", "213 5"},
        {"SIZE sub", "213 0"},
        {"SIZE none", "550 Command failed: File not found."},
        {"SIZE", "501 Syntax error in parameter."},
        {"RNFR none", "550 '/none': no such file or directory."},
        {"RNFR a.txt", "350 File exists, ready for destination name."},
        {"RNTO sub/inner.txt", "553 '/sub/inner.txt': file already exists."},
        {"RNTO sub/b.txt", "250 File '/a.txt' renamed to '/sub/b.txt'."},
        {"RNTO c.txt", "550 '/a.txt': no such file or directory."},  // the source is gone now
        {"DELE sub/b.txt", "250 File '/sub/b.txt' deleted."},
        {"DELE sub/b.txt", "550 '/sub/b.txt': no such file or directory."},
        {"DELE sub", "550 '/sub': no such file or directory."},
        {"DELE", "501 Syntax error in parameter."},
        {"STOR", "501 Cannot STOR. File name not specified"},
        {"RETR", "550 '/': no such file or directory."},
    });
}

TEST_F(Files, ReadOnlyFileIsNotDeleted)
{
    if (::geteuid() == 0) GTEST_SKIP() << "root can write every file";
    host.write_file("ro.txt", "keep");
    ::chmod((host.home + "ro.txt").c_str(), 0444);
    start();
    EXPECT_EQ(c->cmd("DELE ro.txt"), "450 File '/ro.txt' can't be deleted.");
    // The refusal left the file in place.
    EXPECT_TRUE(host.exists("ro.txt"));
}

TEST_F(Files, FileTimes)
{
    // Each checksum notice is kept as the file name and the command type that caused it. The mutex
    // guards the list because the hook may run on a thread other than the test's.
    std::vector<std::pair<std::string, std::uint8_t>> voided;
    std::mutex m;
    host.server.OnMd5Calculated = [&](TFtpServer&, TFtpCtrlSocket& cl, const std::string& path, const std::string& sum) {
        std::lock_guard lock(m);
        // Every notice here carries an empty sum: the file changed, so no checksum is reported for
        // it.
        EXPECT_EQ(sum, "");
        voided.emplace_back(fs::path(path).filename().string(), cl.CurCmdType);
    };
    start();
    // Setting a time replies 213 for MFMT and 253 for MDTM, and the ".5" fraction reads back as
    // ".000". The zone is a count of minutes added to the given time: "+60" reads back 13:00,
    // "-120" 10:00, and "+1234" is taken as "+123", so 12:00 plus 123 minutes gives 14:03.
    // "20130230" is refused because February has no 30th.
    run({
        {"MFMT 20130101120000 a.txt", "213 Date/time changed OK"},
        {"MDTM a.txt", "213 20130101120000.000"},
        {"MDTM 20130101120000.5+60 a.txt", "253 Date/time changed OK"},  // UTC plus 60 minutes
        {"MDTM a.txt", "213 20130101130000.000"},
        // The zone: a sign and up to three digits; a sign alone is no zone.
        {"MDTM 20130101120000-120 a.txt", "253 Date/time changed OK"},
        {"MDTM a.txt", "213 20130101100000.000"},
        {"MDTM 20130101120000+1234 a.txt", "253 Date/time changed OK"},
        {"MDTM a.txt", "213 20130101140300.000"},
        {"MDTM 20130101120000+ a.txt", "253 Date/time changed OK"},
        {"MDTM a.txt", "213 20130101120000.000"},
        {"MDTM 20130230120000 a.txt", "501 Syntax error in MDTM/MFMT parameter."},
        {"MDTM 2013010112000.0.0 a.txt", "501 Syntax error in MDTM/MFMT parameter."},
        {"MFMT a.txt", "501 Syntax error in MDTM/MFMT parameter."},
        {"MDTM", "501 Syntax error in MDTM/MFMT parameter."},
        {"MDTM none.txt", "550 '/none.txt': no such file or directory."},
        {"MFMT 20130101120000 sub", "550 MDTM/MFMT cannot change date/time on this server"},
    });
    // A short digit run is part of the file name.
    EXPECT_TRUE(c->cmd("MDTM 2013 a.txt").starts_with("213 "));
    {
        // Without a zone MDTM takes UTC too, as it reads back: a round trip in a zone east of UTC
        // keeps the time (it once set local time and read UTC, an hour apart).
        const char* was = std::getenv("TZ");
        // TZ is saved so it can be restored, and the rest of the process does not go on in the
        // test's zone.
        const std::string saved = was ? was : "";
        ::setenv("TZ", "KRV-1", 1);
        ::tzset();
        // With no zone, the given time is read as UTC, so reading it back gives the same digits
        // even though the process's local zone now differs.
        EXPECT_EQ(c->cmd("MDTM 20130101120000 a.txt"), "253 Date/time changed OK");
        EXPECT_EQ(c->cmd("MDTM a.txt"), "213 20130101120000.000");
        struct stat st {};
        ::stat((host.home + "a.txt").c_str(), &st);
        // The stored time is checked as well as the reply, so an error made the same way when
        // setting and when reading would still be caught.
        EXPECT_EQ(st.st_mtime, 1357041600);  // 2013-01-01 12:00:00 UTC
        if (was) ::setenv("TZ", saved.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    // Renames and deletes void the checksum too. Both notices name b.txt: for RNTO that is the new
    // name.
    c->cmd("RNFR a.txt");
    c->cmd("RNTO b.txt");
    c->cmd("DELE b.txt");
    std::lock_guard lock(m);
    // One MFMT notice and five MDTM notices, one for each successful time change; failed changes
    // and plain reads add none.
    EXPECT_EQ(voided, (std::vector<std::pair<std::string, std::uint8_t>>{
                          {"a.txt", cmd::MFMT}, {"a.txt", cmd::MDTM}, {"a.txt", cmd::MDTM}, {"a.txt", cmd::MDTM},
                          {"a.txt", cmd::MDTM}, {"a.txt", cmd::MDTM}, {"b.txt", cmd::RNTO}, {"b.txt", cmd::DELE}}));
}

TEST_F(Files, ValidationHooksMayRedirectOrRefuse)
{
    host.write_file("real.txt", "real");
    // The hook may rewrite the host path as well as refuse: alias.txt is served from real.txt.
    host.server.OnValidateGet = [&](TFtpServer&, TFtpCtrlSocket&, std::string& path, bool& allowed) {
        if (path.ends_with("/alias.txt")) path = host.home + "real.txt";
        if (path.ends_with("/secret.txt")) allowed = false;
    };
    // Each of the remaining hooks refuses whatever it is asked, so the run below shows each
    // command's reply to a refusal.
    host.server.OnValidateSize = [](TFtpServer&, TFtpCtrlSocket&, std::string&, bool& allowed) { allowed = false; };
    host.server.OnMakeDirectory = [](TFtpServer&, TFtpCtrlSocket&, const std::string&, bool& allowed) { allowed = false; };
    host.server.OnValidateRmd = [](TFtpServer&, TFtpCtrlSocket&, std::string&, bool& allowed) { allowed = false; };
    host.server.OnValidateRnTo = [](TFtpServer&, TFtpCtrlSocket&, std::string&, bool& allowed) { allowed = false; };
    host.server.OnValidateMfmt = [](TFtpServer&, TFtpCtrlSocket&, std::string&, bool& allowed) { allowed = false; };
    start();
    {
        Socket d = c->pasv_connect();
        // The reply keeps the client's name, though the bytes come from real.txt.
        EXPECT_EQ(c->cmd("RETR alias.txt"), "150 Opening data connection for alias.txt.");
        EXPECT_EQ(d.read_all(), "real");
        EXPECT_EQ(c->reply(), "226 File sent ok");
    }
    run({
        {"RETR secret.txt", "500 Cannot RETR."},
        {"SIZE a.txt", "501 Permission Denied"},
        {"MKD x", "550 '/x': can't create directory."},
        {"RMD sub", "500 Cannot remove directory."},
        {"RNTO x", "500 Cannot RNTO."},
        {"MFMT 20130101120000 a.txt", "501 Permission Denied"},
    });
}

TEST_F(Files, BuildFilePathHookMapsPaths)
{
    const std::string elsewhere = host.home + "sub/";
    host.server.OnBuildFilePath = [&](TFtpServer&, TFtpCtrlSocket&, const std::string& dir, const std::string& name,
                                      std::string& result) {
        if (name == "?" && dir.starts_with(elsewhere)) result = dir;  // inside for the home test
        // mapped.txt points into sub. The size of 1 below is inner.txt's, which shows the mapping
        // was used instead of a missing-file reply.
        if (name == "mapped.txt") result = elsewhere + "inner.txt";
    };
    start();
    EXPECT_EQ(c->cmd("SIZE mapped.txt"), "213 1");
}

TEST_F(Files, SizeOfAMaskIsTheFirstMatchingEntry)
{
    start();
    run({
        {"SIZE *.txt", "213 8"},  // "2013 a.txt" comes before "a.txt" in listing order
        {"SIZE a.tx?", "213 5"},
        {"SIZE sub/*", "213 1"},
        {"SIZE *.none", "550 Command failed: File not found."},
        {"SIZE a.txt", "213 5"},
    });
}

TEST_F(Files, NamedPipesAreRefusedWithoutBlockingTheSession)
{
    const std::string pipe = host.home + "pipe";
    // A blocking open of a FIFO waits for its other end, so a command that opened it would hang
    // the session; the closing NOOP shows that none did.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
    start();
    run({
        {"MFMT 20130101120000 pipe", "550 MDTM/MFMT cannot change date/time on this server"},
        {"MDTM 20130101120000 pipe", "550 MDTM/MFMT cannot change date/time on this server"},
        {"STOR pipe", "501 Cannot STOR. Not a regular file"},
        {"APPE pipe", "501 Cannot STOR. Not a regular file"},
        {"XMD5 pipe", "550 'pipe': no such file."},
        {"XCRC pipe", "550 'pipe': no such file."},
        {"NOOP", "200 Ok. Parameter was ''."},
    });
    // Whatever an engine without the check got stuck on opening is let go, so the host can stop.
    const int r = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    // The read end is opened first because a non-blocking open of the write end fails while no
    // reader has the FIFO open. Opening both ends releases any open still blocked on the pipe.
    const int w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    if (r >= 0) ::close(r);
}

// The home folder exists at its path only inside the security-context hooks: a file-system call
// made outside them finds nothing.
TEST_F(Files, UniqueNamesAreMadeInsideTheSecurityContext)
{
    // Dropping the trailing "/" lets rename move the home folder itself.
    const std::string home = host.home.substr(0, host.home.size() - 1);
    const std::string hidden = home + ".away";
    std::mutex m;
    // Counts nested enter and leave calls: only the outermost enter brings the folder back, and
    // only its matching leave hides it again. The mutex serializes hooks that may arrive from
    // several threads.
    int depth = 0;
    host.server.OnEnterSecurityContext = [&](TFtpServer&, const TFtpCtrlSocket&) {
        std::lock_guard lock(m);
        if (depth++ == 0) ::rename(hidden.c_str(), home.c_str());
    };
    host.server.OnLeaveSecurityContext = [&](TFtpServer&, const TFtpCtrlSocket&) {
        std::lock_guard lock(m);
        if (--depth == 0) ::rename(home.c_str(), hidden.c_str());
    };
    std::atomic<bool> refuse{false};
    // The host always proposes a.txt, which exists, so the engine has to find a free name of its
    // own.
    host.server.OnGetUniqueFileName = [](TFtpServer&, TFtpCtrlSocket&, std::string& name) { name = "a.txt"; };
    host.server.OnValidatePut = [&](TFtpServer&, TFtpCtrlSocket&, std::string&, bool& allowed) { allowed = !refuse; };
    start();
    // The folder is hidden only after start, so the login still found the home. From here on, only
    // code inside the hooks sees it.
    ASSERT_EQ(::rename(home.c_str(), hidden.c_str()), 0);
    auto unique_files = [&] {
        int n = 0;
        // The folder is read through the hidden name, because outside the hooks the home path
        // finds nothing.
        for (const auto& e : fs::directory_iterator(hidden))
            if (e.path().filename().string().starts_with("FTP")) ++n;
        return n;
    };
    // The host's name is taken: a fresh one is made, and a.txt stays as it was.
    EXPECT_EQ(c->cmd("PASV").substr(0, 3), "227");
    const std::string r = c->cmd("STOU");
    // The fresh name begins with "FTP"; it appears in the folder only because it was made inside
    // the security context.
    EXPECT_TRUE(r.starts_with("150 Opening data connection for FTP")) << r;
    EXPECT_EQ(unique_files(), 1);
    // Refused after the name was made: the empty file goes again.
    EXPECT_EQ(c->cmd("PASV").substr(0, 3), "227");
    refuse = true;
    EXPECT_EQ(c->cmd("STOU"), "501 Permission Denied");
    // The count stays at one: the second STOU's refusal left no new file behind.
    EXPECT_EQ(unique_files(), 1);
    c.reset();
    ::rename(hidden.c_str(), home.c_str());
    // a.txt keeps its content: the proposed name was not written over.
    EXPECT_EQ(host.read_file("a.txt"), "hello");
}
