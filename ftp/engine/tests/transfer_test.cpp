// Data connections over loopback: passive and active transfers, restart offsets, appends,
// aborts, time-outs, refused transfers, the passive-port table and the stream hooks.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "common/test_support/ftp_client.hpp"
#include "common/test_support/wait_until.hpp"
#include "ftp/engine/file_stream.hpp"
#include "ftp/engine/transfer_buffers.hpp"
#include "test_host.hpp"

using namespace korvel::ftp::engine;
using namespace korvel::ftp::engine::testing;
using namespace korvel::common::test_support;

namespace {

std::string pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

std::string port_command(std::uint16_t port)
{
    return "PORT 127,0,0,1," + std::to_string(port >> 8) + "," + std::to_string(port & 0xFF);
}

struct Fixture : ::testing::Test {
    TestHost host;
    std::unique_ptr<FtpClient> c;
    void start()
    {
        host.start();
        c = std::make_unique<FtpClient>(host.port());
        c->login();
    }
};

}  // namespace

TEST_F(Fixture, PassiveDownloadConnectingBeforeOrAfterTheCommand)
{
    const std::string data = pattern(300000);
    host.write_file("big.bin", data);
    start();
    // The client connects first, then asks.
    {
        Socket d = c->pasv_connect();
        EXPECT_EQ(c->cmd("RETR big.bin"), "150 Opening data connection for big.bin.");
        EXPECT_EQ(d.read_all(), data);
        EXPECT_EQ(c->reply(), "226 File sent ok");
    }
    // The client asks first, then connects.
    {
        const std::uint16_t port = c->pasv_port();
        EXPECT_EQ(c->cmd("RETR /big.bin"), "150 Opening data connection for /big.bin.");
        Socket d = Socket::connect_to("127.0.0.1", port);
        EXPECT_EQ(d.read_all(), data);
        EXPECT_EQ(c->reply(), "226 File sent ok");
    }
}

TEST_F(Fixture, PassiveUploadAndActiveDownload)
{
    start();
    const std::string data = pattern(200000);
    {
        const std::uint16_t port = c->pasv_port();
        EXPECT_EQ(c->cmd("STOR up.bin"), "150 Opening data connection for up.bin.");
        Socket d = Socket::connect_to("127.0.0.1", port);
        d.send_all(data);
        d.close();
        EXPECT_EQ(c->reply(), "226 File received ok");
        EXPECT_EQ(host.read_file("up.bin"), data);
    }
    {
        Listener l;
        EXPECT_EQ(c->cmd(port_command(l.port())), "200 Port command successful.");
        EXPECT_EQ(c->cmd("RETR up.bin"), "150 Opening data connection for up.bin.");
        Socket d = l.accept();
        ASSERT_TRUE(d.valid());
        EXPECT_EQ(d.read_all(), data);
        EXPECT_EQ(c->reply(), "226 File sent ok");
    }
    {
        // Active upload too; a text type changes nothing in the bytes.
        Listener l;
        c->cmd("TYPE A");
        c->cmd(port_command(l.port()));
        EXPECT_EQ(c->cmd("STOR lines.txt"), "150 Opening data connection for lines.txt.");
        Socket d = l.accept();
        d.send_all("a\nb\n");
        d.close();
        EXPECT_EQ(c->reply(), "226 File received ok");
        EXPECT_EQ(host.read_file("lines.txt"), "a\nb\n");
    }
}

TEST_F(Fixture, ActiveConnectionThatFailsIsReported)
{
    start();
    host.write_file("a.txt", "abc");
    std::uint16_t dead;
    {
        Listener l;
        dead = l.port();
    }
    c->cmd(port_command(dead));
    EXPECT_EQ(c->cmd("RETR a.txt"), "150 Opening data connection for a.txt.");
    EXPECT_TRUE(c->reply().starts_with("501 Cannot RETR. Error - "));
    EXPECT_EQ(c->cmd("NOOP"), "200 Ok. Parameter was ''.");
    // The transfer's end forgot the port: without a new PORT there is nowhere to connect to.
    EXPECT_EQ(c->cmd("RETR a.txt"), "150 Opening data connection for a.txt.");
    EXPECT_TRUE(c->reply().starts_with("501 Cannot RETR. Error - "));
}

TEST_F(Fixture, RestartOffsets)
{
    const std::string data = pattern(1000);
    host.write_file("f.bin", data);
    host.write_file("short.bin", std::string(50, 'x'));
    start();
    EXPECT_EQ(c->cmd("REST 100"), "350 REST supported. Ready to resume at byte offset 100.");
    {
        Socket d = c->pasv_connect();
        EXPECT_EQ(c->cmd("RETR f.bin"), "150 Opening data connection for f.bin.");
        EXPECT_EQ(d.read_all(), data.substr(100));
        EXPECT_EQ(c->reply(), "226 File sent ok");
    }
    {
        // The offset applied once: the next download starts at 0.
        Socket d = c->pasv_connect();
        c->cmd("RETR f.bin");
        EXPECT_EQ(d.read_all(), data);
        c->reply();
    }
    {
        // Beyond the end: refused instead of an empty transfer; the passive connection is ignored.
        c->cmd("REST 5000");
        Socket d = c->pasv_connect();
        EXPECT_EQ(c->cmd("RETR f.bin"), "501 Cannot RETR. Unable to set resume position in local file");
        d.close();
        EXPECT_EQ(c->cmd("NOOP"), "200 Ok. Parameter was ''.");
    }
    {
        // An upload resumed past the end of the file it continues.
        c->cmd("REST 100");
        Socket d = c->pasv_connect();
        EXPECT_EQ(c->cmd("STOR short.bin"), "150 Opening data connection for short.bin.");
        d.send_all("more");
        d.close();
        EXPECT_EQ(c->reply(), "426 Connection closed; Unable to set resume position in local file.");
        EXPECT_EQ(host.read_file("short.bin"), std::string(50, 'x'));
    }
    {
        // A resumed upload writes from the offset on.
        c->cmd("REST 10");
        Socket d = c->pasv_connect();
        c->cmd("STOR short.bin");
        d.send_all("0123456789");
        d.close();
        EXPECT_EQ(c->reply(), "226 File received ok");
        EXPECT_EQ(host.read_file("short.bin"), std::string(10, 'x') + "0123456789" + std::string(30, 'x'));
    }
}

TEST_F(Fixture, AppendToExistingAndMissingFiles)
{
    host.write_file("log.txt", "12345");
    start();
    {
        Socket d = c->pasv_connect();
        EXPECT_EQ(c->cmd("APPE log.txt"), "150 APPE supported.  Ready to append file \"log.txt\" at offset 5.");
        d.send_all("678");
        d.close();
        EXPECT_EQ(c->reply(), "226 File received ok");
        EXPECT_EQ(host.read_file("log.txt"), "12345678");
    }
    {
        Socket d = c->pasv_connect();
        EXPECT_EQ(c->cmd("APPE new.txt"), "150 APPE supported.  Ready to append file \"new.txt\" at offset 0.");
        d.send_all("fresh");
        d.close();
        EXPECT_EQ(c->reply(), "226 File received ok");
        EXPECT_EQ(host.read_file("new.txt"), "fresh");
    }
}

TEST_F(Fixture, EmptyUploadCreatesOrEmptiesItsTarget)
{
    // curl -T /dev/null, lftp, ftplib, rclone... send nothing and close: a 0-byte file all the same.
    host.write_file("old.txt", "old content");
    host.write_file("keep.txt", "kept");
    host.write_file("short.bin", std::string(50, 'x'));
    std::vector<std::pair<std::string, TFileMode>> opened;
    host.server.OnGetPutStream = [&](TFtpServer&, TFtpCtrlSocket&, const std::string& path, TFileMode mode, TStreamPtr&) {
        opened.emplace_back(std::filesystem::path(path).filename().string(), mode);
    };
    start();
    const struct {
        const char* command;
        const char* reply;
        const char* file;
        const char* content;  // nullptr: the file must not exist
    } cases[] = {
        {"STOR new.txt", "226 File received ok", "new.txt", ""},
        {"STOR old.txt", "226 File received ok", "old.txt", ""},
        {"APPE keep.txt", "226 File received ok", "keep.txt", "kept"},
        {"APPE fresh.txt", "226 File received ok", "fresh.txt", ""},
        {"REST 100", nullptr, nullptr, nullptr},
        {"STOR short.bin", "426 Connection closed; Unable to set resume position in local file.", "short.bin",
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
    };
    for (const auto& t : cases) {
        if (!t.reply) {
            c->cmd(t.command);
            continue;
        }
        Socket d = c->pasv_connect();
        EXPECT_TRUE(c->cmd(t.command).starts_with("150 ")) << t.command;
        d.close();
        EXPECT_EQ(c->reply(), t.reply) << t.command;
        ASSERT_TRUE(host.exists(t.file)) << t.command;
        EXPECT_EQ(host.read_file(t.file), t.content) << t.command;
    }
    // The host's stream hook is asked as for any upload, in create mode.
    EXPECT_EQ(opened, (std::vector<std::pair<std::string, TFileMode>>{
                          {"new.txt", TFileMode::fmCreate}, {"old.txt", TFileMode::fmCreate},
                          {"fresh.txt", TFileMode::fmCreate}}));
    // Active mode too, and nothing more follows the one reply.
    Listener l;
    c->cmd(port_command(l.port()));
    EXPECT_EQ(c->cmd("STOR active.txt"), "150 Opening data connection for active.txt.");
    l.accept().close();
    EXPECT_EQ(c->reply(), "226 File received ok");
    EXPECT_EQ(c->cmd("NOOP"), "200 Ok. Parameter was ''.");
    EXPECT_TRUE(host.exists("active.txt"));
}

TEST_F(Fixture, StoreUnique)
{
    start();
    for (int i = 0; i < 2; ++i) {
        Socket d = c->pasv_connect();
        const std::string r = c->cmd("STOU");
        ASSERT_TRUE(r.starts_with("150 Opening data connection for FTP")) << r;
        const std::string name = r.substr(32, r.size() - 33);
        EXPECT_EQ(name.back(), i == 0 ? '0' : '1');
        d.send_all("u");
        // A keep-alive during the upload is answered at once.
        EXPECT_EQ(c->cmd("NOOP"), "200 Ok. Parameter was ''.");
        d.close();
        EXPECT_EQ(c->reply(), "250 '" + name + "': file created.");
        EXPECT_EQ(host.read_file(name), "u");
    }
}

TEST_F(Fixture, AbortDuringDownload)
{
    host.server.BandwidthLimit = 64 * 1024;  // slow enough to still be running
    host.write_file("big.bin", pattern(1 << 20));
    start();
    Socket d = c->pasv_connect();
    EXPECT_EQ(c->cmd("RETR big.bin"), "150 Opening data connection for big.bin.");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c->send("ABOR");
    EXPECT_EQ(c->line(), "501 Cannot RETR. ABORT requested by client");
    EXPECT_EQ(c->line(), "225 ABOR command successful.");
    EXPECT_LT(d.read_all(2000).size(), std::size_t{1} << 20);
    EXPECT_EQ(c->cmd("NOOP"), "200 Ok. Parameter was ''.");
}

TEST_F(Fixture, TimeoutDuringUploadAbortsTheTransferOnly)
{
    host.server.TimeoutSecsXfer = 1;
    host.server.TimeoutSecsIdle = 30;
    start();
    Socket d = c->pasv_connect();
    c->cmd("STOR slow.bin");
    d.send_all("part");
    EXPECT_EQ(c->reply(5000), "426 Connection closed; ABORT on Timeout.");
    EXPECT_EQ(c->cmd("PWD"), "257 \"/\" is current directory.");
}

TEST_F(Fixture, RefusedTransferAfterPasvIgnoresTheConnection)
{
    host.server.OnValidatePut = [](TFtpServer&, TFtpCtrlSocket&, std::string&, bool& ok) { ok = false; };
    start();
    const std::uint16_t port = c->pasv_port();
    EXPECT_EQ(c->cmd("STOR x.bin"), "501 Permission Denied");
    {
        Socket d = Socket::connect_to("127.0.0.1", port);
        d.send_all("ignored");
    }
    // No transfer reply follows: the next reply is the NOOP's.
    EXPECT_EQ(c->cmd("NOOP"), "200 Ok. Parameter was ''.");
    EXPECT_FALSE(host.exists("x.bin"));
    EXPECT_EQ(c->cmd("RETR nothere.txt"), "550 '/nothere.txt': no such file or directory.");
}

// A failed transfer leaves the client's passive connection to a placeholder that reads and drops
// what comes. The next transfer on that connection takes it over whole: no byte goes to the old
// reader, and nothing is read into a buffer the new transfer replaced.
TEST_F(Fixture, TransferAfterAFailedOneTakesOverItsPassiveConnection)
{
    host.server.OnValidatePut = [](TFtpServer&, TFtpCtrlSocket&, std::string& path, bool& allowed) {
        if (path.ends_with("/refused.bin")) allowed = false;
    };
    start();
    const std::string data = pattern(300000);
    const std::pair<const char*, const char*> failing[] = {
        {"RETR nothere", "550 '/nothere': no such file or directory."},
        {"STOR refused.bin", "501 Permission Denied"},
    };
    for (const auto& [command, refusal] : failing) {
        Socket d = c->pasv_connect();
        EXPECT_EQ(c->cmd(command), refusal);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the placeholder reads by now
        EXPECT_EQ(c->cmd("STOR x.bin"), "150 Opening data connection for x.bin.");
        d.send_all(data);
        d.close();
        EXPECT_EQ(c->reply(), "226 File received ok") << command;
        EXPECT_EQ(host.read_file("x.bin"), data) << command;
    }
    Socket d = c->pasv_connect();
    EXPECT_EQ(c->cmd("STOR refused.bin"), "501 Permission Denied");
    EXPECT_EQ(c->cmd("RETR x.bin"), "150 Opening data connection for x.bin.");
    EXPECT_EQ(d.read_all(), data);
    EXPECT_EQ(c->reply(), "226 File sent ok");
}

TEST_F(Fixture, PortNeverNamesAPrivilegedPort)
{
    start();
    const std::pair<const char*, const char*> cases[] = {
        {"PORT 127,0,0,1,3,253", "501 Invalid PORT command."},  // 1021
        {"PORT 127,0,0,1,0,21", "501 Invalid PORT command."},
        {"PORT 127,0,0,1,0,0", "501 Invalid PORT command."},
        {"PORT 127,0,0,1,3,255", "501 Invalid PORT command."},  // 1023
        {"PORT 127,0,0,1,4,0", "200 Port command successful."},  // 1024
    };
    for (const auto& [command, reply] : cases) EXPECT_EQ(c->cmd(command), reply) << command;
}

// The passive port listens on the address the client reached the server at, not on every
// address of the machine.
TEST_F(Fixture, PassiveListenerIsOnTheControlConnectionsAddressOnly)
{
    start();
    const std::uint16_t port = c->pasv_port();
    EXPECT_THROW(Socket::connect_to("127.0.0.2", port), std::runtime_error);
    Socket d = Socket::connect_to("127.0.0.1", port);
    host.write_file("a.txt", "abc");
    EXPECT_EQ(c->cmd("RETR a.txt"), "150 Opening data connection for a.txt.");
    EXPECT_EQ(d.read_all(), "abc");
    EXPECT_EQ(c->reply(), "226 File sent ok");
}

// A client that leaves while the 150 of its download still waits for the output before it: the
// session is freed all the same (LeakSanitizer reports a session left behind at the end).
TEST_F(Fixture, SessionClosedBeforeItsTransferStartedIsFreed)
{
    host.write_file("a.txt", "abc");
    host.start();
    for (int i = 0; i < 20; ++i) {
        FtpClient early(host.port());
        early.login();
        early.send_raw("PASV\r\nRETR a.txt\r\n");
        early.socket().close();
    }
    for (int i = 0; i < 250 && host.server.ClientCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(host.server.ClientCount(), 0);
}

// The last bytes of an upload stay in the stream's buffer until the file is closed. When that
// last write fails (here the file-size limit stands in for a full disk), the upload ends with a
// failure reply, never with "226".
TEST_F(Fixture, UploadWhoseLastWriteFailsEndsWithAFailure)
{
    start();
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;  // the write fails instead of ending the process
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit normal{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &normal), 0);
    for (const std::size_t size : {std::size_t{5}, std::size_t{4000}}) {
        Socket d = c->pasv_connect();
        EXPECT_EQ(c->cmd("STOR full.bin"), "150 Opening data connection for full.bin.");
        rlimit low = normal;
        low.rlim_cur = 3;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
        d.send_all(pattern(size));
        d.close();
        const std::string reply = c->reply();
        ::setrlimit(RLIMIT_FSIZE, &normal);
        EXPECT_EQ(reply, "451 Failure writing to local file. Write error: File too large") << size;
    }
    ::sigaction(SIGXFSZ, &previous, nullptr);
    Socket d = c->pasv_connect();
    c->cmd("STOR full.bin");
    d.send_all(pattern(4000));
    d.close();
    EXPECT_EQ(c->reply(), "226 File received ok");
    EXPECT_EQ(host.read_file("full.bin"), pattern(4000));
}

// The client sends its data, closes the data connection and asks about the file at once: the
// upload's final reply comes first, and the answer sees the whole file.
TEST_F(Fixture, CommandsAfterAnUploadAreAnsweredAfterItsFinalReply)
{
    start();
    const std::string data = pattern(100037);
    for (int round = 0; round < 10; ++round) {
        Socket d = c->pasv_connect();
        EXPECT_EQ(c->cmd("STOR up.bin"), "150 Opening data connection for up.bin.");
        d.send_all(data);
        d.close();
        c->send("SIZE up.bin");
        EXPECT_EQ(c->reply(), "226 File received ok") << round;
        EXPECT_EQ(c->reply(), "213 100037") << round;
    }
}

// Two sessions upload to one name at once: the second is refused while the first writes, and the
// file holds the first upload whole. Once it is done, the name is free again.
TEST_F(Fixture, SecondUploadToAFileBeingWrittenIsRefused)
{
    start();
    FtpClient other(host.port());
    other.login();
    const std::string first = pattern(768 * 1024), second(256 * 1024, 'B');
    Socket d = c->pasv_connect();
    EXPECT_EQ(c->cmd("STOR same.bin"), "150 Opening data connection for same.bin.");
    d.send_all(first.substr(0, 1000));
    {
        Socket ignored = other.pasv_connect();
        EXPECT_EQ(other.cmd("STOR same.bin"), "450 File busy: another upload is writing '/same.bin'.");
        EXPECT_EQ(other.cmd("APPE sub/../same.bin"), "450 File busy: another upload is writing '/same.bin'.");
    }
    d.send_all(first.substr(1000));
    d.close();
    EXPECT_EQ(c->reply(), "226 File received ok");
    EXPECT_EQ(host.read_file("same.bin"), first);

    Socket d2 = other.pasv_connect();
    EXPECT_EQ(other.cmd("STOR same.bin"), "150 Opening data connection for same.bin.");
    d2.send_all(second);
    d2.close();
    EXPECT_EQ(other.reply(), "226 File received ok");
    EXPECT_EQ(host.read_file("same.bin"), second);
}

TEST_F(Fixture, PassiveConnectionFromAnotherAddressIsClosedUnused)
{
    host.write_file("a.txt", "abc");
    start();
    const std::uint16_t port = c->pasv_port();
    // 127.0.0.2 is loopback too, but not the client's control address.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    Socket stranger(fd);
    EXPECT_EQ(c->cmd("RETR a.txt"), "150 Opening data connection for a.txt.");
    EXPECT_EQ(stranger.read_all(1000), "");
    Socket d = Socket::connect_to("127.0.0.1", port);
    EXPECT_EQ(d.read_all(), "abc");
    EXPECT_EQ(c->reply(), "226 File sent ok");
}

namespace {
// A socket listening on 127.0.0.1:`port` (another program holding a port of the range); -1 when
// the port cannot be had.
int listen_on(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // the port may be in TIME_WAIT
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The first of two free neighbouring ports; 0 when none was found. Drawn at random below the
// system's range for outgoing connections (as free_tcp_port does), so tests running at the same
// time, or their clients, do not meet on the same ports.
int free_port_pair()
{
    std::random_device random;
    for (int tries = 0; tries < 200; ++tries) {
        const int p = 20000 + static_cast<int>(random() % 5000) * 2;
        bool ok = true;
        for (int k = 0; k < 2 && ok; ++k) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<std::uint16_t>(p + k));
            ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
            ::close(fd);
        }
        if (ok) return p;
    }
    return 0;
}
}  // namespace

TEST(PassiveRange, ExhaustedRangeFallsBackToTheSystemAndPortsAreReleased)
{
    TestHost host;
    const int start = free_port_pair();
    ASSERT_NE(start, 0);
    host.server.SetPasvPortRangeStart(start);
    host.server.SetPasvPortRangeSize(2);
    EXPECT_THROW(host.server.SetPasvPortRangeSize(70000), std::out_of_range);
    host.start();
    FtpClient a(host.port()), b(host.port()), c(host.port());
    a.login();
    b.login();
    c.login();
    const int pa = a.pasv_port(), pb = b.pasv_port(), pc = c.pasv_port();
    EXPECT_TRUE(pa == start || pa == start + 1);
    EXPECT_TRUE(pb == start || pb == start + 1);
    EXPECT_NE(pa, pb);
    EXPECT_TRUE(pc < start || pc > start + 1) << pc;
    EXPECT_THROW(host.server.SetPasvPortRangeStart(start + 10), std::logic_error);
    // A session that goes away gives its port back.
    a.cmd("QUIT");
    EXPECT_TRUE(wait_until([&] { return host.server.ClientCount() <= 2; }));
    const int again = c.pasv_port();
    EXPECT_EQ(again, pa);
}

TEST(PassiveRange, ThePortOfTheLastTransferServesAgainAndAHeldPortIsPassedOver)
{
    const int start = free_port_pair();
    ASSERT_NE(start, 0);
    TestHost host;
    host.write_file("a.txt", "abc");
    host.server.SetPasvPortRangeStart(start);
    host.server.SetPasvPortRangeSize(1);
    host.start();
    FtpClient c(host.port());
    c.login();
    // The server ends each download first, so its side of the last connection waits in TIME_WAIT
    // on the one port of the range: the next transfer listens there all the same.
    for (int round = 0; round < 5; ++round) {
        std::uint16_t port = 0;
        if (round % 2) {
            port = c.pasv_port();
        } else {
            EXPECT_EQ(c.cmd("EPSV"), "229 Entering Extended Passive Mode (|||" + std::to_string(start) + "|)");
            port = static_cast<std::uint16_t>(start);
        }
        ASSERT_EQ(port, start) << round;
        Socket d = Socket::connect_to("127.0.0.1", port);
        EXPECT_EQ(c.cmd("RETR a.txt"), "150 Opening data connection for a.txt.");
        EXPECT_EQ(d.read_all(), "abc");
        EXPECT_EQ(c.reply(), "226 File sent ok") << round;
    }
    // A port of the range that another program holds is passed over for the next one; with every
    // port held or in use, the system chooses one, as when the range is exhausted.
    host.server.SetPasvPortRangeSize(2);
    const int holder = listen_on(start);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(c.pasv_port(), start + 1);
    FtpClient b(host.port());
    b.login();
    const std::string reply = b.cmd("EPSV");
    EXPECT_TRUE(reply.starts_with("229 Entering Extended Passive Mode (|||")) << reply;
    EXPECT_EQ(reply.find("|||" + std::to_string(start)), std::string::npos) << reply;
    ::close(holder);
}

namespace {
struct TrackedStream final : TStream {
    explicit TrackedStream(std::atomic<int>& freed, std::string data = {}) : freed_(freed), inner_(std::move(data)) {}
    ~TrackedStream() override { ++freed_; }
    std::size_t Read(char* b, std::size_t n) override { return inner_.Read(b, n); }
    void Write(const char* b, std::size_t n) override { inner_.Write(b, n); }
    std::int64_t Seek(std::int64_t p) override { return inner_.Seek(p); }
    std::int64_t Position() const override { return inner_.Position(); }
    std::int64_t Size() const override { return inner_.Size(); }
    std::atomic<int>& freed_;
    TMemoryStream inner_;
};
}  // namespace

TEST_F(Fixture, ExtendedPassiveAndActiveModes)
{
    host.write_file("a.txt", "abc");
    start();
    const auto transfer_over = [&](Socket d) {
        EXPECT_EQ(c->cmd("RETR a.txt"), "150 Opening data connection for a.txt.");
        EXPECT_EQ(d.read_all(), "abc");
        EXPECT_EQ(c->reply(), "226 File sent ok");
    };
    for (const char* command : {"EPSV", "EPSV 1"}) {
        const std::string reply = c->cmd(command);
        unsigned port = 0;
        ASSERT_EQ(std::sscanf(reply.c_str(), "229 Entering Extended Passive Mode (|||%u|)", &port), 1) << reply;
        transfer_over(Socket::connect_to("127.0.0.1", static_cast<std::uint16_t>(port)));
    }
    {
        Listener l;
        EXPECT_EQ(c->cmd("EPRT |1|127.0.0.1|" + std::to_string(l.port()) + "|"), "200 EPRT command successful.");
        EXPECT_EQ(c->cmd("RETR a.txt"), "150 Opening data connection for a.txt.");
        Socket d = l.accept();
        EXPECT_EQ(d.read_all(), "abc");
        EXPECT_EQ(c->reply(), "226 File sent ok");
    }
    const std::pair<std::string, const char*> refused[] = {
        {"EPSV 2", "522 Network protocol not supported, use (1)"},  // this is an IPv4 connection
        {"EPSV x", "501 Syntax error in parameter."},
        // EPRT keeps PORT's rules: the client's own address only, no privileged port.
        {"EPRT |1|127.0.0.2|5000|", "501 Invalid EPRT command."},
        {"EPRT |1|127.0.0.1|1021|", "501 Invalid EPRT command."},
        {"EPRT |2|::1|5000|", "501 Invalid EPRT command."},
        {"EPRT |1|::1|5000|", "501 Invalid EPRT command."},
        {"EPRT |1|localhost|5000|", "501 Invalid EPRT command."},
        {"EPRT |3|127.0.0.1|5000|", "522 Network protocol not supported, use (1,2)"},
        {"EPRT 127,0,0,1,20,0", "501 Invalid EPRT command."},
        // After EPSV ALL only EPSV sets up a data connection.
        {"EPSV ALL", "200 EPSV ALL command successful."},
        {"PASV", "503 Only EPSV may follow EPSV ALL."},
        {"PORT 127,0,0,1,20,0", "503 Only EPSV may follow EPSV ALL."},
        {"EPRT |1|127.0.0.1|5000|", "503 Only EPSV may follow EPSV ALL."},
    };
    for (const auto& [command, reply] : refused) EXPECT_EQ(c->cmd(command), reply) << command;
    EXPECT_TRUE(c->cmd("EPSV").starts_with("229 ")) << "EPSV after EPSV ALL";
}

TEST_F(Fixture, StreamsHandedOverByHooksAreUsedAndFreed)
{
    std::atomic<int> freed{0};
    std::vector<std::string> events;
    std::mutex m;
    auto note = [&](std::string e) {
        std::lock_guard lock(m);
        events.push_back(std::move(e));
    };
    host.write_file("virtual.txt", "on disk");
    host.server.OnGetGetStream = [&](TFtpServer&, TFtpCtrlSocket&, const std::string& path, TFileMode mode, TStreamPtr& s) {
        note("get " + std::to_string(static_cast<int>(mode)) + (path.ends_with("/virtual.txt") ? " ok" : " bad"));
        s = std::make_unique<TrackedStream>(freed, "from the hook");
    };
    host.server.OnGetPutStream = [&](TFtpServer&, TFtpCtrlSocket&, const std::string&, TFileMode, TStreamPtr& s) {
        note("put");
        s = std::make_unique<TrackedStream>(freed);
    };
    host.server.OnStorSessionConnected = [&](TFtpServer&, TFtpCtrlSocket&, const TDataSocketInfo&, int) { note("stor connected"); };
    host.server.OnStorSessionClosed = [&](TFtpServer&, TFtpCtrlSocket&, const TDataSocketInfo&, int) {
        note("stor closed freed=" + std::to_string(freed.load()));
    };
    host.server.OnRetrSessionClosed = [&](TFtpServer&, TFtpCtrlSocket&, const TDataSocketInfo&, int) { note("retr closed"); };
    start();
    {
        Socket d = c->pasv_connect();
        c->cmd("RETR virtual.txt");
        EXPECT_EQ(d.read_all(), "from the hook");
        EXPECT_EQ(c->reply(), "226 File sent ok");
    }
    {
        Socket d = c->pasv_connect();
        c->cmd("STOR sink.txt");
        d.send_all("gone");
        d.close();
        EXPECT_EQ(c->reply(), "226 File received ok");
    }
    EXPECT_EQ(freed.load(), 2);
    EXPECT_FALSE(host.exists("sink.txt"));
    std::lock_guard lock(m);
    EXPECT_EQ(events, (std::vector<std::string>{"get 64 ok", "retr closed", "stor connected", "put", "stor closed freed=2"}));
}

TEST_F(Fixture, DisconnectDuringUploadClosesTheFileAndReportsTheSession)
{
    std::atomic<int> disconnected{0};
    host.server.OnClientDisconnect = [&](TFtpServer&, TFtpCtrlSocket&, int) { ++disconnected; };
    start();
    Socket d = c->pasv_connect();
    c->cmd("STOR partial.bin");
    d.send_all("half");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c->socket().close();
    EXPECT_TRUE(wait_until([&] { return disconnected.load() != 0; }));
    EXPECT_EQ(disconnected.load(), 1);
    EXPECT_EQ(host.server.ClientCount(), 0);
    EXPECT_EQ(host.read_file("partial.bin"), "half");
    EXPECT_EQ(d.read_all(1000), "");  // the data connection was closed as well
}

TEST(PassiveAddress, WhichAddressPasvAnnounces)
{
    struct Row {
        const char* pasv_addr;
        bool same_subnet_option;
        const char* hook_addr;  // nullptr: no hook
        const char* expected;   // start of the reply
    };
    const Row rows[] = {
        {"", false, nullptr, "227 Entering Passive Mode (127,0,0,1,"},
        {"10.1.2.3", false, nullptr, "227 Entering Passive Mode (10,1,2,3,"},
        {"10.1.2.3", true, nullptr, "227 Entering Passive Mode (127,0,0,1,"},  // 127.0.0.2 is on lo's subnet
        {"10.1.2.3", false, "192.0.2.7", "227 Entering Passive Mode (192,0,2,7,"},
        {"not-an-address", false, nullptr, "500 PASV exception: 'Invalid PASV IP Address'."},
        {"255.255.255.255", false, nullptr, "500 PASV exception: 'Invalid PASV IP Address'."},
    };
    for (const Row& row : rows) {
        TestHost host;
        host.server.PasvIpAddr = row.pasv_addr;
        if (row.same_subnet_option) host.server.Options.add(ftpsNoPasvIpAddrSameSubnet);
        if (row.hook_addr) {
            host.server.OnPasvIpAddr = [a = std::string(row.hook_addr)](TFtpServer&, TFtpCtrlSocket&, std::string& addr, bool& use) {
                addr = a;
                use = true;
            };
        }
        host.start();
        // From 127.0.0.2: not the loopback address that always gets 127,0,0,1.
        FtpClient c(host.port(), "127.0.0.2");
        c.login();
        EXPECT_TRUE(c.cmd("PASV").starts_with(row.expected)) << row.pasv_addr;
    }
    // A client on 127.0.0.1 always gets 127,0,0,1.
    TestHost host;
    host.server.PasvIpAddr = "10.1.2.3";
    host.start();
    FtpClient c(host.port());
    c.login();
    EXPECT_TRUE(c.cmd("PASV").starts_with("227 Entering Passive Mode (127,0,0,1,"));
}

TEST_F(Fixture, ClientClosingDuringDownloadGetsOneFinalReply)
{
    host.write_file("huge.bin", std::string(64 << 20, 'q'));
    host.write_file("small.txt", "abc");
    start();
    for (int round = 0; round < 2; ++round) {
        {
            Socket d = c->pasv_connect();
            EXPECT_EQ(c->cmd("RETR huge.bin"), "150 Opening data connection for huge.bin.");
            char one;
            ASSERT_EQ(::recv(d.fd(), &one, 1, 0), 1);
        }  // closed with most of the file unread, without ABOR
        EXPECT_TRUE(c->reply().starts_with("426 Connection closed; Send Error - ")) << round;
        // Exactly one final reply: the next command gets its own answer, and nothing else waits.
        EXPECT_EQ(c->cmd("NOOP"), "200 Ok. Parameter was ''.");
        EXPECT_EQ(c->line(300), "");
    }
    // The next download ends as usual.
    Socket d = c->pasv_connect();
    EXPECT_EQ(c->cmd("RETR small.txt"), "150 Opening data connection for small.txt.");
    EXPECT_EQ(d.read_all(), "abc");
    EXPECT_EQ(c->reply(), "226 File sent ok");
}

namespace {
// A host stream whose release takes a while (as a safe upload copying its file would).
struct SlowReleaseStream final : TStream {
    explicit SlowReleaseStream(std::atomic<int>& order, std::atomic<int>& released_at) : order_(order), at_(released_at) {}
    ~SlowReleaseStream() override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        at_ = ++order_;
    }
    std::size_t Read(char*, std::size_t) override { return 0; }
    void Write(const char*, std::size_t) override {}
    std::int64_t Seek(std::int64_t p) override { return p; }
    std::int64_t Position() const override { return 0; }
    std::int64_t Size() const override { return 0; }
    std::atomic<int>& order_;
    std::atomic<int>& at_;
};
}  // namespace

TEST_F(Fixture, DisconnectHookComesAfterTheUploadStreamIsReleased)
{
    std::atomic<int> order{0}, released_at{0}, disconnected_at{0};
    host.server.OnGetPutStream = [&](TFtpServer&, TFtpCtrlSocket&, const std::string&, TFileMode, TStreamPtr& s) {
        s = std::make_unique<SlowReleaseStream>(order, released_at);
    };
    host.server.OnClientDisconnect = [&](TFtpServer&, TFtpCtrlSocket&, int) { disconnected_at = ++order; };
    start();
    Socket d = c->pasv_connect();
    c->cmd("STOR x.bin");
    d.send_all("data");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c->socket().close();
    EXPECT_TRUE(wait_until([&] { return disconnected_at.load() != 0; }));
    EXPECT_EQ(released_at.load(), 1);
    EXPECT_EQ(disconnected_at.load(), 2);
}

TEST_F(Fixture, DeferredDownloadStartsWhenTheHostSaysSo)
{
    host.write_file("later.txt", "worth the wait");
    std::atomic<int> deferred{0};
    host.server.OnGetProcessing = [&](TFtpServer&, TFtpCtrlSocket& client, bool& delayed) {
        delayed = true;
        deferred = client.CliId();
    };
    start();
    Socket d = c->pasv_connect();
    EXPECT_EQ(c->cmd("RETR later.txt"), "150 Opening data connection for later.txt.");
    EXPECT_EQ(d.read_all(300), "");
    ASSERT_TRUE(host.server.DoStartSendData(deferred.load()));
    EXPECT_EQ(d.read_all(), "worth the wait");
    EXPECT_EQ(c->reply(), "226 File sent ok");
    EXPECT_FALSE(host.server.DoStartSendData(99999));
}

TEST_F(Fixture, OnTheFlyMd5OfUploads)
{
    host.server.Options.add(ftpsCalcMD5OnTheFly);
    std::vector<std::string> sums;
    std::mutex m;
    host.server.OnMd5Calculated = [&](TFtpServer&, TFtpCtrlSocket&, const std::string&, const std::string& sum) {
        std::lock_guard lock(m);
        sums.push_back(sum);
    };
    start();
    for (const auto& [command, data] : {std::pair{"STOR h.txt", "hello"}, {"APPE h.txt", "hello"}, {"STOR e.txt", ""}}) {
        Socket d = c->pasv_connect();
        c->cmd(command);
        d.send_all(data);
        d.close();
        EXPECT_EQ(c->reply(), "226 File received ok");
    }
    std::lock_guard lock(m);
    // The MD5 of "hello"; an append makes the sum unknown (empty); an empty file has the MD5 of nothing.
    EXPECT_EQ(sums, (std::vector<std::string>{"5D41402ABC4B2A76B9719D911017C592", "",
                                              "D41D8CD98F00B204E9800998ECF8427E"}));
}

TEST_F(Fixture, FailedOrAbandonedPassiveTransferLeavesNothingBehind)
{
    host.write_file("a.txt", "first");
    host.write_file("b.txt", "second");
    start();
    {
        // Connected, then the download fails: the next listing on a new passive port works.
        Socket d = c->pasv_connect();
        EXPECT_TRUE(c->cmd("RETR nope").starts_with("550 "));
        Socket d2 = c->pasv_connect();
        EXPECT_EQ(c->cmd("LIST"), "150 Opening data connection for directory list.");
        EXPECT_NE(d2.read_all().find("a.txt"), std::string::npos);
        EXPECT_EQ(c->reply(), "226 File sent ok");
    }
    {
        // A download the client never connected for is dropped by the next PASV: the next
        // download sends its own file.
        c->pasv_port();
        EXPECT_EQ(c->cmd("RETR a.txt"), "150 Opening data connection for a.txt.");
        Socket d = c->pasv_connect();
        EXPECT_EQ(c->cmd("RETR b.txt"), "150 Opening data connection for b.txt.");
        EXPECT_EQ(d.read_all(), "second");
        EXPECT_EQ(c->reply(), "226 File sent ok");
    }
}

// A read cancelled with its transfer still holds the transfer's buffer until it completes: the
// pool must not hand that buffer to the next transfer before then, and takes it back after.
TEST(TransferBuffers, ABufferStillHeldByAReadIsNotHandedOutAgain)
{
    auto first = take_transfer_buffer(4096);
    char* const at = first->data();
    auto held_by_read = first;
    first.reset();  // the transfer is over
    auto second = take_transfer_buffer(4096);
    EXPECT_NE(second->data(), at);
    held_by_read.reset();  // the read has completed
    second.reset();
    EXPECT_EQ(take_transfer_buffer(4096)->data(), at);
}
