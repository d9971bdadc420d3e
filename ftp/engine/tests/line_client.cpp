/*
 * Blocking test client over real TCP sockets: Socket owns one descriptor and closes it on
 * destruction or move-assignment, Listener accepts active-mode data connections on a kernel-chosen
 * port, and LineClient frames FTP control lines over a Socket. Every wait polls against a
 * steady_clock deadline, so a silent server yields an empty or partial result instead of a hang.
 * LineClient keeps bytes received past a line end in buf_, so line, reply, cmd and closed_by_peer
 * share that buffer and must be used from one thread in request-then-reply order. A colon in an
 * address string selects IPv6.
 */
#include "line_client.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace korvel::ftp::engine::testing {

// Closes the current descriptor before taking o's and leaves o at -1, so each descriptor is closed
// by exactly one object; the self check keeps a self-move from closing its own descriptor.
Socket& Socket::operator=(Socket&& o) noexcept
{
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
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 makes a second close, and the destructor after an explicit close, do
    // nothing.
    fd_ = -1;
}

namespace {
// An IPv4 or IPv6 socket address ("127.0.0.1", "::1").
socklen_t socket_address(const std::string& addr, std::uint16_t port, sockaddr_storage& out)
{
    // Zeroing first leaves the fields not set below, such as the IPv6 flow info and scope id, at
    // zero.
    out = {};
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
}  // namespace

Socket Socket::connect_to(const std::string& addr, std::uint16_t port, const std::string& from)
{
    sockaddr_storage target{};
    const socklen_t target_len = socket_address(addr, port, target);
    const int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!from.empty()) {
        sockaddr_storage local{};
        // Port 0 fixes only the local address and lets the kernel pick the local port.
        const socklen_t local_len = socket_address(from, 0, local);
        // The descriptor is closed before throwing so a failed bind leaks nothing.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), local_len) != 0) {
            ::close(fd);
            throw std::runtime_error("bind failed");
        }
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), target_len) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
    }
    return Socket(fd);
}

void Socket::send_all(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE
        // in the test process; the loop resends whatever a partial send left.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        done += static_cast<std::size_t>(n);
    }
}

std::string Socket::read_all(int timeout_ms)
{
    std::string out;
    // One deadline bounds the whole read, not each recv: with 5000 ms, data arriving over 6 s is
    // cut off at 5 s.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        // A time-out, a poll error, or recv returning 0 when the peer closes all end the read,
        // returning what came so far.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Listener::Listener(const std::string& address)
{
    sockaddr_storage sa{};
    // Port 0 lets the kernel choose; getsockname below reads the chosen port back.
    socklen_t len = socket_address(address, 0, sa);
    fd_ = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len);
    ::listen(fd_, 4);
    len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    // The port sits in a different field for each family and is in network byte order.
    port_ = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(sa).sin6_port
                                           : reinterpret_cast<sockaddr_in&>(sa).sin_port);
}

Listener::~Listener()
{
    if (fd_ >= 0) ::close(fd_);
}

Socket Listener::accept(int timeout_ms)
{
    pollfd p{fd_, POLLIN, 0};
    // On time-out an invalid Socket (fd -1) comes back, which callers test with valid().
    if (::poll(&p, 1, timeout_ms) <= 0) return Socket();
    return Socket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

LineClient::LineClient(std::uint16_t port, const std::string& from) : sock_(Socket::connect_to("127.0.0.1", port, from)) {}

LineClient::LineClient(const std::string& address, std::uint16_t port) : sock_(Socket::connect_to(address, port)) {}

void LineClient::send(const std::string& line) { sock_.send_all(line + "\r\n"); }

void LineClient::send_raw(const std::string& bytes) { sock_.send_all(bytes); }

// Serves a complete line already in buf_ before reading more, so several lines from one recv are
// all returned in turn; bytes after the '\n' stay for the next call, and a partial line stays in
// buf_ when "" is returned.
std::string LineClient::line(int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto lf = buf_.find('\n');
        if (lf != std::string::npos) {
            std::string l = buf_.substr(0, lf);
            buf_.erase(0, lf + 1);
            // One trailing CR is stripped: "220 ready\r\n" gives "220 ready".
            if (!l.empty() && l.back() == '\r') l.pop_back();
            return l;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return {};
        pollfd p{sock_.fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
        char b[4096];
        const ssize_t n = ::recv(sock_.fd(), b, sizeof b, 0);
        if (n <= 0) return {};
        buf_.append(b, static_cast<std::size_t>(n));
    }
}

std::string LineClient::reply(int timeout_ms)
{
    std::string first = line(timeout_ms);
    // A reply is multi-line only when the fourth character is '-', as in "250-Listing"; it then
    // runs up to the line starting with the same code and a blank, "250 ", and lines shorter than
    // four characters are whole replies.
    if (first.size() < 4 || first[3] != '-') return first;
    const std::string end = first.substr(0, 3) + " ";
    std::string all = first;
    for (;;) {
        // Each further line gets the full timeout_ms again, so the whole reply can take longer
        // than one time-out.
        std::string l = line(timeout_ms);
        // A time-out or close mid-reply returns the lines gathered so far.
        if (l.empty()) return all;
        all += "\n" + l;
        if (l.starts_with(end)) return all;
    }
}

std::string LineClient::cmd(const std::string& l, int timeout_ms)
{
    send(l);
    return reply(timeout_ms);
}

// Bytes that arrive while waiting are kept in buf_ rather than dropped, so later line calls still
// see them; true only when recv reports the close or an error, false on time-out.
bool LineClient::closed_by_peer(int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{sock_.fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char b[4096];
        const ssize_t n = ::recv(sock_.fd(), b, sizeof b, 0);
        if (n <= 0) return true;
        buf_.append(b, static_cast<std::size_t>(n));
    }
}

void LineClient::login(const std::string& user, const std::string& pass)
{
    // The greeting must start with 220; the USER reply is not checked, only PASS must yield 230.
    const std::string greeting = line();
    if (!greeting.starts_with("220")) throw std::runtime_error("no greeting: " + greeting);
    cmd("USER " + user);
    const std::string r = cmd("PASS " + pass);
    if (!r.starts_with("230")) throw std::runtime_error("login failed: " + r);
}

std::uint16_t LineClient::pasv_port()
{
    const std::string r = cmd("PASV");
    const auto open = r.find('(');
    if (!r.starts_with("227") || open == std::string::npos) throw std::runtime_error("PASV failed: " + r);
    int n[6] = {};
    // The port is the last two numbers: "(127,0,0,1,195,80)" gives 195 * 256 + 80 = 50000.
    std::sscanf(r.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]);
    return static_cast<std::uint16_t>(n[4] * 256 + n[5]);
}

Socket LineClient::pasv_connect() { return Socket::connect_to("127.0.0.1", pasv_port()); }

}  // namespace korvel::ftp::engine::testing
