// A session that gets commands while something of its own still runs: a download, a MODE Z
// compression or decompression job, a checksum job. The running work keeps its streams and its
// reply; a new transfer is refused, other work goes on beside it; a disconnect meanwhile frees
// everything only once the job has ended.
//
// The jobs are held still by a gate in the security-context hook: the first time a worker thread
// (not the session's network thread) enters it after `arm()`, it waits until `release()`.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "common/test_support/ftp_client.hpp"
#include "common/test_support/wait_until.hpp"
#include "test_host.hpp"
#include "zlib_data.hpp"

using namespace korvel::ftp::engine;
using namespace korvel::ftp::engine::testing;
using namespace korvel::common::test_support;
namespace fs = std::filesystem;

namespace {

std::string random_bytes(std::size_t n)
{
    std::mt19937_64 gen(42);
    std::string s(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const std::uint64_t v = gen();
        std::memcpy(&s[i], &v, 8);
    }
    return s;
}

struct Busy : ::testing::Test {
    // Declared before the host: its hooks use them until the host has gone.
    std::mutex m;
    std::condition_variable cv;
    std::thread::id loop_thread;
    bool armed = false, open = false, held = false;
    std::atomic<int> disconnects{0};

    TestHost host;
    std::unique_ptr<FtpClient> c;

    void SetUp() override
    {
        host.server.Options.add(ftpsModeZCompress);
        host.server.ZlibMinSpace = 1;
        host.server.OnClientCommand = [this](TFtpServer&, TFtpCtrlSocket&, std::string&, std::string&, std::string&) {
            std::lock_guard lock(m);
            loop_thread = std::this_thread::get_id();
        };
        host.server.OnEnterSecurityContext = [this](TFtpServer&, const TFtpCtrlSocket&) {
            std::unique_lock lock(m);
            if (!armed || held || std::this_thread::get_id() == loop_thread) return;
            held = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(10), [this] { return open; });
        };
        host.server.OnClientDisconnect = [this](TFtpServer&, TFtpCtrlSocket&, int) { ++disconnects; };
    }
    void TearDown() override { release(); }

    void start()
    {
        host.start();
        c = std::make_unique<FtpClient>(host.port());
        c->login();
    }
    void arm()
    {
        std::lock_guard lock(m);
        armed = true;
    }
    // True once a worker waits at the gate.
    bool wait_held()
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(5), [this] { return held; });
    }
    void release()
    {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
    // The server still serves: a new client logs in.
    void expect_serving()
    {
        FtpClient other(host.port());
        other.login();
        EXPECT_EQ(other.cmd("NOOP"), "200 Ok. Parameter was ''.");
    }
    // MODE Z on, a download of `name` asked for, its compression job held at the gate.
    Socket start_held_compression(const std::string& name)
    {
        EXPECT_EQ(c->cmd("MODE Z"), "200 MODE Z Ok");
        Socket d = c->pasv_connect();
        arm();
        c->send("RETR " + name);
        EXPECT_TRUE(wait_held());
        return d;
    }
    // True once `n` sessions have ended (bounded wait).
    bool sessions_ended(int n)
    {
        wait_until([&] { return disconnects.load() >= n; });
        return disconnects.load() == n;
    }
    // The work folder of MODE Z empties once the session's streams are gone (bounded wait).
    bool zlib_folder_empties()
    {
        for (int i = 0; i < 100; ++i) {
            std::error_code ec;
            if (!fs::exists(host.server.ZlibWorkDir, ec) || fs::is_empty(host.server.ZlibWorkDir, ec)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

TEST_F(Busy, CompressJobKeepsItsStreamsAgainstNewCommandsAndALogin)
{
    const std::string big = random_bytes(3'000'000);
    host.write_file("big.bin", big);
    host.write_file("a.txt", "small");
    start();
    Socket d = start_held_compression("big.bin");
    // The job holds the reply back; every new transfer is refused, the job's stream stays.
    EXPECT_EQ(c->cmd("RETR a.txt"), "501 Cannot RETR. A previous command is still running");
    EXPECT_EQ(c->cmd("STOR x.bin"), "501 Cannot STOR. A previous command is still running");
    EXPECT_EQ(c->cmd("LIST"), "451 Failed: A previous command is still running.");
    // A new login meanwhile does not free the job's place.
    EXPECT_EQ(c->cmd("USER anna"), "331 Password required for anna.");
    EXPECT_EQ(c->cmd("PASS secret"), "230 User anna logged in.");
    EXPECT_EQ(c->cmd("RETR a.txt"), "501 Cannot RETR. A previous command is still running");
    release();
    EXPECT_EQ(c->reply(), "150 Opening data connection for big.bin.");
    EXPECT_TRUE(inflate_all(d.read_all(), big.size()) == big);
    EXPECT_TRUE(c->reply().starts_with("226 File sent ok compressed size "));
    EXPECT_TRUE(zlib_folder_empties());
}

TEST_F(Busy, DisconnectDuringACompressJobFreesItsStreamsAfterTheJob)
{
    host.write_file("big.bin", random_bytes(3'000'000));
    start();
    Socket d = start_held_compression("big.bin");
    c.reset();  // the control connection closes while the job runs
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(disconnects.load(), 0);  // the session's end waits for its job
    release();
    EXPECT_TRUE(sessions_ended(1));
    EXPECT_TRUE(zlib_folder_empties());
    expect_serving();
}

TEST_F(Busy, DisconnectDuringADecompressJobEndsCleanly)
{
    const std::string text(2'000'000, 'z');
    start();
    ASSERT_EQ(c->cmd("MODE Z"), "200 MODE Z Ok");
    Socket d = c->pasv_connect();
    ASSERT_EQ(c->cmd("STOR up.txt"), "150 Opening data connection for up.txt.");
    arm();
    d.send_all(deflate_all(text));
    d.close();
    ASSERT_TRUE(wait_held());
    // A command after the upload waits for the upload's final reply, which waits for the job.
    c->send("RETR up.txt");
    EXPECT_EQ(c->line(300), "");
    c.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(disconnects.load(), 0);  // the session's end waits for its job
    release();
    EXPECT_TRUE(sessions_ended(1));
    EXPECT_TRUE(zlib_folder_empties());
    expect_serving();
}

TEST_F(Busy, SecondTransferDuringADownloadIsRefusedAndTheFirstCompletes)
{
    const std::string big = random_bytes(16'000'000);
    host.write_file("big.bin", big);
    host.write_file("a.txt", "small");
    start();
    Socket d = c->pasv_connect();
    ASSERT_EQ(c->cmd("RETR big.bin"), "150 Opening data connection for big.bin.");
    // The client has not read yet: the download waits on full socket buffers (a few MB on
    // loopback, far less than the file).
    const struct {
        const char* command;
        const char* reply;
    } cases[] = {
        {"RETR a.txt", "501 Cannot RETR. A previous command is still running"},
        {"STOR a.txt", "501 Cannot STOR. A previous command is still running"},
        {"APPE a.txt", "501 Cannot STOR. A previous command is still running"},
        {"STOU", "501 Cannot STOU. A previous command is still running"},
        {"NLST", "451 Failed: A previous command is still running."},
        {"MLSD", "451 Failed: A previous command is still running."},
    };
    for (const auto& k : cases) EXPECT_EQ(c->cmd(k.command), k.reply) << k.command;
    EXPECT_TRUE(d.read_all() == big);
    EXPECT_EQ(c->reply(), "226 File sent ok");
    EXPECT_EQ(host.read_file("a.txt"), "small");
}

TEST_F(Busy, ListingIsBuiltBesideARunningChecksumJob)
{
    host.server.MD5UseThreadFileSize = 1;  // every checksum becomes the session's job
    host.write_file("sum.bin", "abc");
    host.write_file("listed.txt", "x");
    start();
    arm();
    c->send("XMD5 sum.bin");
    ASSERT_TRUE(wait_held());
    Socket d = c->pasv_connect();
    EXPECT_EQ(c->cmd("NLST"), "150 Opening data connection for directory list.");
    EXPECT_NE(d.read_all().find("listed.txt"), std::string::npos);
    EXPECT_EQ(c->reply(), "226 File sent ok");
    // A MODE Z transfer would need the job's place for its compression.
    EXPECT_EQ(c->cmd("MODE Z"), "200 MODE Z Ok");
    EXPECT_EQ(c->cmd("RETR listed.txt"), "501 Cannot RETR. A previous command is still running");
    EXPECT_EQ(c->cmd("MODE S"), "200 MODE S Ok");
    release();
    EXPECT_EQ(c->reply(), "250 900150983CD24FB0D6963F7D28E17F72");
}

}  // namespace
