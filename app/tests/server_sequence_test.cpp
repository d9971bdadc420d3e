// The start and stop sequence over a real engine on loopback and the display tick's list duties.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_store.hpp"
#include "app/server_sequence.hpp"
#include "common/test_support/ftp_client.hpp"
#include "common/test_support/temp_folder.hpp"
#include "common/test_support/test_certificates.hpp"
#include "common/test_support/wait_until.hpp"
#include "ftp/policy/checksum_cache.hpp"
#include "ftp/policy/transfer_list.hpp"
#include "logging/log_buffer.hpp"
#include "logging/monitored_files.hpp"
#include "logging/statistics.hpp"
#include "protection/autoban.hpp"
#include "protection/domain_aliases.hpp"
#include "settings/settings.hpp"
#include "tftp/server/tests/udp_peer.hpp"
#include "tftp/server/tftp_server.hpp"
#include "web/http/http_server.hpp"
#include "web/http/tests/raw_http_client.hpp"

namespace korvel::app {
namespace {

using common::test_support::wait_until;

using namespace std::chrono_literals;
using common::test_support::free_tcp_port;
using common::test_support::has_ipv6_loopback;
using common::test_support::Socket;
using common::test_support::TempFolder;

// The system-log lines added since the last call (the buffer keeps 32; tests add fewer).
std::vector<std::string> take_log()
{
    std::vector<std::string> lines;
    std::string text;
    common::TDateTime time;
    while (logging::takesystemlog(text, time)) lines.push_back(text);
    // Communication-log lines are drained and dropped, so that buffer cannot fill up between
    // calls.
    while (logging::takecommlog(text, time)) {}
    return lines;
}

// True when a connection to [::1]:port is accepted (false also where the system has no IPv6).
bool ipv6_loopback_accepts(std::uint16_t port)
{
    // connect_to throws when the connection is refused or ::1 does not exist, and any exception
    // counts as not accepted.
    try {
        Socket::connect_to("::1", port);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Each greeting line becomes a "220-" line, split on CRLF, a lone LF or a lone CR; an empty
// greeting gives only the final line, a trailing break adds no empty line, and an empty line
// between two breaks stays as "220-". For example, "one\ntwo\rthree\r\n" gives three continuation
// lines and then the final line.
TEST(BuildBanner, OneLinePerGreetingLineThenTheFinalLine)
{
    const struct {
        const char *greeting, *banner;
    } cases[] = {
        {"", "220 FTP server ready."},
        {"Welcome", "220-Welcome\r\n220 FTP server ready."},
        {"one\r\ntwo", "220-one\r\n220-two\r\n220 FTP server ready."},
        {"one\ntwo\rthree\r\n", "220-one\r\n220-two\r\n220-three\r\n220 FTP server ready."},
        {"one\r\n\r\nthree", "220-one\r\n220-\r\n220-three\r\n220 FTP server ready."},
    };
    for (const auto& c : cases) EXPECT_EQ(build_banner(c.greeting, "220 FTP server ready."), c.banner) << c.greeting;
}

// listen_address trims spaces, strips the brackets around an IPv6 address, and returns "" for an
// empty or blank setting. A host name, an incomplete or out-of-range IPv4 address, an unclosed
// bracket, an interface name and an address with a port all throw runtime_error.
TEST(ListenAddress, EmptyIsEveryAddressElseOneNumericAddress)
{
    const std::pair<const char*, const char*> good[] = {
        {"", ""}, {"  ", ""}, {"192.0.2.7", "192.0.2.7"}, {" 127.0.0.1 ", "127.0.0.1"},
        {"::1", "::1"}, {"[2001:db8::1]", "2001:db8::1"},
    };
    for (const auto& [setting, address] : good) EXPECT_EQ(listen_address(setting), address) << setting;
    for (const char* bad : {"localhost", "1.2.3", "192.0.2.300", "[::1", "eth0", "0.0.0.0:21"})
        EXPECT_THROW(listen_address(bad), std::runtime_error) << bad;
}

// Fixture with one set of lists that every sequence in a test shares, and settings over a
// temporary folder. Port 0 lets the engine pick a free port, and the other values are distinctive
// so the tests can see them copied into the engine.
class SequenceTest : public ::testing::Test {
protected:
    SequenceTest()
    {
        settings.setmainpath(folder.path().string());
        // The fields are written under settings.lock, as every test does before it starts a
        // sequence.
        std::lock_guard g(settings.lock);
        settings.serverport = 0;  // any free port
        settings.greetingtext = "Hello\r\nthere";
        settings.maxclientcount = 7;
        settings.timeout_idle = 123;
        settings.timeout_transfer = 45;
        settings.pasvipaddr = "192.0.2.1";
        // The log buffers are process-wide, so earlier lines are drained and each test sees only
        // its own.
        take_log();
    }

    TempFolder folder{"korvel_sequence"};
    settings::TSettings settings;
    accounts::AccountStore accounts;
    protection::TAutoBanRecord autoban;
    protection::TDomainRecord aliases;
    logging::Statistics statistics;
    ftp::policy::Tftptransferlist transfers;
    logging::TSpecialFile monitored;
    ftp::policy::TChecksumCache checksums;
    // Declared last, so it is built after every list it names.
    ServerLists lists{settings, accounts, autoban, aliases, statistics, transfers, monitored, checksums};
};

// Start copies the settings into the engine, empties the client and login lists, marks the
// statistics online and sends the greeting banner. A second start changes nothing, stop
// disconnects the sessions and logs, a second stop is silent, and a stopped sequence starts again.
TEST_F(SequenceTest, StartConfiguresTheEngineAndStopEndsItsSessions)
{
    // A client and a login record that exist before the start, so the test can see the start empty
    // both lists.
    accounts.addclient("", "", "198.51.100.1:1", "CONNECT", "");  // left over from an earlier run
    autoban.addloginrecord("198.51.100.1");
    ServerSequence sequence(lists);
    EXPECT_FALSE(sequence.is_running());
    sequence.startftpserver();
    ASSERT_TRUE(sequence.is_running());
    const std::uint16_t port = sequence.listen_port();
    auto& e = sequence.FtpServer1();
    // The engine keeps the configured "0", while listen_port() reports the port it actually bound.
    EXPECT_EQ(e.Port, "0");
    EXPECT_EQ(e.MaxClients, 7);
    EXPECT_EQ(e.TimeoutSecsIdle, 123);
    EXPECT_EQ(e.TimeoutSecsXfer, 45);
    EXPECT_EQ(e.PasvIpAddr, "192.0.2.1");  // no valid range: the address stays, no range line
    EXPECT_EQ(e.PasvPortRangeStart(), 0);
    EXPECT_EQ(e.PasvPortRangeSize(), 0);
    EXPECT_EQ(e.Options.value(), 21315);
    EXPECT_EQ(take_log(), std::vector<std::string>{"- Server started (Port " + std::to_string(port) + ")"});
    EXPECT_EQ(accounts.clientcount(), 0);  // the lists were emptied at the start
    EXPECT_EQ(autoban.countloginrecords("198.51.100.1", 0), 0);
    EXPECT_GT(statistics.snapshot().stored.started, 0.0);  // online
    EXPECT_GT(sequence.fstarttime(), 0.0);

    Socket control = Socket::connect_to("127.0.0.1", port);
    EXPECT_EQ(control.read_until("ready.\r\n"), "220-Hello\r\n220-there\r\n220 FTP server ready.\r\n");
    // The session registers its client on its own loop, so the count is polled rather than read
    // once.
    ASSERT_TRUE(wait_until([&] { return accounts.clientcount() == 1; }));

    // Start while running leaves the engine and its sessions alone.
    sequence.startftpserver();
    EXPECT_EQ(accounts.clientcount(), 1);
    EXPECT_TRUE(take_log().empty());

    sequence.stopftpserver();
    EXPECT_FALSE(sequence.is_running());
    EXPECT_EQ(sequence.fstarttime(), 0.0);
    EXPECT_EQ(statistics.snapshot().stored.started, 0.0);  // offline
    // read_until returns an empty string once the server has closed the connection.
    EXPECT_EQ(control.read_until("\n"), "");  // the session was disconnected
    control.close();
    // The client is removed from the list on the session's side after the close, so this is polled
    // too.
    EXPECT_TRUE(wait_until([&] { return accounts.clientcount() == 0; }));
    const auto lines = take_log();
    ASSERT_FALSE(lines.empty());
    // The stop line comes first; the session's Disconnected line can follow it.
    EXPECT_EQ(lines.front(), "- Server stopped");

    sequence.stopftpserver();  // stop while stopped: nothing logged
    EXPECT_TRUE(take_log().empty());

    sequence.startftpserver();  // and it starts again
    EXPECT_TRUE(sequence.is_running());
    // The restart logs only its start line again.
    EXPECT_EQ(take_log().size(), 1u);
}

// Each case is a start port and a last port. A range is used only when the start is nonzero and
// the last port is above it; its size is last minus start, so 50000..50100 gives start 50000 and
// size 100. A valid range clears the passive address and logs a range line before the start line.
TEST_F(SequenceTest, PassivePortRangeRules)
{
    const struct {
        int first, last;
        bool range;
    } cases[] = {{0, 0, false}, {0, 50100, false}, {50000, 50000, false}, {50000, 40000, false}, {50000, 50100, true}};
    for (const auto& c : cases) {
        take_log();  // the previous round's stop line
        {
            std::lock_guard g(settings.lock);
            settings.pasvrangestart = c.first;
            settings.pasvrangesize = c.last;
        }
        // A fresh sequence each round; ending it at the end of the round leaves the stop line that
        // the next round drains.
        ServerSequence sequence(lists);
        sequence.startftpserver();
        auto& e = sequence.FtpServer1();
        const auto lines = take_log();
        if (c.range) {
            EXPECT_EQ(e.PasvIpAddr, "");  // a valid range drops the configured address
            EXPECT_EQ(e.PasvPortRangeStart(), c.first);
            EXPECT_EQ(e.PasvPortRangeSize(), c.last - c.first);
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0], "- Passive ports range set to [50000..50100]");
        } else {
            EXPECT_EQ(e.PasvIpAddr, "192.0.2.1") << c.first << ".." << c.last;
            EXPECT_EQ(e.PasvPortRangeStart(), 0);
            EXPECT_EQ(e.PasvPortRangeSize(), 0);
            EXPECT_EQ(lines.size(), 1u);  // only the start line
        }
    }
}

TEST_F(SequenceTest, TheBindAddressLimitsTheListenerAndEmptyListensOnBothFamilies)
{
    // Probed once; without IPv6 loopback the IPv6 checks are skipped.
    const bool ipv6 = has_ipv6_loopback();
    {
        ServerSequence every(lists);  // bindaddress empty, as by default
        every.startftpserver();
        EXPECT_EQ(every.FtpServer1().Addr, "");
        Socket control = Socket::connect_to("127.0.0.1", every.listen_port());
        EXPECT_TRUE(control.read_until("ready.\r\n").ends_with("220 FTP server ready.\r\n"));
        control.close();
        if (ipv6) {
            EXPECT_TRUE(ipv6_loopback_accepts(every.listen_port()));
        }
    }
    {
        std::lock_guard g(settings.lock);
        settings.bindaddress = "127.0.0.1";
    }
    take_log();
    ServerSequence one(lists);
    one.startftpserver();
    const auto lines = take_log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "- Bind address set to 127.0.0.1");
    Socket control = Socket::connect_to("127.0.0.1", one.listen_port());
    EXPECT_TRUE(control.read_until("ready.\r\n").ends_with("220 FTP server ready.\r\n"));
    control.close();
    EXPECT_FALSE(ipv6_loopback_accepts(one.listen_port()));
    one.stopftpserver();
    ASSERT_TRUE(wait_until([&] { return accounts.clientcount() == 0; }));  // its "Disconnected" line is in
    {
        std::lock_guard g(settings.lock);
        settings.bindaddress = "my-laptop";  // a name, not an address: no start, and no listener anywhere
    }
    // Drains the earlier lines, so that whatever the failing start logs can be told apart.
    take_log();
    ServerSequence bad(lists);
    // The name is rejected, as listen_address rejects it, before any listener opens.
    EXPECT_THROW(bad.startftpserver(), std::runtime_error);
    EXPECT_FALSE(bad.is_running());
    // The Disconnected line of the earlier client may still come in from its session's loop.
    for (const auto& line : take_log()) EXPECT_FALSE(line.starts_with("- ")) << line;
}

// A second sequence set to the first one's bound port cannot bind: the error reaches the caller,
// no start line is logged and the first sequence keeps running.
TEST_F(SequenceTest, AnEngineThatCannotListenRaisesToTheCaller)
{
    ServerSequence first(lists);
    first.startftpserver();
    {
        std::lock_guard g(settings.lock);
        settings.serverport = first.listen_port();
    }
    take_log();
    ServerSequence second(lists);
    EXPECT_ANY_THROW(second.startftpserver());
    EXPECT_FALSE(second.is_running());
    EXPECT_TRUE(take_log().empty());  // no start line for an engine that does not listen
    EXPECT_TRUE(first.is_running());
}

// Adds a self-signed certificate for localhost and a key encrypted with "demo pass", with TLS on
// by explicit AUTH TLS and implicit TLS off; each test then chooses ssl_port.
class TlsSequenceTest : public SequenceTest {
protected:
    TlsSequenceTest()
    {
        const auto made = common::test_support::TestCertificate::self_signed("localhost");
        common::test_support::write_file(folder / "cert.pem", made.cert_pem);
        common::test_support::write_file(folder / "key.pem", made.key_pem("demo pass"));
        std::lock_guard g(settings.lock);
        settings.ssl_enable = true;
        settings.ssl_auth_tls = true;
        settings.ssl_implicit_ssl = false;
        settings.ssl_cert = (folder / "cert.pem").string();
        settings.ssl_key = (folder / "key.pem").string();
        settings.ssl_pass = "demo pass";
    }
};

TEST_F(TlsSequenceTest, TlsOnAPortOfItsOwnStartsBothEnginesPlainFirstAndStopsBoth)
{
    {
        std::lock_guard g(settings.lock);
        // A port that was free when asked, so the TLS engine gets a listener of its own.
        settings.ssl_port = free_tcp_port();
    }
    ServerSequence sequence(lists);
    sequence.startftpserver();
    ASSERT_TRUE(sequence.is_running());
    const std::uint16_t plain = sequence.listen_port(), tls = sequence.ssl_listen_port();
    ASSERT_NE(tls, 0);
    // The plain engine is started and logged first, then the TLS engine.
    EXPECT_EQ(take_log(), (std::vector<std::string>{"- Server started (Port " + std::to_string(plain) + ")",
                                                     "- Server started (Port " + std::to_string(tls) + ")"}));
    Socket control = Socket::connect_to("127.0.0.1", tls);
    EXPECT_EQ(control.read_until("ready.\r\n"), "220-Hello\r\n220-there\r\n220 FTPS server ready.\r\n");
    // The client asks for TLS, gets 234 and closes without any handshake.
    control.send_all("AUTH TLS\r\n");
    EXPECT_EQ(control.read_until("\n"), "234 Using authentication type TLS\r\n");
    control.close();
    // The client left in the middle of the handshake: its session ends, and says so, before the stop.
    ASSERT_TRUE(wait_until([&] { return accounts.clientcount() == 0; }));
    const auto session_lines = take_log();
    ASSERT_EQ(session_lines.size(), 2u);
    EXPECT_TRUE(session_lines[0].ends_with("> Ssl handhake failed.")) << session_lines[0];
    EXPECT_TRUE(session_lines[1].ends_with("> Disconnected")) << session_lines[1];
    auto& e = sequence.SslFtpServer1();
    EXPECT_EQ(e.MaxClients, 7);
    EXPECT_EQ(e.Options.value(), 21315);
    // Only explicit AUTH TLS is offered, matching ssl_auth_tls on and ssl_implicit_ssl off.
    EXPECT_EQ(e.FtpSslTypes(), ftp::engine::TFtpSslTypes{ftp::engine::ftpAuthTls});

    sequence.stopftpserver();
    EXPECT_FALSE(sequence.is_running());
    EXPECT_EQ(take_log(), (std::vector<std::string>{"- Server stopped", "- Server stopped"}));
}

// With TLS on the plain port only the TLS engine listens, and the server counts as running: a
// second start changes nothing and the stop stops it.
TEST_F(TlsSequenceTest, TlsAloneOnThePlainPortIsARunningServer)
{
    {
        std::lock_guard g(settings.lock);
        settings.ssl_implicit_ssl = true;
        settings.ssl_auth_tls = false;
        settings.ssl_port = 0;  // the plain port
    }
    ServerSequence sequence(lists);
    sequence.startftpserver();
    // listen_port() is 0 when the plain engine has no listener.
    EXPECT_EQ(sequence.listen_port(), 0);  // the plain engine does not listen
    ASSERT_NE(sequence.ssl_listen_port(), 0);
    EXPECT_TRUE(sequence.is_running());
    EXPECT_EQ(take_log().size(), 1u);
    sequence.startftpserver();
    EXPECT_TRUE(take_log().empty());  // the engine is left alone
    sequence.stopftpserver();
    EXPECT_FALSE(sequence.is_running());
    EXPECT_EQ(take_log(), std::vector<std::string>{"- Server stopped"});
}

// A wrong pass phrase makes the start throw a runtime_error that names the key file and the
// pass-phrase problem. The plain engine was already running, so the sequence still counts as
// running. With TLS switched off, the same bad pass phrase does not matter and only one start line
// appears.
TEST_F(TlsSequenceTest, TlsFilesThatCannotLoadRaiseNamingTheFileAndTheTlsEngineStaysOff)
{
    {
        std::lock_guard g(settings.lock);
        settings.ssl_port = free_tcp_port();
        settings.ssl_pass = "wrong";
    }
    ServerSequence wrong_pass(lists);
    try {
        wrong_pass.startftpserver();
        ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find((folder / "key.pem").string()), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("wrong pass phrase"), std::string::npos) << e.what();
    }
    // An ssl_listen_port() of 0 means the TLS engine has no listener.
    EXPECT_EQ(wrong_pass.ssl_listen_port(), 0);
    EXPECT_TRUE(wrong_pass.is_running());  // the plain engine, started before, serves on
    wrong_pass.stopftpserver();
    take_log();
    {
        std::lock_guard g(settings.lock);
        settings.ssl_enable = false;  // no TLS engine at all, whatever its files
        settings.ssl_pass = "also wrong";
    }
    ServerSequence off(lists);
    off.startftpserver();
    EXPECT_EQ(off.ssl_listen_port(), 0);
    EXPECT_EQ(take_log().size(), 1u);
}

// Start, a second start while running (the TFTP service restarts and logs its line again), stop,
// and stop while stopped, with a real read in between.
TEST_F(SequenceTest, TftpStartsRestartsAndStopsWithTheServer)
{
    // The file the TFTP read fetches; the downloads folder is the test folder itself.
    common::test_support::write_file(folder / "boot.bin", "tftp data");
    const std::uint16_t tftp_port = [] {
        tftp::server::test::UdpPeer probe;  // a UDP port that is free: this one, once closed
        return probe.port();
    }();
    {
        std::lock_guard g(settings.lock);
        settings.tftp_enabled = true;
        settings.tftp_port = tftp_port;
        settings.tftp_downloads_dir = folder.path().string();
    }

    ServerSequence sequence(lists);
    sequence.startftpserver();
    const std::string started = "- Trivial FTP server started at port " + std::to_string(tftp_port);
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              "- Server started (Port " + std::to_string(sequence.listen_port()) + ")", started}));
    auto read_boot = [&] {
        tftp::server::test::UdpPeer peer;
        peer.send_to(tftp_port, tftp::server::test::rrq("boot.bin"));
        const auto block = peer.receive();
        if (!block || !tftp::server::test::is_data(*block, 1)) return std::string("<none>");
        peer.send(tftp::server::test::ack(1));
        return tftp::server::test::payload_of(*block);
    };
    EXPECT_EQ(read_boot(), "tftp data");
    // The transfer must be over before the log is drained and the restart follows.
    ASSERT_TRUE(wait_until([&] { return sequence.IdTrivialFTPServer1().TransferCount() == 0; }));
    take_log();

    sequence.startftpserver();  // running: the engine is left alone, TFTP restarts
    EXPECT_TRUE(sequence.IdTrivialFTPServer1().Active());
    EXPECT_EQ(read_boot(), "tftp data");
    auto lines = take_log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), started);

    sequence.stopftpserver();
    lines = take_log();
    ASSERT_GE(lines.size(), 2u);
    // The TFTP stop line comes just before the server's stop line; earlier lines can come from the
    // transfers.
    EXPECT_EQ(lines[lines.size() - 2], "- Trivial FTP server stopped.");
    EXPECT_EQ(lines.back(), "- Server stopped");
    EXPECT_FALSE(sequence.IdTrivialFTPServer1().Active());
    sequence.stopftpserver();
    EXPECT_TRUE(take_log().empty());
}

// The TFTP port is held by another socket: the failure is logged as the second line, FTP keeps
// running, and the stop logs no TFTP line because TFTP never started.
TEST_F(SequenceTest, TftpThatCannotListenIsLoggedAndTheFtpServiceRunsOn)
{
    tftp::server::test::UdpPeer holder;  // holds the TFTP port
    {
        std::lock_guard g(settings.lock);
        settings.tftp_enabled = true;
        settings.tftp_port = holder.port();
    }
    ServerSequence sequence(lists);
    sequence.startftpserver();
    const auto lines = take_log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "- Failed to start Trivial FTP server.");
    EXPECT_TRUE(sequence.is_running());
    EXPECT_FALSE(sequence.IdTrivialFTPServer1().Active());
    sequence.stopftpserver();
    EXPECT_EQ(take_log(), std::vector<std::string>{"- Server stopped"});  // no TFTP stop line
}

// Start, a second start while running (the web listener starts again: sessions end), stop, and
// stop while stopped; the pages come from the web interface's handlers.
TEST_F(SequenceTest, WebInterfaceStartsRestartsAndStopsWithTheServer)
{
    using web::http::testing::RawHttpClient;
    const std::uint16_t web_port = free_tcp_port();
    {
        std::lock_guard g(settings.lock);
        settings.webinterfaceenabled = true;
        settings.webinterfaceport = web_port;
        // Logged as given, and read back as milliseconds below.
        settings.webinterfacesessiontimeout = 45000;
        settings.webinterfaceusers = "admin=secret;";
        settings.servertitle = "Sequence Title";
    }
    ServerSequence sequence(lists);
    sequence.startftpserver();
    const std::string started = "- Web interface started (Port " + std::to_string(web_port) + ", Timeout 45000)";
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              "- Server started (Port " + std::to_string(sequence.listen_port()) + ")", started}));
    EXPECT_EQ(sequence.IdHTTPServer1().SessionTimeout, 45000ms);

    std::string cookie;
    {
        RawHttpClient browser(web_port);
        // The posted login signs in as admin and returns the members page with the server title as
        // the Server header; that answer's session cookie then opens the same page with a GET.
        const auto page = browser.exchange(web::http::testing::post_form("/", "username=admin&password=secret"));
        ASSERT_TRUE(page);
        EXPECT_EQ(page->header("Server"), "Sequence Title");
        EXPECT_NE(page->body.find("Members list:"), std::string::npos);
        cookie = "Cookie: IDHTTPSESSIONID=" + web::http::testing::cookie_value(*page) + "\r\n";
        EXPECT_NE(browser.exchange(web::http::testing::get_request("/", cookie))->body.find("Members list:"), std::string::npos);
    }
    take_log();

    sequence.startftpserver();  // running: the web listener starts again, its sessions end
    EXPECT_EQ(take_log(), std::vector<std::string>{started});
    {
        RawHttpClient browser(web_port);
        // After the restart the old cookie's session is gone, so the login form comes back.
        EXPECT_NE(browser.exchange(web::http::testing::get_request("/", cookie))->body.find("ftpserverloginform"),
                  std::string::npos);
    }
    take_log();

    sequence.stopftpserver();
    const auto lines = take_log();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "- Web interface stopped");
    EXPECT_EQ(lines.back(), "- Server stopped");
    EXPECT_FALSE(sequence.IdHTTPServer1().Active());
    // Nothing listens on the web port after the stop, so connecting throws system_error.
    EXPECT_THROW(RawHttpClient{web_port}, std::system_error);
    sequence.stopftpserver();
    EXPECT_TRUE(take_log().empty());

    // Switched off: the next start leaves it alone.
    {
        std::lock_guard g(settings.lock);
        settings.webinterfaceenabled = false;
    }
    // With the web interface off, only the FTP start line is logged.
    sequence.startftpserver();
    EXPECT_FALSE(sequence.IdHTTPServer1().Active());
    EXPECT_EQ(take_log().size(), 1u);
}

// The web port is held by another HTTP server: the failure is logged as the second line, FTP still
// sends its greeting, and the stop logs no web stop line.
TEST_F(SequenceTest, WebInterfaceThatCannotListenIsLoggedAndTheFtpServiceRunsOn)
{
    web::http::HttpServer holder;  // holds the web port
    holder.DefaultPort = 0;
    holder.Start();
    {
        std::lock_guard g(settings.lock);
        settings.webinterfaceenabled = true;
        settings.webinterfaceport = holder.ListenPort();
    }
    ServerSequence sequence(lists);
    sequence.startftpserver();
    const auto lines = take_log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "- Failed to start Web interface");
    EXPECT_TRUE(sequence.is_running());
    Socket control = Socket::connect_to("127.0.0.1", sequence.listen_port());
    EXPECT_EQ(control.read_until("ready.\r\n"), "220-Hello\r\n220-there\r\n220 FTP server ready.\r\n");
    control.close();
    sequence.stopftpserver();
    const auto stopped = take_log();
    EXPECT_NE(std::find(stopped.begin(), stopped.end(), "- Server stopped"), stopped.end());
    EXPECT_EQ(std::find(stopped.begin(), stopped.end(), "- Web interface stopped"), stopped.end());
}

// run_display_tick_duties takes the time explicitly. At the first tick the never-saved statistics
// are written and the five-minute-old login record is past the two-minute autoban window and
// removed; the just-changed aliases are not yet due. Eleven minutes later the members and aliases
// are written.
TEST_F(SequenceTest, DisplayTickSavesAndExpiresWhatIsDue)
{
    const std::string data = folder.path().string() + "/";
    accounts::TFtpUserData bob;
    bob.user = "bob";
    bob.pass = "pw";
    bob.home = data;
    ASSERT_TRUE(accounts.addaccount(bob));
    ASSERT_TRUE(aliases.domainalias_add("*.example.com", data));
    const common::TDateTime now = common::now_tdatetime();
    // TDateTime counts in days, so 5 / (24 * 60) is five minutes.
    autoban.addloginrecord("203.0.113.9", now - 5.0 / (24 * 60));  // five minutes old
    {
        std::lock_guard g(settings.lock);
        settings.autoban_minutes = 2;
    }

    // The aliases changed just now: not yet due. The statistics were never saved: due at once.
    run_display_tick_duties(lists, now);
    EXPECT_TRUE(std::filesystem::exists(folder / "KorvelFtpServer.STAT"));
    EXPECT_EQ(autoban.countloginrecords("203.0.113.9", 0, now), 0);
    EXPECT_FALSE(std::filesystem::exists(folder / "FtpDomainAliases.LST"));

    // Eleven minutes later the unsaved lists are written (the passwords hashed).
    run_display_tick_duties(lists, now + 11.0 / (24 * 60));
    EXPECT_TRUE(std::filesystem::exists(folder / "FtpMembers.LST"));
    EXPECT_TRUE(std::filesystem::exists(folder / "FtpDomainAliases.LST"));
    // The plain password "pw" does not appear as a value at the end of a line.
    EXPECT_EQ(common::test_support::read_file(folder / "FtpMembers.LST").find("=pw\r"), std::string::npos);
}

}  // namespace
}  // namespace korvel::app
