#pragma once
// Internal to the engine (includes Asio): a session's control channel — the control socket, the
// command lines read from it and the replies queued to it. Bytes cross the socket in read_some
// and write below, and nowhere else: a stream layer put under the control connection goes there.
//
// Lines: a line ends with LF (a CR before it is dropped) and holds at most 16383 bytes; a longer
// one is handed on as "too long" and the rest of the input is dropped. Lines are handed on one at
// a time, and not while the owner says they must wait; bytes are still taken in meanwhile (as
// long as the buffer has room), so that a client that goes away is noticed at once. A client
// that sends commands but reads no replies is not read from while more than 64 KiB of replies
// wait for it.
//
// TLS goes under the channel as a stream layer (common/net/tls_stream.hpp): the changes to TLS
// (AUTH, implicit TLS) and back to plain text (CCC) happen between two lines, with no read under
// way; lines wait, and replies wait while the layer writes its own records. A channel on TLS ends
// with its close_notify.
//
// Threads and ownership: the channel belongs to its session and runs on the session's loop. The
// owner keeps it alive: every operation under way holds the owner's keep_alive().

#include <boost/asio.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/net/tls_stream.hpp"

namespace korvel::ftp::engine {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

class ControlChannel {
public:
    class Owner {
    public:
        virtual std::shared_ptr<void> keep_alive() = 0;
        // True while command lines must wait (a hook's deferral, a held-back refusal, ...).
        virtual bool lines_wait() = 0;
        virtual void on_line(std::string line) = 0;
        virtual void on_line_too_long() = 0;
        virtual void on_received(std::size_t bytes) = 0;
        // The connection failed, or everything queued has left after close_when_flushed().
        virtual void on_finished() = 0;

    protected:
        ~Owner() = default;
    };

    ControlChannel(tcp::socket socket, Owner& owner);

    tcp::endpoint remote_endpoint(error_code& ec) const { return socket_.remote_endpoint(ec); }
    tcp::endpoint local_endpoint(error_code& ec) const { return socket_.local_endpoint(ec); }

    // Sets the socket's options and starts reading lines.
    void start();
    // Hands on the lines that waited, then reads on.
    void resume();
    // Queues bytes for the client (in order, joined into as few writes as possible).
    void send(std::string bytes);
    // Runs `fn` once everything queued has left (now when nothing is queued); dropped on close.
    void after_flush(std::function<void()> fn);
    bool flushed() const { return !writing_ && outbox_.empty(); }
    // No further line is read; once everything queued has left, the owner hears on_finished().
    void close_when_flushed() { close_when_flushed_ = true; }
    bool closing() const { return close_when_flushed_; }
    // Stops receiving and drops what was received (a line too long).
    void drop_input();
    // Shuts down and closes the socket now; pending output and flush waiters are dropped.
    void close();
    // Frees the line buffer (the session is over).
    void release_buffer() { rbuf_.reset(); }
    // Everything queued has left and the session ends: after our close_notify on TLS, the owner
    // hears on_finished().
    void finish();

    // ---- TLS (the layer is prepared by the owner through tls())
    using TlsDone = std::function<void(error_code)>;
    common::net::TlsStream& tls() { return io_; }
    const common::net::TlsStream& tls() const { return io_; }
    // Implicit TLS: the handshake starts now; what is queued meanwhile (the greeting) goes out
    // through TLS once it is done.
    void handshake_now(std::chrono::milliseconds limit, TlsDone done);
    // AUTH: the handshake, once the reply queued now has left in plain text.
    void handshake_after_reply(std::chrono::milliseconds limit, TlsDone done);
    // CCC: once the reply queued now has left through TLS, our close_notify without waiting for
    // the client's (curl's default CCC never sends one); then plain text both ways. A client that
    // does send one has it taken in, with the plain bytes that came along.
    void plain_after_reply(std::chrono::milliseconds limit, TlsDone done);
    // After a change's `done`: lines flow again (the owner resumes).

private:
    enum class Switch {
        none,
        auth_reply,    // AUTH's plain reply is on its way; the handshake follows it
        handshake,     // replies wait for the handshake
        ccc_reply,     // CCC's reply goes out through TLS
        ccc_shutdown,  // our close_notify is on its way
        ccc_peek,      // replies are plain again; does a close_notify of the client's come?
        closing,       // the session ends: our close_notify is on its way
    };
    void switch_step();
    void ccc_peek();
    void ccc_done();
    void end_switch(error_code ec);
    void take_in(const std::string& bytes);

    void read_more();
    void on_read(error_code ec, std::size_t n);
    void take_lines();
    void write_next();
    // The one place each: bytes from and to the control socket.
    void read_some(asio::mutable_buffer buffer, std::function<void(error_code, std::size_t)> handler);
    void write(asio::const_buffer buffer, std::function<void(error_code, std::size_t)> handler);

    tcp::socket socket_;
    common::net::TlsStream io_{socket_};  // every byte of the channel crosses it
    Owner& owner_;
    Switch switch_ = Switch::none;
    std::chrono::milliseconds tls_limit_{0};
    TlsDone tls_done_;

    // Receive buffer: allocated once, 16384 bytes; a line longer than that is "too long".
    std::unique_ptr<char[]> rbuf_;
    std::size_t rstart_ = 0;  // first byte not yet handled
    std::size_t rcnt_ = 0;    // one past the last byte received
    bool reading_ = false;

    std::deque<std::string> outbox_;
    std::size_t queued_bytes_ = 0;
    bool read_when_flushed_ = false;
    bool writing_ = false;
    std::vector<std::function<void()>> flush_waiters_;
    bool close_when_flushed_ = false;
    bool closed_ = false;
};

}  // namespace korvel::ftp::engine
