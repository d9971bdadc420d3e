// Login and session-level commands: USER, PASS, QUIT, REIN, HOST, SYST, NOOP, CLNT, SITE ZONE,
// LANG, OPTS, FEAT, OVER.

#include <ctime>

#include "ftp/engine/dir_listing.hpp"
#include "common/text.hpp"
#include "common/unexpected_error.hpp"
#include "ftp/engine/command_parsing.hpp"
#include "ftp/engine/commands.hpp"
#include "ftp/engine/session.hpp"

namespace korvel::ftp::engine {

namespace {
// PASS once the login hook has answered: the reply, the login state, the failed attempts.
void login_answered(SessionServices& s, bool authenticated, std::exception_ptr error, std::string& answer);
}  // namespace

// Any USER, even after a login, puts the session back to waiting for a password, so the PASS that
// follows runs the login check again for the new name.
void cmd_user(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::USER;
    c.FUserName = trim(params);
    c.FFtpState = TFtpCtrlState::ftpcWaitingPassword;
    c.OtpMethod = TOtpMethod::OtpKeyNone;
    if (s.Server().OnOtpMethod) s.Server().OnOtpMethod(s.Server(), c, c.FUserName, c.OtpMethod);
    // One-time passwords are not offered by this engine: a method chosen by the hook is ignored
    // and the ordinary password is asked for.
    c.OtpMethod = TOtpMethod::OtpKeyNone;
    answer = "331 Password required for " + c.FUserName + ".";
}

// PASS is accepted only right after USER; any other state, including a session already logged in,
// gets 503 and the password is not stored.
void cmd_pass(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::PASS;
    if (c.FFtpState != TFtpCtrlState::ftpcWaitingPassword) {
        answer = "503 Login with USER first.";
        return;
    }
    c.FPassWord = trim(params);
    // With no OnAuthenticate hook every password is accepted, and the client starts in its home
    // directory.
    if (!s.Server().OnAuthenticate) {
        c.FFtpState = TFtpCtrlState::ftpcReady;
        c.FDirectory = c.FHomeDir;
        answer = "230 User " + c.FUserName + " logged in.";
        return;
    }
    // The login hook may wait (a password hash verified on the worker pool); meanwhile this
    // session's further command lines wait and other sessions go on.
    s.AskHook(
        [&s](HookOutcome& o) {
            auto& client = s.Client();
            // The hook writes its verdict into `o`, which starts with the preset given below;
            // login_answered reads the result either at once or, if the hook deferred, later on
            // the loop.
            s.Server().OnAuthenticate(s.Server(), client, client.FUserName, client.FPassWord, o.allowed);
        },
        {true, {}},
        [&s](HookOutcome& o, std::exception_ptr error, std::string& reply) { login_answered(s, o.allowed, error, reply); },
        answer);
}

namespace {
// Handles three outcomes in order: the hook threw, the hook accepted, or the hook refused.
void login_answered(SessionServices& s, bool authenticated, std::exception_ptr error, std::string& answer)
{
    auto& c = s.Client();
    auto& S = s.Server();
    if (error) {
        std::string reason;
        try {
            // Rethrowing is how the message is pulled out of the exception_ptr, so that it can be
            // sent back as the 501 text.
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            reason = e.what();
        }
        // A login the host refused outright ("Banned") is a failed attempt too: it counts towards
        // the session's limit.
        ++c.FailedAttempts;
        answer = "501 " + reason;
        // Once the limit is reached, both replies are sent here directly, and Close lets them
        // leave before the connection ends. With MaxAttempts 3, the third refusal by exception
        // closes the session.
        if (c.FailedAttempts >= S.MaxAttempts) {
            s.SendAnswer(answer);
            s.SendAnswer("421 Connection not allowed.");
            c.AnswerDelayed = true;
            s.Close();
        }
        return;
    }
    if (authenticated) {
        c.FFtpState = TFtpCtrlState::ftpcReady;
        c.FDirectory = c.FHomeDir;
        answer = "230 User " + c.FUserName + " logged in.";
        return;
    }
    ++c.FailedAttempts;
    // Integer division sets the threshold. With MaxAttempts 9, failures 1 to 3 get 530 at once,
    // while the 4th is held back for min(TimeoutSecsLogin, 8) seconds and the 5th for
    // min(TimeoutSecsLogin, 10). With MaxAttempts 2 the threshold is 0, so even the first failure
    // is held back.
    if (c.FailedAttempts > S.MaxAttempts / 3) {
        // Held back: the event timer answers later, and the lines sent meanwhile wait for it.
        const int secs = std::min(S.TimeoutSecsLogin, 2 * c.FailedAttempts);
        // The tick arithmetic is 32-bit and may wrap. A deadline that lands exactly on kTickNever
        // is moved to 0 so that it is not read as that value.
        c.DelayAnswerTick = tick_now() + static_cast<std::uint32_t>(secs) * 1000u;
        if (c.DelayAnswerTick == kTickNever) c.DelayAnswerTick = 0;
        c.FFtpState = TFtpCtrlState::ftpcFailedAuth;
        c.AnswerDelayed = true;
    } else {
        // The state goes back to waiting for USER, so a repeated PASS now gets 503 until USER is
        // sent again.
        c.FFtpState = TFtpCtrlState::ftpcWaitingUserCode;
        answer = "530 Login incorrect.";
    }
}
}  // namespace

void cmd_quit(SessionServices& s, std::string& answer)
{
    s.Client().CurCmdType = cmd::QUIT;
    answer = "221 Goodbye.";
    // The reply still goes out first. Passing false means input already sent is not discarded, but
    // no further command line is read.
    s.CloseAfterReply(false);
}

// REIN is refused unless an OnRein hook sets `allowed`. When it is allowed, the session returns to
// waiting for USER, forgets the HOST choice, and resets UTF8 to the server default.
void cmd_rein(SessionServices& s, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::REIN;
    bool allowed = false;
    if (s.Server().OnRein) s.Server().OnRein(s.Server(), c, allowed);
    if (!allowed) {
        answer = "421 Reinitialise unavailable.";
        return;
    }
    c.FFtpState = TFtpCtrlState::ftpcWaitingUserCode;
    c.FHost.clear();
    auto o = c.FOptions;
    // UTF8 comes back on only when the server both enables it and defaults it on; in every other
    // case it is switched off.
    if (s.Server().Options.has(ftpsEnableUtf8) && s.Server().Options.has(ftpsDefaultUtf8On)) o.add(ftpUtf8On);
    else o.remove(ftpUtf8On);
    c.SetOptions(o);
    answer = "220 Reinitialise Ok, FTP Server ready.";
}

// HOST is only taken while the session waits for USER, which holds at first, after REIN and after
// a 530.
void cmd_host(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    if (c.FFtpState != TFtpCtrlState::ftpcWaitingUserCode) {
        answer = "503 HOST no longer allowed.";
        return;
    }
    c.CurCmdType = cmd::HOST;
    const std::string host = common::ascii_lower(trim(params));
    // Names of one or two characters are refused, and so is an opening bracket without a closing
    // one: "[::1" fails, while "[::1]" reaches the hook. Without an OnHost hook every name gets
    // 504.
    if (host.size() <= 2 || (host.front() == '[' && host.back() != ']')) {
        answer = "501 Syntax error in parameter.";
        return;
    }
    bool allowed = false;
    if (s.Server().OnHost) s.Server().OnHost(s.Server(), c, host, allowed);
    if (allowed) {
        c.FHost = host;
        answer = "220 HOST Ok, FTP Server ready.";
    } else {
        answer = "504 HOST unknown or not allowed.";
    }
}

void cmd_syst(SessionServices& s, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::SYST;
    answer = "215 UNIX Type: L8 Brakkel";
}

void cmd_noop(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::NOOP;
    // The parameter is echoed as received, untrimmed.
    answer = "200 Ok. Parameter was '" + params + "'.";
}

void cmd_clnt(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::CLNT;
    // The hook may replace the default "200 Noted OK." reply.
    c.ClntStr = params;
    answer = "200 Noted OK.";
    if (s.Server().OnClntStr) s.Server().OnClntStr(s.Server(), c, params, answer);
}

void cmd_site_zone(SessionServices& s, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::SITE_ZONE;
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    // tm_gmtoff is in seconds east of UTC. At UTC+2 it is 7200, so the bias is -120 and the reply
    // is "210 UTC-120"; at UTC-5 the reply is "210 UTC+300".
    const long bias = -local.tm_gmtoff / 60;  // minutes added to local time to get UTC
    answer = "210 UTC" + std::string(bias >= 0 ? "+" : "") + std::to_string(bias);
}

void cmd_lang(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::LANG;
    std::string lang = common::ascii_upper(trim(params));
    // An empty request, or any substring of Language, is allowed: with Language "EN", both "EN"
    // and "E" pass. The hook may then overturn the choice either way. An empty request selects the
    // server's Language.
    bool allowed = lang.empty() || s.Server().Language.find(lang) != std::string::npos;
    if (s.Server().OnLang) s.Server().OnLang(s.Server(), c, lang, allowed);
    if (!allowed) {
        answer = "504 " + lang + " unknown.";
        return;
    }
    if (lang.empty()) lang = s.Server().Language;
    c.FLang = lang;
    answer = "200 " + lang + " Ok.";
}

void cmd_opts(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    // This 501 stands as the reply unless a branch below overwrites it, for example for UTF8
    // without ON or OFF, or for an unknown option.
    answer = "501 " + params + " is invalid.";
    const auto w = split_quoted_words(common::ascii_upper(params));
    if (w.empty()) return;
    auto& S = s.Server();
    if (w.size() >= 4 && w[0] == "MODE" && w[1] == "Z" && w[2] == "LEVEL") {
        std::size_t used = 0;
        const auto n = read_leading_int(w[3], &used);
        // The level must be the whole fourth word and a number within [ZlibMinLevel,
        // ZlibMaxLevel]: "6" can pass, but "6X" fails because `used` stops short of the word's
        // end.
        if (n && used == w[3].size() && *n >= S.ZlibMinLevel && *n <= S.ZlibMaxLevel) {
            c.ZReqLevel = *n;
            answer = "200 MODE Z LEVEL set to " + std::to_string(*n) + " Ok.";
        }
        return;
    }
    if (w[0] == "UTF8" || w[0] == "UTF-8") {
        if (!S.Options.has(ftpsEnableUtf8)) {
            answer = "501 UTF8 not supported is invalid.";
            return;
        }
        auto o = c.FOptions;
        if (w.size() >= 2 && w[1] == "ON") {
            o.add(ftpUtf8On);
            c.SetOptions(o);
            answer = "200 UTF8 ON Ok.";
        } else if (w.size() >= 2 && w[1] == "OFF") {
            o.remove(ftpUtf8On);
            c.SetOptions(o);
            answer = "200 UTF8 OFF Ok.";
        }
    }
}

void cmd_feat(SessionServices& s, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::FEAT;
    auto& S = s.Server();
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
        if (c.FOptions.has(ftpModeZCompress)) lines.push_back(" MODE Z");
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
        // The TLS feature line is added only when the server returns one.
        if (!ssl.empty()) lines.push_back(ssl);
        lines.push_back("211 END");
        answer.clear();
        for (std::size_t i = 0; i < lines.size(); ++i) answer += (i ? "\r\n" : "") + lines[i];
    } catch (...) {
        // Any failure while building the list is reported, and the client gets the one-line
        // fallback reply instead.
        common::report_unexpected_error("FEAT");
        answer = "211 No-Features";
    }
}

void cmd_over(SessionServices& s, std::string& answer)
{
    s.Client().CurCmdType = cmd::OVER;
    answer = "500 Command too long";
    // OVER is dispatched when a command line is too long; true drops whatever the client sent
    // after it, and the session closes once the 500 has left.
    s.CloseAfterReply(true);
}

}  // namespace korvel::ftp::engine
