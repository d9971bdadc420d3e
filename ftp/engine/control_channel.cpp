// A session's control channel: command lines in, replies out, over the control socket.

#include "ftp/engine/control_channel.hpp"

#include <cstring>

namespace korvel::ftp::engine {

namespace {
constexpr std::size_t kLineBuffer = 16384;
constexpr std::size_t kMaxQueuedOutput = 64 * 1024;  // replies waiting for a slow reader
}  // namespace

ControlChannel::ControlChannel(tcp::socket socket, Owner& owner) : socket_(std::move(socket)), owner_(owner) {}

void ControlChannel::start()
{
    rbuf_ = std::make_unique<char[]>(kLineBuffer);
    error_code opt_ec;
    socket_.set_option(tcp::no_delay(true), opt_ec);  // replies are small and latency bound
    // A Telnet Synch before ABOR sends its IAC as urgent data (inetutils-ftp): read it in line, so
    // that IAC DM goes as one Telnet command instead of leaving a stray DM before the verb.
    socket_.set_option(asio::socket_base::out_of_band_inline(true), opt_ec);
}

// ---------------------------------------------------------------- bytes

void ControlChannel::read_some(asio::mutable_buffer buffer, std::function<void(error_code, std::size_t)> handler)
{
    io_.read_some(buffer, std::move(handler));
}

void ControlChannel::write(asio::const_buffer buffer, std::function<void(error_code, std::size_t)> handler)
{
    io_.write(buffer, std::move(handler));
}

// ---------------------------------------------------------------- output

void ControlChannel::send(std::string bytes)
{
    if (closed_) return;
    queued_bytes_ += bytes.size();
    outbox_.push_back(std::move(bytes));
    if (!writing_) write_next();
}

void ControlChannel::write_next()
{
    if (!outbox_.empty() &&
        (switch_ == Switch::handshake || switch_ == Switch::ccc_shutdown || switch_ == Switch::closing)) {
        writing_ = false;  // the TLS layer writes records of its own: replies follow when it is done
        return;
    }
    if (outbox_.empty() || closed_) {
        writing_ = false;
        if (outbox_.empty()) {
            auto waiters = std::move(flush_waiters_);
            flush_waiters_.clear();
            for (auto& w : waiters) w();
            if (close_when_flushed_ && outbox_.empty() && !closed_) finish();
        }
        return;
    }
    writing_ = true;
    // Join queued replies into one write: fewer system calls when a transfer reply and the
    // next command's reply meet.
    if (outbox_.size() > 1) {
        std::string all;
        for (auto& s : outbox_) all += s;
        outbox_.clear();
        outbox_.push_back(std::move(all));
    }
    write(asio::buffer(outbox_.front()), [this, alive = owner_.keep_alive()](error_code ec, std::size_t) {
        if (closed_) return;
        queued_bytes_ -= outbox_.front().size();
        outbox_.pop_front();
        if (ec) return owner_.on_finished();
        if (read_when_flushed_ && queued_bytes_ <= kMaxQueuedOutput) {
            read_when_flushed_ = false;
            take_lines();
            read_more();
        }
        write_next();
    });
}

void ControlChannel::after_flush(std::function<void()> fn)
{
    if (closed_) return;
    if (flushed()) return fn();
    flush_waiters_.push_back(std::move(fn));
}

// ---------------------------------------------------------------- input

void ControlChannel::resume()
{
    take_lines();
    read_more();
}

void ControlChannel::read_more()
{
    if (reading_ || closed_ || close_when_flushed_ || switch_ != Switch::none) return;
    if (rstart_ > 0) {
        // No read is under way: the unhandled bytes move to the front.
        std::memmove(rbuf_.get(), rbuf_.get() + rstart_, rcnt_ - rstart_);
        rcnt_ -= rstart_;
        rstart_ = 0;
    }
    // While lines wait, bytes are still taken in (not handled) as long as the buffer has room, so
    // that a client that goes away ends the session, and its hook's wait, at once.
    if (rcnt_ + 1 >= kLineBuffer) return;
    if (queued_bytes_ > kMaxQueuedOutput) {
        // A client that sends commands but reads no replies: stop reading until they have left.
        read_when_flushed_ = true;
        return;
    }
    reading_ = true;
    const std::size_t room = kLineBuffer - rcnt_ - 1;
    read_some(asio::buffer(rbuf_.get() + rcnt_, room), [this, alive = owner_.keep_alive()](error_code ec, std::size_t n) {
        reading_ = false;
        on_read(ec, n);
    });
}

void ControlChannel::on_read(error_code ec, std::size_t n)
{
    if (closed_) return;
    // A read a change of TLS cancelled: the change goes on.
    if (switch_ != Switch::none && ec == asio::error::operation_aborted) return switch_step();
    if (ec) return owner_.on_finished();
    rcnt_ += n;
    owner_.on_received(n);
    if (switch_ != Switch::none) return switch_step();
    take_lines();
    read_more();
}

void ControlChannel::take_lines()
{
    while (!closed_ && !close_when_flushed_) {
        if (switch_ != Switch::none || owner_.lines_wait()) return;
        if (queued_bytes_ > kMaxQueuedOutput) {
            read_when_flushed_ = true;
            return;
        }
        // A read may be under way into the buffer's end: lines are taken from its front without
        // moving anything (read_more moves the rest when no read is under way).
        char* first = rbuf_.get() + rstart_;
        const std::size_t held = rcnt_ - rstart_;
        char* lf = static_cast<char*>(std::memchr(first, '\n', held));
        if (!lf) {
            if (held < kLineBuffer - 1) return;
            // A full buffer without a line feed: the line is too long.
            rstart_ = rcnt_ = 0;
            owner_.on_line_too_long();
            return;
        }
        std::size_t len = static_cast<std::size_t>(lf - first);
        std::string line(first, len);
        if (line.size() > 1 && line.back() == '\r') line.pop_back();
        rstart_ += len + 1;
        if (rstart_ == rcnt_ && !reading_) rstart_ = rcnt_ = 0;
        owner_.on_line(std::move(line));
    }
}

void ControlChannel::drop_input()
{
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_receive, ec);
    rstart_ = rcnt_ = 0;
}

// ---------------------------------------------------------------- closing

void ControlChannel::close()
{
    if (closed_) return;
    closed_ = true;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    // Work waiting for output that will never leave now; each waiter holds the session.
    flush_waiters_.clear();
    tls_done_ = nullptr;  // so does a change of TLS that will not end now
}

}  // namespace korvel::ftp::engine
