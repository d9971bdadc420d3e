#pragma once
// The server side of TLS: one OpenSSL context shared by every connection of a listener (the FTP
// engine's control and data connections alike), built from a certificate file, its private key
// (optionally encrypted with a pass phrase) and an optional CA file.
//
//   * Protocols and ciphers: OpenSSL's own defaults with TLS 1.2 as the lowest version (TLS 1.2
//     and 1.3 only); no cipher list of our own, so the library's security level decides.
//   * Session resumption: the server-side cache is on (SessionCacheSize entries) with a session id
//     context, and tickets stay on; a data connection may resume its control connection's session,
//     but nothing here requires it.
//   * The pass phrase is handed to OpenSSL through a callback, so loading never asks a terminal.
//
// Threads: load() builds the context on the caller's thread; once built the context is immutable
// and shared by every loop (OpenSSL's context is thread-safe for creating connections and its
// session cache takes its own lock). Keep Asio out of widely included headers: this one only
// declares asio's context type.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

struct ssl_ctx_st;
struct ssl_st;

namespace boost::asio::ssl {
class context;
}

namespace korvel::common::net {

// A context that cannot be built: the message names the file and the reason, for example
// "Cannot load the private key file '/etc/ftp/key.pem': wrong pass phrase or not a key (bad decrypt)".
struct TlsContextError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct TlsContextSettings {
    std::string ca_file;      // "" = none: trusted CAs for client certificates, extra chain links
    std::string cert_file;    // PEM: the server certificate, optionally followed by its chain
    std::string key_file;     // PEM private key; "" = the key is in cert_file
    std::string pass_phrase;  // for an encrypted key ("" = the key must be unencrypted)
    bool verify_peer = false; // ask clients for a certificate (each connection judges it, tls_stream.hpp)
    int verify_depth = 9;
    int session_cache_size = 20480;
    std::chrono::seconds session_timeout{0};  // 0 = the library's default (300 s)
    std::string session_id_context = "KorvelFtpServer";  // at most 32 bytes
};

class TlsContext {
public:
    // Builds the context; throws TlsContextError naming the file and the reason.
    static std::shared_ptr<TlsContext> load(const TlsContextSettings& settings);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    ssl_ctx_st* native_handle() const;
    boost::asio::ssl::context& asio_context() const;
    const TlsContextSettings& settings() const { return settings_; }

private:
    explicit TlsContext(TlsContextSettings settings);
    TlsContextSettings settings_;
    std::unique_ptr<boost::asio::ssl::context> context_;
};

// The name of the cipher a connection negotiated ("TLS_AES_256_GCM_SHA384"), "" when none.
std::string negotiated_cipher(const ssl_st* ssl);

}  // namespace korvel::common::net
