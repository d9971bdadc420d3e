// TLS under a session's channels: implicit TLS at accept, the end of a control handshake, and the
// handshake of protected data connections in both orders (connection first, transfer command
// first) and in active mode. The layer itself: common/net/tls_stream.hpp; the control channel's
// changes between plain text and TLS: control_channel_tls.cpp.

#include "common/net/tls_context.hpp"
#include "ftp/engine/session.hpp"
#include "ftp/engine/ssl_ftp_server.hpp"

namespace korvel::ftp::engine {


TSslFtpServer* Session::ssl_server()
{
    return S().IsSslServer() ? static_cast<TSslFtpServer*>(&S()) : nullptr;
}

std::chrono::milliseconds Session::tls_time_limit()
{
    const TSslFtpServer* ssl = ssl_server();
    return std::chrono::seconds(ssl ? std::max(1, ssl->SslHandshakeTimeoutSecs) : 30);
}

TSslSocketInfo Session::tls_socket_info(bool data) const
{
    TSslSocketInfo info;
    info.DataConnection = data;
    const common::net::TlsStream& io = data ? data_.tls() : control_.tls();
    if (data) {
        const TDataSocketInfo d = data_.info();
        error_code ec;
        info.PeerAddr = d.PeerAddr.empty() ? "" : unmapped(asio::ip::make_address(d.PeerAddr, ec)).to_string();
        info.PeerPort = d.PeerPort;
    } else {
        info.PeerAddr = c_.FPeerAddr;
        info.PeerPort = c_.FPeerPort;
    }
    if (io.established()) {
        info.Cipher = io.cipher();
        info.Protocol = io.protocol();
        info.Resumed = io.resumed();
    }
    return info;
}

common::net::TlsStream::VerifyPeer Session::tls_verifier(bool data)
{
    TSslFtpServer* ssl = ssl_server();
    if (!ssl || !ssl->OnSslVerifyPeer) return {};
    // Runs inside the handshake, whose handler keeps the session alive.
    return [this, ssl, data](bool preverified, x509_st* cert) {
        int ok = preverified ? 1 : 0;
        try {
            ssl->OnSslVerifyPeer(*ssl, c_, tls_socket_info(data), ok, cert);
        } catch (const std::exception& e) {
            Display(std::string("OnSslVerifyPeer: ") + e.what());
        }
        return ok == 1;
    };
}

bool Session::report_handshake(bool data, error_code ec)
{
    bool disconnect = static_cast<bool>(ec);
    TSslFtpServer* ssl = ssl_server();
    if (ssl && ssl->OnSslHandshakeDone) {
        // A 16-bit code that is never 0 for a failure.
        const auto code = static_cast<std::uint16_t>(ec ? (ec.value() & 0xFFFF ? ec.value() & 0xFFFF : 1) : 0);
        common::net::TlsStream& io = data ? data_.tls() : control_.tls();
        try {
            ssl->OnSslHandshakeDone(*ssl, c_, tls_socket_info(data), code, io.peer_certificate(), disconnect);
        } catch (const std::exception& e) {
            Display(std::string("OnSslHandshakeDone: ") + e.what());
        }
    }
    if (ec) Display("SSL handshake failed - " + ec.message() + (data ? " (data connection)" : ""));
    return disconnect;
}

// ---------------------------------------------------------------- control connection

void Session::start_implicit_tls()
{
    TSslFtpServer* ssl = ssl_server();
    if (!ssl || !ssl->FtpSslTypes().has(ftpImplicitSsl)) return;
    c_.CurFtpSslType = curftpImplicitSsl;
    try {
        control_.tls().prepare(ssl->Context(), tls_verifier(false));
    } catch (const std::exception& e) {
        control_.tls().drop();
        Display(std::string("Fatal error on initializing SSL - ") + e.what());
        c_.FBanner = "Fatal error on initializing SSL";
        queue_output(c_.FBanner + "\r\n");
        close_request();
        return;
    }
    // The greeting (or the busy refusal) is queued next and goes out through TLS once the
    // handshake is done.
    control_.handshake_now(tls_time_limit(), [self = shared_from_this()](error_code ec) {
        if (!self->closed_) self->ctrl_handshake_done(ec);
    });
}

void Session::ctrl_handshake_done(error_code ec)
{
    const bool disconnect = report_handshake(false, ec);
    // A failed handshake leaves nothing to speak over, whatever the hook said.
    if (ec || disconnect) return do_close();
    c_.LastTick = tick_now();
    resume_lines();
}

// ---------------------------------------------------------------- data connections

bool Session::data_tls_ready()
{
    // A failed transfer's placeholder only swallows the client's connection: no TLS for it.
    if (c_.AbortingTransfer() && c_.TransferError.empty()) return true;
    if (!c_.ProtP || !ssl_server()) return true;
    switch (data_.tls().state()) {
    case common::net::TlsStream::State::established: return true;
    case common::net::TlsStream::State::handshaking: data_handler_waits_ = true; return false;
    default: break;
    }
    // Active mode, or the transfer command came first: the handshake starts now that the
    // connection is there (the "150" has gone out: clients begin the handshake after it).
    if (!start_data_handshake()) {
        transfer_.abort_transfer_soon("Fatal error on initializing SSL");
        return false;
    }
    data_handler_waits_ = true;
    return false;
}

bool Session::start_data_handshake()
{
    TSslFtpServer* ssl = ssl_server();
    try {
        if (!ssl) throw std::runtime_error("not a TLS engine");
        // No session tickets: the client resumes with the control connection's, and an upload's
        // client never reads them.
        data_.tls().prepare(ssl->Context(), tls_verifier(true), false);
    } catch (const std::exception& e) {
        data_.tls().drop();
        Display(std::string("Fatal error on initializing SSL - ") + e.what());
        return false;
    }
    data_.tls().handshake(tls_time_limit(), [self = shared_from_this(), gen = data_.generation()](const error_code& ec) {
        if (self->closed_ || gen != self->data_.generation()) return;
        self->data_handshake_done(ec);
    });
    return true;
}

void Session::data_handshake_done(error_code ec)
{
    // The hook's Disconnect is the engine's to act on here: the transfer ends as failed.
    const bool disconnect = report_handshake(true, ec);
    if (ec || disconnect) {
        c_.TransferError = "SSL handshake failed";
        c_.SetAbortingTransfer(true);
        transfer_.abort();  // a transfer waiting for the connection ends with its aborted reply
        return;
    }
    c_.LastTick = tick_now();
    if (data_handler_waits_) {
        data_handler_waits_ = false;
        transfer_.run_connected_handler();
    }
}

void Session::notify_data_close(std::function<void()> then)
{
    if (!data_.tls().established()) return then();
    // The client learns that the data is complete, not cut off. A peer that went away already
    // makes the write fail: the transfer is over either way.
    data_.tls().close_notify([self = shared_from_this(), gen = data_.generation(), then = std::move(then)](const error_code&) {
        if (self->closed_ || gen != self->data_.generation()) return;
        then();
    });
}

}  // namespace korvel::ftp::engine
