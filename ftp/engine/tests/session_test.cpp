// Control sessions over loopback: parsing, login, session commands, limits and time-outs.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support/ftp_client.hpp"
#include "common/test_support/reported_errors.hpp"
#include "common/test_support/wait_until.hpp"
#include "test_host.hpp"

using namespace korvel::ftp::engine;
using namespace korvel::ftp::engine::testing;
using namespace korvel::common::test_support;

namespace {

// Drives the engine's control channel through real loopback connections. Each test builds a
// TestHost, sets options, limits or hooks on its server before start(), then talks to it with
// FtpClient and checks reply lines, hook counters or reported errors. run_cases sends Case rows in
// order on one connection, so each row sees the state the earlier rows left. The time-out and
// login-delay tests depend on wall-clock waits of a second or two. ReportedErrors is declared
// outside the host's scope so that reports made while the host shuts down are still collected.
struct Case {
    const char* command;
    const char* reply;  // expected start of the reply
};

// Only the start of each reply is compared, and a failure prints both the command and the full
// reply.
void run_cases(FtpClient& c, const std::vector<Case>& cases)
{
    for (const auto& [command, expected] : cases) {
        const std::string r = c.cmd(command);
        EXPECT_TRUE(r.starts_with(expected)) << command << " -> " << r;
    }
}

}  // namespace

TEST(Session, CommandsBeforeLogin)
{
    TestHost host;
    host.start();
    FtpClient c(host.port());
    EXPECT_EQ(c.line(), "220 Test server ready.");
    // Before login, NOOP, STRU, ABOR and HOST are answered, EPSV, PWD and RETR ask for login, and
    // STAT is unknown. HOST is judged only until USER is sent; after that it gets 503.
    run_cases(c, {
                     {"NOOP hello", "200 Ok. Parameter was 'hello'."},
                     {"noop", "200 Ok. Parameter was ''."},
                     {"NO-OP", "500 'NO': command not understood."},
                     {"STAT", "500 'STAT': command not understood."},
                     {"EPSV", "530 Please login with USER and PASS."},
                     {"  ", "500 '': command not understood."},
                     {"PASS x", "503 Login with USER first."},
                     {"PWD", "530 Please login with USER and PASS."},
                     {"RETR a", "530 Please login with USER and PASS."},
                     {"STRU F", "200 Ok. STRU parameter 'F' ignored."},
                     {"HOST [::1", "501 Syntax error in parameter."},
                     {"HOST ab", "501 Syntax error in parameter."},
                     {"HOST example.com", "504 HOST unknown or not allowed."},
                     {"REIN", "421 Reinitialise unavailable."},
                     {"ABOR", "225 ABOR command successful."},
                     {"USER bob", "331 Password required for bob."},
                     {"HOST example.com", "503 HOST no longer allowed."},
                     {"USER anna", "331 Password required for anna."},  // a second USER restates the name
                     {"PASS secret", "230 User anna logged in."},
                 });
}

TEST(Session, CommandsAfterLogin)
{
    TestHost host;
    host.start();
    FtpClient c(host.port());
    c.login();
    // TYPE X is refused with the whole line quoted. MODE Z is refused because the host's options
    // lack compression. REST reads text that is not a number as offset 0 but refuses a number that
    // overflows. The MODE Z LEVEL value must be entirely a number within range, so 5x, 0x5 and 12
    // fail while +3 passes.
    run_cases(c, {
                     {"SYST", "215 UNIX Type: L8 Brakkel"},
                     {"PWD", "257 \"/\" is current directory."},
                     {"XPWD", "257 \"/\" is current directory."},
                     {"TYPE I", "200 Type set to I."},
                     {"TYPE a n", "200 Type set to a n."},
                     {"TYPE X", "500 'TYPE X': command not understood."},
                     {"MODE", "501 Missing argument for MODE"},
                     {"MODE s", "200 MODE S Ok"},
                     {"MODE Z", "502 MODE Z not supported"},
                     {"MODE B", "502 MODE B not supported"},
                     {"REST 100", "350 REST supported. Ready to resume at byte offset 100."},
                     {"REST abc", "350 REST supported. Ready to resume at byte offset 0."},
                     {"REST 99999999999999999999", "501 Required byte offset parameter bad or missing."},
                     {"PORT 127,0,0,1,4,1", "200 Port command successful."},
                     {"PORT 10,0,0,1,4,1", "501 Invalid PORT command."},  // not the client's address
                     {"PORT 127,0,0,1,x", "501 Invalid PORT command."},
                     {"CLNT some client 1.0", "200 Noted OK."},
                     {"LANG", "200 EN* Ok."},
                     {"LANG fr", "504 FR unknown."},
                     {"OPTS UTF8 MAYBE", "501 UTF8 MAYBE is invalid."},
                     {"OPTS UTF8 ON", "200 UTF8 ON Ok."},
                     {"OPTS utf-8 off", "200 UTF8 OFF Ok."},
                     {"OPTS MODE Z LEVEL 5", "200 MODE Z LEVEL set to 5 Ok."},
                     {"OPTS MODE Z LEVEL 12", "501 MODE Z LEVEL 12 is invalid."},
                     {"OPTS MODE Z LEVEL +3", "200 MODE Z LEVEL set to 3 Ok."},
                     {"OPTS MODE Z LEVEL 5x", "501 MODE Z LEVEL 5x is invalid."},
                     {"OPTS MODE Z LEVEL 0x5", "501 MODE Z LEVEL 0x5 is invalid."},
                     {"OPTS MODE Z LEVEL -", "501 MODE Z LEVEL - is invalid."},
                     {"OPTS MODE Z LEVEL 99999999999", "501 MODE Z LEVEL 99999999999 is invalid."},
                     {"OPTS MODE Z LEVEL", "501 MODE Z LEVEL is invalid."},
                     {"OPTS FOO", "501 FOO is invalid."},
                     {"SITE  zone", "210 UTC"},
                     {"SITE FOO", "500 'SITE FOO': command not understood."},
                 });
}

TEST(Session, FeatListsTheExtensions)
{
    TestHost host;
    host.server.Options.add(ftpsEnableUtf8);
    host.server.OnSiteExec = [](TFtpServer&, TFtpCtrlSocket&, std::string&, std::string&) {};
    host.start();
    FtpClient c(host.port());
    c.login();
    // With ftpsEnableUtf8 and an OnSiteExec hook set, the whole FEAT text is pinned, order
    // included. MODE Z is absent because compression is not enabled.
    EXPECT_EQ(c.cmd("FEAT"),
              "211-Extensions supported:\n HOST\n SIZE\n REST STREAM\n EPRT\n EPSV\n MDTM\n MDTM YYYYMMDDHHMMSS[+-TZ] filename\n"
              " MLST size*;type*;perm*;create*;modify*;\n MFMT\n MD5\n XCRC \"filename\" start end\n"
              " XMD5 \"filename\" start end\n CLNT\n SITE INDEX;ZONE;EXEC;CMLSD;DMLSD\n XCMLSD\n XDMLSD\n UTF8\n"
              " LANG EN*\n OPTS MODE;UTF8;\n211 END");
}

TEST(Session, TelnetBytesAndUtf8Detection)
{
    TestHost host;
    host.server.Options.add(ftpsEnableUtf8);
    host.server.Options.add(ftpsAutoDetectCodePage);
    // page starts at 1, so reading 0 later proves the hook ran and stored the session's code page.
    std::atomic<unsigned> page{1};
    host.server.OnClientCommand = [&](TFtpServer&, TFtpCtrlSocket& c, std::string&, std::string&, std::string&) {
        page = c.CurrentCodePage();
    };
    host.start();
    FtpClient c(host.port());
    c.line();
    // IAC IP vanishes; IAC IAC is one byte 255.
    EXPECT_EQ(c.cmd("NO\xFF\xF4OP a\xFF\xFF"), "200 Ok. Parameter was 'a\xFF'.");
    // ABOR as inetutils-ftp sends it: IAC IP IAC, the last byte urgent, then DM and the verb.
    ASSERT_EQ(::send(c.socket().fd(), "\xFF\xF4\xFF", 3, MSG_OOB), 3);
    // The urgent bytes must be discarded so that what follows reads as a plain ABOR line.
    EXPECT_EQ(c.cmd("\xF2" "ABOR"), "225 ABOR command successful.");
    EXPECT_EQ(page.load(), 0u);
    // Malformed UTF-8 changes nothing; a decomposed é switches to UTF-8 and is composed (NFC).
    c.cmd("NOOP \xC0\x80");
    EXPECT_EQ(page.load(), 0u);
    EXPECT_EQ(c.cmd("NOOP e\xCC\x81"), "200 Ok. Parameter was '\xC3\xA9'.");
    c.cmd("NOOP plain");
    // The later command's hook still sees 65001, so the switch made by the decomposed é lasts for
    // the session.
    EXPECT_EQ(page.load(), 65001u);
}

TEST(Session, BareLineFeedAndPartialLines)
{
    TestHost host;
    host.start();
    FtpClient c(host.port());
    c.line();
    // The 50 ms pause makes the first command arrive in two pieces, and the server must hold "NO"
    // until the rest comes. The bare LF then ends a line just as CR LF does.
    c.send_raw("NO");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.send_raw("OP 1\nNOOP 2\r\n");
    EXPECT_EQ(c.line(), "200 Ok. Parameter was '1'.");
    EXPECT_EQ(c.line(), "200 Ok. Parameter was '2'.");
}

TEST(Session, LineWithoutLineFeedIsOverAndCloses)
{
    TestHost host;
    host.start();
    FtpClient c(host.port());
    c.line();
    // 20000 bytes with no line end go past the line limit, and the server answers 500 and closes
    // instead of waiting.
    c.send_raw(std::string(20000, 'A'));
    EXPECT_EQ(c.line(), "500 Command too long");
    EXPECT_TRUE(c.closed_by_peer());
}

TEST(Session, HookExceptionBecomesFailureReplyAndSessionStays)
{
    TestHost host;
    host.server.OnValidateDele = [](TFtpServer&, TFtpCtrlSocket&, std::string&, bool&) { throw HookRefusal("No way"); };
    host.server.OnChangeDirectory = [](TFtpServer&, TFtpCtrlSocket&, const std::string&, bool&) {
        throw std::runtime_error("Denied here");
    };
    // ftpsEnableUtf8 is removed so that OPTS UTF8 ON gets its refusal.
    host.server.Options.remove(ftpsEnableUtf8);
    host.start();
    FtpClient c(host.port());
    c.login();
    EXPECT_EQ(c.cmd("OPTS UTF8 ON"), "501 UTF8 not supported is invalid.");
    // The text of a HookRefusal becomes the whole reply after 501. Any other exception is appended
    // to the command's own failure text, as the CWD row shows. The PWD afterwards shows the
    // directory did not change and the session is still alive.
    EXPECT_EQ(c.cmd("DELE x"), "501 No way");
    EXPECT_EQ(c.cmd("CWD /"), "501 CWD failed. Denied here");
    EXPECT_EQ(c.cmd("PWD"), "257 \"/\" is current directory.");
}

TEST(Session, ClientCommandAndAnswerHooks)
{
    TestHost host;
    // Setting the answer makes the engine send it without running the command. Rewriting the
    // keyword and parameters runs a different command in its place.
    host.server.OnClientCommand = [](TFtpServer&, TFtpCtrlSocket&, std::string& k, std::string& p, std::string& a) {
        if (k == "XYZZY") a = "200 Nothing happens.";
        if (k == "ALIAS") {
            k = "NOOP";
            p = "aliased";
        }
    };
    // The answer hook sees each reply before it goes out, here rewriting the QUIT reply; the
    // connection still closes afterwards.
    host.server.OnAnswerToClient = [](TFtpServer&, TFtpCtrlSocket&, std::string& a) {
        if (a.starts_with("221")) a = "221 See you.";
    };
    host.start();
    FtpClient c(host.port());
    c.line();
    EXPECT_EQ(c.cmd("XYZZY"), "200 Nothing happens.");
    EXPECT_EQ(c.cmd("ALIAS"), "200 Ok. Parameter was 'aliased'.");
    EXPECT_EQ(c.cmd("QUIT"), "221 See you.");
    EXPECT_TRUE(c.closed_by_peer());
}

TEST(Session, ClientLimitRefusesAfterConnectHook)
{
    TestHost host;
    host.server.MaxClients = 2;
    std::atomic<int> connects{0}, disconnects{0};
    host.server.OnClientConnect = [&](TFtpServer&, TFtpCtrlSocket&, int) { ++connects; };
    host.server.OnClientDisconnect = [&](TFtpServer&, TFtpCtrlSocket&, int) { ++disconnects; };
    host.start();
    FtpClient a(host.port()), b(host.port());
    EXPECT_TRUE(a.line().starts_with("220"));
    EXPECT_TRUE(b.line().starts_with("220"));
    FtpClient third(host.port());
    EXPECT_EQ(third.line(), "421 Too many users connected.");
    EXPECT_TRUE(third.closed_by_peer());
    // The connect hook runs for the third client before it is refused, and so does its disconnect
    // hook. The counters therefore read 3 and 1 while ClientCount stays at 2.
    EXPECT_EQ(connects.load(), 3);
    EXPECT_TRUE(wait_until([&] { return disconnects.load() >= 1; }));
    EXPECT_EQ(disconnects.load(), 1);
    EXPECT_EQ(host.server.ClientCount(), 2);
}

TEST(Session, DelayedLoginRefusalsThenConnectionRefused)
{
    TestHost host;
    host.server.MaxAttempts = 3;       // refusals after the first (3 / 3) are held back
    host.server.TimeoutSecsLogin = 2;  // ... by min(2, 2 x failures) seconds
    host.start();
    FtpClient c(host.port());
    c.line();
    c.cmd("USER anna");
    EXPECT_EQ(c.cmd("PASS wrong"), "530 Login incorrect.");  // at once
    c.cmd("USER anna");
    const auto t0 = std::chrono::steady_clock::now();
    // A 6000 ms read limit leaves room for the held-back refusal, which must take about 2 s or
    // more.
    EXPECT_EQ(c.cmd("PASS wrong", 6000), "530 Login incorrect.");
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    c.cmd("USER anna");
    // The third failure reaches MaxAttempts, so it gets 421 instead of 530 and the session closes.
    EXPECT_EQ(c.cmd("PASS wrong", 6000), "421 Connection not allowed.");
    EXPECT_TRUE(c.closed_by_peer());
}

// Guesses pipelined on one connection: a USER must not end the refusal held back before it, so
// every guess waits for that refusal and the attempt limit ends the session.
TEST(Session, PipelinedGuessesMeetTheHeldBackRefusalsAndTheAttemptLimit)
{
    TestHost host;
    host.server.MaxAttempts = 6;       // refusals after the second are held back ...
    host.server.TimeoutSecsLogin = 1;  // ... by a second each
    host.start();
    FtpClient c(host.port());
    c.line();
    std::string burst;
    for (int i = 0; i < 40; ++i) burst += "USER anna\r\nPASS guess" + std::to_string(i) + "\r\n";
    // All 40 guesses and the correct password go out in one write. With MaxAttempts at 6, only
    // five 530 replies come before the 421, so the session ends before the correct password is
    // read and no 230 appears.
    c.send_raw(burst + "USER anna\r\nPASS secret\r\n");
    std::vector<std::string> replies;
    for (std::string r; !(r = c.line(5000)).empty();) replies.push_back(r);
    const auto count = [&](const std::string& code) {
        return std::count_if(replies.begin(), replies.end(), [&](const std::string& r) { return r.starts_with(code); });
    };
    EXPECT_EQ(count("230"), 0);
    EXPECT_EQ(count("530"), 5);
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back(), "421 Connection not allowed.");
    EXPECT_TRUE(c.closed_by_peer());
}

// The idle clock restarts with whole command lines only: a client that trickles a byte at a time
// is timed out like a silent one, before login and after.
TEST(Session, TricklingBytesDoesNotKeepASessionOpen)
{
    for (const bool logged_in : {false, true}) {
        // Each pass gets its own host, so the limits hit in one pass cannot carry over into the
        // other.
        TestHost host;
        host.server.TimeoutSecsLogin = 1;
        host.server.TimeoutSecsIdle = 1;
        host.start();
        FtpClient c(host.port());
        if (logged_in) c.login();
        else c.line();
        std::string reply;
        // Single bytes never make a whole line, so after about a second the read that follows a
        // byte returns the time-out reply and the loop stops.
        for (int i = 0; i < 40 && reply.empty(); ++i) {  // a byte every 200 ms, for 8 s at most
            c.send_raw("N");
            reply = c.line(200);
        }
        EXPECT_TRUE(reply.starts_with("421 Connection closed, timed out after")) << logged_in << ": " << reply;
    }
}

TEST(Session, IdleClientTimesOut)
{
    TestHost host;
    host.server.TimeoutSecsLogin = 1;
    host.start();
    FtpClient c(host.port());
    c.line();
    // Before login, TimeoutSecsLogin alone sets the limit, and its value appears in the reply.
    EXPECT_EQ(c.line(4000), "421 Connection closed, timed out after 1 secs.");
    EXPECT_TRUE(c.closed_by_peer());
}

TEST(Session, TimeoutHookCanKeepTheSession)
{
    TestHost host;
    host.server.TimeoutSecsLogin = 1;
    std::atomic<int> asked{0};
    host.server.OnTimeout = [&](TFtpServer&, TFtpCtrlSocket&, std::uint32_t, bool& abort) {
        // The first call leaves abort false and keeps the session; the second sets it true, so the
        // hook runs exactly twice before the 421.
        abort = ++asked > 1;
    };
    host.start();
    FtpClient c(host.port());
    c.line();
    EXPECT_TRUE(c.line(5000).starts_with("421 Connection closed, timed out after"));
    EXPECT_EQ(asked.load(), 2);
}

TEST(Session, AHookThatThrowsOnTheTimerIsReportedAndTheSessionGoesOn)
{
    ReportedErrors reports;
    {
        TestHost host;
        host.server.TimeoutSecsLogin = 1;
        std::atomic<int> asked{0};
        host.server.OnTimeout = [&](TFtpServer&, TFtpCtrlSocket&, std::uint32_t, bool&) {
            // The throw on the first call is reported and does not end the session. The second
            // call leaves abort untouched and the session closes, so asked reaches 2.
            if (++asked == 1) throw std::runtime_error("lost the clock");
        };
        host.start();
        FtpClient c(host.port());
        c.line();
        EXPECT_TRUE(c.line(5000).starts_with("421 Connection closed, timed out after"));
        EXPECT_EQ(asked.load(), 2);
    }
    // ReportedErrors outlives the host, so this sees every report, and there is exactly one.
    EXPECT_EQ(reports.texts(), std::vector<std::string>{"Unexpected error in the FTP event timer: lost the clock"});
}

// Hooks that throw where no reply carries the failure: each is reported, the client still gets
// its reply and the session goes on.
TEST(Session, HooksThatThrowAreReportedAndTheClientIsStillAnswered)
{
    ReportedErrors reports;
    {
        TestHost host;
        host.server.OnAnswerToClient = [](TFtpServer&, TFtpCtrlSocket&, std::string& a) {
            if (a.starts_with("200 Ok.")) {
                // The hook changes the reply and then throws, and the client must get the engine's
                // unmodified reply, not the half change.
                a = "200 half changed";
                throw std::runtime_error("answer lost");
            }
        };
        host.server.OnDisplay = [](TFtpServer&, TFtpCtrlSocket&, const std::string&) {
            throw std::runtime_error("display lost");
        };
        host.server.OnAddVirtFiles = [](TFtpServer&, const TFtpCtrlSocket&, TWyxFileRecs&, int&,
                                        const std::function<bool()>&) { throw std::runtime_error("listing lost"); };
        std::atomic<int> disconnects{0};
        host.server.OnClientDisconnect = [&](TFtpServer&, TFtpCtrlSocket&, int) {
            ++disconnects;
            throw std::runtime_error("goodbye lost");
        };
        host.start();
        {
            FtpClient c(host.port());
            c.login();
            // The engine's own reply when the hook that rewrites it fails.
            EXPECT_EQ(c.cmd("NOOP"), "200 Ok. Parameter was ''.");
            // A listing job that fails on the worker answers as a failed job.
            EXPECT_EQ(c.cmd("LIST"), "451 Failed: Thread Processing Error.");
            EXPECT_EQ(c.cmd("NOOP"), "200 Ok. Parameter was ''.");
        }
        // Once the client's scope has ended, the disconnect hook fires and throws; waiting here
        // keeps the host alive until that report is made.
        EXPECT_TRUE(wait_until([&] { return disconnects.load() == 1; }));
    }
    // Each expected report is looked for on its own, so their order and any further reports go
    // unchecked.
    for (const std::string expected : {"Unexpected error in the answer hook: answer lost",
                                       "Unexpected error in the display hook: display lost",
                                       "Unexpected error in the worker job DIRECTORY: listing lost",
                                       "Unexpected error in the disconnect hook: goodbye lost"})
        EXPECT_TRUE(reports.contains(expected)) << expected;
}

TEST(Session, ReinAndHostWhenAllowed)
{
    TestHost host;
    host.server.OnRein = [](TFtpServer&, TFtpCtrlSocket&, bool& ok) { ok = true; };
    std::string seen;
    host.server.OnHost = [&](TFtpServer&, TFtpCtrlSocket&, const std::string& h, bool& ok) {
        seen = h;
        ok = true;
    };
    host.start();
    FtpClient c(host.port());
    c.line();
    // The hook receives the name trimmed of blanks and in lower case.
    EXPECT_EQ(c.cmd("HOST  FTP.Example.COM "), "220 HOST Ok, FTP Server ready.");
    EXPECT_EQ(seen, "ftp.example.com");
    c.cmd("USER anna");
    c.cmd("PASS secret");
    // REIN drops the login, so PWD asks for it again.
    EXPECT_EQ(c.cmd("REIN"), "220 Reinitialise Ok, FTP Server ready.");
    EXPECT_EQ(c.cmd("PWD"), "530 Please login with USER and PASS.");
}

TEST(Session, ClientThatDoesNotReadRepliesLosesNothing)
{
    TestHost host;
    host.start();
    FtpClient c(host.port());
    c.line();
    // Far more replies than the server queues for a reader that does not read (64 KiB).
    std::string burst;
    for (int i = 0; i < 20000; ++i) burst += "NOOP " + std::to_string(i) + "\r\n";
    // The sender runs on its own thread because its send can block once the server's replies back
    // up and it stops reading. The 300 ms pause lets that backlog form before reading starts, and
    // every reply must still arrive in order.
    std::thread writer([&] { c.send_raw(burst); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int got = 0;
    for (; got < 20000; ++got) {
        if (c.line() != "200 Ok. Parameter was '" + std::to_string(got) + "'.") break;
    }
    writer.join();
    EXPECT_EQ(got, 20000);
}

TEST(Session, ConnectHookThatClosesSendsItsRefusalAndNoGreeting)
{
    TestHost host;
    host.server.OnClientConnect = [](TFtpServer&, TFtpCtrlSocket& c, int) {
        // The hook's own refusal is the first line the client reads, and closing inside the hook
        // means no 220 greeting is sent.
        c.SendStr("421 Connection not allowed\r\n");
        c.Close();
    };
    host.start();
    FtpClient c(host.port());
    EXPECT_EQ(c.line(), "421 Connection not allowed");
    EXPECT_TRUE(c.closed_by_peer());
}

TEST(Session, StopKeepsSessionsAndStartListensAgain)
{
    TestHost host;
    std::atomic<int> starts{0}, stops{0};
    host.server.OnStart = [&](TFtpServer&) { ++starts; };
    host.server.OnStop = [&](TFtpServer&) { ++stops; };
    host.start();
    const std::uint16_t port = host.port();
    FtpClient kept(port);
    kept.login();
    host.server.Stop();
    EXPECT_FALSE(host.server.Active());
    // Stop closes only the listener: new connections fail while the logged-in session keeps
    // answering.
    EXPECT_THROW(FtpClient refused(port), std::runtime_error);
    EXPECT_EQ(kept.cmd("NOOP"), "200 Ok. Parameter was ''.");  // sessions stay
    // Port is set to the number used before, so Start listens there again.
    host.server.Port = std::to_string(port);
    host.server.Start();
    EXPECT_TRUE(host.server.Active());
    FtpClient again(port);
    EXPECT_TRUE(again.line().starts_with("220"));
    EXPECT_EQ(starts.load(), 2);
    EXPECT_EQ(stops.load(), 1);
    host.server.DisconnectAll();
    EXPECT_TRUE(kept.closed_by_peer());
    // An id with no session throws.
    EXPECT_THROW(host.server.Disconnect(123456), std::runtime_error);
}

// Two loops and a client on each (clients go round robin, the first to the listener's own loop):
// a hook on either loop stops the listener at once, waiting for no other loop, and its session
// answers on.
TEST(Session, StopFromAHookOnEitherLoopClosesTheListenerAndTheSessionGoesOn)
{
    TestHost host;
    host.server.NetworkThreads = 2;
    host.server.OnClientCommand = [](TFtpServer& server, TFtpCtrlSocket&, std::string& keyword, std::string&,
                                     std::string&) {
        // Stop is called from inside a hook on whichever loop serves the session, and the NOOP
        // reply must still arrive.
        if (keyword == "NOOP") server.Stop();
    };
    host.start();
    const std::uint16_t port = host.port();
    FtpClient on_listener_loop(port), on_other_loop(port);
    on_listener_loop.login();
    on_other_loop.login();
    for (FtpClient* client : {&on_listener_loop, &on_other_loop}) {
        EXPECT_EQ(client->cmd("NOOP"), "200 Ok. Parameter was ''.");
        EXPECT_FALSE(host.server.Active());
        EXPECT_EQ(host.server.ListenPort(), 0);
        EXPECT_THROW(FtpClient refused(port), std::runtime_error);
        // Restarting on the same port readies the listener for the next pass; both sessions stay
        // connected, as the final ClientCount of 2 shows.
        host.server.Port = std::to_string(port);
        host.server.Start();
    }
    EXPECT_EQ(host.server.ClientCount(), 2);
}

// Work posted to a session that throws is reported as an error of the engine's loop; the loop,
// and the session on it, carry on.
TEST(Session, PostedWorkThatThrowsIsReportedAndTheLoopGoesOn)
{
    ReportedErrors reports;
    {
        TestHost host;
        host.server.NetworkThreads = 1;  // the posted work runs before the next command is read
        host.start();
        FtpClient c(host.port());
        c.login();
        ASSERT_EQ(host.server.ClientIds().size(), 1u);
        // PostToClient returns true for an id that has a session, and the work then throws on that
        // session's loop.
        EXPECT_TRUE(host.server.PostToClient(host.server.ClientIds().front(), [](TFtpCtrlSocket&) {
            throw std::runtime_error("posted work failed");
        }));
        // With a single loop, the posted work has run and its failure has been reported before
        // NOOP is answered, and the session still answers.
        EXPECT_EQ(c.cmd("NOOP"), "200 Ok. Parameter was ''.");
    }
    EXPECT_EQ(reports.texts(), std::vector<std::string>{"Unexpected error in an FTP loop: posted work failed"});
}
