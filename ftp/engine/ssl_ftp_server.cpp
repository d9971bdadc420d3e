/*
 * Adds FTP over TLS to the plain engine. The constructor registers AUTH, PROT, PBSZ and CCC in the
 * command table. One mutex guards both the set of offered TLS kinds and the current TLS context,
 * so the session threads can read them while the server is being reconfigured. Start builds a new
 * context from SslContext before the plain engine starts listening. SslFeatures turns the offered
 * kinds into the AUTH, CCC, PROT and PBSZ feature lines.
 */
#include "ftp/engine/ssl_ftp_server.hpp"

#include <stdexcept>

#include "common/net/tls_context.hpp"
#include "ftp/engine/session.hpp"

namespace korvel::ftp::engine {

TSslFtpServer::TSslFtpServer()
{
    Name = "SslFtpServer1";
    // Turns a Session member function into a CommandHandler: the keyword argument is dropped, and
    // the SessionServices is cast to Session, so these handlers assume every session they get is a
    // Session.
    auto h = [](void (Session::*fn)(std::string&, std::string&)) -> CommandHandler {
        return [fn](SessionServices& s, std::string&, std::string& params, std::string& answer) {
            (static_cast<Session&>(s).*fn)(params, answer);
        };
    };
    auto& table = Commands();
    // The handlers check the login themselves: without TLS kinds these commands are unknown, in
    // every login state.
    table.add("AUTH", LoginRule::none, h(&Session::cmd_auth));
    table.add("PROT", LoginRule::own, h(&Session::cmd_prot));
    table.add("PBSZ", LoginRule::own, h(&Session::cmd_pbsz));
    table.add("CCC", LoginRule::own, h(&Session::cmd_ccc));
}

TSslFtpServer::~TSslFtpServer() { shut_down(); }

TFtpSslTypes TSslFtpServer::FtpSslTypes() const
{
    std::lock_guard lock(mtx_);
    return types_;
}

void TSslFtpServer::SetFtpSslTypes(TFtpSslTypes types)
{
    std::lock_guard lock(mtx_);
    // For example, {ftpImplicitSsl, ftpAuthTls} clears the set and then throws, while
    // {ftpImplicitSsl} on its own is accepted.
    if (types.has(ftpImplicitSsl) && types != TFtpSslTypes{ftpImplicitSsl}) {
        types_ = {};
        throw std::invalid_argument("Option ftpImplicitSsl cannot be combined with explicit SSL types.");
    }
    types_ = types;
}

void TSslFtpServer::Start()
{
    // A running server keeps its old context; new TLS files only take effect after a stop and a
    // new Start.
    if (Active()) return;
    common::net::TlsContextSettings s;
    s.ca_file = SslContext.SslCAFile;
    s.cert_file = SslContext.SslCertFile;
    s.key_file = SslContext.SslPrivKeyFile;
    s.pass_phrase = SslContext.SslPassPhrase;
    s.verify_peer = SslContext.SslVerifyPeer;
    s.verify_depth = SslContext.SslVerifyDepth;
    s.session_cache_size = SslContext.SslSessionCacheSize;
    s.session_timeout = std::chrono::seconds(SslContext.SslSessionTimeout);
    // If load throws, the throw happens before context_ is replaced and before the plain Start
    // runs, so the previous context stays in place.
    auto context = common::net::TlsContext::load(s);
    {
        std::lock_guard lock(mtx_);
        context_ = std::move(context);
    }
    TFtpServer::Start();
}

std::shared_ptr<const common::net::TlsContext> TSslFtpServer::Context() const
{
    std::lock_guard lock(mtx_);
    return context_;
}

std::string TSslFtpServer::SslFeatures() const
{
    const TFtpSslTypes types = FtpSslTypes();
    // An empty set of kinds advertises no TLS features at all.
    if (types.value() == 0) return {};
    std::string lines;
    // Implicit TLS gives only the PROT and PBSZ lines; {ftpAuthTls, ftpAuthTlsP} gives " AUTH
    // TLS;TLS-P;\r\n CCC\r\n PROT C;P;\r\n PBSZ".
    if (!types.has(ftpImplicitSsl)) {
        lines = " AUTH ";
        if (types.has(ftpAuthTls)) lines += "TLS;";
        if (types.has(ftpAuthSsl)) lines += "SSL;";
        if (types.has(ftpAuthTlsP)) lines += "TLS-P;";
        if (types.has(ftpAuthTlsC)) lines += "TLS-C;";
        lines += "\r\n CCC\r\n";
    }
    return lines + " PROT C;P;\r\n PBSZ";
}

}  // namespace korvel::ftp::engine
