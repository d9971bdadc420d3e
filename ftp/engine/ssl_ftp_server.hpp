#pragma once
// The FTP engine with FTP over TLS: implicit TLS (the handshake starts as soon as a client
// connects) or explicit TLS (AUTH upgrades a plain session), protected data connections (PBSZ,
// PROT) and the return of the control connection to plain text (CCC). Everything else is the
// plain engine's (ftp_server.hpp).
//
// The TLS context is built from SslContext at every Start(), so changed files take effect at the
// next start; a context that cannot be built throws common::net::TlsContextError (a
// std::runtime_error naming the file and the reason) and nothing listens. Protocols and ciphers
// are the TLS library's secure defaults with TLS 1.2 as the floor; the server-side session cache
// is on, so data connections may resume the control connection's session (never required).
//
// Threads: as the plain engine. The TLS hooks run on the session's loop.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ftp/engine/ftp_server.hpp"

namespace korvel::common::net {
class TlsContext;
}

namespace korvel::ftp::engine {

// The kinds of TLS an engine offers (bit = ordinal position).
enum TFtpSslType : std::uint8_t {
    ftpAuthSsl = 0,      // AUTH SSL
    ftpAuthTls = 1,      // AUTH TLS
    ftpAuthTlsP = 2,     // AUTH TLS-P (data connections protected from the start)
    ftpAuthTlsC = 3,     // AUTH TLS-C
    ftpImplicitSsl = 4,  // TLS from the first byte; no AUTH, no CCC
};
using TFtpSslTypes = OptionSet<TFtpSslType, std::uint8_t>;

// The kind of TLS a session is in (TFtpCtrlSocket::CurFtpSslType).
enum TCurFtpSslType : std::uint8_t {
    curftpSslNone = 0,
    curftpAuthSsl = 1,
    curftpAuthTls = 2,
    curftpAuthTlsP = 3,
    curftpAuthTlsC = 4,
    curftpImplicitSsl = 5,
};

// The files and settings of the engine's TLS context.
struct TSslContext {
    std::string SslCAFile;        // "" = none
    std::string SslCertFile;      // PEM certificate, optionally followed by its chain
    std::string SslPrivKeyFile;   // PEM key; "" = the key is in SslCertFile
    std::string SslPassPhrase;    // of an encrypted key
    bool SslVerifyPeer = false;   // ask clients for a certificate (OnSslVerifyPeer judges it)
    int SslVerifyDepth = 9;
    int SslSessionCacheSize = 20480;
    int SslSessionTimeout = 0;    // seconds; 0 = the library's default
};

class TSslFtpServer : public TFtpServer {
public:
    TSslFtpServer();  // the command table gains AUTH, PROT, PBSZ and CCC
    ~TSslFtpServer() override;

    TSslContext SslContext;
    // A handshake, or the wait for a client's close_notify after CCC, that has not finished in
    // this time ends as failed (a stalled client holds nothing but its own connection).
    int SslHandshakeTimeoutSecs = 30;

    TFtpSslTypes FtpSslTypes() const;
    // Throws std::invalid_argument("Option ftpImplicitSsl cannot be combined with explicit SSL
    // types.") and leaves the set empty when ftpImplicitSsl comes with any other kind.
    void SetFtpSslTypes(TFtpSslTypes types);

    // Builds the TLS context, then listens (see above).
    void Start() override;
    bool IsSslServer() const override { return true; }
    std::string SslFeatures() const override;

    // The context of the last successful start (nullptr before); each connection keeps its own
    // reference, so a restart with other files never pulls one from under a session.
    std::shared_ptr<const common::net::TlsContext> Context() const;

    TFtpSrvSslHandshakeDoneEvent OnSslHandshakeDone;
    TFtpSrvSslVerifyPeerEvent OnSslVerifyPeer;

private:
    mutable std::mutex mtx_;
    TFtpSslTypes types_;
    std::shared_ptr<const common::net::TlsContext> context_;
};

}  // namespace korvel::ftp::engine
