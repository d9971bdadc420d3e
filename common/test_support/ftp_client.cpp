/*
 * Test-side FTP client over blocking POSIX sockets. Small helpers turn address text into a
 * sockaddr, wait with poll against an absolute deadline, and append what one recv returns. Socket
 * owns one descriptor and can only be moved. Listener binds a kernel-chosen port for active mode.
 * FtpClient keeps a byte buffer, buf_, shared by line, reply and closed_by_peer, so bytes read
 * past one line stay for the next call; transfer runs PASV, the data connection, the command, the
 * data and the final reply in that order.
 */
#include "common/test_support/ftp_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

namespace korvel::common::test_support {

namespace {

using Clock = std::chrono::steady_clock;

// An IPv4 or IPv6 socket address ("127.0.0.1", "::1").
socklen_t socket_address(const std::string& addr, std::uint16_t port, sockaddr_storage& out)
{
    // Clearing first leaves every field not set below (padding, IPv6 flow and scope) at zero.
    out = {};
    // Any colon means IPv6; the returned length tells bind and connect which struct was filled.
    if (addr.find(':') != std::string::npos) {
        auto& sa = reinterpret_cast<sockaddr_in6&>(out);
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        ::inet_pton(AF_INET6, addr.c_str(), &sa.sin6_addr);
        return sizeof sa;
    }
    auto& sa = reinterpret_cast<sockaddr_in&>(out);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    return sizeof sa;
}

std::uint16_t port_of(const sockaddr_storage& sa)
{
    // Reads the port from whichever struct ss_family names, in host byte order.
    return ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(sa).sin6_port
                                          : reinterpret_cast<const sockaddr_in&>(sa).sin_port);
}

// Waits until `fd` is readable or `end` passes; a signal (SITE EXEC's children end with SIGCHLD)
// does not end the wait.
bool readable_before(int fd, Clock::time_point end)
{
    for (;;) {
        // The time left is recomputed on each pass, so a retry after EINTR waits only for the
        // rest; less than 1 ms left truncates to 0 and counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        // 0 is the time-out; any error other than EINTR also ends the wait as not readable.
        if (n == 0 || errno != EINTR) return false;
    }
}

// One recv into `out`; false when the peer closed or the socket failed.
bool receive_some(int fd, std::string& out)
{
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            out.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        // EINTR is retried; 0 (the peer closed) or any other error returns false.
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

Clock::time_point after(int timeout_ms) { return Clock::now() + std::chrono::milliseconds(timeout_ms); }

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept
{
    // Without this guard a self-move would close the descriptor it is about to keep.
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

Socket::~Socket() { close(); }

void Socket::close()
{
    // Resetting to -1 makes a second close, or the destructor after close(), do nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Socket Socket::connect_to(const std::string& addr, std::uint16_t port, const std::string& from)
{
    sockaddr_storage target{};
    const socklen_t target_len = socket_address(addr, port, target);
    // The socket's family follows the target, so an IPv6 target gets an AF_INET6 socket.
    Socket s(::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) throw std::runtime_error("socket failed: " + std::string(std::strerror(errno)));
    if (!from.empty()) {
        sockaddr_storage local{};
        // Port 0 fixes only the local address; the kernel still picks the local port.
        const socklen_t local_len = socket_address(from, 0, local);
        if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&local), local_len) != 0)
            throw std::runtime_error("bind failed: " + std::string(std::strerror(errno)));
    }
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&target), target_len) != 0)
        throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
    return s;
}

void Socket::send_all(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error, and so an exception,
        // instead of SIGPIPE ending the process.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("send failed: " + std::string(std::strerror(errno)));
        done += static_cast<std::size_t>(n);
    }
}

std::string Socket::read_all(int timeout_ms)
{
    std::string out;
    const auto end = after(timeout_ms);
    // Every wait shares one deadline, so the whole read takes at most timeout_ms.
    while (readable_before(fd_, end) && receive_some(fd_, out)) {}
    return out;
}

std::string Socket::read_until(std::string_view until, int timeout_ms)
{
    std::string out;
    const auto end = after(timeout_ms);
    // The search covers everything read so far, so `until` is found even when it is split across
    // two recvs.
    while (out.find(until) == std::string::npos && readable_before(fd_, end) && receive_some(fd_, out)) {}
    return out;
}

std::uint16_t free_tcp_port()
{
    std::random_device random;
    for (int tries = 0; tries < 200; ++tries) {
        // 20000 plus a value below 10000 gives 20000 to 29999; the probe closes at the end of each
        // pass, so a port whose bind succeeded is free again on return.
        const auto port = static_cast<std::uint16_t>(20000 + random() % 10000);
        sockaddr_storage sa{};
        const socklen_t len = socket_address("127.0.0.1", port, sa);
        const Socket probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::bind(probe.fd(), reinterpret_cast<sockaddr*>(&sa), len) == 0) return port;
    }
    return 0;
}

bool has_ipv6_loopback()
{
    sockaddr_storage sa{};
    const socklen_t len = socket_address("::1", 0, sa);
    const Socket probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // valid() is checked first, so bind is never called on -1.
    return probe.valid() && ::bind(probe.fd(), reinterpret_cast<sockaddr*>(&sa), len) == 0;
}

Listener::Listener(const std::string& address)
{
    sockaddr_storage sa{};
    socklen_t len = socket_address(address, 0, sa);
    fd_ = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // errno is saved before close(), which may change it.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 4) != 0) {
        const std::string why = std::strerror(errno);
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("listen on " + address + " failed: " + why);
    }
    // getsockname takes len as the buffer size, so it is reset after bind's shorter length.
    len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = port_of(sa);
}

Listener::~Listener()
{
    if (fd_ >= 0) ::close(fd_);
}

Socket Listener::accept(int timeout_ms)
{
    // On time-out the default Socket (fd -1) comes back; valid() tells the caller.
    if (!readable_before(fd_, after(timeout_ms))) return Socket();
    return Socket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

FtpClient::FtpClient(std::uint16_t port, const std::string& from)
    : sock_(Socket::connect_to("127.0.0.1", port, from)), peer_("127.0.0.1")
{
}

FtpClient::FtpClient(const std::string& address, std::uint16_t port)
    : sock_(Socket::connect_to(address, port)), peer_(address)
{
}

void FtpClient::send(const std::string& line) { sock_.send_all(line + "\r\n"); }

void FtpClient::send_raw(const std::string& bytes) { sock_.send_all(bytes); }

std::optional<std::string> FtpClient::next_line(Clock::time_point end)
{
    for (;;) {
        // Lines left in buf_ by an earlier read are served first, without touching the socket.
        const auto lf = buf_.find('\n');
        if (lf != std::string::npos) {
            std::string l = buf_.substr(0, lf);
            buf_.erase(0, lf + 1);
            // Both CR LF and bare LF endings give the same line.
            if (!l.empty() && l.back() == '\r') l.pop_back();
            return l;
        }
        // A partial line stays in buf_ when the wait ends.
        if (!readable_before(sock_.fd(), end) || !receive_some(sock_.fd(), buf_)) return std::nullopt;
    }
}

std::string FtpClient::line(int timeout_ms) { return next_line(after(timeout_ms)).value_or(""); }

std::string FtpClient::reply(int timeout_ms)
{
    std::string all = line(timeout_ms);
    // Only "ddd-" opens a multi-line reply; e.g. "211-Features" ends at the first line starting
    // "211 ".
    if (all.size() < 4 || all[3] != '-') return all;
    const std::string end = all.substr(0, 3) + " ";
    // Each line gets the whole time-out: a long listing may take a while to arrive.
    while (const auto l = next_line(after(timeout_ms))) {
        all += "\n" + *l;
        if (l->starts_with(end)) break;
    }
    return all;
}

std::string FtpClient::cmd(const std::string& l, int timeout_ms)
{
    send(l);
    return reply(timeout_ms);
}

bool FtpClient::closed_by_peer(int timeout_ms)
{
    const auto end = after(timeout_ms);
    for (;;) {
        if (!readable_before(sock_.fd(), end)) return false;
        // Data that comes before the close is kept in buf_ for later line() calls.
        if (!receive_some(sock_.fd(), buf_)) return true;
    }
}

void FtpClient::login(const std::string& user, const std::string& pass)
{
    const std::string greeting = line();
    if (!greeting.starts_with("220")) throw std::runtime_error("no greeting: " + greeting);
    const std::string r = user_pass(user, pass);
    if (!r.starts_with("230")) throw std::runtime_error("login failed: " + r);
}

std::string FtpClient::user_pass(const std::string& user, const std::string& pass)
{
    cmd("USER " + user);
    return cmd("PASS " + pass);
}

namespace {
// The port a "227 ... (h1,h2,h3,h4,p1,p2)" reply announces; 0 when the reply is no such thing.
std::uint16_t announced_port(const std::string& reply)
{
    const auto open = reply.find('(');
    int n[6] = {};
    if (!reply.starts_with("227") || open == std::string::npos ||
        std::sscanf(reply.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]) != 6)
        return 0;
    // Only the last two numbers count: "(127,0,0,1,78,52)" gives 78 * 256 + 52 = 20020; the host
    // part is ignored and peer_ is used.
    return static_cast<std::uint16_t>(n[4] * 256 + n[5]);
}
}  // namespace

std::uint16_t FtpClient::pasv_port()
{
    const std::string r = cmd("PASV");
    const std::uint16_t port = announced_port(r);
    if (port == 0) throw std::runtime_error("PASV failed: " + r);
    return port;
}

Socket FtpClient::pasv_connect() { return Socket::connect_to(peer_, pasv_port()); }

DataReply FtpClient::transfer(const std::string& command, const std::string* upload)
{
    DataReply r;
    const std::string pasv = cmd("PASV");
    const std::uint16_t port = announced_port(pasv);
    // A failed PASV leaves data and final empty.
    if (port == 0) {
        r.opening = pasv;
        return r;
    }
    Socket data;
    try {
        data = Socket::connect_to(peer_, port);
    } catch (const std::exception&) {
        // The command's reply shows what the server makes of a transfer without its connection.
    }
    r.opening = cmd(command);
    // Without a data connection or a "150" opening, no final reply is read.
    if (!data.valid() || !r.opening.starts_with("150")) return r;
    if (upload) data.send_all(*upload);
    else r.data = data.read_all();
    data.close();  // the engine sends its final reply once the client has closed
    r.final = reply();
    return r;
}

std::string FtpClient::key() const
{
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(sock_.fd(), reinterpret_cast<sockaddr*>(&local), &len);
    char text[INET6_ADDRSTRLEN] = {};
    if (local.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(local).sin6_addr, text, sizeof text);
    else
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(local).sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port_of(local));
}

}  // namespace korvel::common::test_support
