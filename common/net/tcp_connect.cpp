#include "common/net/tcp_connect.hpp"

#include "common/net/net_error.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>

namespace korvel::common::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// One attempt: the resolver, the socket and the deadline share a life until `done` has run.
struct Attempt : std::enable_shared_from_this<Attempt> {
    Attempt(asio::io_context& loop, ConnectHandler d) : resolver(loop), socket(loop), deadline(loop), done(std::move(d)) {}

    tcp::resolver resolver;
    tcp::socket socket;
    asio::steady_timer deadline;
    ConnectHandler done;
    bool finished = false;
    bool timed_out = false;

    void finish(error_code ec)
    {
        if (finished) return;
        finished = true;
        deadline.cancel();
        if (timed_out) ec = error::timed_out;
        if (ec) {
            error_code ignored;
            socket.close(ignored);
        }
        done(ec, std::move(socket));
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
            attempt->resolver.cancel();
            error_code ignored;
            attempt->socket.close(ignored);  // ends a connect in progress with operation_aborted
        });
    }
    attempt->resolver.async_resolve(host, port, [attempt](error_code ec, tcp::resolver::results_type results) {
        if (ec || attempt->timed_out) return attempt->finish(ec);
        asio::async_connect(attempt->socket, results, [attempt](error_code connect_ec, const tcp::endpoint&) {
            attempt->finish(connect_ec);
        });
    });
}

}  // namespace korvel::common::net
