// IPv6: one listener for both families, EPSV and EPRT carrying IPv6 data connections, and the
// IPv4-only PASV and PORT refused on an IPv6 session.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include "common/test_support/ftp_client.hpp"
#include "test_host.hpp"

using namespace korvel::ftp::engine;
using namespace korvel::ftp::engine::testing;
using namespace korvel::common::test_support;

namespace {

// Sends EPSV and reads the port from the 229 reply, which carries only the port between "|||" and
// "|", e.g. "(|||50123|)" gives 50123; any other reply throws with its text.
std::uint16_t epsv_port(FtpClient& c)
{
    const std::string reply = c.cmd("EPSV");
    unsigned port = 0;
    if (std::sscanf(reply.c_str(), "229 Entering Extended Passive Mode (|||%u|)", &port) != 1)
        throw std::runtime_error("EPSV: " + reply);
    return static_cast<std::uint16_t>(port);
}

}  // namespace

TEST(Ipv6, TheListenerForEveryAddressServesBothFamilies)
{
    // Skips rather than fails when the machine cannot reach ::1.
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    TestHost host;
    host.server.Addr = "";  // every address
    std::mutex m;
    std::set<std::string> peers;
    // The set is guarded by m because the hook runs on the server's side while the test thread
    // reads peers afterwards.
    host.server.OnClientConnect = [&](TFtpServer&, TFtpCtrlSocket& c, int) {
        std::lock_guard lock(m);
        peers.insert(c.PeerAddr());
    };
    host.write_file("a.txt", "abc");
    host.start();
    // Both clients reach the same listening port, one over each family.
    FtpClient v4("127.0.0.1", host.port()), v6("::1", host.port());
    v4.login();
    v6.login();
    {
        std::lock_guard lock(m);
        // An IPv4 client is its IPv4 address, never "::ffff:127.0.0.1": bans and keys stay as they were.
        EXPECT_EQ(peers, (std::set<std::string>{"127.0.0.1", "::1"}));
    }
    // Each session opens its data connection to its own family's loopback before RETR, and must
    // receive "abc" there.
    for (FtpClient* c : {&v4, &v6}) {
        const std::string address = c == &v4 ? "127.0.0.1" : "::1";
        Socket d = Socket::connect_to(address, epsv_port(*c));
        EXPECT_EQ(c->cmd("RETR a.txt"), "150 Opening data connection for a.txt.");
        EXPECT_EQ(d.read_all(), "abc") << address;
        EXPECT_EQ(c->reply(), "226 File sent ok") << address;
    }
    // The IPv4 session may still use PASV; the port bytes after the address are not checked.
    EXPECT_TRUE(v4.cmd("PASV").starts_with("227 Entering Passive Mode (127,0,0,1,"));
}

TEST(Ipv6, ExtendedCommandsCarryIpv6DataConnectionsAndPasvAndPortAreRefused)
{
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    TestHost host;
    // Bound to ::1 alone, so this session is IPv6 throughout.
    host.server.Addr = "::1";
    host.write_file("a.txt", "abc");
    host.start();
    FtpClient c("::1", host.port());
    c.login();
    {
        Socket d = Socket::connect_to("::1", epsv_port(c));
        EXPECT_EQ(c.cmd("STOR up.txt"), "150 Opening data connection for up.txt.");
        d.send_all("over IPv6");
        // Closing the data socket ends the upload; only then does the 226 reply come.
        d.close();
        EXPECT_EQ(c.reply(), "226 File received ok");
        EXPECT_EQ(host.read_file("up.txt"), "over IPv6");
    }
    {
        // Listens on ::1 at a kernel-chosen port; EPRT with family 2 makes the server connect out
        // to it.
        Listener l("::1");
        EXPECT_EQ(c.cmd("EPRT |2|::1|" + std::to_string(l.port()) + "|"), "200 EPRT command successful.");
        EXPECT_EQ(c.cmd("RETR a.txt"), "150 Opening data connection for a.txt.");
        // Accepted after the 150 reply, since the server connects out only for the transfer.
        Socket d = l.accept();
        ASSERT_TRUE(d.valid());
        EXPECT_EQ(d.read_all(), "abc");
        EXPECT_EQ(c.reply(), "226 File sent ok");
    }
    // PASV and PORT carry IPv4 only; EPSV 1 asks for IPv4, and EPRT is refused for family 1, for a
    // host other than the client's own, and for port 1021.
    const std::pair<const char*, const char*> refused[] = {
        {"PASV", "500 PASV exception: 'IPv6 connection, use EPSV'."},
        {"PORT 127,0,0,1,20,0", "501 Invalid PORT command."},
        {"EPSV 1", "522 Network protocol not supported, use (2)"},
        {"EPRT |1|127.0.0.1|5000|", "501 Invalid EPRT command."},
        {"EPRT |2|::2|5000|", "501 Invalid EPRT command."},
        {"EPRT |2|::1|1021|", "501 Invalid EPRT command."},
    };
    for (const auto& [command, reply] : refused) EXPECT_EQ(c.cmd(command), reply) << command;
    // EPSV 2 is still accepted and NOOP shows the session goes on after all the refusals.
    EXPECT_TRUE(c.cmd("EPSV 2").starts_with("229 "));
    EXPECT_EQ(c.cmd("NOOP"), "200 Ok. Parameter was ''.");
}
