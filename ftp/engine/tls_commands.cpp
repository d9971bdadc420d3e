// The TLS commands of a TLS engine: AUTH, PBSZ, PROT and CCC.

#include "ftp/engine/session.hpp"
#include "ftp/engine/ssl_ftp_server.hpp"

namespace korvel::ftp::engine {

namespace {

// A null server gives a default-constructed set of types; every command below treats a zero value
// as TLS being off and answers 500.
TFtpSslTypes ssl_types(TSslFtpServer* ssl) { return ssl ? ssl->FtpSslTypes() : TFtpSslTypes{}; }

}  // namespace

// Starts explicit TLS on the control connection. A matching, enabled kind gets 234, and the
// session must then log in again.
void Session::cmd_auth(std::string& params, std::string& answer)
{
    TSslFtpServer* ssl = ssl_server();
    const TFtpSslTypes types = ssl_types(ssl);
    // With implicit SSL configured, the connection is TLS from the start, so AUTH is answered like
    // an unknown command.
    if (types.value() == 0 || types.has(ftpImplicitSsl)) {
        answer = "500 'AUTH': command not understood.";
        return;
    }
    // The kind is matched exactly, upper case only.
    TCurFtpSslType chosen;
    if (params == "TLS" && types.has(ftpAuthTls)) chosen = curftpAuthTls;
    else if (params == "SSL" && types.has(ftpAuthSsl)) chosen = curftpAuthSsl;
    else if (params == "TLS-C" && types.has(ftpAuthTlsC)) chosen = curftpAuthTlsC;
    else if (params == "TLS-P" && types.has(ftpAuthTlsP)) chosen = curftpAuthTlsP;
    else {
        answer = "504 Auth type '" + params + "' not supported";
        return;
    }
    auto& tls = control_.tls();
    // A TLS layer that exists but is not yet established refuses another AUTH.
    if (tls.layered() && !tls.established()) {
        answer = "502 SSL/TLS authentication not allowed";
        return;
    }
    // On an established layer nothing is prepared again; only the reply and the state changes
    // after this branch apply.
    if (tls.established()) {
        answer = "234 Auth type already set. SSL re-negotiation allowed";
    } else {
        try {
            tls.prepare(ssl->Context(), tls_verifier(false));
        } catch (const std::exception& e) {
            // On failure the half-built layer is dropped and the kind reset, so the session
            // carries on in plain text.
            tls.drop();
            c_.CurFtpSslType = curftpSslNone;
            Display(std::string("AUTH: ") + e.what());
            answer = "431 Could not initialize " + params + " connection";
            return;
        }
        // The reply goes out in plain text; the handshake follows it, and nothing is read meanwhile.
        SendAnswer("234 Using authentication type " + params);
        // The reply has already been sent here, so `answer` stays empty and the flag marks the
        // reply as delayed.
        c_.AnswerDelayed = true;
        // The callback keeps the session alive through its shared pointer, and ignores the result
        // once the session is closed.
        control_.handshake_after_reply(tls_time_limit(), [self = shared_from_this()](error_code ec) {
            if (!self->closed_) self->ctrl_handshake_done(ec);
        });
    }
    c_.CurFtpSslType = chosen;
    // A login must follow AUTH, also after one that was complete.
    c_.FFtpState = TFtpCtrlState::ftpcWaitingUserCode;
    // TLS-P turns data protection on and TLS-C turns it off; TLS and SSL leave ProtP as it was.
    if (chosen == curftpAuthTlsP) c_.ProtP = true;
    else if (chosen == curftpAuthTlsC) c_.ProtP = false;
}

// The parameter is ignored, and 0 is the only size ever answered. Checks run in order: TLS off
// gives 500, no login gives 530, plain text gives 533.
void Session::cmd_pbsz(std::string&, std::string& answer)
{
    if (ssl_types(ssl_server()).value() == 0) answer = "500 'PBSZ': command not understood.";
    else if (c_.FFtpState != TFtpCtrlState::ftpcReady) answer = "530 Please login with USER and PASS.";
    else if (control_.tls().established()) answer = "200 PBSZ set to 0";  // TLS protects the whole stream
    else answer = "533 PBSZ requires a secure connection";
}

void Session::cmd_prot(std::string& params, std::string& answer)
{
    if (ssl_types(ssl_server()).value() == 0) answer = "500 'PROT': command not understood.";
    else if (c_.FFtpState != TFtpCtrlState::ftpcReady) answer = "530 Please login with USER and PASS.";
    else if (!control_.tls().established()) answer = "533 PROT requires a secure connection";
    else if (params == "C" || params == "P") {
        // For example, "P" sets ProtP to true and "C" sets it to false.
        c_.ProtP = params == "P";
        answer = "200 Protection level set to " + params;
    } else if (params == "S" || params == "E") {
        // S and E are known levels but are refused, with a different text from levels that are not
        // recognized.
        answer = "504 Protection level '" + params + "' not supported";
    } else {
        answer = "504 Protection level '" + params + "' not recognized";
    }
}

void Session::cmd_ccc(std::string& params, std::string& answer)
{
    const TFtpSslTypes types = ssl_types(ssl_server());
    if (types.value() == 0 || types.has(ftpImplicitSsl)) answer = "500 'CCC': command not understood.";
    else if (c_.FFtpState != TFtpCtrlState::ftpcReady) answer = "530 Please login with USER and PASS.";
    else if (!control_.tls().established()) answer = "533 CCC requires a secure connection";
    else if (c_.CurFtpSslType != curftpSslNone) {
        // The flag stays set until the switch to plain text completes or fails in the callback
        // below.
        c_.CccFlag = true;
        answer = "200 CCC OK Continue using plaintext commands";
        // The reply still goes through TLS; then our close_notify, and plain text both ways.
        control_.plain_after_reply(tls_time_limit(), [self = shared_from_this()](error_code ec) {
            if (self->closed_) return;
            self->c_.CccFlag = false;
            // A failed shutdown of the TLS layer closes the whole session.
            if (ec) return self->do_close();
            // On success the session is marked plain, and reading command lines resumes.
            self->c_.CurFtpSslType = curftpSslNone;
            self->resume_lines();
        });
    } else {
        answer = "504 Auth type '" + params + "' not supported";
    }
}

}  // namespace korvel::ftp::engine
