/*
 * Serves HTTP with Boost.Beast. One loop thread (loop 0 of the IoPool) accepts and performs every
 * socket operation, while a thread pool of handler threads builds the answers. Each Connection
 * reads a request and posts it to a handler, which runs the OnCommandGet hook and posts the answer
 * back to the loop for writing. After a keep-alive answer the connection reads again, and after a
 * closing answer it lingers. Impl holds the settings copied at Start, the open connections, the
 * sessions and a count of requests waiting for a handler. Shutdown closes the connections on the
 * loop before it stops the handlers and the loop.
 */
#include "web/http/http_server.hpp"

#include "common/net/accept_loop.hpp"
#include "common/net/io_pool.hpp"
#include "common/unexpected_error.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <system_error>

namespace korvel::web::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;
using Clock = std::chrono::steady_clock;

namespace {

// Each answer must be written within this time, or the write fails and the connection closes.
constexpr auto kWriteTimeout = std::chrono::seconds(60);
// After an answer that closes the connection, the rest of what the client sends is read and
// dropped for a while, so that closing with unread data does not reset the connection before
// the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
// Draining ends once more than this many bytes have been dropped.
constexpr std::size_t kLingerBytes = 1024 * 1024;
// Sent at most once per request, before its body, when the client asked with Expect: 100-continue.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Drops bytes below 0x20 and DEL, so the Server field cannot carry CR LF into the response head.
std::string without_control_characters(std::string_view text)
{
    std::string out;
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
    return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text)
{
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    // All-blank text gives an empty view.
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// The values of the session cookie in the request's Cookie fields, in order.
std::vector<std::string_view> session_cookies(const Request& request)
{
    std::vector<std::string_view> ids;
    // Searches every Cookie field, splits it at ";" and trims names and values. With the session
    // cookie named S, "a=1; S = x; S=y" yields "x" then "y". The views point into the request, so
    // they live only as long as it does.
    const auto [first, last] = request.equal_range(bhttp::field::cookie);
    for (auto field = first; field != last; ++field) {
        std::string_view rest(field->value().data(), field->value().size());
        while (!rest.empty()) {
            // Without another ";" the rest of the field is taken, and remove_prefix then empties
            // it, which ends the loop.
            const auto end = std::min(rest.find(';'), rest.size());
            const std::string_view pair = trim(rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
            const auto equals = pair.find('=');
            if (equals != std::string_view::npos && trim(pair.substr(0, equals)) == kSessionCookie)
                ids.push_back(trim(pair.substr(equals + 1)));
        }
    }
    return ids;
}

}  // namespace

class Connection;

struct HttpServer::Impl {
    // Copies every setting at construction, so the running server reads only these copies. A
    // handler_threads of 0 still gives one handler thread.
    explicit Impl(const HttpServer& owner)
        : server_name(without_control_characters(owner.ServerSoftware)),
          session_state(owner.SessionState),
          auto_start_session(owner.AutoStartSession),
          limits(owner.Limits),
          on_connect(owner.OnConnect),
          on_command_get(owner.OnCommandGet),
          on_exception(owner.OnException),
          accept(pool.loop(0), {.max_connections = owner.Limits.max_connections,
                                .descriptor_reserve = owner.Limits.descriptor_reserve}),
          sessions(owner.SessionTimeout, owner.Limits.max_sessions),
          handlers(std::max<std::size_t>(1, owner.Limits.handler_threads))
    {
    }

    void open(const std::string& address, std::uint16_t port)
    {
        // A bad address or a failed listen throws boost's system_error, which Start rethrows as
        // std::system_error naming the address and port.
        accept.listen(tcp::endpoint(asio::ip::make_address(address), port));
        // Reads the bound port back, so a requested port of 0 reports the one the system chose.
        local_port = accept.local_endpoint().port();
    }

    void run();
    void shutdown();
    void admit(tcp::socket socket, common::net::ConnectionSlot slot);
    void make_room();
    void forget(const std::shared_ptr<Connection>& connection) { connections.erase(connection); }

    // Runs on a handler thread: the answer to one complete request.
    Response answer(const Request& request, const std::string& peer_address);
    Response error_response(bhttp::status status, unsigned version) const;

    const std::string server_name;
    const bool session_state;
    const bool auto_start_session;
    const HttpLimits limits;
    const std::function<void(HttpConnectionContext&)> on_connect;
    const std::function<void(HttpRequestInfo&, HttpResponseInfo&)> on_command_get;
    const std::function<void(const std::exception&)> on_exception;

    common::net::IoPool pool{1, "web"};
    common::net::AcceptLoop accept;
    HttpSessionList sessions;
    std::set<std::shared_ptr<Connection>> connections;  // network thread only
    std::atomic<std::uint16_t> local_port{0};
    // Requests posted to the handlers and not yet started, bounded by max_waiting.
    std::atomic<std::size_t> waiting{0};
    // Set during shutdown, so that handler jobs which still start return without building an
    // answer.
    std::atomic<bool> stopping{false};
    // Last: its queued jobs hold connections, which must go before the loop they belong to.
    asio::thread_pool handlers;
};

// One client connection on the server's network thread: reads a request, hands it to a handler
// thread, writes the answer, and reads the next one (keep-alive) or closes.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpServer::Impl& owner, tcp::socket socket, common::net::ConnectionSlot slot,
               HttpConnectionContext context)
        : owner_(owner), stream_(std::move(socket)), slot_(std::move(slot)), context_(std::move(context))
    {
    }

    void start() { read_request(); }

    bool busy() const { return busy_; }
    Clock::time_point last_activity() const { return last_activity_; }

    // Runs once: it releases the accept slot, closes the socket and drops the server's reference.
    // Pending operations then end with errors, their handlers find closed_ set, and the object
    // lives only as long as one of them holds it.
    void close()
    {
        if (closed_) return;
        closed_ = true;
        slot_.release();
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
        owner_.forget(shared_from_this());
    }

private:
    void read_request()
    {
        // A Beast parser reads one message, so each request gets a fresh parser with the header
        // and body limits.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(owner_.limits.max_header_bytes));
        parser_->body_limit(owner_.limits.max_body_bytes);
        continue_sent_ = false;
        // A read_timeout of 0 or less means no deadline. The deadline is set only here, so it
        // bounds header and body together.
        if (context_.read_timeout.count() > 0)
            stream_.expires_after(context_.read_timeout);
        else
            stream_.expires_never();
        // The header is read first so that Expect can be answered before the body is read.
        bhttp::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
            self->on_header(ec);
        });
    }

    void on_header(error_code ec)
    {
        if (closed_) return;
        if (ec) return fail(ec);
        // Answers 100 Continue only when a body is still to come and the client asked for it;
        // continue_sent_ keeps it to one answer per request.
        const auto expect = parser_->get()[bhttp::field::expect];
        if (!parser_->is_done() && equals_ignoring_case({expect.data(), expect.size()}, "100-continue") &&
            !continue_sent_) {
            continue_sent_ = true;
            return asio::async_write(stream_, asio::buffer(kContinue), [self = shared_from_this()](error_code written, std::size_t) {
                if (self->closed_) return;
                // If the interim line cannot be written, the connection closes without any answer.
                if (written) return self->close();
                self->read_body();
            });
        }
        read_body();
    }

    void read_body()
    {
        bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
            self->on_request(ec);
        });
    }

    void on_request(error_code ec)
    {
        if (closed_) return;
        if (ec) return fail(ec);
        busy_ = true;
        // release hands the parsed request over, and read_request later makes a new parser for the
        // next one.
        auto request = std::make_shared<Request>(parser_->release());
        // fetch_add returns the earlier count: with max_waiting 4 and four already waiting, this
        // request gets 503 instead of a queue place.
        if (owner_.waiting.fetch_add(1) >= owner_.limits.max_waiting) {
            --owner_.waiting;
            auto busy = std::make_shared<Response>(owner_.error_response(bhttp::status::service_unavailable, request->version()));
            // error_response turns keep-alive off, but the 503 follows the client's own wish, so
            // the connection may stay open.
            busy->keep_alive(request->keep_alive());
            return respond(std::move(busy));
        }
        asio::post(owner_.handlers, [self = shared_from_this(), request] {
            auto& owner = self->owner_;
            // The count drops as soon as the job starts, whatever it does next.
            --owner.waiting;
            if (owner.stopping) return;
            auto response = std::make_shared<Response>(owner.answer(*request, self->context_.peer_address));
            // The answer goes back to loop 0, since the stream is used only on that thread.
            asio::post(owner.pool.loop(0), [self, response] { self->respond(response); });
        });
    }

    // A request that could not be read: some get an answer, then the connection closes.
    void fail(error_code ec)
    {
        // Oversized headers get 431 and oversized bodies 413, both answered as HTTP/1.1.
        // error_response turns keep-alive off, so the connection lingers after the write.
        if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
            return respond(std::make_shared<Response>(
                owner_.error_response(bhttp::status::request_header_fields_too_large, 11)));
        if (ec == bhttp::error::body_limit)
            return respond(std::make_shared<Response>(owner_.error_response(bhttp::status::payload_too_large, 11)));
        const bool gone = ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
                          ec == asio::error::eof || ec == beast::error::timeout ||
                          ec == asio::error::operation_aborted || ec == asio::error::connection_reset;
        // A client that left, timed out or was closed, or one that sent no bytes at all, is closed
        // without an answer; any other parse error gets 400.
        if (gone || parser_->got_some() == false) return close();
        respond(std::make_shared<Response>(owner_.error_response(bhttp::status::bad_request, 11)));
    }

    void respond(std::shared_ptr<Response> response)
    {
        if (closed_) return;
        busy_ = true;
        response_ = std::move(response);
        // need_eof is true when the answer turns keep-alive off; the connection then lingers
        // instead of reading again.
        const bool then_close = response_->need_eof();
        // This replaces the read deadline for the time of the write.
        stream_.expires_after(kWriteTimeout);
        bhttp::async_write(stream_, *response_, [self = shared_from_this(), then_close](error_code ec, std::size_t) {
            if (self->closed_) return;
            self->busy_ = false;
            self->last_activity_ = Clock::now();
            // response_ keeps the answer alive until the write ends, because async_write refers to
            // it.
            self->response_.reset();
            if (ec) return self->close();
            if (then_close) return self->linger();
            self->read_request();
        });
    }

    // Ends the sending side, then reads and drops what the client still sends until it closes,
    // for a bounded time and amount.
    void linger()
    {
        error_code ignored;
        // Only the sending side shuts down, so the client sees the end of the answer while reading
        // continues.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // One deadline covers the whole drain; when it expires the read fails and the connection
        // closes.
        stream_.expires_after(kLingerTime);
        lingered_ = 0;
        drain();
    }

    void drain()
    {
        stream_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](error_code ec, std::size_t n) {
            if (self->closed_) return;
            self->lingered_ += n;
            // Ends on the client's close, the deadline, any error, or once more than kLingerBytes
            // have arrived.
            if (ec || self->lingered_ > kLingerBytes) return self->close();
            self->drain();
        });
    }

    HttpServer::Impl& owner_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    common::net::ConnectionSlot slot_;
    HttpConnectionContext context_;
    std::shared_ptr<Response> response_;  // the answer being written
    std::array<char, 4096> discard_{};
    std::size_t lingered_ = 0;
    bool continue_sent_ = false;
    bool busy_ = false;    // a request is with a handler or its answer is being written
    bool closed_ = false;
    Clock::time_point last_activity_ = Clock::now();
};

void HttpServer::Impl::run()
{
    common::net::AcceptHandlers events;
    events.accepted = [this](tcp::socket socket, common::net::ConnectionSlot slot) {
        admit(std::move(socket), std::move(slot));
    };
    events.make_room = [this] { make_room(); };
    accept.start(std::move(events));
    pool.start();
}

void HttpServer::Impl::admit(tcp::socket socket, common::net::ConnectionSlot slot)
{
    error_code ec;
    // If the peer has already gone, the socket and its slot are dropped without a Connection.
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return;  // gone already
    HttpConnectionContext context;
    context.peer_address = remote.address().to_string();
    if (on_connect) {
        try {
            // The hook may change the context, for example its read_timeout, before the connection
            // starts. An exception from it is reported and the connection still opens.
            on_connect(context);
        } catch (...) {
            common::report_unexpected_error("the web connect hook");
        }
    }
    // A failure to set no_delay is ignored.
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(*this, std::move(socket), std::move(slot), std::move(context));
    // The set keeps each connection alive until close removes it.
    connections.insert(connection);
    connection->start();
}

void HttpServer::Impl::make_room()
{
    // The connection idle the longest goes, so a flood of idle or slow connections cannot keep a
    // browser out; connections with a request under way stay.
    std::shared_ptr<Connection> oldest;
    // Only connections that are not busy qualify, and on a tie the first one found wins. If every
    // connection is busy, none closes.
    for (const auto& connection : connections)
        if (!connection->busy() && (!oldest || connection->last_activity() < oldest->last_activity())) oldest = connection;
    if (oldest) oldest->close();
}

void HttpServer::Impl::shutdown()
{
    accept.stop();
    std::promise<void> closed;
    // Connections belong to loop 0, so they are closed there. The set is moved out first, so each
    // close's forget erases from an empty set instead of the one being walked.
    asio::post(pool.loop(0), [this, &closed] {
        auto open = std::move(connections);
        connections.clear();
        for (const auto& connection : open) connection->close();
        closed.set_value();
    });
    // Waits only while the loop runs, because otherwise the posted job would never run.
    if (pool.running()) closed.get_future().wait();
    // Set after the connections are closed and before the handlers stop, so any job that still
    // starts returns at once.
    stopping = true;
    handlers.stop();  // jobs not yet started are dropped; those under way finish
    handlers.join();
    pool.stop();
    sessions.clear();
}

Response HttpServer::Impl::error_response(bhttp::status status, unsigned version) const
{
    // The body is the code and reason, so 503 gives "503 Service Unavailable". Keep-alive is off
    // unless the caller turns it back on.
    Response response{status, version};
    response.set(bhttp::field::server, server_name);
    response.set(bhttp::field::content_type, "text/html; charset=utf-8");
    const auto reason = bhttp::obsolete_reason(status);
    const std::string text = std::to_string(static_cast<unsigned>(status)) + " " + std::string(reason.data(), reason.size());
    response.body() = "<html><body>" + text + "</body></html>";
    response.keep_alive(false);
    // prepare_payload sets Content-Length from the body.
    response.prepare_payload();
    return response;
}

Response HttpServer::Impl::answer(const Request& request, const std::string& peer_address)
{
    HttpRequestInfo info;
    info.method.assign(request.method_string().data(), request.method_string().size());
    info.target.assign(request.target().data(), request.target().size());
    info.peer_address = peer_address;
    const std::string_view target(info.target);
    const auto question = target.find('?');
    // The query after the first "?" is decoded first, then a form body if the Content-Type says
    // so. Either failing gives 400 before any session or hook work.
    bool readable = question == std::string_view::npos || decode_form_text(target.substr(question + 1), info.params);
    const auto type = request[bhttp::field::content_type];
    if (readable && is_form_content_type({type.data(), type.size()})) readable = decode_form_text(request.body(), info.params);
    if (!readable) return error_response(bhttp::status::bad_request, request.version());

    bool new_session = false;
    if (session_state) {
        // The first cookie value that names a live session wins. Otherwise, with auto start, a new
        // session is made, and only a non-null one sets a cookie.
        for (const std::string_view id : session_cookies(request))
            if ((info.session = sessions.find(id))) break;
        if (!info.session && auto_start_session) new_session = (info.session = sessions.create()) != nullptr;
    }

    HttpResponseInfo out;
    if (on_command_get) {
        try {
            // An exception derived from std::exception goes to the exception hook, whose own
            // exceptions are reported. Any exception gives 500, and the hook's content is dropped.
            on_command_get(info, out);
        } catch (const std::exception& e) {
            if (on_exception) {
                try {
                    on_exception(e);
                } catch (...) {
                    common::report_unexpected_error("the web exception hook");
                }
            }
            return error_response(bhttp::status::internal_server_error, request.version());
        } catch (...) {
            common::report_unexpected_error("a web request");
            return error_response(bhttp::status::internal_server_error, request.version());
        }
    }

    if (out.renew_session && info.session) {
        // renew gives the session that replaces it; a non-null result sends its new cookie, and a
        // null one sends none.
        info.session = sessions.renew(info.session);
        new_session = info.session != nullptr;
    }

    Response response{bhttp::status::ok, request.version()};
    response.set(bhttp::field::server, server_name);
    response.set(bhttp::field::content_type, "text/html; charset=utf-8");
    if (new_session)
        response.set(bhttp::field::set_cookie,
                     std::string(kSessionCookie) + "=" + info.session->id() + "; Path=/; HttpOnly; SameSite=Strict");
    response.keep_alive(request.keep_alive());
    response.body() = std::move(out.content_text);
    response.prepare_payload();
    if (request.method() == bhttp::verb::head) response.body().clear();  // Content-Length stays
    return response;
}

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Start()
{
    // Calling Start while the server runs does nothing.
    if (impl_) return;
    auto impl = std::make_shared<Impl>(*this);
    try {
        impl->open(Addr, DefaultPort);
    } catch (const boost::system::system_error& e) {
        throw std::system_error(e.code(), "web interface on " + Addr + ":" + std::to_string(DefaultPort));
    }
    impl->run();
    // impl_ is set only after open and run succeed, so a Start that throws leaves the server
    // inactive.
    impl_ = std::move(impl);
}

void HttpServer::Stop()
{
    if (!impl_) return;
    try {
        // Exceptions from shutdown are swallowed, so neither Stop nor the destructor throws, and
        // impl_ is reset either way.
        impl_->shutdown();
    } catch (const std::exception&) {
    }
    impl_.reset();
}

bool HttpServer::Active() const { return impl_ != nullptr; }

// Gives 0 while the server is not active.
std::uint16_t HttpServer::ListenPort() const { return impl_ ? impl_->local_port.load() : 0; }

std::size_t HttpServer::ConnectionCount() const { return impl_ ? impl_->accept.connection_count() : 0; }

std::size_t HttpServer::SessionCount() const { return impl_ ? impl_->sessions.count() : 0; }

}  // namespace korvel::web::http
