#pragma once
// An optional TLS layer under one TCP connection's reads and writes (the server side): plain until
// handshake(), TLS from then on, and plain again after close_notify() and drop() (FTP's CCC). The
// owner reads and writes through it whatever the state, so that TLS is a layer, not a branch in
// every read and write. The socket stays the owner's: the layer never closes it.
//
//   stream.prepare(context);                        // may throw: no layer could be made
//   stream.handshake(30s, [](error_code ec) {...}); // reads and writes now go through TLS
//   stream.read_some(buffer, handler);              // plain or TLS, as the state says
//
// Threads: one connection, one loop; every call and every handler runs on the socket's loop.
// Lifetime: a pending operation keeps the TLS layer alive (drop() during one is safe, the
// operation ends with the socket's close or cancel); the socket and the owner of this object must
// outlive every pending handler (the handlers the owner passes keep it alive). Include only in
// .cpp files (Asio).

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

struct ssl_st;
struct x509_st;

namespace korvel::common::net {

class TlsContext;

class TlsStream {
public:
    using error_code = boost::system::error_code;
    using IoHandler = std::function<void(const error_code&, std::size_t)>;
    using DoneHandler = std::function<void(const error_code&)>;
    // Judges a client certificate: the library's verdict in, the final verdict out. Runs inside
    // the handshake, on the loop.
    using VerifyPeer = std::function<bool(bool preverified, x509_st* certificate)>;

    enum class State {
        plain,        // no layer
        prepared,     // a layer is made; reads and writes are still plain
        handshaking,  // reads and writes go through TLS
        established,
        closing,      // our close_notify is out: writes are plain, the peer's may still come
    };

    explicit TlsStream(boost::asio::ip::tcp::socket& socket);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    State state() const { return state_; }
    bool established() const { return state_ == State::established; }
    // A layer is on (any state but plain).
    bool layered() const { return state_ != State::plain; }

    // Makes a server-side layer with the context; reads and writes stay plain until handshake().
    // Throws std::runtime_error when the library cannot make one (nothing changes then).
    // `session_tickets` false: no TLS 1.3 session tickets after the handshake. A connection the
    // client only writes to (an FTP upload) must not get them: unread, they make the client's
    // close a reset, which can cost the server the last data.
    void prepare(std::shared_ptr<const TlsContext> context, VerifyPeer verify = {}, bool session_tickets = true);
    // Runs the server side of the handshake; `timeout` 0 waits for ever, else the handshake ends
    // with error::timed_out when it has not finished in time.
    void handshake(std::chrono::milliseconds timeout, DoneHandler done);
    // Sends our close_notify without waiting for the peer's (some clients never send one: curl's
    // CCC). Writes are plain from the moment it is called.
    void close_notify(DoneHandler done);
    // After close_notify(): takes in the close_notify the peer sends.
    void await_close_notify(std::chrono::milliseconds timeout, DoneHandler done);
    // Back to plain: the layer goes, and the plain bytes it had already taken off the socket
    // beyond its last record (a command sent right after a close_notify) are handed back.
    std::string drop();

    // Reads some bytes / writes all of `buffer`, through TLS while handshaking or established.
    // The end of a TLS stream is error::eof whether the peer sent its close_notify or just closed
    // the connection (peers do both).
    void read_some(boost::asio::mutable_buffer buffer, IoHandler done);
    void write(boost::asio::const_buffer buffer, IoHandler done);

    // The negotiated cipher ("TLS_AES_256_GCM_SHA384") and protocol ("TLSv1.3"); "" without a
    // layer. Whether the handshake resumed an earlier session.
    std::string cipher() const;
    std::string protocol() const;
    bool resumed() const;
    // The peer's certificate (not owned), or nullptr.
    x509_st* peer_certificate() const;
    ssl_st* native_handle() const;

private:
    struct Layer;
    boost::asio::ip::tcp::socket& socket_;
    std::shared_ptr<Layer> layer_;
    State state_ = State::plain;
};

}  // namespace korvel::common::net
