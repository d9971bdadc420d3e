#pragma once
// For the update tests: a fake update server on loopback. It takes connections one after the
// other on a thread of its own, reads the three request lines and sends what the test's handler
// answers; then it closes the connection, or keeps it open without a word (a stalled server).
// Every wait is bounded. Header only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel::update::testing {

struct Request {
    std::string header, command, argument;
};

struct Answer {
    std::string bytes;   // sent as they are
    bool stall = false;  // then stay silent, the connection open, until the server goes
};

// "YES", then the lines.
inline Answer yes(const std::vector<std::string>& lines)
{
    Answer answer{"YES\r\n"};
    for (const auto& line : lines) answer.bytes += line + "\r\n";
    return answer;
}
// "YES", the size line and the content.
inline Answer file(const std::string& content) { return Answer{"YES\r\n" + std::to_string(content.size()) + "\r\n" + content}; }
inline Answer status(const std::string& line) { return Answer{line + "\r\n"}; }

// A listening socket on 127.0.0.1 and a free port.
inline int loopback_listener(int backlog, std::uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, backlog);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

class FakeUpdateServer {
public:
    using Handler = std::function<Answer(const Request&)>;

    // After `connections` connections (0: no limit) the server stops listening: later connects are refused.
    explicit FakeUpdateServer(Handler handler, int connections = 0) : handler_(std::move(handler)), connections_(connections)
    {
        listen_fd_ = loopback_listener(16, port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeUpdateServer()
    {
        stop_ = true;
        thread_.join();
        for (const int fd : stalled_) ::close(fd);
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }
    FakeUpdateServer(const FakeUpdateServer&) = delete;
    FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<Request> requests() const
    {
        std::lock_guard guard(lock_);
        return requests_;
    }
    std::vector<std::string> commands() const
    {
        std::vector<std::string> result;
        for (const auto& request : requests()) result.push_back(request.command + " " + request.argument);
        return result;
    }

private:
    bool wait_readable(int fd, int milliseconds)
    {
        pollfd entry{fd, POLLIN, 0};
        for (int waited = 0; waited < milliseconds && !stop_; waited += 50)
            if (::poll(&entry, 1, 50) > 0) return true;
        return false;
    }

    // One line without its CR LF; false when none came within 5 s.
    bool read_line(int fd, std::string& pending, std::string& line)
    {
        for (;;) {
            if (const auto end = pending.find('\n'); end != std::string::npos) {
                line = pending.substr(0, end);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                pending.erase(0, end + 1);
                return true;
            }
            char buffer[512];
            if (!wait_readable(fd, 5000)) return false;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return false;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }

    void serve()
    {
        while (!stop_ && listen_fd_ >= 0) {
            if (!wait_readable(listen_fd_, 50)) continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (connections_ > 0 && --connections_ == 0) {
                ::close(listen_fd_);
                listen_fd_ = -1;
            }
            std::string pending;
            Request request;
            if (!read_line(fd, pending, request.header) || !read_line(fd, pending, request.command) ||
                !read_line(fd, pending, request.argument)) {
                ::close(fd);
                continue;
            }
            {
                std::lock_guard guard(lock_);
                requests_.push_back(request);
            }
            const Answer answer = handler_(request);
            std::size_t sent = 0;
            while (sent < answer.bytes.size()) {
                const ssize_t n = ::send(fd, answer.bytes.data() + sent, answer.bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            if (answer.stall) {
                stalled_.push_back(fd);
                continue;
            }
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
        }
    }

    Handler handler_;
    int connections_ = 0;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_ = false;
    mutable std::mutex lock_;
    std::vector<Request> requests_;
    std::vector<int> stalled_;
    std::thread thread_;
};

}  // namespace korvel::update::testing
