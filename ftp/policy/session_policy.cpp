#include "ftp/policy/session_policy.hpp"

#include <filesystem>
#include <sstream>

#include "accounts/account_store.hpp"
#include "common/datetime.hpp"
#include "common/text.hpp"
#include "logging/log_buffer.hpp"
#include "logging/statistics.hpp"
#include "protection/autoban.hpp"
#include "protection/domain_aliases.hpp"
#include "settings/settings.hpp"

namespace korvel::ftp::policy {

using engine::TFtpCtrlSocket;
using engine::TFtpServer;
using logging::addcommlog;
using logging::addsystemlog;

namespace {

constexpr const char* kAnonymous = "Anonymous";

std::string masked_words(const std::string& text)
{
    std::istringstream words(text);
    std::string word, out;
    while (words >> word) out += (out.empty() ? "" : " ") + std::string(kPasswordMask);
    return out;
}

// Why an account cannot be served from `home`; "" when it can.
std::string home_problem(const std::string& home)
{
    if (home.empty()) return "no home directory set";
    if (home.front() != '/') return "home directory \"" + home + "\" is not an absolute path";
    std::error_code error;
    if (!std::filesystem::is_directory(home, error)) return "home directory \"" + home + "\" does not exist";
    return {};
}

}  // namespace

std::string masked_command(const std::string& keyword, const std::string& params)
{
    if (common::sametext(keyword, "PASS", true)) return keyword + " " + kPasswordMask;
    // The engine hands SITE commands over as the keyword "SITE PSWD"; a host that splits only at
    // the first blank passes "SITE" and "PSWD old new". Either way no password word is kept.
    if (common::sametext(keyword, "SITE PSWD", true)) return keyword + " " + masked_words(params);
    if (common::sametext(keyword, "SITE", true)) {
        std::size_t begin = params.find_first_not_of(" \t");
        if (begin == std::string::npos) begin = params.size();
        std::size_t end = params.find_first_of(" \t", begin);
        if (end == std::string::npos) end = params.size();
        if (common::sametext(params.substr(begin, end - begin), "PSWD", true)) {
            const std::string rest = masked_words(params.substr(end));
            return keyword + " " + params.substr(0, end) + (rest.empty() ? "" : " " + rest);
        }
    }
    return keyword + " " + params;
}

SessionPolicy::SessionPolicy(SharedLists lists)
    : lists_(lists), directories_(lists), transfers_(lists), files_(lists), site_(lists), checksums_(lists)
{
}

void SessionPolicy::assign(TFtpServer& server)
{
    server.OnClientConnect = [this](TFtpServer& s, TFtpCtrlSocket& c, int e) { OnClientConnect(s, c, e); };
    server.OnClientDisconnect = [this](TFtpServer& s, TFtpCtrlSocket& c, int e) { OnClientDisconnect(s, c, e); };
    server.OnAuthenticate = [this](TFtpServer& s, TFtpCtrlSocket& c, const std::string& u, const std::string& p,
                                   bool& ok) { OnAuthenticate(s, c, u, p, ok); };
    server.OnOtpGetPassword = [this](TFtpServer& s, TFtpCtrlSocket& c, const std::string& u, std::string& p) {
        OnOtpGetPassword(s, c, u, p);
    };
    server.OnHost = [this](TFtpServer& s, TFtpCtrlSocket& c, const std::string& h, bool& a) { OnHost(s, c, h, a); };
    server.OnRein = [this](TFtpServer& s, TFtpCtrlSocket& c, bool& a) { OnRein(s, c, a); };
    server.OnTimeout = [this](TFtpServer& s, TFtpCtrlSocket& c, std::uint32_t d, bool& a) { OnTimeout(s, c, d, a); };
    server.OnLang = [this](TFtpServer& s, TFtpCtrlSocket& c, const std::string& l, bool& a) { OnLang(s, c, l, a); };
    server.OnClientCommand = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& k, std::string& p,
                                    std::string& a) { OnClientCommand(s, c, k, p, a); };
    server.OnAnswerToClient = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& a) { OnAnswerToClient(s, c, a); };
    server.OnStart = [this](TFtpServer& s) { OnStart(s); };
    server.OnStop = [this](TFtpServer& s) { OnStop(s); };
    directories_.assign(server);
    transfers_.assign(server);
    checksums_.assign(server);
    files_.assign(server);
    site_.assign(server);
}

void SessionPolicy::assign_tls(engine::TSslFtpServer& server)
{
    server.OnSslHandshakeDone = [this](TFtpServer& s, TFtpCtrlSocket& c, const engine::TSslSocketInfo& socket,
                                       std::uint16_t e, x509_st* cert, bool& d) {
        OnSslHandshakeDone(s, c, socket, e, cert, d);
    };
    server.OnSslVerifyPeer = [this](TFtpServer& s, TFtpCtrlSocket& c, const engine::TSslSocketInfo& socket, int& ok,
                                    x509_st* cert) { OnSslVerifyPeer(s, c, socket, ok, cert); };
}

namespace {
// "<host>> <address>:<port>" of the connection a TLS hook reports on.
std::string tls_prefix(accounts::AccountStore& accounts, const engine::TSslSocketInfo& socket)
{
    const std::string key = socket.PeerAddr + ":" + std::to_string(socket.PeerPort);
    return socket.DataConnection ? "> " + key : session_prefix(accounts, key);
}
}  // namespace

void SessionPolicy::OnSslHandshakeDone(TFtpServer&, TFtpCtrlSocket&, const engine::TSslSocketInfo& socket,
                                       std::uint16_t error_code, x509_st*, bool&)
{
    // "handhake" is the log's own spelling, kept for whoever searches the logs for it.
    if (error_code != 0) addsystemlog(tls_prefix(lists_.accounts, socket) + "> Ssl handhake failed.");
    else addsystemlog(tls_prefix(lists_.accounts, socket) + "> Ssl handhake ok (" + socket.Cipher + ")");
}

void SessionPolicy::OnSslVerifyPeer(TFtpServer&, TFtpCtrlSocket&, const engine::TSslSocketInfo& socket, int& ok,
                                    x509_st*)
{
    if (ok != 1) addsystemlog(tls_prefix(lists_.accounts, socket) + "> Ssl invalid peer certificate.");
}

bool SessionPolicy::minor_lines() const { return policy::minor_lines(lists_.settings); }

std::string SessionPolicy::prefix(const std::string& key) { return session_prefix(lists_.accounts, key); }

void SessionPolicy::OnClientConnect(TFtpServer&, TFtpCtrlSocket& client, int)
{
    const std::string key = client.ClientKey();
    if (lists_.settings.isbanned(client.PeerAddr())) {
        if (minor_lines()) addsystemlog(key + "> Not allowed to Connect");
        client.SendStr("421 Connection not allowed\r\n");
        client.Close();
        return;
    }
    lists_.statistics.stats_addconnection();
    lists_.accounts.addclient({}, {}, key, "CONNECT", {});
}

void SessionPolicy::OnClientDisconnect(TFtpServer&, TFtpCtrlSocket& client, int)
{
    const std::string key = client.ClientKey();
    if (minor_lines()) addsystemlog(prefix(key) + "> Disconnected");
    lists_.accounts.removeclient(key);
}

void SessionPolicy::OnAuthenticate(TFtpServer&, TFtpCtrlSocket& client, const std::string& user_name,
                                   const std::string& password, bool&)
{
    // Copies first: the engine passes the session's own fields, which this handler rewrites.
    const std::string given = user_name;
    const std::string pass = password;
    const std::string key = client.ClientKey();
    auto& accounts = lists_.accounts;

    // A banned address never logs in, not even on a connection it opened before the ban.
    if (lists_.settings.isbanned(client.PeerAddr())) {
        if (minor_lines()) addsystemlog(prefix(key) + "> Failed to authenticate as " + given + " (banned)");
        throw engine::HookRefusal("Banned");
    }

    std::string user = given;
    if (const auto bar = given.find('|'); bar != std::string::npos) {
        const std::string host = given.substr(0, bar);
        user = given.substr(bar + 1);
        accounts.setclienthost(key, host);
        addsystemlog(prefix(key) + "> Set host to " + host);
    }
    lists_.aliases.domainalias_addsession(client.Host());

    // The slow part, on the engine's worker pool (never on a network loop): verify the password
    // against every same-named account (argon2id) and remember the outcome, so that every look-up
    // in finish_login and in the session's later commands is a cache hit.
    client.Defer().after_work([&accounts, user, pass] { accounts.verify_login(user, pass); },
                              [this, key, user, pass](TFtpCtrlSocket& c, engine::HookOutcome& outcome) {
                                  outcome.allowed = finish_login(c, key, user, pass);
                              });
}

bool SessionPolicy::finish_login(TFtpCtrlSocket& client, const std::string& key, std::string user,
                                 const std::string& pass)
{
    auto& accounts = lists_.accounts;
    const bool found = accounts.touchaccount(key, user, pass, "LOGIN", "/");
    if (!found || common::uppertext(user) == "ANONYMOUS") user = kAnonymous;
    // Every later check finds the session's account by UserName and PassWord: it must hold the
    // account's name, not "host|user" nor an unknown name that fell back to Anonymous.
    client.FUserName = user;

    if (accounts.touchaccount(key, user, pass, "LOGIN", "/") && accounts.accountenabled(key, user, pass)) {
        std::string home;
        if (!lists_.settings.getenable_domainaliases() ||
            !lists_.aliases.domainalias_getroot(accounts.getclienthost(key), home))
            home = accounts.gethome(user, pass);
        // An empty home would serve "/", a relative one a folder below wherever the server
        // happens to run: the account cannot log in until its home is set right.
        if (const std::string problem = home_problem(home); !problem.empty()) {
            addsystemlog(prefix(key) + "> Login refused for " + user + ": " + problem);
            return false;
        }
        client.SetHomeDir(home);
        accounts.setclientlogin(key, user, pass, "LOGIN");
        addsystemlog(prefix(key) + "> Authenticated as " + user + " (" + client.HomeDir() + ")");
        lists_.statistics.stats_addsession();
        return true;
    }
    login_failed_autoban(client, key, user);
    if (minor_lines()) addsystemlog(prefix(key) + "> Failed to authenticate as " + user);
    return false;
}

void SessionPolicy::login_failed_autoban(const TFtpCtrlSocket& client, const std::string& key, const std::string& user)
{
    auto& settings = lists_.settings;
    if (!settings.getautoban() || settings.getautoban_logins() <= 0) return;
    // The address comes from the socket, never from the client's text: it holds neither ";" nor
    // "=" and so stays one entry of the banned list.
    const std::string& ip = client.PeerAddr();
    const common::TDateTime now = common::now_tdatetime();
    lists_.autoban.addloginrecord(ip, now);
    if (lists_.autoban.countloginrecords(ip, settings.getautoban_minutes(), now) <= settings.getautoban_logins())
        return;
    settings.addbanned(ip, "autoban (login)");
    if (minor_lines()) addsystemlog(lists_.accounts.getclienthost(key) + "> " + ip + ", " + user + "> AutoBan (login)");
    throw engine::HookRefusal("Banned");
}

void SessionPolicy::OnOtpGetPassword(TFtpServer&, TFtpCtrlSocket& client, const std::string&, std::string& user_password)
{
    user_password = client.PassWord();
}

void SessionPolicy::OnHost(TFtpServer&, TFtpCtrlSocket& client, const std::string& host, bool& allowed)
{
    const std::string key = client.ClientKey();
    auto& accounts = lists_.accounts;
    // HOST adds the session's second entry. A repeated HOST updates that entry instead of adding
    // more: a client must not grow the active-client list without bound.
    std::size_t entries = 0;
    for (const auto& entry : accounts.clients())
        if (entry.addr == key) ++entries;
    if (entries >= 2) {
        accounts.setclienthost(key, host);
        accounts.setclientaction(key, "HOST", "/");
    } else {
        accounts.addclient(client.UserName(), client.PassWord(), key, "HOST", host);
    }
    allowed = true;
    addsystemlog(prefix(key) + "> Set host to " + host);
}

void SessionPolicy::OnRein(TFtpServer&, TFtpCtrlSocket& client, bool&)
{
    const std::string key = client.ClientKey();
    addsystemlog(prefix(key) + ", " + client.UserName() + "> Re-Initialize");
}

void SessionPolicy::OnTimeout(TFtpServer&, TFtpCtrlSocket& client, std::uint32_t, bool&)
{
    const std::string key = client.ClientKey();
    addsystemlog(prefix(key) + ", " + client.UserName() + "> Timed out");
}

void SessionPolicy::OnLang(TFtpServer&, TFtpCtrlSocket&, const std::string&, bool& allowed) { allowed = false; }

void SessionPolicy::OnClientCommand(TFtpServer&, TFtpCtrlSocket& client, std::string& keyword, std::string& params,
                                    std::string&)
{
    addcommlog(client.ClientKey() + "> Recv: " + masked_command(keyword, params));
}

void SessionPolicy::OnAnswerToClient(TFtpServer&, TFtpCtrlSocket& client, std::string& answer)
{
    addcommlog(client.ClientKey() + "> Sent: " + answer);
}

void SessionPolicy::OnStart(TFtpServer& sender)
{
    fstarttime_ = common::now_tdatetime();
    lists_.statistics.stats_setonline(true);
    // The configured port; the bound one when the engine was told to pick any free port.
    const std::string port = sender.ListenPort() != 0 ? std::to_string(sender.ListenPort()) : sender.Port;
    addsystemlog("- Server started (Port " + port + ")");
}

void SessionPolicy::OnStop(TFtpServer&)
{
    fstarttime_ = 0;
    lists_.statistics.stats_setonline(false);
    addsystemlog("- Server stopped");
}

}  // namespace korvel::ftp::policy
