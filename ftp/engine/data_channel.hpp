#pragma once
// Internal to the engine (includes Asio): a session's data channel — the passive listener and
// its port, the active connect, the data socket and its options. Every byte of a transfer or a
// listing crosses the socket in read_some, write and send_file below, and nowhere else: a stream
// layer put under the data connection goes there.
//
// A protected data connection (PROT P) has a TLS layer under these (tls()), made by the session
// for each connection and dropped when the connection closes; send_file then refuses (EINVAL), so
// that the transfer copies through write.
//
// Threads and ownership: the channel belongs to its session and runs on the session's loop. It
// holds no reference to the session: each completion handler given to it keeps the session (and
// so the channel) alive, and checks for itself whether the session has closed meanwhile.

#include <boost/asio.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include "common/net/tls_stream.hpp"
#include "ftp/engine/ftp_ctrl_socket.hpp"
#include "ftp/engine/ftp_server.hpp"

namespace korvel::ftp::engine {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// An IPv4 peer of a dual-stack listener arrives as "::ffff:a.b.c.d": it is that IPv4 address.
asio::ip::address unmapped(const asio::ip::address& a);

class DataChannel {
public:
    using IoHandler = std::function<void(error_code, std::size_t)>;
    using WaitHandler = std::function<void(error_code)>;
    using AcceptHandler = std::function<void(error_code, tcp::socket)>;

    explicit DataChannel(asio::io_context& io) : io_(io), socket_(io) {}

    // Buffer sizes for every data socket; 16384 leaves the kernel's auto-tuning on.
    void set_buffer_sizes(int receive, int send);

    // After "EPSV ALL" only EPSV sets up data connections (RFC 2428).
    bool epsv_all() const { return epsv_all_; }
    void set_epsv_all() { epsv_all_ = true; }

    // ---- passive listener
    // Listens on `address`, on the next free port of the server's passive range (a port another
    // program holds is passed over), else on a port the system chooses. "" or a short reason.
    std::string listen(TFtpServer::Impl& server, const asio::ip::address& address, int range_size);
    int listening_port() const { return bound_port_; }
    // Accepts one connection on the listener; `handler` does not run once the listener has been
    // closed meanwhile.
    void accept(AcceptHandler handler);
    void close_listener();
    // Hands the listener's port back to the server's passive range.
    void release_port(TFtpServer::Impl& server);

    // ---- the data socket
    // The accepted passive connection becomes the data socket.
    void adopt(tcp::socket socket);
    // Connects to the client from the control connection's local address. `handler` runs once
    // (not when the socket was reset meanwhile); the socket is open when it gets no error.
    void connect(const tcp::endpoint& target, const asio::ip::address& from, WaitHandler handler);
    // A connection that cannot even be tried: `handler` gets the failure from the loop, as
    // connect's would.
    void fail_connect(error_code failure, WaitHandler handler);
    bool open() const { return open_; }
    bool connecting() const { return connecting_; }
    // Bumped whenever the socket is reset: a completion that sees another generation than the
    // one it started under belongs to a connection that is gone.
    std::uint64_t generation() const { return generation_; }
    // Shuts down and closes the socket now.
    void close();
    // Ends the operations under way on the socket (their completions see a new generation); the
    // connection stays.
    void retire();
    void shutdown_send();
    // The client closed its side (hung up) while the channel is open.
    bool peer_hung_up() const;
    TDataSocketInfo info() const;

    // ---- bytes
    void read_some(asio::mutable_buffer buffer, IoHandler handler);
    void write(asio::const_buffer buffer, IoHandler handler);
    // Zero-copy send of up to `count` bytes of the file `fd` from `offset` (advanced): the bytes
    // sent, or -1 with `err` set (EAGAIN: wait_writable first; EINVAL/ENOSYS: not for this file).
    ssize_t send_file(int fd, off_t& offset, std::size_t count, int& err);
    void wait_writable(WaitHandler handler);

    // The connection's TLS layer (none until the session makes one).
    common::net::TlsStream& tls() { return tls_; }
    const common::net::TlsStream& tls() const { return tls_; }

private:
    bool try_listen(const asio::ip::address& address, int port, error_code& ec);
    void apply_socket_options();

    asio::io_context& io_;
    tcp::socket socket_;
    common::net::TlsStream tls_{socket_};
    std::optional<tcp::acceptor> acceptor_;
    int range_port_ = 0;     // the port taken from the passive range (0 = system's choice)
    int bound_port_ = 0;     // the port the listener got
    std::uint64_t listener_generation_ = 0;  // bumped when the passive listener closes
    bool open_ = false;      // a data connection is up (accepted or connected)
    bool connecting_ = false;
    std::uint64_t generation_ = 0;
    bool epsv_all_ = false;
    int receive_buffer_ = 16384;
    int send_buffer_ = 16384;
};

}  // namespace korvel::ftp::engine
