/*
 * Puts an optional server-side TLS layer between a connection's owner and its TCP socket.
 * prepare() builds a Layer that holds the context, an Asio SSL stream on the borrowed socket, a
 * timer and the verify callback. handshake() then moves reads and writes onto that stream,
 * close_notify() and await_close_notify() end the session, and drop() removes the layer and
 * returns the bytes it had already buffered. Each asynchronous call copies the layer's shared_ptr
 * into its handler, so a drop() or a new prepare() never frees a stream that an operation still
 * uses.
 */
#include "common/net/tls_stream.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>

#include "common/net/tls_context.hpp"

namespace korvel::common::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

struct TlsStream::Layer {
    Layer(tcp::socket& socket, std::shared_ptr<const TlsContext> c)
        : context(std::move(c)), stream(socket, context->asio_context()), timer(socket.get_executor())
    {
    }
    // Declared before stream, so it is constructed first and destroyed last: the stream is built
    // on context->asio_context().
    std::shared_ptr<const TlsContext> context;  // outlives the stream built on it
    ssl::stream<tcp::socket&> stream;
    asio::steady_timer timer;                   // the handshake's and the close_notify's time limit
    // Kept here so that the verify callback, which holds only a raw pointer to the Layer, can
    // reach it for as long as the stream exists.
    VerifyPeer verify;
};

namespace {

// An operation under a time limit: when the limit comes first, the socket's operations are
// cancelled and the operation reports timed_out.
struct Deadline {
    // Set by the timer's handler when the limit passes first; settle() then turns the operation's
    // result into timed_out.
    bool expired = false;
    // Set by settle(). A timer handler that was already queued when cancel() ran sees this flag
    // and leaves the socket alone, so a later operation is not cancelled by mistake.
    bool finished = false;
};

std::shared_ptr<Deadline> arm(asio::steady_timer& timer, tcp::socket& socket, std::chrono::milliseconds timeout)
{
    auto deadline = std::make_shared<Deadline>();
    // A limit of zero or less arms nothing, and settle() then only cancels a timer that is idle.
    if (timeout.count() <= 0) return deadline;
    timer.expires_after(timeout);
    timer.async_wait([deadline, &socket](const boost::system::error_code& ec) {
        // The socket is touched only while the operation is pending: its handler keeps the
        // socket's owner alive until then.
        if (ec || deadline->finished) return;
        deadline->expired = true;
        boost::system::error_code ignored;
        socket.cancel(ignored);
    });
    return deadline;
}

boost::system::error_code settle(Deadline& deadline, asio::steady_timer& timer, boost::system::error_code ec)
{
    deadline.finished = true;
    timer.cancel();
    // A cancelled operation reports operation_aborted; timed_out replaces it so callers can tell
    // an expired limit from other errors.
    if (deadline.expired) return asio::error::timed_out;
    return ec;
}

}  // namespace

TlsStream::TlsStream(tcp::socket& socket) : socket_(socket) {}

TlsStream::~TlsStream() = default;

void TlsStream::prepare(std::shared_ptr<const TlsContext> context, VerifyPeer verify, bool session_tickets)
{
    if (!context) throw std::runtime_error("no TLS context");
    // The layer is complete before layer_ and state_ change, so a throw below leaves the stream as
    // it was.
    auto layer = std::make_shared<Layer>(socket_, std::move(context));
    if (!layer->stream.native_handle()) throw std::runtime_error("no TLS connection could be made");
    // With zero tickets, a TLS 1.3 server sends no session tickets after the handshake.
    if (!session_tickets) SSL_set_num_tickets(layer->stream.native_handle(), 0);
    if (verify) {
        layer->verify = std::move(verify);
        // A raw pointer, because the callback is stored in the stream that the Layer owns; a
        // shared_ptr here would keep the Layer alive for ever.
        Layer* raw = layer.get();
        layer->stream.set_verify_callback([raw](bool preverified, ssl::verify_context& ctx) {
            X509* cert = X509_STORE_CTX_get_current_cert(ctx.native_handle());
            return raw->verify(preverified, cert);
        });
    }
    layer_ = std::move(layer);
    state_ = State::prepared;
}

void TlsStream::handshake(std::chrono::milliseconds timeout, DoneHandler done)
{
    if (!layer_) return done(asio::error::not_connected);
    state_ = State::handshaking;
    auto layer = layer_;
    auto deadline = arm(layer->timer, socket_, timeout);
    layer->stream.async_handshake(
        ssl::stream_base::server, [this, layer, deadline, done = std::move(done)](const error_code& result) {
            const error_code ec = settle(*deadline, layer->timer, result);
            // The state changes only while this layer is still the current one, because after
            // drop() or another prepare() the state belongs to the new layer. A failed handshake
            // goes back to prepared.
            if (layer_ == layer) state_ = ec ? State::prepared : State::established;
            done(ec);
        });
}

void TlsStream::close_notify(DoneHandler done)
{
    if (!layer_) return done(asio::error::not_connected);
    // Set before the send, so that reads and writes use the plain socket from this point on.
    state_ = State::closing;
    auto layer = layer_;
    SSL* ssl = layer->stream.native_handle();
    // Marked as received, the shutdown only sends ours and does not wait for the peer's.
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    layer->stream.async_shutdown([layer, done = std::move(done)](const error_code& ec) {
        done(ec == asio::error::eof ? error_code{} : ec);
    });
}

void TlsStream::await_close_notify(std::chrono::milliseconds timeout, DoneHandler done)
{
    if (!layer_) return done(asio::error::not_connected);
    auto layer = layer_;
    SSL* ssl = layer->stream.native_handle();
    // Ours is out; now the shutdown reads until the peer's arrives.
    SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN);
    auto deadline = arm(layer->timer, socket_, timeout);
    layer->stream.async_shutdown([layer, deadline, done = std::move(done)](const error_code& result) {
        const error_code ec = settle(*deadline, layer->timer, result);
        done(ec == asio::error::eof ? error_code{} : ec);
    });
}

std::string TlsStream::drop()
{
    std::string rest;
    if (layer_) {
        // Bytes that came in the same segment as the last record wait in the layer's read BIO.
        BIO* in = SSL_get_rbio(layer_->stream.native_handle());
        char buffer[4096];
        // Reads until the BIO holds nothing or a read fails; the buffer only limits the size of
        // each step.
        while (in && BIO_ctrl_pending(in) > 0) {
            const int n = BIO_read(in, buffer, sizeof buffer);
            if (n <= 0) break;
            rest.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // A pending operation keeps its own copy of the layer, so this drops only ours.
    layer_.reset();
    state_ = State::plain;
    return rest;
}

void TlsStream::read_some(asio::mutable_buffer buffer, IoHandler done)
{
    if (state_ == State::handshaking || state_ == State::established) {
        auto layer = layer_;
        layer->stream.async_read_some(buffer, [layer, done = std::move(done)](const error_code& ec, std::size_t n) {
            // stream_truncated means the peer closed without a close_notify, and it is reported as
            // eof just like a proper close.
            done(ec == ssl::error::stream_truncated ? error_code(asio::error::eof) : ec, n);
        });
        return;
    }
    // In the plain, prepared and closing states, reads go straight to the socket.
    socket_.async_read_some(buffer, std::move(done));
}

void TlsStream::write(asio::const_buffer buffer, IoHandler done)
{
    if (state_ == State::handshaking || state_ == State::established) {
        auto layer = layer_;
        asio::async_write(layer->stream, buffer,
                          [layer, done = std::move(done)](const error_code& ec, std::size_t n) { done(ec, n); });
        return;
    }
    asio::async_write(socket_, buffer, std::move(done));
}

std::string TlsStream::cipher() const { return layer_ ? negotiated_cipher(layer_->stream.native_handle()) : ""; }

std::string TlsStream::protocol() const
{
    if (!layer_) return {};
    const char* version = SSL_get_version(layer_->stream.native_handle());
    return version ? version : "";
}

// The library returns 1 for a resumed session.
bool TlsStream::resumed() const { return layer_ && SSL_session_reused(layer_->stream.native_handle()) == 1; }

x509_st* TlsStream::peer_certificate() const
{
    return layer_ ? SSL_get0_peer_certificate(layer_->stream.native_handle()) : nullptr;
}

ssl_st* TlsStream::native_handle() const { return layer_ ? layer_->stream.native_handle() : nullptr; }

}  // namespace korvel::common::net
