// One session waiting on a slow login check or a paced transfer does not delay the commands of
// another session, even when both share one network loop.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/test_support/ftp_client.hpp"
#include "test_host.hpp"

using namespace korvel::ftp::engine;
using namespace korvel::ftp::engine::testing;
using namespace korvel::common::test_support;
using Clock = std::chrono::steady_clock;

namespace {
// The slowest of a few NOOP round trips.
Clock::duration worst_noop(FtpClient& c, int rounds = 10)
{
    Clock::duration worst{};
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        EXPECT_TRUE(c.cmd("NOOP").starts_with("200"));
        worst = std::max(worst, Clock::now() - t0);
    }
    return worst;
}
}  // namespace

TEST(Concurrency, SlowLoginCheckDoesNotDelayOtherSessions)
{
    TestHost host;
    host.server.NetworkThreads = 1;
    // The slow check (a password hash) goes to the worker pool through the session's deferral,
    // as the program's does.
    host.server.OnAuthenticate = [&](TFtpServer&, TFtpCtrlSocket& c, const std::string& name, const std::string&, bool& ok) {
        if (name == "slow") {
            c.Defer().after_work([] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); },
                                 [&](TFtpCtrlSocket& client, HookOutcome& outcome) {
                                     client.SetHomeDir(host.home);
                                     outcome.allowed = true;
                                 });
            return;
        }
        c.SetHomeDir(host.home);
        ok = true;
    };
    host.start();
    FtpClient slow(host.port()), quick(host.port());
    slow.line();
    quick.line();
    slow.cmd("USER slow");
    const auto t0 = Clock::now();
    slow.send("PASS x");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LT(worst_noop(quick), std::chrono::milliseconds(300));
    EXPECT_TRUE(slow.reply(5000).starts_with("230"));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1400));
}

TEST(Concurrency, PacedTransferDoesNotDelayOtherSessions)
{
    TestHost host;
    host.server.NetworkThreads = 1;
    host.server.BandwidthLimit = 200 * 1024;
    host.write_file("big.bin", std::string(1 << 20, 'z'));
    host.start();
    FtpClient paced(host.port()), quick(host.port());
    paced.login();
    quick.login();
    Socket d = paced.pasv_connect();
    const auto t0 = Clock::now();
    EXPECT_TRUE(paced.cmd("RETR big.bin").starts_with("150"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(worst_noop(quick), std::chrono::milliseconds(300));
    EXPECT_EQ(d.read_all(15000).size(), std::size_t{1} << 20);
    EXPECT_EQ(paced.reply(5000), "226 File sent ok");
    // 1 MiB at 200 KiB/s: the pace was kept (about 5 s; the first window is free).
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(3500));
}

// Out of descriptors, the listener cannot accept: it waits a moment between tries instead of
// spinning a network thread, and serves the waiting clients once descriptors are free again.
TEST(Concurrency, AcceptPausesWhileOutOfDescriptors)
{
    TestHost host;
    // The checking build's runtime checks look a class up through a pipe the first time they meet
    // it, and report a sound object as broken when no descriptor is left for that pipe. So before
    // the descriptors run out, a client is accepted and logged in (the loops and the listener have
    // run by then), and it stays until the end: no session is torn down while no descriptor is free.
    host.start();
    FtpClient present(host.port());
    present.login();
    std::vector<int> clients;
    for (int i = 0; i < 2; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(host.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const int fd : clients) EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

    auto cpu = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    const auto before = cpu();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const auto used = cpu() - before;

    for (const int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    // A spinning accept loop burns a whole core meanwhile; a pausing one next to nothing.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(used).count(), 300);
    for (const int fd : clients) {
        pollfd p{fd, POLLIN, 0};
        char buf[64] = {};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        EXPECT_GT(::recv(fd, buf, sizeof buf - 1, 0), 0);
        EXPECT_TRUE(std::string(buf).starts_with("220")) << buf;
        ::close(fd);
    }
    EXPECT_TRUE(present.cmd("NOOP").starts_with("200"));
}

// Near the descriptor limit a new client is refused at once with a 421: the last descriptors stay
// with the sessions already there, and nobody waits unanswered in the backlog. Once clients leave,
// new ones are served again.
TEST(Concurrency, ClientsNearTheDescriptorLimitAreRefusedAtOnce)
{
    TestHost host;
    host.start();
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // every one below is in use
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowest_free) + 160;  // room for about 48 sessions and their clients
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<std::unique_ptr<FtpClient>> clients;
    int greeted = 0, refused = 0;
    for (int i = 0; i < 70; ++i) {
        clients.push_back(std::make_unique<FtpClient>(host.port()));
        const std::string first = clients.back()->line();
        if (first.starts_with("220")) {
            ++greeted;
        } else {
            EXPECT_EQ(first, "421 Too many users connected.") << i;
            EXPECT_TRUE(clients.back()->closed_by_peer()) << i;
            ++refused;
        }
    }
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_GT(greeted, 30);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(host.server.ClientCount(), greeted);
    clients.clear();
    FtpClient after(host.port());
    EXPECT_TRUE(after.line().starts_with("220"));
}
