// The session policy behind a real engine on loopback, with the real shared lists.

#include <future>

#include "common/password_hash.hpp"

#include "ftp/policy/tests/policy_fixture.hpp"

namespace korvel::ftp::policy::test {
namespace {

TEST(MaskedCommand, HidesEveryPasswordWord)
{
    const struct {
        const char *keyword, *params, *logged;
    } cases[] = {
        {"USER", "bob", "USER bob"},
        {"PASS", "secret word", "PASS ********"},
        {"pass", "", "pass ********"},
        {"SITE PSWD", "old new", "SITE PSWD ******** ********"},
        {"SITE PSWD", "\"old one\" new", "SITE PSWD ******** ******** ********"},
        {"SITE", "pswd old new", "SITE pswd ******** ********"},
        {"SITE", "PSWD", "SITE PSWD"},
        {"SITE", "PSWDX old", "SITE PSWDX old"},
        {"SITE EXEC", "run me", "SITE EXEC run me"},
    };
    for (const auto& c : cases) EXPECT_EQ(masked_command(c.keyword, c.params), c.logged) << c.keyword << " " << c.params;
}

TEST_F(PolicyOnLoopback, SessionLifeIsListedCountedAndLogged)
{
    add_account("bob", "bobpw", (folder.path() / "bob").string());
    start();
    EXPECT_TRUE(log.wait_system("- Server started (Port " + std::to_string(port) + ")"));
    {
        FtpClient c(port);
        EXPECT_EQ(c.reply(), "220 FTP Server ready.");
        ASSERT_TRUE(wait_entries(c.key(), 1));
        EXPECT_EQ(accounts.clients().back().action, "CONNECT");
        EXPECT_EQ(statistics.stats_runconnections(), 1);

        EXPECT_EQ(c.cmd("HOST ftp.example.com"), "220 HOST Ok, FTP Server ready.");
        EXPECT_TRUE(log.wait_system("ftp.example.com> " + c.key() + "> Set host to ftp.example.com"));
        ASSERT_TRUE(wait_entries(c.key(), 2));  // the CONNECT entry and the HOST entry
        EXPECT_EQ(c.cmd("HOST other.example.com"), "220 HOST Ok, FTP Server ready.");
        EXPECT_TRUE(wait_entries(c.key(), 2));  // a repeated HOST does not add more entries

        EXPECT_EQ(c.user_pass("bob", "bobpw"), "230 User bob logged in.");
        const std::string home = (folder.path() / "bob").string() + "/";
        EXPECT_TRUE(log.wait_system("other.example.com> " + c.key() + "> Authenticated as bob (" + home + ")"));
        EXPECT_EQ(statistics.stats_runsessions(), 1);
        EXPECT_EQ(accounts.clients().back().user, "bob");
        EXPECT_EQ(c.cmd("PWD").substr(0, 3), "257");

        EXPECT_EQ(c.cmd("REIN"), "421 Reinitialise unavailable.");
        EXPECT_TRUE(log.wait_system("other.example.com> " + c.key() + ", bob> Re-Initialize"));
        EXPECT_EQ(c.cmd("LANG EN"), "504 EN unknown.");
        EXPECT_EQ(c.cmd("NOOP").substr(0, 3), "200");  // the session is still logged in

        // The communication log: the USER line in full, the password masked.
        EXPECT_TRUE(log.wait_comm(c.key() + "> Recv: USER bob"));
        EXPECT_TRUE(log.wait_comm(c.key() + "> Recv: PASS ********"));
        EXPECT_TRUE(log.wait_comm(c.key() + "> Sent: 230 User bob logged in."));
        for (const auto& line : log.comm()) EXPECT_EQ(line.find("bobpw"), std::string::npos) << line;
        c.send("QUIT");
        c.reply();
        ASSERT_TRUE(wait_entries(c.key(), 0));  // every entry of the key went at disconnect
        EXPECT_TRUE(log.wait_system("other.example.com> " + c.key() + "> Disconnected"));
    }
    server->Stop();
    EXPECT_TRUE(log.wait_system("- Server stopped"));
    for (const auto& line : log.system()) EXPECT_EQ(line.find("bobpw"), std::string::npos) << line;
}

TEST_F(PolicyOnLoopback, UserNameFormsAndTheAnonymousFallback)
{
    add_account("bob", "bobpw", (folder.path() / "bob").string());
    add_account("off", "offpw", (folder.path() / "off").string(), false);
    set_anonymous(true);
    start();
    const struct {
        const char *user, *password, *reply, *logged_user;
    } cases[] = {
        // The user part of "host|user" is the session's user name from now on.
        {"files.example.com|bob", "bobpw", "230 User bob logged in.", "bob"},
        {"anonymous", "x@y", "230 User Anonymous logged in.", "Anonymous"},
        {"ANONYMOUS", "", "230 User Anonymous logged in.", "Anonymous"},
        {"Anonymous", "whatever", "230 User Anonymous logged in.", "Anonymous"},
        {"bob", "wrong", "230 User Anonymous logged in.", "Anonymous"},
        {"nobody", "pw", "230 User Anonymous logged in.", "Anonymous"},
        {"h|nobody", "pw", "230 User Anonymous logged in.", "Anonymous"},
        // A disabled account with its right password is refused, Anonymous or not.
        {"off", "offpw", "530 Login incorrect.", "off"},
    };
    for (const auto& t : cases) {
        FtpClient c(port);
        c.reply();
        EXPECT_EQ(c.user_pass(t.user, t.password), t.reply) << t.user;
        if (std::string(t.reply).starts_with("230")) {
            EXPECT_TRUE(log.wait_system(accounts.getclienthost(c.key()) + "> " + c.key() + "> Authenticated as " +
                                        t.logged_user + " (" + accounts.gethome(t.logged_user, t.password) + "/)"))
                << t.user;
            // The reply names the session's user name: later checks find the account by it.
            EXPECT_GE(accounts.findaccount(t.logged_user, t.password), 0) << t.user;
        } else {
            EXPECT_TRUE(log.wait_system("> " + c.key() + "> Failed to authenticate as " + std::string(t.logged_user)));
        }
    }
}

TEST_F(PolicyOnLoopback, HostPartOfTheUserNameIsRecorded)
{
    add_account("bob", "bobpw", (folder.path() / "bob").string());
    start();
    FtpClient c(port);
    c.reply();
    EXPECT_EQ(c.user_pass("files.example.com|bob", "bobpw"), "230 User bob logged in.");
    EXPECT_TRUE(log.wait_system("files.example.com> " + c.key() + "> Set host to files.example.com"));
    EXPECT_EQ(accounts.getclienthost(c.key()), "files.example.com");
}

TEST_F(PolicyOnLoopback, TwoAccountsOfOneNameAreToldApartByPassword)
{
    add_account("bob", "first", (folder.path() / "one").string());
    add_account("bob", "second", (folder.path() / "two").string());
    start();
    for (const auto& [password, home] : {std::pair{"first", "one"}, std::pair{"second", "two"}}) {
        FtpClient c(port);
        c.reply();
        EXPECT_EQ(c.user_pass("bob", password), "230 User bob logged in.");
        EXPECT_TRUE(log.wait_system("> " + c.key() + "> Authenticated as bob (" + (folder.path() / home).string() + "/)"));
    }
    FtpClient c(port);
    c.reply();
    EXPECT_EQ(c.user_pass("bob", "third"), "530 Login incorrect.");  // Anonymous is disabled by default
}

TEST_F(PolicyOnLoopback, DomainAliasGivesTheHomeAtLogin)
{
    add_account("bob", "bobpw", (folder.path() / "bob").string());
    const std::string root = (folder.path() / "site").string();
    std::filesystem::create_directories(root);
    ASSERT_TRUE(aliases.domainalias_add("*.example.com", root));
    {
        std::lock_guard g(settings.lock);
        settings.enable_domainaliases = true;
    }
    start();
    {
        FtpClient c(port);  // by the HOST command
        c.reply();
        c.cmd("HOST www.example.com");
        EXPECT_EQ(c.user_pass("bob", "bobpw"), "230 User bob logged in.");
        EXPECT_TRUE(log.wait_system("www.example.com> " + c.key() + "> Authenticated as bob (" + root + "/)"));
    }
    {
        FtpClient c(port);  // by the host part of the user name
        c.reply();
        EXPECT_EQ(c.user_pass("ftp.example.com|bob", "bobpw"), "230 User bob logged in.");
        EXPECT_TRUE(log.wait_system("ftp.example.com> " + c.key() + "> Authenticated as bob (" + root + "/)"));
    }
    {
        FtpClient c(port);  // a host no alias matches keeps the account's home
        c.reply();
        EXPECT_EQ(c.user_pass("ftp.other.org|bob", "bobpw"), "230 User bob logged in.");
        EXPECT_TRUE(log.wait_system("ftp.other.org> " + c.key() + "> Authenticated as bob (" +
                                    (folder.path() / "bob").string() + "/)"));
    }
    // Only the HOST command's value counts as an alias session.
    EXPECT_EQ(aliases.items().at(0).sessions, 1);
}

TEST_F(PolicyOnLoopback, FailedLoginsBanTheAddressWhileTheOpenSessionGoesOn)
{
    add_account("bob", "bobpw", (folder.path() / "bob").string());
    {
        std::lock_guard g(settings.lock);
        settings.autoban = true;
        settings.autoban_logins = 3;
        settings.autoban_minutes = 1;
    }
    start();
    FtpClient first(port);
    first.reply();
    ASSERT_EQ(first.user_pass("bob", "bobpw"), "230 User bob logged in.");

    FtpClient attacker(port);
    attacker.reply();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(attacker.user_pass("bob", "wrong" + std::to_string(i)), "530 Login incorrect.") << i;
    EXPECT_EQ(attacker.user_pass("bob;x=y", "wrong"), "501 Banned");  // autoban_logins + 1
    EXPECT_TRUE(log.wait_system("> 127.0.0.1, Anonymous> AutoBan (login)"));
    EXPECT_EQ(settings.getbannedlist(), "127.0.0.1=autoban (login);");  // one entry, nothing injected
    EXPECT_TRUE(settings.isbanned("127.0.0.1"));

    const auto connections = statistics.stats_runconnections();
    FtpClient refused(port);
    EXPECT_EQ(refused.line(), "421 Connection not allowed");
    EXPECT_TRUE(refused.closed_by_peer());
    EXPECT_TRUE(log.wait_system(refused.key() + "> Not allowed to Connect"));
    EXPECT_EQ(statistics.stats_runconnections(), connections);  // not counted, not listed
    EXPECT_TRUE(wait_entries(refused.key(), 0));

    EXPECT_EQ(first.cmd("NOOP").substr(0, 3), "200");  // the open sessions keep working
    EXPECT_EQ(attacker.cmd("PWD").substr(0, 3), "530");
    // ... but a banned address never logs in, not even with the right password on a connection
    // it opened before the ban.
    EXPECT_EQ(attacker.user_pass("bob", "bobpw"), "501 Banned");
}

// An empty home would serve "/", a relative one a folder below wherever the server runs, a
// missing one nothing at all: such an account is refused, with a line that names it and why.
TEST_F(PolicyOnLoopback, AccountWithoutAUsableHomeCannotLogIn)
{
    add_account("bob", "bobpw", (folder.path() / "bob").string());
    const std::string missing = (folder.path() / "gone").string();
    const struct {
        const char* home;
        std::string reason;
    } cases[] = {
        {"", "no home directory set"},
        {"relative/home", "home directory \"relative/home\" is not an absolute path"},
        {missing.c_str(), "home directory \"" + missing + "\" does not exist"},
    };
    start();
    const int bob = accounts.findaccountbyname("bob");
    for (const auto& t : cases) {
        accounts::TFtpUserData a;
        ASSERT_TRUE(accounts.getaccount(bob, a));
        a.home = t.home;
        ASSERT_TRUE(accounts.modifyaccount(bob, a));
        FtpClient c(port);
        c.reply();
        EXPECT_EQ(c.user_pass("bob", "bobpw"), "530 Login incorrect.") << t.home;
        EXPECT_EQ(c.cmd("SIZE /etc/passwd"), "530 Please login with USER and PASS.") << t.home;
        EXPECT_TRUE(log.wait_system("> " + c.key() + "> Login refused for bob: " + t.reason)) << t.home;
    }
}

TEST_F(PolicyOnLoopback, OnlyImportantLinesLeaveOutTheMinorOnes)
{
    add_account("bob", "bobpw", (folder.path() / "bob").string());
    {
        std::lock_guard g(settings.lock);
        settings.log_onlyimportant = true;
    }
    start();
    std::string key;
    {
        FtpClient c(port);
        key = c.key();
        c.reply();
        EXPECT_EQ(c.user_pass("bob", "nope"), "530 Login incorrect.");
        EXPECT_EQ(c.user_pass("bob", "bobpw"), "230 User bob logged in.");
    }
    ASSERT_TRUE(wait_entries(key, 0));
    EXPECT_TRUE(log.wait_system("> " + key + "> Authenticated as bob (" + (folder.path() / "bob").string() + "/)"));
    log.settle();
    EXPECT_FALSE(log.has_system("> " + key + "> Failed to authenticate as bob"));
    EXPECT_FALSE(log.has_system("> " + key + "> Disconnected"));
}

TEST_F(PolicyOnLoopback, IdleSessionIsTimedOutWithALogLine)
{
    add_account("bob", "bobpw", (folder.path() / "bob").string());
    start();
    server->TimeoutSecsIdle = 1;
    FtpClient c(port);
    c.reply();
    ASSERT_EQ(c.user_pass("bob", "bobpw"), "230 User bob logged in.");
    EXPECT_EQ(c.reply().substr(0, 38), "421 Connection closed, timed out after");
    EXPECT_TRUE(log.wait_system("> " + c.key() + ", bob> Timed out"));
}

// Password checks run off the network loops: a storm of wrong passwords (each a fresh argon2id
// verification) does not hold up the commands of a session that is already logged in. With one
// network loop, checks run on it would queue up behind each other in front of every NOOP.
TEST_F(PolicyOnLoopback, LoginStormDoesNotDelayOtherSessions)
{
    add_account("bob", "bobpw", (folder.path() / "bob").string());
    const std::string stored = common::hash_password("x");
    const auto hash_start = std::chrono::steady_clock::now();
    common::verify_password(stored, "y");
    const auto one_check = std::chrono::steady_clock::now() - hash_start;

    server = std::make_unique<engine::TFtpServer>();
    server->NetworkThreads = 1;
    server->Addr = "127.0.0.1";
    server->Port = "0";
    policy.assign(*server);
    server->Start();
    port = server->ListenPort();

    FtpClient steady(port);
    steady.reply();
    ASSERT_EQ(steady.user_pass("bob", "bobpw"), "230 User bob logged in.");

    constexpr int kAttackers = 16;
    std::atomic<int> running{kAttackers};
    std::vector<std::thread> storm;
    for (int t = 0; t < kAttackers; ++t)
        storm.emplace_back([&, t] {
            for (int round = 0; round < 2; ++round) {
                FtpClient c(port);
                c.reply();
                for (int i = 0; i < 4; ++i) c.user_pass("bob", "w" + std::to_string(t * 100 + round * 10 + i));
            }
            --running;
        });
    std::chrono::steady_clock::duration worst{};
    int noops = 0;
    while (running > 0) {
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(steady.cmd("NOOP").substr(0, 3), "200");
        worst = std::max(worst, std::chrono::steady_clock::now() - before);
        ++noops;
        std::this_thread::sleep_for(10ms);
    }
    for (auto& t : storm) t.join();
    EXPECT_GT(noops, 3);
    // Generous: a loop that ran the checks would keep a NOOP waiting for many of them.
    EXPECT_LT(worst, 4 * one_check + 100ms)
        << "worst NOOP " << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms, one check "
        << std::chrono::duration_cast<std::chrono::milliseconds>(one_check).count() << " ms";
}

}  // namespace
}  // namespace korvel::ftp::policy::test
