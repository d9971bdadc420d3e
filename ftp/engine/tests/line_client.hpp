#pragma once
// A blocking FTP test client over a real socket; every wait is bounded (default 5 s).

#include <cstdint>
#include <string>

namespace korvel::ftp::engine::testing {

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Socket& operator=(Socket&& o) noexcept;
    ~Socket();
    // `addr` and `from` (the local address to connect from; empty: any) are IPv4 or IPv6.
    static Socket connect_to(const std::string& addr, std::uint16_t port, const std::string& from = {});
    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void send_all(const std::string& bytes);
    // Reads until the peer closes (or the time-out); returns what came.
    std::string read_all(int timeout_ms = 5000);
    void close();

private:
    int fd_ = -1;
};

// A listening socket for active mode.
class Listener {
public:
    explicit Listener(const std::string& address = "127.0.0.1");  // any port
    ~Listener();
    std::uint16_t port() const { return port_; }
    Socket accept(int timeout_ms = 5000);

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class LineClient {
public:
    explicit LineClient(std::uint16_t port, const std::string& from = {});  // to 127.0.0.1
    LineClient(const std::string& address, std::uint16_t port);           // "::1" too
    void send(const std::string& line);          // adds CR LF
    void send_raw(const std::string& bytes);
    // One reply line without CR LF; "" on time-out or close.
    std::string line(int timeout_ms = 5000);
    // A whole reply (multi-line replies joined with "\n").
    std::string reply(int timeout_ms = 5000);
    // Sends a command and returns its reply.
    std::string cmd(const std::string& line, int timeout_ms = 5000);
    bool closed_by_peer(int timeout_ms = 5000);  // true when the server closed the connection
    void login(const std::string& user = "anna", const std::string& pass = "secret");
    // PASV, then connect to the announced port.
    Socket pasv_connect();
    std::uint16_t pasv_port();                   // PASV only; the announced port
    Socket& socket() { return sock_; }

private:
    Socket sock_;
    std::string buf_;
};

}  // namespace korvel::ftp::engine::testing
