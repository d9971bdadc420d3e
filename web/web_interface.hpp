#pragma once
// The web interface: the program's handlers of the HTTP server (web/http) through which the
// administrators named in `webinterfaceusers` log in from a browser, see the run counters and the
// FTP accounts, and view, add, change and delete accounts. One request handler serves every
// request, whatever its method and path, and picks the page from the parameters alone.
//
// Sessions keep, per browser, the administrator's name, a mark of the password field it verified
// (a keyed digest, never the password nor the field) and the form token: the password is checked
// once per login form sent, and every later request compares the mark with the administrator's
// current field, so removing an administrator or changing the password ends the login at that
// browser's next request. The forms that change accounts carry the form token; a request without
// the session's token changes nothing and gets the main page.
//
// A modify keeps every stored field that the form does not carry (enabled flag, speed limits,
// quota, virtual-directory rights, directory control, ...), and the password when its field is
// empty. An added account starts disabled, as in the account editor, and the result page says so.
//
// Threads: the handlers run on the HTTP server's threads, several at once; the lists take their
// own locks. Owned by the program; the lists outlive it.

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace korvel::settings { class TSettings; }
namespace korvel::accounts { class AccountStore; }
namespace korvel::logging { class Statistics; }

namespace korvel::web {

namespace http {
class HttpServer;
struct HttpConnectionContext;
struct HttpRequestInfo;
struct HttpResponseInfo;
}  // namespace http

inline constexpr std::chrono::milliseconds kWebReadTimeout{300000};
inline constexpr std::string_view kAddedDisabledNote =
    "The new member is disabled: enable it in the account editor before it can log in.";

class WebInterface {
public:
    WebInterface(settings::TSettings& settings, accounts::AccountStore& accounts, logging::Statistics& statistics);

    // Assigns the three handlers below to the server's events (the server must not be running).
    void assign(http::HttpServer& server);
    // The listener's settings from the settings store: port `webinterfaceport`, server name
    // `servertitle`, sessions on for every new browser, time-out `webinterfacesessiontimeout` ms.
    void configure(http::HttpServer& server) const;

    void IdHTTPServer1Connect(http::HttpConnectionContext& context);
    void IdHTTPServer1CommandGet(http::HttpRequestInfo& request, http::HttpResponseInfo& response);
    void IdHTTPServer1Exception(const std::exception& error);

private:
    struct Page;
    std::string add_member(const Page& page, const std::string& name);
    std::string modify_member(const Page& page, const std::string& name);
    std::string view_member(const Page& page, const std::string& name);
    std::string delete_member(const Page& page, const std::string& name);
    std::string main_page(const Page& page);

    settings::TSettings& settings_;
    accounts::AccountStore& accounts_;
    logging::Statistics& statistics_;
};

}  // namespace korvel::web
