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
// Threads and ownership: the channel belongs to its session and runs on the session's loop. The
// owner keeps it alive: every operation under way holds the owner's keep_alive().

#include <boost/asio.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

private:
    void read_more();
    void on_read(error_code ec, std::size_t n);
    void take_lines();
    void write_next();
    // The one place each: bytes from and to the control socket.
    void read_some(asio::mutable_buffer buffer, std::function<void(error_code, std::size_t)> handler);
    void write(asio::const_buffer buffer, std::function<void(error_code, std::size_t)> handler);

    tcp::socket socket_;
    Owner& owner_;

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
