#include "common/net/tls_context.hpp"

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace korvel::common::net {

namespace {

// The reason of the oldest error OpenSSL queued ("no start line"), then the queue is emptied.
std::string take_openssl_reason()
{
    std::string reason;
    while (const unsigned long code = ERR_get_error()) {
        if (!reason.empty()) continue;
        const char* text = ERR_reason_error_string(code);
        reason = text ? text : "error " + std::to_string(ERR_GET_REASON(code));
    }
    return reason.empty() ? "unknown error" : reason;
}

// A file OpenSSL is about to read: missing, unreadable or a folder is said plainly, in the words
// of the system, before the library's less telling "system lib".
void check_readable(const std::string& what, const std::string& path)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw TlsContextError("Cannot load the " + what + " '" + path + "': it is a folder, not a file");
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        const int error = errno;
        throw TlsContextError("Cannot load the " + what + " '" + path + "': " + std::strerror(error));
    }
    std::fclose(file);
}

// What the pass-phrase callback saw: an encrypted key with no pass phrase, or one that was given
// and did not open it, are told apart in the error message.
struct PassPhrase {
    const std::string* text = nullptr;
    bool asked = false;
};

int pass_phrase_callback(char* buffer, int size, int /*rwflag*/, void* userdata)
{
    auto* pass = static_cast<PassPhrase*>(userdata);
    if (!pass) return 0;  // outside load(): never ask a terminal
    pass->asked = true;
    const std::string& text = *pass->text;
    if (text.empty() || size <= 0) return 0;
    const int n = static_cast<int>(std::min<std::size_t>(text.size(), static_cast<std::size_t>(size)));
    std::memcpy(buffer, text.data(), static_cast<std::size_t>(n));
    return n;
}

void load_files(SSL_CTX* ctx, const TlsContextSettings& s)
{
    if (s.cert_file.empty()) throw TlsContextError("No certificate file is set: TLS needs a certificate and its key");
    const std::string& key_file = s.key_file.empty() ? s.cert_file : s.key_file;

    if (!s.ca_file.empty()) {
        check_readable("CA file", s.ca_file);
        ERR_clear_error();
        if (SSL_CTX_load_verify_locations(ctx, s.ca_file.c_str(), nullptr) != 1)
            throw TlsContextError("Cannot load the CA file '" + s.ca_file + "': " + take_openssl_reason());
        if (s.verify_peer) {
            // The CAs a client is told it may present a certificate of.
            if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.ca_file.c_str()))
                SSL_CTX_set_client_CA_list(ctx, names);
        }
    }

    check_readable("certificate file", s.cert_file);
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(ctx, s.cert_file.c_str()) != 1)
        throw TlsContextError("Cannot load the certificate file '" + s.cert_file +
                              "': not a PEM certificate (" + take_openssl_reason() + ")");

    check_readable("private key file", key_file);
    PassPhrase pass{&s.pass_phrase};
    SSL_CTX_set_default_passwd_cb(ctx, pass_phrase_callback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, &pass);
    ERR_clear_error();
    const int loaded = SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM);
    // The callback must not outlive `pass`; nothing reads a key after this.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    if (loaded != 1) {
        const std::string reason = take_openssl_reason();
        if (reason == "key values mismatch")
            throw TlsContextError("The certificate '" + s.cert_file + "' does not match the private key '" + key_file +
                                  "' (" + reason + ")");
        std::string why;
        if (pass.asked && s.pass_phrase.empty())
            why = "the key is encrypted and no pass phrase is set (" + reason + ")";
        else if (pass.asked)
            why = "wrong pass phrase (" + reason + ")";
        else
            why = "not a PEM private key (" + reason + ")";
        throw TlsContextError("Cannot load the private key file '" + key_file + "': " + why);
    }
    ERR_clear_error();
    if (SSL_CTX_check_private_key(ctx) != 1)
        throw TlsContextError("The certificate '" + s.cert_file + "' does not match the private key '" + key_file +
                              "' (" + take_openssl_reason() + ")");
}

}  // namespace

TlsContext::TlsContext(TlsContextSettings settings) : settings_(std::move(settings)) {}

TlsContext::~TlsContext() = default;

std::shared_ptr<TlsContext> TlsContext::load(const TlsContextSettings& settings)
{
    if (settings.session_id_context.size() > SSL_MAX_SID_CTX_LENGTH)
        throw TlsContextError("The TLS session id context is longer than 32 bytes");
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw TlsContextError("Cannot create a TLS context: " + take_openssl_reason());
    // From here the asio context owns (and frees) the native one.
    auto context = std::shared_ptr<TlsContext>(new TlsContext(settings));
    context->context_ = std::make_unique<boost::asio::ssl::context>(ctx);

    // The library's secure defaults, TLS 1.2 as the floor.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Resumption: data connections may resume the control connection's session.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(ctx, settings.session_cache_size);
    if (settings.session_timeout.count() > 0)
        SSL_CTX_set_timeout(ctx, static_cast<long>(settings.session_timeout.count()));
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(settings.session_id_context.data()),
                                   static_cast<unsigned int>(settings.session_id_context.size()));
    if (settings.verify_peer) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_verify_depth(ctx, settings.verify_depth);
    }
    load_files(ctx, settings);
    return context;
}

ssl_ctx_st* TlsContext::native_handle() const { return context_->native_handle(); }

boost::asio::ssl::context& TlsContext::asio_context() const { return *context_; }

std::string negotiated_cipher(const ssl_st* ssl)
{
    if (!ssl) return {};
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    const char* name = cipher ? SSL_CIPHER_get_name(cipher) : nullptr;
    return name ? name : "";
}

}  // namespace korvel::common::net
