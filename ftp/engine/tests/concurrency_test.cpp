// One session waiting on a slow login check or a paced transfer does not delay the commands of
// another session, even when both share one network loop.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "line_client.hpp"
#include "test_host.hpp"

using namespace korvel::ftp::engine;
using namespace korvel::ftp::engine::testing;
using Clock = std::chrono::steady_clock;

namespace {
// The slowest of a few NOOP round trips.
Clock::duration worst_noop(LineClient& c, int rounds = 10)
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
    host.server.OnAuthenticate = [&](TFtpServer&, TFtpCtrlSocket& c, const std::string& name, const std::string&, bool& ok) {
        if (name == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        c.SetHomeDir(host.home);
        ok = true;
    };
    host.start();
    LineClient slow(host.port()), quick(host.port());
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
    LineClient paced(host.port()), quick(host.port());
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
