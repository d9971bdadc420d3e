#pragma once
// For the web tests: a blocking loopback HTTP client that sends bytes exactly as given and reads
// answers by their Content-Length (every wait bounded), so malformed requests can be sent too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace korvel::web::http::testing {

struct RawResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (compared ignoring case); empty when missing.
    std::string header(std::string_view name) const
    {
        for (const auto& [key, value] : headers)
            if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                           [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); }))
                return value;
        return {};
    }
};

class RawHttpClient {
public:
    explicit RawHttpClient(unsigned short port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            const int error = errno;
            close();
            throw std::system_error(error, std::generic_category(), "connect");
        }
    }
    ~RawHttpClient() { close(); }
    RawHttpClient(const RawHttpClient&) = delete;
    RawHttpClient& operator=(const RawHttpClient&) = delete;

    void send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::system_error(errno, std::generic_category(), "send");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // The next answer; nullopt when the server closed (or sent nothing within `timeout`) first. The
    // answer to HEAD has no body whatever its Content-Length says (`head`).
    std::optional<RawResponse> read_response(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                             bool head_only = false)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        std::size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(until)) return std::nullopt;
        RawResponse response;
        std::string_view head(pending_.data(), end);
        const auto line_end = head.find("\r\n");
        const std::string_view status_line = head.substr(0, line_end);
        if (status_line.size() < 12) return std::nullopt;
        response.status = std::stoi(std::string(status_line.substr(9, 3)));
        head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
        while (!head.empty()) {
            const auto next = std::min(head.find("\r\n"), head.size());
            const std::string_view field = head.substr(0, next);
            const auto colon = field.find(':');
            if (colon != std::string_view::npos) {
                std::string_view value = field.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                response.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
            }
            head.remove_prefix(std::min(next + 2, head.size()));
        }
        pending_.erase(0, end + 4);
        const std::string length = response.header("Content-Length");
        const std::size_t size = length.empty() || head_only ? 0 : std::stoul(length);
        while (pending_.size() < size)
            if (!fill(until)) return std::nullopt;
        response.body = pending_.substr(0, size);
        pending_.erase(0, size);
        return response;
    }

    // One request, one answer.
    std::optional<RawResponse> exchange(std::string_view request)
    {
        send(request);
        return read_response(std::chrono::seconds(10), request.starts_with("HEAD "));
    }

    // True when the server closes the connection within `timeout` (bytes it sends first are kept).
    bool closed_by_server(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until)
            if (!fill(until)) return eof_;
        return false;
    }

    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    // More bytes into pending_; false on close, error or time-out.
    bool fill(std::chrono::steady_clock::time_point until)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[8192];
        const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string pending_;
    bool eof_ = false;
};

// "GET <target> HTTP/1.1" with a Host field and the extra fields given (each ending with CR LF).
inline std::string get_request(std::string_view target, std::string_view fields = {})
{
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(fields) + "\r\n";
}

// A POST of a form body.
inline std::string post_form(std::string_view target, std::string_view body, std::string_view fields = {})
{
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(fields) +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
}

// The value of the session cookie that a Set-Cookie field sets; empty when none.
inline std::string cookie_value(const RawResponse& response)
{
    const std::string set = response.header("Set-Cookie");
    const auto equals = set.find('=');
    if (equals == std::string::npos) return {};
    return set.substr(equals + 1, set.find(';') - equals - 1);
}

}  // namespace korvel::web::http::testing
