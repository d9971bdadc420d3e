// The HTTP server over real loopback connections: every method and path reach the handler, the
// parameters are decoded, keep-alive, the session cookie, the limits and bad requests, slow and
// many clients, and a stop that ends everything.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "common/test_support/wait_until.hpp"
#include "web/http/http_server.hpp"
#include "web/http/tests/raw_http_client.hpp"

namespace korvel::web::http {
namespace {

using namespace std::chrono_literals;
using common::test_support::wait_until;
using testing::RawHttpClient;
using testing::cookie_value;
using testing::get_request;
using testing::post_form;

// A server whose handler answers with what it got: the method, the target and the parameters,
// one "name=value" per line, then the session id ("session=" + id, or "nosession").
class HttpServerTest : public ::testing::Test {
protected:
    HttpServerTest()
    {
        server.DefaultPort = 0;
        server.Addr = "127.0.0.1";
        server.ServerSoftware = "Test\r\nServer";
        server.SessionState = true;
        server.AutoStartSession = true;
        server.OnConnect = [this](HttpConnectionContext& context) { context.read_timeout = read_timeout; };
        server.OnCommandGet = [](HttpRequestInfo& request, HttpResponseInfo& response) {
            std::string text = request.method + " " + request.target + "\n";
            for (const auto& [name, value] : request.params) text += name + "=" + value + "\n";
            text += request.session ? "session=" + request.session->id() : std::string("nosession");
            response.content_text = text;
        };
    }

    void start()
    {
        server.Start();
        port = server.ListenPort();
    }

    std::optional<testing::RawResponse> get(std::string_view target, std::string_view fields = {})
    {
        RawHttpClient client(port);
        return client.exchange(get_request(target, fields));
    }

    HttpServer server;
    std::chrono::milliseconds read_timeout{10000};
    unsigned short port = 0;
};

TEST_F(HttpServerTest, EveryMethodAndPathReachTheHandlerWithTheServerName)
{
    start();
    RawHttpClient client(port);
    const struct {
        std::string request;
        std::string first_line;
    } cases[] = {
        {get_request("/"), "GET /"},
        {get_request("/favicon.ico"), "GET /favicon.ico"},
        {post_form("/any/path", "x=1"), "POST /any/path"},
        {"PUT /p HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "PUT /p"},
        {"DELETE /d?q=1 HTTP/1.1\r\nHost: h\r\n\r\n", "DELETE /d?q=1"},
        {"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", ""},  // headers only
        {get_request("/last"), "GET /last"},
    };
    for (const auto& c : cases) {
        const auto response = client.exchange(c.request);  // one connection: keep-alive
        ASSERT_TRUE(response) << c.request;
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->header("Server"), "TestServer");  // no line breaks in a header
        EXPECT_EQ(response->header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(response->body.substr(0, response->body.find('\n')), c.first_line);
        if (c.first_line.empty()) {
            EXPECT_GT(std::stoul(response->header("Content-Length")), 0u);
        }
    }
}

TEST_F(HttpServerTest, QueryAndFormParametersAreDecodedAlike)
{
    start();
    const struct {
        std::string request;
        std::string params;  // the lines between the first line and the session line
    } cases[] = {
        {get_request("/?a=1&b=x+y%21&c"), "a=1\nb=x y!\nc=\n"},
        {post_form("/", "user=J%C3%B6rg&pass=a%26b%3Dc"), "user=J\xC3\xB6rg\npass=a&b=c\n"},
        // The query's come first; repeated names are all handed on (the handler takes the first).
        {post_form("/?a=query", "a=body&a=again"), "a=query\na=body\na=again\n"},
        // Characters a URL may not hold as they are are taken as themselves.
        {get_request("/?n=<b>\"'|{}"), "n=<b>\"'|{}\n"},
        // Only a form body is read as parameters.
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\na=1", ""},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Type: Application/X-WWW-Form-Urlencoded; charset=UTF-8\r\n"
         "Content-Length: 3\r\n\r\na=1",
         "a=1\n"},
    };
    for (const auto& c : cases) {
        RawHttpClient client(port);
        const auto response = client.exchange(c.request);
        ASSERT_TRUE(response) << c.request;
        ASSERT_EQ(response->status, 200) << c.request;
        const std::string& body = response->body;
        const auto first = body.find('\n') + 1;
        EXPECT_EQ(body.substr(first, body.rfind('\n') + 1 - first), c.params) << c.request;
    }
}

TEST_F(HttpServerTest, UnreadableParametersAnswer400)
{
    start();
    for (const std::string& request : std::vector<std::string>{
             get_request("/?a=%zz"),
             get_request("/?a=%4"),
             get_request("/?a=%C3%28"),       // not UTF-8
             get_request("/?a=%C0%AF"),       // overlong form
             post_form("/", "a=%ED%A0%80"),   // a surrogate
             post_form("/", "a=\xff"),
         }) {
        RawHttpClient client(port);
        const auto response = client.exchange(request);
        ASSERT_TRUE(response) << request;
        EXPECT_EQ(response->status, 400) << request;
        EXPECT_EQ(response->header("Server"), "TestServer");
        EXPECT_TRUE(client.closed_by_server()) << request;
    }
    EXPECT_EQ(get("/?a=ok")->status, 200);
}

TEST_F(HttpServerTest, SessionCookieIsHttpOnlyStrictAndFindsTheSameSession)
{
    start();
    const auto first = get("/");
    ASSERT_TRUE(first);
    const std::string id = cookie_value(*first);
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(first->header("Set-Cookie"), std::string(kSessionCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_TRUE(first->body.ends_with("session=" + id));

    const auto again = get("/", "Cookie: other=1; " + std::string(kSessionCookie) + "=" + id + "\r\n");
    EXPECT_TRUE(again->header("Set-Cookie").empty());
    EXPECT_TRUE(again->body.ends_with("session=" + id));

    // An unknown id gets a new session; every browser has its own.
    const auto unknown = get("/", "Cookie: " + std::string(kSessionCookie) + "=0123456789abcdef0123456789abcdef\r\n");
    const std::string other = cookie_value(*unknown);
    EXPECT_FALSE(other.empty());
    EXPECT_NE(other, id);
    EXPECT_EQ(server.SessionCount(), 2u);

    // A stop drops every session.
    server.Stop();
    start();
    const auto after_restart = get("/", "Cookie: " + std::string(kSessionCookie) + "=" + id + "\r\n");
    EXPECT_NE(cookie_value(*after_restart), id);
    EXPECT_FALSE(cookie_value(*after_restart).empty());
}

TEST_F(HttpServerTest, SessionsExpireAfterTheirLastRequest)
{
    // The clock with time points of its own (a busy machine cannot stretch them): each request
    // restarts it.
    HttpSessionList list(300ms, 10);
    const auto t0 = HttpSessionList::Clock::now();
    const auto session = list.create(t0);
    EXPECT_EQ(list.find(session->id(), t0 + 250ms), session);
    EXPECT_EQ(list.find(session->id(), t0 + 500ms), session);
    EXPECT_EQ(list.find(session->id(), t0 + 800ms), nullptr);
    EXPECT_EQ(list.count(), 0u);

    // Over the wire: the cookie of an expired session gets a new session.
    server.SessionTimeout = 300ms;
    start();
    const std::string cookie = "Cookie: " + std::string(kSessionCookie) + "=";
    const std::string id = cookie_value(*get("/"));
    ASSERT_FALSE(id.empty());
    std::this_thread::sleep_for(400ms);
    const auto expired = get("/", cookie + id + "\r\n");
    EXPECT_NE(cookie_value(*expired), id);
    EXPECT_FALSE(cookie_value(*expired).empty());
}

// A full list: the least recently used session not marked to be kept makes room; when every one is
// marked, none is made.
TEST_F(HttpServerTest, AFullSessionListKeepsTheMarkedSessions)
{
    server.Limits.max_sessions = 2;
    server.OnCommandGet = [](HttpRequestInfo& request, HttpResponseInfo& response) {
        if (!request.session) {
            response.content_text = "nosession";
            return;
        }
        if (request.param("keep") == "1") request.session->keep = true;
        response.content_text = request.session->id();
    };
    start();
    const std::string cookie = "Cookie: " + std::string(kSessionCookie) + "=";
    const std::string kept = get("/?keep=1")->body;
    const std::string first = get("/")->body;
    get("/");  // takes the place of `first`
    EXPECT_EQ(server.SessionCount(), 2u);
    EXPECT_EQ(get("/", cookie + kept + "\r\n")->body, kept);
    EXPECT_NE(get("/", cookie + first + "\r\n")->body, first);  // gone: a new one in its place
    EXPECT_EQ(get("/?keep=1")->body.size(), 32u);  // replaces an unmarked one, and is kept
    EXPECT_EQ(get("/")->body, "nosession");
    EXPECT_EQ(get("/", cookie + kept + "\r\n")->body, kept);
}

// A renewal moves the content and the mark to a fresh id, sent in the cookie; the old id ends.
TEST_F(HttpServerTest, ARenewedSessionKeepsItsContentUnderAFreshId)
{
    server.OnCommandGet = [](HttpRequestInfo& request, HttpResponseInfo& response) {
        std::lock_guard guard(request.session->lock);
        if (request.param("login") == "1") {
            request.session->content["user"] = "admin";
            request.session->keep = true;
            response.renew_session = true;
        }
        response.content_text = request.session->content["user"];
    };
    start();
    const std::string cookie = "Cookie: " + std::string(kSessionCookie) + "=";
    const std::string old_id = cookie_value(*get("/"));
    const auto login = get("/?login=1", cookie + old_id + "\r\n");
    const std::string new_id = cookie_value(*login);
    ASSERT_EQ(new_id.size(), 32u);
    EXPECT_NE(new_id, old_id);
    EXPECT_EQ(login->header("Set-Cookie"), std::string(kSessionCookie) + "=" + new_id + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(login->body, "admin");
    EXPECT_EQ(get("/", cookie + new_id + "\r\n")->body, "admin");
    const auto stale = get("/", cookie + old_id + "\r\n");
    EXPECT_EQ(stale->body, "");  // a new, empty session
    EXPECT_NE(cookie_value(*stale), old_id);
    EXPECT_EQ(server.SessionCount(), 2u);

    HttpSessionList list(1min, 10);
    const auto session = list.create();
    session->keep = true;
    const auto renewed = list.renew(session);
    ASSERT_TRUE(renewed);
    EXPECT_TRUE(renewed->keep);
    EXPECT_EQ(list.find(session->id()), nullptr);
    EXPECT_EQ(list.renew(session), nullptr);  // ended: nothing to renew
    EXPECT_EQ(list.count(), 1u);
}

TEST_F(HttpServerTest, LimitsAndBadRequestsGetAnErrorThenTheConnectionCloses)
{
    server.Limits.max_header_bytes = 2048;
    server.Limits.max_body_bytes = 1000;
    start();
    const std::string big(3000, 'a');
    const struct {
        std::string request;
        int status;
    } cases[] = {
        {get_request("/?x=" + big), 431},
        {get_request("/", "X-Big: " + big + "\r\n"), 431},
        {post_form("/", "a=" + std::string(1000, 'b')), 413},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(0x400, 'c') + "\r\n0\r\n\r\n", 413},
        {"GARBAGE\r\n\r\n", 400},
        {"GET / HTTP/9.9\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
    };
    for (const auto& c : cases) {
        RawHttpClient client(port);
        const auto response = client.exchange(c.request);
        ASSERT_TRUE(response) << c.request.substr(0, 60);
        EXPECT_EQ(response->status, c.status) << c.request.substr(0, 60);
        EXPECT_EQ(response->header("Connection"), "close");
        EXPECT_TRUE(client.closed_by_server()) << c.request.substr(0, 60);
    }
    EXPECT_EQ(get("/")->status, 200);
}

TEST_F(HttpServerTest, BodiesShorterOrLongerThanTheirLength)
{
    read_timeout = 300ms;
    start();
    {
        // Shorter: the server waits for the rest until the read time-out, then closes.
        RawHttpClient client(port);
        client.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: 10\r\n\r\na=1");
        EXPECT_FALSE(client.read_response(1s));
        EXPECT_TRUE(client.closed_by_server(2s));
    }
    {
        // Longer: the length counts; the rest is read as the next request, which is not one.
        RawHttpClient client(port);
        client.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: 3\r\n\r\na=1&b=2&c=3\r\n\r\n");
        const auto first = client.read_response();
        ASSERT_TRUE(first);
        EXPECT_NE(first->body.find("a=1\n"), std::string::npos);
        EXPECT_EQ(first->body.find("b=2"), std::string::npos);
        const auto second = client.read_response();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->status, 400);
    }
    // A client that sends nothing is closed after the time-out as well.
    RawHttpClient idle(port);
    EXPECT_TRUE(idle.closed_by_server(3s));
}

TEST_F(HttpServerTest, KeepAlivePipeliningAndConnectionClose)
{
    start();
    RawHttpClient client(port);
    client.send(get_request("/?n=1") + get_request("/?n=2") + get_request("/?n=3", "Connection: close\r\n"));
    for (const char* n : {"n=1", "n=2", "n=3"}) {
        const auto response = client.read_response();
        ASSERT_TRUE(response) << n;
        EXPECT_NE(response->body.find(n), std::string::npos);
    }
    EXPECT_TRUE(client.closed_by_server());

    RawHttpClient old(port);
    const auto response = old.exchange("GET / HTTP/1.0\r\n\r\n");  // HTTP/1.0 without keep-alive
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(old.closed_by_server());
}

TEST_F(HttpServerTest, ExpectContinueGetsTheInterimAnswer)
{
    start();
    RawHttpClient client(port);
    client.send("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: 3\r\n\r\n");
    const auto interim = client.read_response();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    client.send("a=5");
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_NE(response->body.find("a=5"), std::string::npos);
}

TEST_F(HttpServerTest, SlowClientsHoldUpNobody)
{
    start();
    RawHttpClient slow(port);
    const std::string request = post_form("/", "slow=yes");
    std::thread dribble([&] {
        for (const char c : request) {
            slow.send(std::string_view(&c, 1));
            std::this_thread::sleep_for(5ms);
        }
    });
    // Meanwhile other clients are answered at once.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/")->status, 200);
    dribble.join();
    const auto response = slow.read_response();
    ASSERT_TRUE(response);
    EXPECT_NE(response->body.find("slow=yes"), std::string::npos);
}

TEST_F(HttpServerTest, AThousandOpenConnectionsAndMoreLeaveRoomForABrowser)
{
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 2600 && limit.rlim_max >= 2600) {
        limit.rlim_cur = 2600;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 2600) GTEST_SKIP() << "needs 2600 descriptors";
    server.Limits.max_connections = 1000;
    start();
    std::vector<std::unique_ptr<RawHttpClient>> idle;
    for (int i = 0; i < 1100; ++i) idle.push_back(std::make_unique<RawHttpClient>(port));
    // Beyond the cap the connections idle the longest made room for the newer ones.
    wait_until([&] { return server.ConnectionCount() <= 1000; });
    EXPECT_LE(server.ConnectionCount(), 1000u);
    const auto response = get("/");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(idle.front()->closed_by_server(2s));
    EXPECT_EQ(idle.back()->exchange(get_request("/"))->status, 200);
}

TEST_F(HttpServerTest, HandlerErrorsAndBusyHandlers)
{
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> entered{0};
    std::string told;
    server.Limits.handler_threads = 1;
    server.Limits.max_waiting = 1;
    server.OnCommandGet = [&](HttpRequestInfo& request, HttpResponseInfo& response) {
        if (request.param("fail") == "1") throw std::runtime_error("page failed");
        ++entered;
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
        response.content_text = "done";
    };
    server.OnException = [&](const std::exception& e) { told = e.what(); };
    start();

    {
        RawHttpClient client(port);
        const auto failed = client.exchange(get_request("/?fail=1"));
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->status, 500);
        EXPECT_EQ(told, "page failed");
        EXPECT_TRUE(client.closed_by_server());
    }

    // One request in the handler, one waiting for it: a third is told to come back.
    RawHttpClient busy(port), waiting(port), refused(port);
    busy.send(get_request("/"));
    EXPECT_TRUE(wait_until([&] { return entered != 0; }));
    waiting.send(get_request("/"));
    std::this_thread::sleep_for(100ms);
    const auto later = refused.exchange(get_request("/"));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status, 503);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    EXPECT_EQ(busy.read_response()->body, "done");
    EXPECT_EQ(waiting.read_response()->body, "done");
    EXPECT_EQ(refused.exchange(get_request("/"))->body, "done");  // the connection stayed open
}

TEST_F(HttpServerTest, StopEndsConnectionsAndFreesThePort)
{
    start();
    RawHttpClient open(port);
    EXPECT_EQ(open.exchange(get_request("/"))->status, 200);
    server.Stop();
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(server.ListenPort(), 0);
    EXPECT_TRUE(open.closed_by_server());
    EXPECT_THROW(RawHttpClient{port}, std::system_error);
    server.Stop();  // idempotent

    // A port in use cannot be started on.
    HttpServer holder;
    holder.Addr = "127.0.0.1";
    holder.DefaultPort = 0;
    holder.Start();
    server.DefaultPort = holder.ListenPort();
    EXPECT_THROW(server.Start(), std::system_error);
    EXPECT_FALSE(server.Active());
}

}  // namespace
}  // namespace korvel::web::http
