#pragma once
// A small blocking FTP client for the loopback tests: control lines, multi-line replies and
// passive data connections, every read bounded by a receive time-out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace korvel::ftp::engine::test {

inline int connect_loopback(std::uint16_t port, int timeout_seconds = 10)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    timeval tv{timeout_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    return fd;
}

class FtpTestClient {
public:
    explicit FtpTestClient(std::uint16_t port) : fd_(connect_loopback(port)) {}
    ~FtpTestClient() { ::close(fd_); }
    FtpTestClient(const FtpTestClient&) = delete;
    FtpTestClient& operator=(const FtpTestClient&) = delete;

    void send(const std::string& line)
    {
        const std::string wire = line + "\r\n";
        if (::send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(wire.size()))
            throw std::runtime_error("send");
    }

    // One line without CR LF; throws on time-out or close.
    std::string line()
    {
        for (;;) {
            const auto end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return text;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) throw std::runtime_error("control connection: no reply (" + buffer_ + ")");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // A whole reply: "ddd-..." lines up to the line starting "ddd "; lines joined with CR LF.
    std::string reply()
    {
        std::string first = line();
        if (first.size() < 4 || first[3] != '-') return first;
        const std::string end = first.substr(0, 3) + " ";
        std::string text = first;
        for (;;) {
            std::string next = line();
            text += "\r\n" + next;
            if (next.starts_with(end)) return text;
        }
    }

    std::string command(const std::string& line_text)
    {
        send(line_text);
        return reply();
    }

    void login(const std::string& user = "anna", const std::string& password = "secret")
    {
        reply();  // greeting
        command("USER " + user);
        const std::string r = command("PASS " + password);
        if (!r.starts_with("230")) throw std::runtime_error("login: " + r);
    }

    // PASV and a connection to the port it names; the caller closes the descriptor.
    int open_passive()
    {
        const std::string pasv = command("PASV");
        const auto open = pasv.find('(');
        int h1, h2, h3, h4, p1, p2;
        if (open == std::string::npos ||
            std::sscanf(pasv.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h1, &h2, &h3, &h4, &p1, &p2) != 6)
            throw std::runtime_error("PASV: " + pasv);
        return connect_loopback(static_cast<std::uint16_t>(p1 * 256 + p2));
    }

    // PASV, the command, then everything the data connection carries. `first` and `last` get the
    // preliminary and the final reply (the final one stays empty when the first is no 150).
    std::string transfer(const std::string& line_text, std::string* first = nullptr, std::string* last = nullptr)
    {
        int data = open_passive();
        send(line_text);
        const std::string preliminary = reply();
        if (first) *first = preliminary;
        std::string received;
        if (preliminary.starts_with("150")) {
            char chunk[65536];
            for (;;) {
                const ssize_t n = ::recv(data, chunk, sizeof chunk, 0);
                if (n < 0) {
                    ::close(data);
                    throw std::runtime_error("data connection: time-out");
                }
                if (n == 0) break;
                received.append(chunk, static_cast<std::size_t>(n));
            }
            ::close(data);  // the engine sends its final reply once the client has closed
            data = -1;
            const std::string final_reply = reply();
            if (last) *last = final_reply;
        }
        if (data >= 0) ::close(data);
        return received;
    }

private:
    int fd_;
    std::string buffer_;
};

}  // namespace korvel::ftp::engine::test
