#include "common/net/tcp_connect.hpp"

#include "common/net/net_error.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace korvel::common::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// How often the loop looks whether a name look-up has finished.
constexpr auto kLookupPoll = std::chrono::milliseconds(20);

// A name look-up on a thread of its own that nobody waits for: a silent name server holds up
// neither the loop nor the end of the loop (Asio's resolver thread is joined when its loop goes,
// which waits for the system's look-up however long that takes). The thread touches only this.
struct Lookup {
    std::mutex lock;
    bool done = false;
    error_code error;
    std::vector<tcp::endpoint> endpoints;
};

error_code lookup_error(int code)
{
    switch (code) {
    case EAI_NONAME: return asio::error::host_not_found;
#ifdef EAI_NODATA
    case EAI_NODATA: return asio::error::host_not_found;
#endif
    case EAI_AGAIN: return asio::error::host_not_found_try_again;
    case EAI_SERVICE: return asio::error::service_not_found;
    case EAI_MEMORY: return asio::error::no_memory;
    case EAI_SYSTEM: return error_code(errno, boost::system::system_category());
    default: return asio::error::no_recovery;
    }
}

std::shared_ptr<Lookup> start_lookup(const std::string& host, const std::string& port)
{
    auto lookup = std::make_shared<Lookup>();
    auto work = [lookup, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* list = nullptr;
        const int code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
        std::vector<tcp::endpoint> endpoints;
        for (const addrinfo* entry = list; code == 0 && entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
            tcp::endpoint endpoint;
            std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
            endpoint.resize(entry->ai_addrlen);
            endpoints.push_back(endpoint);
        }
        if (list != nullptr) ::freeaddrinfo(list);
        std::lock_guard guard(lookup->lock);
        lookup->error = code != 0 ? lookup_error(code) : endpoints.empty() ? asio::error::host_not_found : error_code{};
        lookup->endpoints = std::move(endpoints);
        lookup->done = true;
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error& error) {
        std::lock_guard guard(lookup->lock);
        lookup->error = error.code().value() != 0 ? error_code(error.code().value(), boost::system::system_category())
                                                  : asio::error::no_memory;
        lookup->done = true;
    }
    return lookup;
}

// An address and a port number need no look-up.
std::optional<tcp::endpoint> numeric_endpoint(const std::string& host, const std::string& port)
{
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    unsigned short number = 0;
    const auto [end, problem] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec || problem != std::errc() || end != port.data() + port.size()) return std::nullopt;
    return tcp::endpoint(address, number);
}

// One attempt: the look-up, the socket and the deadline share a life until `done` has run.
struct Attempt : std::enable_shared_from_this<Attempt> {
    Attempt(asio::io_context& loop, ConnectHandler d) : socket(loop), deadline(loop), poll(loop), done(std::move(d)) {}

    tcp::socket socket;
    asio::steady_timer deadline;
    asio::steady_timer poll;
    std::shared_ptr<Lookup> lookup;
    ConnectHandler done;
    bool finished = false;
    bool timed_out = false;

    void finish(error_code ec)
    {
        if (finished) return;
        finished = true;
        deadline.cancel();
        poll.cancel();
        if (timed_out) ec = error::timed_out;
        if (ec) {
            error_code ignored;
            socket.close(ignored);
        }
        done(ec, std::move(socket));
    }

    void connect(const std::vector<tcp::endpoint>& endpoints)
    {
        if (timed_out) return finish(error::timed_out);
        asio::async_connect(socket, endpoints, [self = shared_from_this()](error_code ec, const tcp::endpoint&) {
            self->finish(ec);
        });
    }

    // Looks at the look-up now and then until it has finished (the deadline ends the waiting).
    void wait_for_lookup()
    {
        {
            std::lock_guard guard(lookup->lock);
            if (lookup->done) {
                if (lookup->error) return finish(lookup->error);
                return connect(lookup->endpoints);
            }
        }
        poll.expires_after(kLookupPoll);
        poll.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->finished) return;
            self->wait_for_lookup();
        });
    }
};

}  // namespace

void connect_tcp(asio::io_context& loop, std::string host, std::string port, std::chrono::milliseconds timeout,
                 ConnectHandler done)
{
    auto attempt = std::make_shared<Attempt>(loop, std::move(done));
    if (timeout.count() > 0) {
        attempt->deadline.expires_after(timeout);
        attempt->deadline.async_wait([attempt](error_code ec) {
            if (ec || attempt->finished) return;
            attempt->timed_out = true;
            if (!attempt->socket.is_open()) return attempt->finish(error::timed_out);  // still looking up
            error_code ignored;
            attempt->socket.close(ignored);  // ends a connect in progress with operation_aborted
        });
    }
    if (const auto endpoint = numeric_endpoint(host, port)) {
        // Through the loop, so that `done` never runs inside this call.
        asio::post(loop, [attempt, endpoints = std::vector<tcp::endpoint>{*endpoint}] { attempt->connect(endpoints); });
        return;
    }
    attempt->lookup = start_lookup(host, port);
    asio::post(loop, [attempt] { attempt->wait_for_lookup(); });
}

}  // namespace korvel::common::net
