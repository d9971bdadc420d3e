#pragma once
// For tests: a blocking FTP client over a real socket, and the sockets of its data connections.
// Every wait is bounded (kWaitMs unless a call says otherwise); a read that times out or finds the
// connection closed returns what it has ("" for a line), so a test fails on its assertion instead
// of hanging.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::common::test_support {

inline constexpr int kWaitMs = 10000;

// A connected TCP socket (a data connection, or a control connection the test drives by hand).
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Socket& operator=(Socket&& o) noexcept;
    ~Socket();
    // `addr` and `from` (the local address to connect from; empty: any) are IPv4 or IPv6. Throws
    // when the connection is refused.
    static Socket connect_to(const std::string& addr, std::uint16_t port, const std::string& from = {});
    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void send_all(const std::string& bytes);
    // Reads until the peer closes (or the time-out); returns what came.
    std::string read_all(int timeout_ms = kWaitMs);
    // Reads until what came holds `until` (or the peer closes, or the time-out); returns what came.
    std::string read_until(std::string_view until, int timeout_ms = kWaitMs);
    void close();

private:
    int fd_ = -1;
};

// A listening socket on any free port, for active mode.
class Listener {
public:
    explicit Listener(const std::string& address = "127.0.0.1");
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::uint16_t port() const { return port_; }
    // An invalid socket when nobody connects in time.
    Socket accept(int timeout_ms = kWaitMs);

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A TCP port on 127.0.0.1 that is free now, below the system's ephemeral ports (where the
// machine's own outgoing connections never take it) and chosen at random (other tests run at the
// same time); 0 when none was found. For servers whose port a test must name before they start.
std::uint16_t free_tcp_port();
// Whether this machine has an IPv6 loopback address to listen on.
bool has_ipv6_loopback();

// What a command on a passive data connection produced.
struct DataReply {
    std::string opening;  // the reply to the command (or to PASV when that failed)
    std::string data;     // what came over the data connection (downloads, listings)
    std::string final;    // the reply after the data connection closed; empty when none came
};

class FtpClient {
public:
    explicit FtpClient(std::uint16_t port, const std::string& from = {});  // to 127.0.0.1
    FtpClient(const std::string& address, std::uint16_t port);           // "::1" too

    void send(const std::string& line);  // adds CR LF
    void send_raw(const std::string& bytes);
    // One reply line without CR LF; "" on time-out or close.
    std::string line(int timeout_ms = kWaitMs);
    // A whole reply: a multi-line reply ("ddd-" up to "ddd ") has its lines joined with "\n".
    std::string reply(int timeout_ms = kWaitMs);
    // Sends a command and returns its reply.
    std::string cmd(const std::string& line, int timeout_ms = kWaitMs);
    // True when the server closes the connection in time; what it sends before is read and kept.
    bool closed_by_peer(int timeout_ms = kWaitMs);

    // The greeting, USER and PASS; throws unless the login succeeds.
    void login(const std::string& user = "anna", const std::string& pass = "secret");
    // USER and PASS (no greeting read); the reply to PASS.
    std::string user_pass(const std::string& user, const std::string& pass);

    // PASV; the port it announces. Throws when PASV fails.
    std::uint16_t pasv_port();
    // PASV, then a connection to the announced port on the control connection's peer address.
    Socket pasv_connect();
    // PASV, the data connection, then `command`: on a "150" sends `upload` and closes when given,
    // else reads to the end, and then takes the final reply. A failed PASV is the opening reply.
    DataReply transfer(const std::string& command, const std::string* upload = nullptr);

    // The client key the server builds for this connection: "<local address>:<local port>".
    std::string key() const;
    Socket& socket() { return sock_; }

private:
    // One line, or nothing on time-out or close.
    std::optional<std::string> next_line(std::chrono::steady_clock::time_point end);

    Socket sock_;
    std::string peer_;
    std::string buf_;
};

}  // namespace korvel::common::test_support
