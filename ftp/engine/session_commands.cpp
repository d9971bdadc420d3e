// Login and session-level commands: USER, PASS, QUIT, REIN, HOST, SYST, NOOP, CLNT, SITE ZONE,
// LANG, OPTS, FEAT, OVER.

#include <ctime>

#include "ftp/engine/dir_listing.hpp"
#include "ftp/engine/session.hpp"

namespace korvel::ftp::engine {

void Session::cmd_user(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::USER;
    c_.FUserName = trim(params);
    c_.FFtpState = TFtpCtrlState::ftpcWaitingPassword;
    c_.OtpMethod = TOtpMethod::OtpKeyNone;
    if (S().OnOtpMethod) S().OnOtpMethod(S(), c_, c_.FUserName, c_.OtpMethod);
    // One-time passwords are not offered by this engine: a method chosen by the hook is ignored
    // and the ordinary password is asked for.
    c_.OtpMethod = TOtpMethod::OtpKeyNone;
    answer = "331 Password required for " + c_.FUserName + ".";
}

void Session::cmd_pass(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::PASS;
    if (c_.FFtpState != TFtpCtrlState::ftpcWaitingPassword) {
        answer = "503 Login with USER first.";
        return;
    }
    c_.FPassWord = trim(params);
    if (!S().OnAuthenticate) {
        c_.FFtpState = TFtpCtrlState::ftpcReady;
        c_.FDirectory = c_.FHomeDir;
        answer = "230 User " + c_.FUserName + " logged in.";
        return;
    }
    // The login hook may wait (a password hash verified on the worker pool); meanwhile this
    // session's further command lines wait and other sessions go on.
    AskHook([this](HookOutcome& o) { S().OnAuthenticate(S(), c_, c_.FUserName, c_.FPassWord, o.allowed); },
            {true, {}},
            [this](HookOutcome& o, std::exception_ptr error, std::string& answer) {
                login_answered(o.allowed, error, answer);
            },
            answer);
}

void Session::login_answered(bool authenticated, std::exception_ptr error, std::string& answer)
{
    auto& S = this->S();
    if (error) {
        std::string reason;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            reason = e.what();
        }
        // A login the host refused outright ("Banned") is a failed attempt too: it counts towards
        // the session's limit.
        ++c_.FailedAttempts;
        answer = "501 " + reason;
        if (c_.FailedAttempts >= S.MaxAttempts) {
            SendAnswer(answer);
            SendAnswer("421 Connection not allowed.");
            c_.AnswerDelayed = true;
            close_request();
        }
        return;
    }
    if (authenticated) {
        c_.FFtpState = TFtpCtrlState::ftpcReady;
        c_.FDirectory = c_.FHomeDir;
        answer = "230 User " + c_.FUserName + " logged in.";
        return;
    }
    ++c_.FailedAttempts;
    if (c_.FailedAttempts > S.MaxAttempts / 3) {
        // Held back: the event timer answers later, and the lines sent meanwhile wait for it.
        const int secs = std::min(S.TimeoutSecsLogin, 2 * c_.FailedAttempts);
        c_.DelayAnswerTick = tick_now() + static_cast<std::uint32_t>(secs) * 1000u;
        if (c_.DelayAnswerTick == kTickNever) c_.DelayAnswerTick = 0;
        c_.FFtpState = TFtpCtrlState::ftpcFailedAuth;
        c_.AnswerDelayed = true;
    } else {
        c_.FFtpState = TFtpCtrlState::ftpcWaitingUserCode;
        answer = "530 Login incorrect.";
    }
}

void Session::cmd_quit(std::string& answer)
{
    c_.CurCmdType = cmd::QUIT;
    answer = "221 Goodbye.";
    // Closed once the reply has left (the dispatcher queues it right after this returns).
    asio::post(loop_.io, [self = shared_from_this()] {
        if (!self->closed_) self->close_request();
    });
    control_.close_when_flushed();  // read no further commands
}

void Session::cmd_rein(std::string& answer)
{
    c_.CurCmdType = cmd::REIN;
    bool allowed = false;
    if (S().OnRein) S().OnRein(S(), c_, allowed);
    if (!allowed) {
        answer = "421 Reinitialise unavailable.";
        return;
    }
    c_.FFtpState = TFtpCtrlState::ftpcWaitingUserCode;
    c_.FHost.clear();
    auto o = c_.FOptions;
    if (S().Options.has(ftpsEnableUtf8) && S().Options.has(ftpsDefaultUtf8On)) o.add(ftpUtf8On);
    else o.remove(ftpUtf8On);
    c_.SetOptions(o);
    answer = "220 Reinitialise Ok, FTP Server ready.";
}

void Session::cmd_host(std::string& params, std::string& answer)
{
    if (c_.FFtpState != TFtpCtrlState::ftpcWaitingUserCode) {
        answer = "503 HOST no longer allowed.";
        return;
    }
    c_.CurCmdType = cmd::HOST;
    std::string host = trim(params);
    for (char& ch : host)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (host.size() <= 2 || (host.front() == '[' && host.back() != ']')) {
        answer = "501 Syntax error in parameter.";
        return;
    }
    bool allowed = false;
    if (S().OnHost) S().OnHost(S(), c_, host, allowed);
    if (allowed) {
        c_.FHost = host;
        answer = "220 HOST Ok, FTP Server ready.";
    } else {
        answer = "504 HOST unknown or not allowed.";
    }
}

void Session::cmd_syst(std::string& answer)
{
    c_.CurCmdType = cmd::SYST;
    answer = "215 UNIX Type: L8 Brakkel";
}

void Session::cmd_noop(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::NOOP;
    answer = "200 Ok. Parameter was '" + params + "'.";
}

void Session::cmd_clnt(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::CLNT;
    c_.ClntStr = params;
    answer = "200 Noted OK.";
    if (S().OnClntStr) S().OnClntStr(S(), c_, params, answer);
}

void Session::cmd_site_zone(std::string& answer)
{
    c_.CurCmdType = cmd::SITE_ZONE;
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    const long bias = -local.tm_gmtoff / 60;  // minutes added to local time to get UTC
    answer = "210 UTC" + std::string(bias >= 0 ? "+" : "") + std::to_string(bias);
}

void Session::cmd_lang(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::LANG;
    std::string lang = upper_ascii(trim(params));
    bool allowed = lang.empty() || S().Language.find(lang) != std::string::npos;
    if (S().OnLang) S().OnLang(S(), c_, lang, allowed);
    if (!allowed) {
        answer = "504 " + lang + " unknown.";
        return;
    }
    if (lang.empty()) lang = S().Language;
    c_.FLang = lang;
    answer = "200 " + lang + " Ok.";
}

void Session::cmd_opts(std::string& params, std::string& answer)
{
    answer = "501 " + params + " is invalid.";
    const auto w = split_quoted_words(upper_ascii(params));
    if (w.empty()) return;
    auto& S = this->S();
    if (w.size() >= 4 && w[0] == "MODE" && w[1] == "Z" && w[2] == "LEVEL") {
        int n = -1;
        try {
            std::size_t used = 0;
            n = std::stoi(w[3], &used);
            if (used != w[3].size()) n = -1;
        } catch (...) {
            n = -1;
        }
        if (n >= S.ZlibMinLevel && n <= S.ZlibMaxLevel) {
            c_.ZReqLevel = n;
            answer = "200 MODE Z LEVEL set to " + std::to_string(n) + " Ok.";
        }
        return;
    }
    if (w[0] == "UTF8" || w[0] == "UTF-8") {
        if (!S.Options.has(ftpsEnableUtf8)) {
            answer = "501 UTF8 not supported is invalid.";
            return;
        }
        auto o = c_.FOptions;
        if (w.size() >= 2 && w[1] == "ON") {
            o.add(ftpUtf8On);
            c_.SetOptions(o);
            answer = "200 UTF8 ON Ok.";
        } else if (w.size() >= 2 && w[1] == "OFF") {
            o.remove(ftpUtf8On);
            c_.SetOptions(o);
            answer = "200 UTF8 OFF Ok.";
        }
    }
}

void Session::cmd_feat(std::string& answer)
{
    c_.CurCmdType = cmd::FEAT;
    auto& S = this->S();
    try {
        std::string site = " SITE INDEX;ZONE";
        if (S.OnSiteMsg) site += ";MSG";
        if (S.OnSiteExec) site += ";EXEC";
        if (S.OnSitePaswd) site += ";PSWD";
        if (S.Options.has(ftpsSiteXmlsd)) site += ";CMLSD;DMLSD";
        std::vector<std::string> lines = {"211-Extensions supported:",
                                          " HOST",
                                          " SIZE",
                                          " REST STREAM",
                                          " EPRT",
                                          " EPSV",
                                          " MDTM",
                                          " MDTM YYYYMMDDHHMMSS[+-TZ] filename",
                                          " MLST size*;type*;perm*;create*;modify*;",
                                          " MFMT",
                                          " MD5",
                                          " XCRC \"filename\" start end",
                                          " XMD5 \"filename\" start end",
                                          " CLNT",
                                          site};
        if (S.OnCombine) lines.push_back(" COMB");
        if (c_.FOptions.has(ftpModeZCompress)) lines.push_back(" MODE Z");
        if (S.Options.has(ftpsSiteXmlsd)) {
            lines.push_back(" XCMLSD");
            lines.push_back(" XDMLSD");
        }
        if (S.Options.has(ftpsEnableUtf8)) {
            lines.push_back(" UTF8");
            lines.push_back(" LANG " + S.Language);
            lines.push_back(" OPTS MODE;UTF8;");
        }
        const std::string ssl = S.SslFeatures();
        if (!ssl.empty()) lines.push_back(ssl);
        lines.push_back("211 END");
        answer.clear();
        for (std::size_t i = 0; i < lines.size(); ++i) answer += (i ? "\r\n" : "") + lines[i];
    } catch (...) {
        answer = "211 No-Features";
    }
}

void Session::cmd_over(std::string& answer)
{
    c_.CurCmdType = cmd::OVER;
    control_.drop_input();
    answer = "500 Command too long";
    control_.close_when_flushed();
    asio::post(loop_.io, [self = shared_from_this()] {
        if (!self->closed_) self->close_request();
    });
}

}  // namespace korvel::ftp::engine
