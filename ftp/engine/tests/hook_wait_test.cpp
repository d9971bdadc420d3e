// Hooks that wait (hook_deferral.hpp) and the engine's own slow steps: the waiting session holds
// its command and the lines after it, every other session goes on, even on the same loop; a
// session that closes meanwhile ends its wait; worker code sees a snapshot of the session.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/test_support/ftp_client.hpp"
#include "common/test_support/wait_until.hpp"
#include "test_host.hpp"

using namespace korvel::ftp::engine;
using namespace korvel::ftp::engine::testing;
using namespace korvel::common::test_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// One loop for every session: a hook that held the loop would hold them all.
struct OneLoopHost : TestHost {
    OneLoopHost() { server.NetworkThreads = 1; }
};

// Threads the hooks ran on, and the loop's own.
struct ThreadLog {
    // m guards loop and security, which hook threads write and the test reads.
    std::mutex m;
    std::thread::id loop;
    std::set<std::thread::id> security;  // where the security-context hook was entered
    // Called from OnClientCommand on the single loop, so this records the loop thread. It runs on
    // every command, so it is set before the first check.
    void on_loop() { std::lock_guard l(m); loop = std::this_thread::get_id(); }
    // True if any recorded security-context entry ran off the loop. An empty set gives false, so
    // commands that entered no context fail the check.
    bool security_off_loop()
    {
        std::lock_guard l(m);
        for (const auto& id : security)
            if (id != loop) return true;
        return false;
    }
};

TEST(HookWaits, ATimerWaitHoldsOnlyItsOwnSession)
{
    OneLoopHost host;
    host.write_file("later/.keep", "");
    // Every CWD is held for 600 ms by a timer and then allowed.
    host.server.OnChangeDirectory = [](TFtpServer&, TFtpCtrlSocket& c, const std::string&, bool&) {
        c.Defer().after_delay(600ms, [](TFtpCtrlSocket&, HookOutcome& outcome) { outcome.allowed = true; });
    };
    host.start();
    FtpClient waiting(host.port()), other(host.port());
    waiting.login();
    other.login();

    const auto began = Clock::now();
    // Both lines go in one write, so the NOOP is already buffered while the CWD waits; it must
    // still be answered after the CWD.
    waiting.send_raw("CWD later\r\nNOOP first after the wait\r\n");
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(other.cmd("NOOP").starts_with("200 ")) << i;
    // A zero timeout reads only what has already arrived, and nothing has, even after the other
    // session's five round trips.
    EXPECT_EQ(waiting.line(0), "") << "the waiting session answered early";
    EXPECT_TRUE(waiting.reply(5000).starts_with("250 CWD command successful.")) << "in order, after the wait";
    EXPECT_GE(Clock::now() - began, 600ms);
    EXPECT_EQ(waiting.reply(), "200 Ok. Parameter was 'first after the wait'.");
    // The delayed allow took effect.
    EXPECT_EQ(waiting.cmd("PWD"), "257 \"/later\" is current directory.");
}

TEST(HookWaits, WaitForAFileThatArrivesOrNot)
{
    OneLoopHost host;
    // RETR: a missing file may still be arriving; look every 10 ms for up to 3 s.
    host.server.OnValidateGet = [](TFtpServer&, TFtpCtrlSocket& c, std::string& path, bool&) {
        // A file that is already there needs no wait: the hook returns and the engine goes on at
        // once.
        if (fs::exists(path)) return;
        // The predicate holds its own copy of path, since the hook's reference is gone once it
        // returns. It is polled every 10 ms, and the finish step learns whether it came true
        // within 3 s.
        c.Defer().wait_for([path] { return fs::exists(path); }, 3000ms, 10ms,
                           [](bool appeared, TFtpCtrlSocket&, HookOutcome& outcome) {
                               // The refusal's text ends the reply, as "501 Cannot RETR. File not
                               // found".
                               if (!appeared) throw HookRefusal("File not found");
                               outcome.allowed = true;
                           });
    };
    host.start();
    FtpClient c(host.port());
    c.login();

    Socket data = c.pasv_connect();
    std::thread writer([&] {
        std::this_thread::sleep_for(300ms);
        host.write_file("late.part", "arrived");  // whole before it appears under its name
        fs::rename(host.home + "late.part", host.home + "late.txt");
    });
    EXPECT_TRUE(c.cmd("RETR late.txt").starts_with("150 "));
    writer.join();
    EXPECT_EQ(data.read_all(), "arrived");
    EXPECT_EQ(c.reply(), "226 File sent ok");

    data = c.pasv_connect();
    const auto began = Clock::now();
    // The client's timeout is longer than the 3 s wait, so the refusal ends the command rather
    // than the client giving up.
    EXPECT_EQ(c.cmd("RETR never.txt", 8000), "501 Cannot RETR. File not found");
    EXPECT_GE(Clock::now() - began, 3000ms);
    // After a refused wait, the session takes commands again.
    EXPECT_TRUE(c.cmd("NOOP").starts_with("200 "));
}

TEST(HookWaits, WorkRunsOnTheWorkerPoolAndFinishAnswersOnTheLoop)
{
    OneLoopHost host;
    ThreadLog threads;
    host.server.OnClientCommand = [&](TFtpServer&, TFtpCtrlSocket&, std::string&, std::string&, std::string&) {
        threads.on_loop();
    };
    // work_on_loop starts true and finish_on_loop starts false, so a step that never ran fails its
    // check.
    std::atomic<bool> work_on_loop{true}, finish_on_loop{false};
    // STOR: a quota test that needs a slow scan; the scan says the home is full for "big".
    host.server.OnValidatePut = [&](TFtpServer&, TFtpCtrlSocket& c, std::string& path, bool&) {
        // The work and finish steps run after the hook has returned, at different times and on
        // different threads. The shared flag carries the scan's result from one step to the other.
        auto full = std::make_shared<bool>(false);
        c.Defer().after_work(
            [&, full, name = fs::path(path).filename().string()] {
                work_on_loop = std::this_thread::get_id() == threads.loop;
                *full = name == "big";
            },
            [&, full](TFtpCtrlSocket&, HookOutcome& outcome) {
                finish_on_loop = std::this_thread::get_id() == threads.loop;
                // The thrown refusal becomes the reply "501 Cannot STOR. Insufficient disk space",
                // and no upload begins.
                if (*full) throw HookRefusal("Insufficient disk space");
                outcome.allowed = true;
            });
    };
    host.start();
    FtpClient c(host.port());
    c.login();

    c.pasv_port();
    EXPECT_EQ(c.cmd("STOR big"), "501 Cannot STOR. Insufficient disk space");
    EXPECT_FALSE(work_on_loop);
    EXPECT_TRUE(finish_on_loop);

    Socket data = c.pasv_connect();
    // "small" passes the scan, so the finish step allows it and the upload goes ahead.
    EXPECT_EQ(c.cmd("STOR small"), "150 Opening data connection for small.");
    data.send_all("0123456789");
    data.close();
    EXPECT_EQ(c.reply(), "226 File received ok");
    EXPECT_EQ(host.read_file("small"), "0123456789");
}

TEST(HookWaits, AClosingSessionEndsItsWaitAndItsDisconnectFollowsTheWork)
{
    OneLoopHost host;
    std::atomic<int> finished{0}, disconnects{0};
    std::atomic<bool> work_running{false}, work_done{false};
    // Checked on every disconnect: the hook must not overlap the session's work.
    host.server.OnClientDisconnect = [&](TFtpServer&, TFtpCtrlSocket&, int) {
        EXPECT_FALSE(work_running) << "the disconnect hook came while the session's work ran";
        ++disconnects;
    };
    host.server.OnChangeDirectory = [&](TFtpServer&, TFtpCtrlSocket& c, const std::string& dir, bool&) {
        if (dir.find("timer") != std::string::npos) {
            // finished counts finish steps; none should run for a closed session.
            c.Defer().after_delay(30s, [&](TFtpCtrlSocket&, HookOutcome&) { ++finished; });
            return;
        }
        c.Defer().after_work(
            [&] {
                work_running = true;
                std::this_thread::sleep_for(400ms);
                work_running = false;
                work_done = true;
            },
            [&](TFtpCtrlSocket&, HookOutcome&) { ++finished; });
    };
    host.start();
    {
        FtpClient c(host.port());
        c.login();
        c.send("CWD timer");
        std::this_thread::sleep_for(100ms);
    }  // closed while the 30 s wait runs: the session goes at once
    const auto closed = Clock::now();
    EXPECT_TRUE(wait_until([&] { return disconnects != 0; }));
    EXPECT_EQ(disconnects, 1);
    // The disconnect comes well inside 2 s instead of after the 30 s timer: closing ended the
    // wait.
    EXPECT_LT(Clock::now() - closed, 2s);
    {
        FtpClient c(host.port());
        c.login();
        c.send("CWD work");
        std::this_thread::sleep_for(100ms);
    }  // closed while the work runs: the disconnect waits for the work
    EXPECT_TRUE(wait_until([&] { return disconnects >= 2; }));
    EXPECT_EQ(disconnects, 2);
    // The second disconnect came only after the 400 ms work ended, yet its finish step was
    // dropped, so finished stays 0.
    EXPECT_TRUE(work_done);
    EXPECT_EQ(finished, 0);
    // The session leaves the server's table just after its disconnect hook has run.
    EXPECT_TRUE(wait_until([&] { return host.server.ClientCount() == 0; }));
}

TEST(HookWaits, OnlyHooksThatMayDeferCanAndOnlyWhileTheyRun)
{
    OneLoopHost host;
    host.write_file("d/.keep", "");
    host.write_file("e/.keep", "");
    // OnValidateRmd is not among the hooks that may defer, so its Defer call is refused and the
    // error text becomes the reply.
    host.server.OnValidateRmd = [](TFtpServer&, TFtpCtrlSocket& c, std::string&, bool&) {
        c.Defer().after_delay(10ms, [](TFtpCtrlSocket&, HookOutcome&) {});
    };
    std::optional<HookDeferral> kept;  // the loop's only: one loop, one session
    host.server.OnChangeDirectory = [&](TFtpServer&, TFtpCtrlSocket& c, const std::string&, bool&) {
        // The first CWD takes a deferral and keeps it without deferring, so the command is
        // answered at once. The comma expression lets the emplace and the return share one line.
        if (!kept) return kept.emplace(c.Defer()), void();  // taken, never used: the hook answered
        // Later CWDs use the kept deferral, which belongs to a hook that has already returned.
        kept->after_delay(10ms, [](TFtpCtrlSocket&, HookOutcome&) {});  // that hook has returned
    };
    host.start();
    {
        FtpClient c(host.port());
        c.login();
        EXPECT_EQ(c.cmd("RMD d"), "501 Defer: only a hook that may defer can, while it runs");
        EXPECT_TRUE(c.cmd("CWD d").starts_with("250 "));
        EXPECT_EQ(c.cmd("CWD /e"), "501 CWD failed. Defer: the hook has returned");
        EXPECT_TRUE(c.cmd("NOOP").starts_with("200 "));
    }
    // Waiting for the session to leave the table lets the kept deferral outlive it.
    EXPECT_TRUE(wait_until([&] { return host.server.ClientCount() == 0; }));
    // Kept beyond its session's life.
    FtpClient next(host.port());
    next.login();
    // The kept deferral now names a session that no longer exists, and that error is the one
    // reported.
    EXPECT_EQ(next.cmd("CWD /e"), "501 CWD failed. Defer: the session is gone");
}

TEST(HookWaits, ListingWorkSeesASnapshotThatTheSessionsLaterCommandsLeaveAlone)
{
    OneLoopHost host;
    host.write_file("sub/f.txt", "x");
    for (int i = 0; i < 50; ++i) host.write_file("many/f" + std::to_string(i), "");
    std::mutex m;
    std::condition_variable cv;
    bool listing_waits = false, go_on = false;
    std::string seen_directory;
    host.server.OnAddVirtFiles = [&](TFtpServer&, const TFtpCtrlSocket& client, TWyxFileRecs&, int&,
                                     const std::function<bool()>&) {
        // Signals that the listing started, then blocks its worker until the test lets it go; the
        // 5 s bound keeps a broken run from hanging.
        std::unique_lock l(m);
        listing_waits = true;
        cv.notify_all();
        cv.wait_for(l, 5s, [&] { return go_on; });
        // Read after the CWD below has been answered; the directory seen is the session's state
        // when the listing began.
        seen_directory = client.Directory();
    };
    host.start();
    FtpClient c(host.port());
    c.login();
    Socket data = c.pasv_connect();
    // send is used rather than cmd because the 150 arrives only after the listing's work, so the
    // reply is read later.
    c.send("LIST many");  // its reply follows the listing's work
    {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return listing_waits; }));
    }
    // The listing's worker waits; the session changes its directory meanwhile.
    EXPECT_TRUE(c.cmd("CWD sub").starts_with("250 "));
    {
        std::lock_guard l(m);
        go_on = true;
    }
    cv.notify_all();
    EXPECT_TRUE(c.reply().starts_with("150 "));
    // f49 is the last of the 50 files: the listing covers many, not the newly entered directory.
    EXPECT_NE(data.read_all().find("f49"), std::string::npos);
    EXPECT_TRUE(c.reply().starts_with("226 "));
    std::lock_guard l(m);
    // The snapshot still shows the home, not sub.
    EXPECT_EQ(seen_directory, host.home);
}

TEST(HookWaits, FolderWorkOfCommandsRunsOffTheLoop)
{
    OneLoopHost host;
    ThreadLog threads;
    host.write_file("a.txt", "12345");
    host.write_file("b.txt", "1");
    host.server.OnClientCommand = [&](TFtpServer&, TFtpCtrlSocket&, std::string&, std::string&, std::string&) {
        threads.on_loop();
    };
    host.server.OnEnterSecurityContext = [&](TFtpServer&, const TFtpCtrlSocket&) {
        std::lock_guard l(threads.m);
        threads.security.insert(std::this_thread::get_id());
    };
    // Proposing the existing a.txt makes STOU search the folder for a free name.
    host.server.OnGetUniqueFileName = [](TFtpServer&, TFtpCtrlSocket&, std::string& name) { name = "a.txt"; };
    host.start();
    FtpClient c(host.port());
    c.login();
    struct Case {
        const char* command;
        const char* reply;
    };
    const Case cases[] = {
        {"SIZE *.txt", "213 5"},                               // a mask: the folder is read
        {"SIZE none*", "550 Command failed: File not found."},
        {"STOU", "150 Opening data connection for FTP"},      // the host's name is taken: a search
    };
    for (const auto& k : cases) {
        {
            std::lock_guard l(threads.m);
            // The set is cleared for each case, so every check covers only its own command.
            threads.security.clear();
        }
        // STOU needs a passive port before it can reply 150.
        if (std::string(k.command) == "STOU") c.pasv_port();
        EXPECT_TRUE(c.cmd(k.command).starts_with(k.reply)) << k.command;
        // At least one security-context entry ran off the loop thread, which shows the folder
        // reading or the name search ran on a worker.
        EXPECT_TRUE(threads.security_off_loop()) << k.command;
    }
}

TEST(HookWaits, PostToClientRunsOnTheSessionsLoopAndNeverWaits)
{
    OneLoopHost host;
    ThreadLog threads;
    host.server.OnClientCommand = [&](TFtpServer&, TFtpCtrlSocket&, std::string&, std::string&, std::string&) {
        threads.on_loop();
    };
    host.start();
    FtpClient c(host.port());
    c.login();
    // One login gives one session id.
    const auto ids = host.server.ClientIds();
    ASSERT_EQ(ids.size(), 1u);
    // The callback runs on the loop, not on the test's thread, so a promise carries its findings
    // back.
    std::promise<std::pair<std::string, bool>> seen;
    EXPECT_TRUE(host.server.PostToClient(ids[0], [&](TFtpCtrlSocket& client) {
        seen.set_value({client.UserName(), std::this_thread::get_id() == threads.loop});
    }));
    auto result = seen.get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    // The session's user name, read on the session's own loop thread.
    EXPECT_EQ(result.get(), std::make_pair(std::string("anna"), true));
    // PostToClient returns false for an id that no session has.
    EXPECT_FALSE(host.server.PostToClient(ids[0] + 1000, [](TFtpCtrlSocket&) {}));
}

TEST(HookWaits, StartTakesNumericAddressesOnly)
{
    // None of these is a numeric address: two are host names and one is a dotted address with five
    // parts. Each makes start throw and leaves the server inactive.
    for (const char* address : {"localhost", "ftp.example.invalid", "127.0.0.1.5"}) {
        TestHost host;
        host.server.Addr = address;
        EXPECT_THROW(host.start(), std::runtime_error) << address;
        EXPECT_FALSE(host.server.Active()) << address;
    }
    TestHost v4;
    v4.server.Addr = "127.0.0.1";
    v4.start();
    // A numeric address starts, and the server gets a port.
    EXPECT_NE(v4.port(), 0);
}

}  // namespace
