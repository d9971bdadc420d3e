/*
 * Implements the web interface's request handling for the HTTP server. assign routes the server's
 * connect, request and exception events to the three handlers, and configure copies the port,
 * server name and session time-out from the settings. Each request goes through
 * IdHTTPServer1CommandGet: it reads or creates the session's three lines under the session lock,
 * checks a submitted login or the kept mark, and requires the form token for account changes. It
 * then dispatches to add, modify, view, delete or the main page. Those members get a Page with the
 * request, title, log prefix and token, call the account store, write log lines and return HTML
 * built by web_pages.
 */
#include "web/web_interface.hpp"

#include "accounts/account_store.hpp"
#include "common/password_hash.hpp"
#include "logging/log_buffer.hpp"
#include "logging/statistics.hpp"
#include "settings/settings.hpp"
#include "settings/web_users.hpp"
#include "web/http/http_server.hpp"
#include "web/web_pages.hpp"

#include <sodium.h>

#include <array>
#include <optional>

namespace korvel::web {

using logging::addsystemlog;

namespace {

// Keys of the session's content map for the administrator's name, the verified mark and the form
// token.
constexpr std::string_view kUserLine = "username";
constexpr std::string_view kVerifiedLine = "verified";
constexpr std::string_view kTokenLine = "token";

// What a session keeps of the password field it verified: a digest under a key of this process,
// so that the session holds neither the password nor the stored field, and the mark stops
// matching as soon as the field changes.
std::string verified_mark(std::string_view field)
{
    // Made once per process on first use. A restart draws a new key, so every kept mark stops
    // matching and each browser must log in again. If sodium_init fails, the throw leaves the
    // static unset, and the next call tries again.
    static const auto key = [] {
        std::array<unsigned char, crypto_generichash_KEYBYTES> k;
        if (sodium_init() < 0) throw std::runtime_error("The hash library cannot start");
        randombytes_buf(k.data(), k.size());
        return k;
    }();
    // A 16-byte digest gives 32 hex characters; the 33-byte buffer holds the terminator that
    // sodium_bin2hex writes, and the returned string leaves it out.
    std::array<unsigned char, 16> digest;
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(field.data()), field.size(),
                       key.data(), key.size());
    std::array<char, 2 * digest.size() + 1> hex;
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    return std::string(hex.data(), 2 * digest.size());
}

// The contents are compared in constant time. Empty strings never match, so a session whose mark
// or token is still empty cannot pass.
bool same_secret(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A parameter sent with an empty value counts as unticked, the same as a missing one.
bool flag(const http::HttpRequestInfo& request, std::string_view name) { return !request.param(name).empty(); }

// The rights of the add and modify forms (a ticked box sends a value, an unticked one nothing).
void read_rights(const http::HttpRequestInfo& request, accounts::TFtpAllos& rights)
{
    // belowhome is not read here: add_member sets it itself, and a modify keeps the stored value.
    rights.download = flag(request, "allowdownload");
    rights.upload = flag(request, "allowupload");
    rights.rename = flag(request, "allowrename");
    rights.changedirectory = flag(request, "allowchangedir");
    rights.deletefile = flag(request, "allowdeletefile");
    rights.makedirectory = flag(request, "allowcreatedir");
    rights.deletedirectory = flag(request, "allowdeletedir");
}

// Only for log lines: quotes inside the name are not escaped.
std::string quoted(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

// Holds a reference to the request, so a Page is valid only while the handler call that built it
// runs.
struct WebInterface::Page {
    const http::HttpRequestInfo& request;
    std::string title;
    std::string prefix;  // "HTTP> <address>, <administrator>"
    std::string token;
};

// Only references are kept; the settings, account store and statistics must outlive this object.
WebInterface::WebInterface(settings::TSettings& settings, accounts::AccountStore& accounts,
                           logging::Statistics& statistics)
    : settings_(settings), accounts_(accounts), statistics_(statistics)
{
}

void WebInterface::assign(http::HttpServer& server)
{
    // The lambdas capture this, so the WebInterface must outlive the server's use of these
    // handlers.
    server.OnConnect = [this](http::HttpConnectionContext& context) { IdHTTPServer1Connect(context); };
    server.OnCommandGet = [this](http::HttpRequestInfo& request, http::HttpResponseInfo& response) {
        IdHTTPServer1CommandGet(request, response);
    };
    server.OnException = [this](const std::exception& error) { IdHTTPServer1Exception(error); };
}

void WebInterface::configure(http::HttpServer& server) const
{
    const std::int32_t port = settings_.getwebinterfaceport();
    // Checked before the narrowing cast: for example, 70000 would otherwise wrap to port 4464.
    if (port < 0 || port > 65535) throw std::out_of_range("webinterfaceport");
    server.DefaultPort = static_cast<std::uint16_t>(port);
    server.ServerSoftware = settings_.getservertitle();
    server.AutoStartSession = true;
    // A negative setting is clamped to 0 before the conversion to milliseconds.
    server.SessionTimeout = std::chrono::milliseconds(std::max<std::int32_t>(0, settings_.getwebinterfacesessiontimeout()));
    server.SessionState = true;
}

// 300000 ms, five minutes, per connection.
void WebInterface::IdHTTPServer1Connect(http::HttpConnectionContext& context) { context.read_timeout = kWebReadTimeout; }

void WebInterface::IdHTTPServer1Exception(const std::exception&)
{
    // The server answers with its own error and ends the connection; nothing to add.
}

void WebInterface::IdHTTPServer1CommandGet(http::HttpRequestInfo& request, http::HttpResponseInfo& response)
{
    const std::string& address = request.peer_address;
    const std::string title = settings_.getservertitle();
    // The server could not give this request a session, so there is nowhere to keep a login.
    if (!request.session) {
        response.content_text = session_error_page(title);
        return;
    }

    // The session's lines, made when it is new.
    auto& session = *request.session;
    std::string user, mark, token;
    {
        std::lock_guard guard(session.lock);
        // Empty content marks a new session. The token is drawn right away, so the first main page
        // already has a token for its forms. Copies are taken under the lock, and the slow hashing
        // below works on the copies without holding it.
        if (session.content.empty()) {
            session.content[std::string(kUserLine)] = "";
            session.content[std::string(kVerifiedLine)] = "";
            session.content[std::string(kTokenLine)] = http::random_token();
        }
        user = session.content[std::string(kUserLine)];
        mark = session.content[std::string(kVerifiedLine)];
        token = session.content[std::string(kTokenLine)];
    }

    // The login form's credentials replace the session's; the password is verified here, once
    // (slow: a password hash), and only its mark is kept. Other requests compare the mark with
    // the administrator's current password field.
    bool logged_in = false;
    // Any non-empty username makes the request a login attempt. A failed attempt stores an empty
    // mark, so it also logs out a session that was logged in.
    const std::string submitted_user = request.param("username");
    if (!submitted_user.empty()) {
        const auto field = settings::web_user_field(settings_.getwebinterfaceusers(), submitted_user);
        // An unknown administrator gets no field, and the password is not checked at all.
        logged_in = field && common::verify_password(*field, request.param("password"));
        user = submitted_user;
        mark = logged_in ? verified_mark(*field) : std::string();
        std::lock_guard guard(session.lock);
        session.content[std::string(kUserLine)] = user;
        session.content[std::string(kVerifiedLine)] = mark;
        if (logged_in) {
            // A logged-in session gets a fresh id and form token, so that neither an id planted
            // in the browser before the login nor a token seen before it is worth anything after.
            token = http::random_token();
            session.content[std::string(kTokenLine)] = token;
            response.renew_session = true;
        }
    } else if (!mark.empty()) {
        // The field is looked up again on every request. A removed administrator yields no field,
        // and a changed password yields a different mark.
        const auto field = settings::web_user_field(settings_.getwebinterfaceusers(), user);
        logged_in = field && same_secret(verified_mark(*field), mark);
    }

    session.keep = logged_in;  // a logged-in browser never makes room for new ones
    if (!logged_in) {
        // Logged on every request answered with the login page, failed attempts included.
        addsystemlog("HTTP> " + address + "> login");
        response.content_text = login_page(title);
        return;
    }

    const Page page{request, title, "HTTP> " + address + ", " + user, token};
    const std::string add = request.param("addnewmember");
    const std::string modify = request.param("modifymember");
    const std::string view = request.param("viewmember");
    const std::string remove = request.param("deletemember");
    // Delete counts only without view, because the dispatch below serves view first. Add and
    // modify always count.
    const bool changes = !add.empty() || !modify.empty() || (view.empty() && !remove.empty());
    // A form that changes accounts must come from a page of this session.
    if (changes && !same_secret(request.param(kTokenField), token)) {
        response.content_text = main_page(page);
        return;
    }
    // Precedence when several are sent: add, then modify, view and delete.
    if (!add.empty())
        response.content_text = add_member(page, add);
    else if (!modify.empty())
        response.content_text = modify_member(page, modify);
    else if (!view.empty())
        response.content_text = view_member(page, view);
    else if (!remove.empty())
        response.content_text = delete_member(page, remove);
    else
        response.content_text = main_page(page);
}

std::string WebInterface::main_page(const Page& page)
{
    addsystemlog(page.prefix + " - main page");
    RunFigures figures;
    figures.connections = statistics_.stats_runconnections();
    figures.sessions = statistics_.stats_runsessions();
    figures.downloaded = statistics_.stats_runbytesread();
    figures.uploaded = statistics_.stats_runbyteswritten();
    std::vector<std::string> rows;
    // The "||" separator passed here must be the one member_row splits each line on.
    accounts_.accountrows(true, "||", "", rows);
    return web::main_page(page.title, figures, rows, page.token);
}

std::string WebInterface::add_member(const Page& page, const std::string& name)
{
    accounts::TFtpUserData record;  // every field the form does not carry stays empty
    record.user = name;
    record.pass = page.request.param("pass");
    record.enabled = false;
    record.home = page.request.param("home");
    read_rights(page.request, record.HomeAllos);
    // The add form keeps the allowbelowhome row inside an HTML comment, so browsers never send it,
    // and a new account gets belowhome false.
    record.HomeAllos.belowhome = flag(page.request, "allowbelowhome");
    record.virtualdir = page.request.param("virtualdir");
    record.filecontrol = page.request.param("filecontrol");
    // A rejected add writes no log line.
    if (!accounts_.addaccount(record)) return message_page(page.title, "Failed to add new ftp member", false);
    addsystemlog(page.prefix + " - add member " + quoted(name));
    return message_page(page.title, "New ftp member added (" + name + ")", true, kAddedDisabledNote);
}

std::string WebInterface::modify_member(const Page& page, const std::string& name)
{
    const auto& request = page.request;
    // The lambda works on the stored record, so any field it does not assign keeps its value.
    const auto result = accounts_.modifyaccountbyname(name, request.param("pass"), [&](accounts::TFtpUserData& record) {
        record.home = request.param("home");
        read_rights(request, record.HomeAllos);
        record.virtualdir = request.param("virtualdir");
        record.filecontrol = request.param("filecontrol");
    });
    // The change is logged whenever the account was found, even if the modify then failed.
    if (result != accounts::NamedChange::not_found) addsystemlog(page.prefix + " - modify member " + quoted(name));
    if (result != accounts::NamedChange::done)
        return message_page(page.title, "Failed to modify ftp member " + quoted(name), false);
    return message_page(page.title, "Ftp member " + quoted(name) + " modified succesfully.", true);
}

std::string WebInterface::view_member(const Page& page, const std::string& name)
{
    addsystemlog(page.prefix + " - view member " + quoted(name));
    accounts::TFtpUserData record;
    // The exact, case-sensitive name check turns away a record whose name is not the one asked
    // for.
    const bool found = accounts_.getaccount(accounts_.findaccountbyname(name), record) && record.user == name;
    return view_page(page.title, name, found ? &record : nullptr, page.token);
}

std::string WebInterface::delete_member(const Page& page, const std::string& name)
{
    // Unlike add and modify, a delete writes no log line either way.
    if (!accounts_.deleteaccountbyname(name))
        return message_page(page.title, "Failed to delete Ftp member " + name + ".", false);
    return message_page(page.title, "Ftp member " + name + " deleted.", true);
}

}  // namespace korvel::web
