/*
 * Exercises TSettings against a real FtpSettings.LST in a fresh folder. It covers defaults when no
 * file exists, the exact text and key order of a save, the .BAK copy of the previous file,
 * tolerant reading of hand-edited files, the legacy greeting key, port range checks and reads
 * racing a reload. Before each test the fixture points the settings at the folder and installs a
 * message presenter that records every box text. While a box is up, that presenter checks from a
 * second thread that the settings lock is free.
 */
#include "settings/settings.hpp"
#include "settings_folder.hpp"

#include "logging/log_buffer.hpp"
#include "platform/message_box.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace korvel::settings;
using namespace korvel::settings::testing;

namespace {

// The exact text a save writes from defaults into an empty folder: CRLF line ends, one section and
// keys in save order. default_file() fills in <folder>.
const char* const kDefaultFile =
    "[ftpsettings]\r\n"
    "startonstartup=0\r\n"
    "greetingtext2=V2VsbGNvbWUgdG8gS29ydmVsIEZ0cCBTZXJ2ZXIh\r\n"
    "pasvipaddr=\r\n"
    "pasvrangestart=0\r\n"
    "pasvrangesize=0\r\n"
    "bannedlist=\r\n"
    "webinterfaceenabled=0\r\n"
    "webinterfaceport=4993\r\n"
    "webinterfaceusers=\r\n"
    "webinterfacesessiontimeout=60000\r\n"
    "maxclientcount=0\r\n"
    "maxclientcountreply=Server busy. Try again later.\r\n"
    "servertitle=Korvel Ftp Server\r\n"
    "serverport=21\r\n"
    "maxloglines=100\r\n"
    "logtofile=0\r\n"
    "logfile=<folder>/FTPLog.txt\r\n"
    "startminimized=0\r\n"
    "preventuploads=\r\n"
    "filecontrol_allow=0\r\n"
    "autoban=0\r\n"
    "autoban_downloads=20\r\n"
    "autoban_minutes=1\r\n"
    "autoban_logins=10\r\n"
    "autoban_mkdir=20\r\n"
    "confirmexit=0\r\n"
    "allowanonymous=0\r\n"
    "showtrayicon=1\r\n"
    "logfilelines=500\r\n"
    "ssl_enable=0\r\n"
    "ssl_port=990\r\n"
    "ssl_auth_tls=0\r\n"
    "ssl_auth_ssl=0\r\n"
    "ssl_implicit_ssl=1\r\n"
    "ssl_root=\r\n"
    "ssl_cert=\r\n"
    "ssl_key=\r\n"
    "ssl_pass=tarnwick\r\n"
    "log_fileperday=1\r\n"
    "log_dontlogdate=0\r\n"
    "log_onlyimportant=0\r\n"
    "log_noportinfo=1\r\n"
    "disableupdatecheck=1\r\n"
    "enable_domainaliases=0\r\n"
    "timeout_idle=600\r\n"
    "timeout_transfer=300\r\n"
    "safefiletransfer=1\r\n"
    "tftp_enabled=0\r\n"
    "tftp_port=69\r\n"
    "tftp_uploads_dir=\r\n"
    "tftp_downloads_dir=\r\n"
    "tftp_allow_overwrite=0\r\n"
    "tftp_rename_if_exists=1\r\n"
    "bindaddress=\r\n";

class SettingsFile : public SettingsFolder {
protected:
    void SetUp() override
    {
        settings_.setmainpath(folder_.string());
        // Runs for each box shown: it keeps the text for the tests, requires the information kind
        // and probes the lock below.
        korvel::platform::set_message_presenter([this](korvel::platform::MessageKind kind, std::string_view text, bool) {
            boxes_.emplace_back(text);
            EXPECT_EQ(kind, korvel::platform::MessageKind::information);
            bool lock_free = false;  // the box waits for the user: others must not wait for the box
            // Only another thread sees the lock as other users of the settings would, and join()
            // makes lock_free final before it is checked.
            std::thread([&] {
                if ((lock_free = settings_.lock.try_lock())) settings_.lock.unlock();
            }).join();
            EXPECT_TRUE(lock_free) << "box shown under the settings lock";
            return true;
        });
    }
    void TearDown() override
    {
        // Clears the presenter so that no later box reaches this lambda, which captures this,
        // after the fixture is gone.
        korvel::platform::set_message_presenter({});
    }
    std::string default_file() const
    {
        std::string text = kDefaultFile;
        // 8 is the length of "<folder>"; the log file default is the data folder plus /FTPLog.txt.
        text.replace(text.find("<folder>"), 8, folder_.string());
        return text;
    }
    TSettings settings_;
    std::vector<std::string> boxes_;
};

}  // namespace

TEST_F(SettingsFile, FreshFolderGivesTheDefaultsAndTheirFileInOrder)
{
    settings_.loadsettings();
    // The main path comes back with a trailing slash, although setmainpath got none.
    EXPECT_EQ(settings_.getmainpath(), folder_.string() + "/");
    EXPECT_EQ(settings_.getserverport(), 21);
    EXPECT_EQ(settings_.getgreetingtext(), "Wellcome to Korvel Ftp Server!");
    EXPECT_EQ(settings_.getlogfile(), folder_.string() + "/FTPLog.txt");
    EXPECT_EQ(settings_.getwebinterfacesessiontimeout(), 60000);
    EXPECT_EQ(settings_.getssl_pass(), "tarnwick");
    EXPECT_TRUE(settings_.gettftp_rename_if_exists());
    EXPECT_FALSE(fs::exists(file()));  // loading writes nothing

    ASSERT_TRUE(settings_.savesettings());
    EXPECT_EQ(read_file(file()), default_file());
    EXPECT_FALSE(fs::exists(folder_ / "FtpSettings.LST.BAK"));  // there was no file to copy
    // The new file is readable and writable by its owner only, mode 0600.
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    settings_.serverport = 2121;
    ASSERT_TRUE(settings_.savesettings());
    // The second save first copies the file as it stood, the defaults with port 21, into .BAK with
    // the same 0600 mode.
    EXPECT_EQ(read_file(folder_ / "FtpSettings.LST.BAK"), default_file());
    EXPECT_EQ(fs::status(folder_ / "FtpSettings.LST.BAK").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A second object reads the file, so the port must come from disk.
    TSettings again;
    again.setmainpath(folder_.string());
    again.loadsettings();
    EXPECT_EQ(again.getserverport(), 2121);
}

TEST_F(SettingsFile, ValuesRoundTripAndTwoLineGreeting)
{
    settings_.loadsettings();
    // A greeting with a CRLF is stored encoded in greetingtext2, so it stays on one line of the
    // file and still comes back with its line break.
    settings_.greetingtext = "Welcome!\r\nSecond line";
    settings_.bannedlist = "10.0.0.5=spam;";
    settings_.servertitle = "Grüße vom Server";
    settings_.pasvrangestart = 50000;
    // The size is stored as given, even above the start; the two values are not checked against
    // each other.
    settings_.pasvrangesize = 50100;
    settings_.confirmexit = true;
    settings_.showtrayicon = false;
    settings_.timeout_idle = -1;
    settings_.bindaddress = "fe80::1";
    ASSERT_TRUE(settings_.savesettings());
    EXPECT_NE(read_file(file()).find("\r\ngreetingtext2=V2VsY29tZSENClNlY29uZCBsaW5l\r\n"), std::string::npos);
    EXPECT_TRUE(read_file(file()).ends_with("\r\nbindaddress=fe80::1\r\n"));

    TSettings loaded;
    loaded.setmainpath(folder_.string());
    loaded.loadsettings();
    EXPECT_EQ(loaded.getgreetingtext(), "Welcome!\r\nSecond line");
    EXPECT_EQ(loaded.getbannedlist(), "10.0.0.5=spam;");
    EXPECT_EQ(loaded.getservertitle(), "Grüße vom Server");
    EXPECT_EQ(loaded.getpasvrangestart(), 50000);
    EXPECT_EQ(loaded.getpasvrangesize(), 50100);
    EXPECT_TRUE(loaded.getconfirmexit());
    EXPECT_FALSE(loaded.getshowtrayicon());
    EXPECT_EQ(loaded.gettimeout_idle(), -1);
    EXPECT_EQ(loaded.getbindaddress(), "fe80::1");
}

TEST_F(SettingsFile, HandEditedFileKeepsItsOtherValuesAndSections)
{
    // LF line ends, a comment, a differently cased section and key, a hex value, bad and oversized
    // numbers, a duplicate key, an unknown key, a line without '=', a second [ftpsettings] after
    // [window] and an unterminated last line.
    write_file(file(),
               "; kept comment\n"
               "[FtpSettings]\n"
               "ServerPort=0x1F90\n"
               "maxloglines=lots\n"
               "autoban=7\n"
               "autoban_logins=99999999999\n"
               "safefiletransfer=no\n"
               "serverport=2222\n"
               "unknownkey=stays\n"
               "a line without equals\n"
               "\n"
               "[window]\n"
               "top=10\n"
               "left=20\n"
               "[ftpsettings]\n"
               "timeout_idle=5\n"
               "tftp_por");  // cut off mid-key
    settings_.loadsettings();
    // 0x1F90 is 8080. Section and key names match ignoring case, and the earlier ServerPort wins
    // over serverport=2222.
    EXPECT_EQ(settings_.getserverport(), 8080);      // hex, the first of the duplicate keys
    EXPECT_EQ(settings_.getlogmaxlines(), 100);      // not a number: the default
    EXPECT_TRUE(settings_.getautoban());             // any non-zero integer
    EXPECT_EQ(settings_.getautoban_logins(), 10);    // beyond 32 bits: the default
    // "no" is not a number, so the default of 1 stays.
    EXPECT_TRUE(settings_.getsafefiletransfer());
    EXPECT_EQ(settings_.gettimeout_idle(), 600);     // a second section of the name is not read
    EXPECT_EQ(settings_.gettftp_port(), 69);
    EXPECT_EQ(settings_.getgreetingtext(), "Wellcome to Korvel Ftp Server!");

    settings_.serverport = 21;
    ASSERT_TRUE(settings_.savesettings());
    const std::string saved = read_file(file());
    // The save rewrites in place with CRLF ends. Each known key keeps its line and spelling but
    // gets the value now held, such as the normalised 100, 1 and 10. Duplicate, unknown and
    // non-pair lines stay verbatim, and missing keys follow in default order.
    EXPECT_TRUE(saved.starts_with("; kept comment\r\n[FtpSettings]\r\nServerPort=21\r\nmaxloglines=100\r\nautoban=1\r\n"
                                  "autoban_logins=10\r\nsafefiletransfer=1\r\nserverport=2222\r\nunknownkey=stays\r\n"
                                  "a line without equals\r\nstartonstartup=0\r\n"))
        << saved;
    // The added keys end before the blank line, and everything from [window] on is kept verbatim
    // apart from CRLF ends, the cut-off line included.
    EXPECT_NE(saved.find("tftp_rename_if_exists=1\r\nbindaddress=\r\n\r\n[window]\r\ntop=10\r\nleft=20\r\n[ftpsettings]\r\ntimeout_idle=5\r\ntftp_por\r\n"),
              std::string::npos)
        << saved;
}

TEST_F(SettingsFile, LegacyGreetingIsReadAndNeverWritten)
{
    // A file from before greetingtext2: the greeting stands in plain text under the old key.
    write_file(file(), "[ftpsettings]\r\ngreetingtext=Old style greeting\r\nserverport=2121\r\n");
    settings_.loadsettings();
    EXPECT_EQ(settings_.getgreetingtext(), "Old style greeting");
    ASSERT_TRUE(settings_.savesettings());
    const std::string saved = read_file(file());
    // The save leaves the old greetingtext line as it was and adds greetingtext2 holding the
    // greeting encoded.
    EXPECT_TRUE(saved.starts_with("[ftpsettings]\r\ngreetingtext=Old style greeting\r\nserverport=2121\r\n"
                                  "startonstartup=0\r\ngreetingtext2=T2xkIHN0eWxlIGdyZWV0aW5n\r\n"))
        << saved;

    // An empty greetingtext2 counts as absent, so the old key supplies the greeting.
    write_file(file(), "[ftpsettings]\r\ngreetingtext2=\r\ngreetingtext=Used when the new key is empty\r\n");
    settings_.loadsettings();
    EXPECT_EQ(settings_.getgreetingtext(), "Used when the new key is empty");
    write_file(file(), "[ftpsettings]\r\ngreetingtext2=TWFu\r\ngreetingtext=ignored\r\n");
    settings_.loadsettings();
    EXPECT_EQ(settings_.getgreetingtext(), "Man");
}

TEST_F(SettingsFile, AllowAnonymousShowsTheBoxOnce)
{
    write_file(file(), "[ftpsettings]\r\nallowanonymous=1\r\n");
    settings_.loadsettings();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0], "Anonymous account moved to normal accounts listing.\rYou may need to redefine anonumous account settings.");
    ASSERT_TRUE(settings_.savesettings());
    // The save writes allowanonymous=0, so reloading the file shows no second box.
    EXPECT_NE(read_file(file()).find("\r\nallowanonymous=0\r\n"), std::string::npos);
    settings_.loadsettings();
    EXPECT_EQ(boxes_.size(), 1u);
}

TEST_F(SettingsFile, UnwritableFileThrowsAndLeavesTheRecord)
{
    settings_.loadsettings();
    settings_.webinterfaceusers = "admin=plain;";
    settings_.setmainpath((folder_ / "missing folder").string());
    EXPECT_THROW(settings_.savesettings(), std::runtime_error);
    // A failed save leaves the users list in memory as it was, with the plain password still
    // there.
    EXPECT_EQ(settings_.getwebinterfaceusers(), "admin=plain;");  // not replaced by a hash

    fs::create_directories(folder_ / "taken" / "FtpSettings.LST");  // a folder in the way: not readable as a file
    settings_.setmainpath((folder_ / "taken").string());
    EXPECT_THROW(settings_.savesettings(), std::runtime_error);

    // Root ignores the read-only mode set below, so the rest only runs for other users.
    if (::geteuid() == 0) return;  // root writes into read-only folders
    settings_.setmainpath(folder_.string());
    ASSERT_TRUE(settings_.savesettings());
    const std::string before = read_file(file());
    // Read and search only: nothing new can be created in the folder.
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
    settings_.serverport = 1;
    EXPECT_THROW(settings_.savesettings(), std::runtime_error);
    EXPECT_EQ(read_file(file()), before);
}

// A port has 16 bits: a value out of range is not taken modulo 65536 (70000 would listen on
// 4464) but replaced by the key's default, with a log line that says so.
TEST_F(SettingsFile, PortsOutOfRangeTakeTheirDefaultWithALogLine)
{
    write_file(file(), "[ftpsettings]\r\nserverport=70000\r\nssl_port=65535\r\nwebinterfaceport=65536\r\n"
                       "tftp_port=-1\r\npasvrangestart=100000\r\npasvrangesize=50100\r\n");
    std::string text;
    korvel::common::TDateTime time;
    // Drains the system log first, so only lines from this load are compared.
    while (korvel::logging::takesystemlog(text, time)) {}
    settings_.loadsettings();
    EXPECT_EQ(settings_.getserverport(), 21);
    EXPECT_EQ(settings_.getssl_port(), 65535);
    EXPECT_EQ(settings_.getwebinterfaceport(), 4993);
    EXPECT_EQ(settings_.gettftp_port(), 69);
    // pasvrangestart is checked like a port, with 0 as its default.
    EXPECT_EQ(settings_.getpasvrangestart(), 0);
    EXPECT_EQ(settings_.getpasvrangesize(), 50100);
    std::vector<std::string> lines;
    while (korvel::logging::takesystemlog(text, time)) lines.push_back(text);
    EXPECT_EQ(lines, (std::vector<std::string>{"- serverport=70000 is not a port number, 21 is used",
                                               "- webinterfaceport=65536 is not a port number, 4993 is used",
                                               "- tftp_port=-1 is not a port number, 69 is used",
                                               "- pasvrangestart=100000 is not a port number, 0 is used"}));
}

TEST_F(SettingsFile, GettersWaitForALoadInProgress)
{
    // Getters under the lock during loads and saves on another thread: no torn strings (ASan/UBSan).
    settings_.loadsettings();
    settings_.servertitle = std::string(1000, 'x');
    ASSERT_TRUE(settings_.savesettings());
    // Each reload assigns the same 1000-character title while this thread reads it 2000 times, so
    // any other size means a read saw a string mid-assignment.
    std::thread writer([this] {
        for (int k = 0; k < 50; ++k) settings_.loadsettings();
    });
    for (int k = 0; k < 2000; ++k) ASSERT_EQ(settings_.getservertitle().size(), 1000u);
    writer.join();
}
