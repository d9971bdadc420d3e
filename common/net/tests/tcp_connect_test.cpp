/*
 * Tests connect_tcp over loopback through a helper that drives the loop until the completion
 * handler has run. The handler records the error and whether the socket it received is open. The
 * cases cover success by numeric address and by name, a refused port, and a listener whose full
 * backlog makes the connect hang until the time limit. Both failure cases expect a closed socket.
 */
#include "common/net/tcp_connect.hpp"

#include "common/net/net_error.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <vector>

namespace korvel::common::net {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

// Connects and runs the loop until `done` (at most 5 s).
std::pair<error_code, bool> connect(boost::asio::io_context& io, const std::string& host, unsigned short port,
                                    std::chrono::milliseconds timeout)
{
    std::optional<std::pair<error_code, bool>> result;
    connect_tcp(io, host, std::to_string(port), timeout,
                [&](const error_code& ec, tcp::socket socket) { result.emplace(ec, socket.is_open()); });
    io.restart();
    // 500 rounds of 10 ms bound the wait at 5 s.
    for (int i = 0; i < 500 && !result; ++i) io.run_for(10ms);
    // would_block with false means the handler never ran within the bound.
    return result.value_or(std::make_pair(error_code(boost::asio::error::would_block), false));
}

TEST(ConnectTcp, ConnectsByAddressAndByName)
{
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. The listener never accepts, but the kernel
    // completes the handshake into its backlog.
    tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = listener.local_endpoint().port();
    // "localhost" goes through name resolution; the numeric address does not need it.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        const auto [ec, open] = connect(io, host, port, 5s);
        EXPECT_FALSE(ec) << host << ": " << ec.message();
        EXPECT_TRUE(open) << host;
    }
}

TEST(ConnectTcp, RefusedAndTimedOutComeBackAsErrorsWithAClosedSocket)
{
    boost::asio::io_context io;
    unsigned short closed_port;
    {
        // The acceptor closes at the end of this block, leaving a port that nothing listens on, so
        // connecting to it is refused.
        tcp::acceptor gone(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed_port = gone.local_endpoint().port();
    }
    const auto refused = connect(io, "127.0.0.1", closed_port, 5s);
    EXPECT_EQ(refused.first, boost::asio::error::connection_refused);
    EXPECT_FALSE(refused.second);

    // A listener that never accepts, its queue full: Linux drops further SYNs, the connect hangs.
    tcp::acceptor stuck(io);
    stuck.open(tcp::v4());
    stuck.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    // A backlog of 1, so a few pending connections fill it.
    stuck.listen(1);
    const auto port = stuck.local_endpoint().port();
    std::vector<int> queued;
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        queued.push_back(fd);
    }
    const auto began = std::chrono::steady_clock::now();
    const auto timed_out = connect(io, "127.0.0.1", port, 200ms);
    EXPECT_EQ(timed_out.first, error::timed_out);
    EXPECT_FALSE(timed_out.second);
    // The error may only come once the 200 ms limit has passed.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
    // Closing the queued sockets frees the listener's queue.
    for (const int fd : queued) ::close(fd);
}

}  // namespace
}  // namespace korvel::common::net
