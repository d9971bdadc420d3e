// A session's data channel: the passive listener and its port, the active connect, the data
// socket, its options, and the one place where a transfer's bytes cross the socket.

#include "ftp/engine/data_channel.hpp"

#include <cerrno>
#include <fstream>
#include <poll.h>
#include <random>
#include <sys/sendfile.h>
#include <utility>

#include "ftp/engine/session.hpp"

namespace korvel::ftp::engine {

asio::ip::address unmapped(const asio::ip::address& a)
{
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

void DataChannel::set_buffer_sizes(int receive, int send)
{
    receive_buffer_ = receive;
    send_buffer_ = send;
}

// ---------------------------------------------------------------- passive listener

bool DataChannel::try_listen(const asio::ip::address& address, int port, error_code& ec)
{
    acceptor_.emplace(io_);
    const tcp::endpoint where(address, static_cast<std::uint16_t>(port));
    acceptor_->open(where.protocol(), ec);
    // The port of the last transfer waits in TIME_WAIT for a minute; listening on it again is
    // safe (new connections differ in the client's port). Without this a range of N ports served
    // about N transfers a minute (wget -m through 100 ports: 71 files, then failures).
    if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_->bind(where, ec);
    if (!ec) acceptor_->listen(1, ec);
    if (!ec) bound_port_ = acceptor_->local_endpoint(ec).port();
    if (!ec) return true;
    error_code ignored;
    acceptor_->close(ignored);
    acceptor_.reset();
    return false;
}

namespace {

// The ports the system hands out itself (net.ipv4.ip_local_port_range).
std::pair<int, int> system_port_range()
{
    static const std::pair<int, int> range = [] {
        std::pair<int, int> r{32768, 60999};
        std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
        int first = 0, last = 0;
        if (file >> first >> last && first > 0 && first <= last && last <= 65535) r = {first, last};
        return r;
    }();
    return range;
}

// A port of the system's range outside the server's passive range, at random; 0 (the system
// chooses) when the draws keep landing in the passive range.
int random_system_port(int range_start, int range_size)
{
    thread_local std::minstd_rand pick{std::random_device{}()};
    const auto [first, last] = system_port_range();
    for (int draws = 0; draws < 16; ++draws) {
        const int port = std::uniform_int_distribution<int>(first, last)(pick);
        if (range_size <= 0 || port < range_start || port >= range_start + range_size) return port;
    }
    return 0;
}

}  // namespace

std::string DataChannel::listen(TFtpServer::Impl& server, const asio::ip::address& address, int range_size)
{
    error_code ec;
    // A port of the range that another program holds is passed over for the next one.
    for (int tries = std::max(1, range_size); tries > 0; --tries) {
        range_port_ = server.next_passive_port();
        if (range_port_ == 0) break;  // no range, or every port of it is in use
        if (try_listen(address, range_port_, ec)) return {};
        server.release_passive_port(range_port_);
    }
    // No port of the range would do, or there is none: a port of the system's own range. Asked for
    // any port, the system passes over every port that a closed connection still holds
    // (TIME_WAIT); after a burst of transfers that is most of its range, and the search cost more
    // CPU than the transfers. A port picked here is checked alone; when a few picks are taken,
    // the system chooses after all.
    range_port_ = 0;
    const int range_start = server.owner.PasvPortRangeStart();
    for (int tries = 0; tries < 8; ++tries)
        if (try_listen(address, random_system_port(range_start, range_size), ec)) return {};
    if (try_listen(address, 0, ec)) return {};
    return ec.message();
}

void DataChannel::accept(AcceptHandler handler)
{
    if (!acceptor_) return;
    // The handler keeps the session, and so this channel, alive.
    acceptor_->async_accept(
        [this, generation = listener_generation_, handler = std::move(handler)](error_code ec, tcp::socket s) {
            if (generation != listener_generation_) return;
            handler(ec, std::move(s));
        });
}

void DataChannel::close_listener()
{
    ++listener_generation_;
    if (acceptor_) {
        error_code ec;
        acceptor_->close(ec);
        acceptor_.reset();
    }
}

void DataChannel::release_port(TFtpServer::Impl& server)
{
    server.release_passive_port(bound_port_ ? bound_port_ : range_port_);
    range_port_ = bound_port_ = 0;
}

// ---------------------------------------------------------------- the data socket

void DataChannel::apply_socket_options()
{
    error_code ec;
    socket_.set_option(asio::socket_base::linger(false, 0), ec);
    // Fixed buffer sizes switch off the kernel's auto-tuning: only when the host asked for them.
    if (receive_buffer_ != 16384) socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer_), ec);
    if (send_buffer_ != 16384) socket_.set_option(asio::socket_base::send_buffer_size(send_buffer_), ec);
}

void DataChannel::adopt(tcp::socket socket)
{
    socket_ = std::move(socket);
    open_ = true;
    apply_socket_options();
}

void DataChannel::connect(const tcp::endpoint& target, const asio::ip::address& from, WaitHandler handler)
{
    error_code ec;
    socket_.open(target.protocol(), ec);
    if (!ec) {
        // From the control connection's local address (port 20 needs privileges we do not keep).
        error_code bec;
        socket_.bind(tcp::endpoint(from, 0), bec);
    }
    apply_socket_options();
    connecting_ = true;
    socket_.async_connect(target, [this, generation = generation_, handler = std::move(handler)](error_code cec) {
        if (generation != generation_) return;
        connecting_ = false;
        if (cec) {
            error_code ignored;
            socket_.close(ignored);
        } else {
            open_ = true;
        }
        handler(cec);
    });
}

void DataChannel::fail_connect(error_code failure, WaitHandler handler)
{
    connecting_ = true;  // so that the closed handler reports the failure
    asio::post(io_, [this, generation = generation_, failure, handler = std::move(handler)] {
        if (generation != generation_) return;
        connecting_ = false;
        handler(failure);
    });
}

void DataChannel::close()
{
    ++generation_;
    tls_.drop();
    error_code ec;
    if (socket_.is_open()) {
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }
    open_ = false;
    connecting_ = false;
}

void DataChannel::retire()
{
    ++generation_;
    error_code ec;
    if (socket_.is_open()) socket_.cancel(ec);
}

void DataChannel::shutdown_send()
{
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
}

bool DataChannel::peer_hung_up() const
{
    if (!open_) return false;
    pollfd p{const_cast<tcp::socket&>(socket_).native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

TDataSocketInfo DataChannel::info() const
{
    TDataSocketInfo d;
    error_code ec;
    if (socket_.is_open()) {
        const auto p = socket_.remote_endpoint(ec);
        if (!ec) {
            d.PeerAddr = p.address().to_string();
            d.PeerPort = p.port();
        }
        const auto l = socket_.local_endpoint(ec);
        if (!ec) {
            d.LocalAddr = l.address().to_string();
            d.LocalPort = l.port();
        }
    }
    return d;
}

// ---------------------------------------------------------------- bytes

void DataChannel::read_some(asio::mutable_buffer buffer, IoHandler handler)
{
    tls_.read_some(buffer, std::move(handler));
}

void DataChannel::write(asio::const_buffer buffer, IoHandler handler)
{
    tls_.write(buffer, std::move(handler));
}

ssize_t DataChannel::send_file(int fd, off_t& offset, std::size_t count, int& err)
{
    if (tls_.layered()) {
        err = EINVAL;  // TLS encrypts in user space: the transfer copies through write
        return -1;
    }
    error_code ec;
    if (!socket_.native_non_blocking()) socket_.native_non_blocking(true, ec);
    const ssize_t n = ::sendfile(socket_.native_handle(), fd, &offset, count);
    err = n < 0 ? errno : 0;
    return n;
}

void DataChannel::wait_writable(WaitHandler handler)
{
    socket_.async_wait(tcp::socket::wait_write, std::move(handler));
}

}  // namespace korvel::ftp::engine
