#pragma once
// An HTTP/1.1 server with sessions: one listening socket, keep-alive connections, and one request
// handler (OnCommandGet) that gets every request, whatever its method and path, with its
// parameters decoded (form_params.hpp) and the browser's session, and returns the page text.
// Responses are "200 OK", text/html in UTF-8, with the server name ServerSoftware; HEAD gets the
// same handling and the headers alone.
//
// What the server answers itself, closing the connection afterwards:
//   400  a request it cannot read (request line, header fields, Content-Length, chunks, a
//        malformed escape or text that is not UTF-8 in the parameters);
//   413  a body over Limits.max_body_bytes;  431  a request line and header fields over
//        Limits.max_header_bytes;
//   500  the handler threw (OnException is told first);
//   503  more than Limits.max_waiting requests already wait for a handler thread (the
//        connection stays open).
// A connection whose request does not arrive whole within its read time-out (set per
// connection by OnConnect; none by default) is closed. At most Limits.max_connections are open:
// a newcomer beyond them closes the connection idle the longest, or is closed itself when every
// connection has a request under way; newcomers near the process's descriptor limit are closed.
//
// Sessions (SessionState): the cookie "IDHTTPSESSIONID" names the browser's session. With
// AutoStartSession a request without a live session gets a new one and the cookie with it
// (Path=/, HttpOnly, SameSite=Strict); its session is null when none could be made. A session ends
// SessionTimeout after its last request, and all end when the server stops. A handler that sets
// renew_session gets its session moved to a fresh id, sent in the cookie. At most
// Limits.max_sessions live at once (see HttpSessionList for which one makes room for a new one).
//
// Threads: one network thread of its own for every connection (parsing, writing) and
// Limits.handler_threads threads that run the handlers, so a slow handler (a password hash)
// never holds up reading and writing. The properties are written before Start(); Start() and
// Stop() are called from one thread that is none of the server's. OnConnect runs on the network
// thread and must not block; OnCommandGet and OnException run on a handler thread, several at once.
//
// No Asio or Beast in this header.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "web/http/form_params.hpp"
#include "web/http/http_session.hpp"

namespace korvel::web::http {

inline constexpr std::string_view kSessionCookie = "IDHTTPSESSIONID";

struct HttpConnectionContext {
    std::string peer_address;                   // dotted text
    std::chrono::milliseconds read_timeout{0};  // for each request; 0: none
};

struct HttpRequestInfo {
    std::string method;        // as sent: "GET", "POST", ...
    std::string target;        // path and query as sent
    std::string peer_address;  // dotted text
    Params params;             // the query's, then the form body's
    std::shared_ptr<HttpSession> session;  // null when none could be made (or sessions are off)

    // The first value of a parameter; empty when missing.
    std::string param(std::string_view name) const { return std::string(param_value(params, name)); }
};

struct HttpResponseInfo {
    std::string content_text;
    // Set by the handler at a login: the session moves to a fresh id (HttpSessionList::renew)
    // and the response carries the new cookie.
    bool renew_session = false;
};

struct HttpLimits {
    std::size_t max_header_bytes = 16 * 1024;
    std::size_t max_body_bytes = 64 * 1024;
    std::size_t max_connections = 1024;
    std::size_t descriptor_reserve = 128;  // descriptors left to the rest of the program
    std::size_t max_sessions = 10000;
    std::size_t handler_threads = 2;
    std::size_t max_waiting = 64;          // requests queued for a handler thread
};

class HttpServer {
public:
    HttpServer();
    ~HttpServer();  // Stop()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // ---- properties ----
    std::string Addr = "0.0.0.0";  // numeric address to listen on
    std::uint16_t DefaultPort = 80;  // 0: any free port (see ListenPort)
    std::string ServerSoftware;      // the Server header (control characters left out)
    bool SessionState = false;
    bool AutoStartSession = false;
    std::chrono::milliseconds SessionTimeout{600000};
    HttpLimits Limits;

    // ---- events ----
    std::function<void(HttpConnectionContext&)> OnConnect;
    std::function<void(HttpRequestInfo&, HttpResponseInfo&)> OnCommandGet;  // unassigned: empty pages
    std::function<void(const std::exception&)> OnException;

    // ---- operations ----
    // Opens the listener and starts the threads; throws std::system_error when the address or
    // port cannot be used. Calling it while active does nothing.
    void Start();
    // Closes the listener and every connection, waits for handlers under way, ends the threads and
    // drops every session. Idempotent; never throws.
    void Stop();
    bool Active() const;
    std::uint16_t ListenPort() const;    // 0 while inactive
    std::size_t ConnectionCount() const;
    std::size_t SessionCount() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace korvel::web::http
