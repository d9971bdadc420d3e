// The control channel's changes between plain text and TLS: the handshake of implicit TLS and of
// AUTH, CCC's return to plain text, and the close_notify that ends a channel on TLS.

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "ftp/engine/control_channel.hpp"

namespace korvel::ftp::engine {

namespace {

constexpr std::size_t kLineBuffer = 16384;  // as the channel's receive buffer

// The first byte of a TLS alert record, and of an application-data record (TLS 1.3 sends its
// alerts, close_notify among them, as application data).
constexpr unsigned char kTlsAlertRecord = 0x15;
constexpr unsigned char kTlsDataRecord = 0x17;

}  // namespace

void ControlChannel::handshake_now(std::chrono::milliseconds limit, TlsDone done)
{
    switch_ = Switch::handshake;
    io_.handshake(limit, [this, alive = owner_.keep_alive(), done = std::move(done)](const error_code& ec) {
        if (closed_) return;
        if (!ec) {
            switch_ = Switch::none;
            write_next();
        }
        done(ec);
    });
}

void ControlChannel::handshake_after_reply(std::chrono::milliseconds limit, TlsDone done)
{
    switch_ = Switch::auth_reply;
    tls_limit_ = limit;
    tls_done_ = std::move(done);
    // The reply is queued once the command's handler has returned.
    asio::post(socket_.get_executor(), [this, alive = owner_.keep_alive()] {
        if (!closed_) after_flush([this] { switch_step(); });
    });
}

void ControlChannel::plain_after_reply(std::chrono::milliseconds limit, TlsDone done)
{
    switch_ = Switch::ccc_reply;
    tls_limit_ = limit;
    tls_done_ = std::move(done);
    asio::post(socket_.get_executor(), [this, alive = owner_.keep_alive()] {
        if (!closed_) after_flush([this] { switch_step(); });
    });
}

void ControlChannel::switch_step()
{
    if (closed_ || (switch_ != Switch::auth_reply && switch_ != Switch::ccc_reply)) return;
    if (!flushed()) return;  // after_flush comes back
    if (reading_) {
        // A read taken up while lines waited must not take the first bytes of the change.
        error_code ec;
        socket_.cancel(ec);
        return;  // on_read comes back
    }
    if (switch_ == Switch::auth_reply) {
        // Nothing may come between the reply and the ClientHello: what did is not ours to read.
        rstart_ = rcnt_ = 0;
        return handshake_now(tls_limit_, std::move(tls_done_));
    }
    switch_ = Switch::ccc_shutdown;
    io_.close_notify([this, alive = owner_.keep_alive()](const error_code& ec) {
        if (closed_) return;
        if (ec) return end_switch(ec);
        switch_ = Switch::ccc_peek;
        write_next();  // replies are plain from now on
        ccc_peek();
    });
}

void ControlChannel::ccc_peek()
{
    // The client's next byte tells: a TLS record is its close_notify, anything else is a plain
    // command, which stays on the socket for the line reader.
    socket_.async_wait(tcp::socket::wait_read, [this, alive = owner_.keep_alive()](error_code ec) {
        if (closed_) return;
        if (ec) return end_switch(ec);
        unsigned char first = 0;
        const ssize_t n = ::recv(socket_.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return ccc_peek();
        if (n <= 0) return end_switch(n == 0 ? error_code(asio::error::eof) : error_code(errno, boost::system::system_category()));
        if (first != kTlsAlertRecord && first != kTlsDataRecord) return ccc_done();
        io_.await_close_notify(tls_limit_, [this, alive = owner_.keep_alive()](const error_code& e) {
            if (closed_) return;
            if (e) return end_switch(e);
            ccc_done();
        });
    });
}

void ControlChannel::ccc_done()
{
    // A command that came in the same segment as the client's close_notify is already in the
    // layer: it goes to the line buffer before the layer goes.
    take_in(io_.drop());
    switch_ = Switch::none;
    write_next();
    end_switch({});
}

void ControlChannel::end_switch(error_code ec)
{
    // The owner's handler keeps the owner alive: it must not stay in the channel the owner holds.
    auto done = std::move(tls_done_);
    tls_done_ = nullptr;
    if (done) done(ec);
}

void ControlChannel::take_in(const std::string& bytes)
{
    if (bytes.empty() || !rbuf_ || reading_ || rcnt_ + 1 >= kLineBuffer) return;
    if (rstart_ > 0) {
        std::memmove(rbuf_.get(), rbuf_.get() + rstart_, rcnt_ - rstart_);
        rcnt_ -= rstart_;
        rstart_ = 0;
    }
    const std::size_t n = std::min(kLineBuffer - 1 - rcnt_, bytes.size());
    std::memcpy(rbuf_.get() + rcnt_, bytes.data(), n);
    rcnt_ += n;
}

void ControlChannel::finish()
{
    if (closed_) return;
    // A channel on TLS ends with our close_notify: the client knows that nothing was cut off
    // (lftp warns of a TLS connection "non-properly terminated" otherwise).
    if (io_.established() && switch_ == Switch::none) {
        switch_ = Switch::closing;
        return io_.close_notify([this, alive = owner_.keep_alive()](const error_code&) {
            if (!closed_) owner_.on_finished();
        });
    }
    if (switch_ != Switch::closing) owner_.on_finished();
}

}  // namespace korvel::ftp::engine
