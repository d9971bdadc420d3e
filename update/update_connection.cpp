#include "update/update_connection.hpp"

#include "common/net/io_pool.hpp"
#include "common/net/line_reader.hpp"
#include "common/net/net_error.hpp"
#include "common/net/tcp_connect.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <optional>

namespace korvel::update {

namespace asio = boost::asio;
namespace net = common::net;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Done = std::function<void(NetStatus)>;

// Everything below lives on the loop; the caller's thread only reads `connected` and `cancelled`.
struct UpdateConnection::State {
    explicit State(asio::io_context& l) : loop(l), timer(l) {}

    asio::io_context& loop;
    std::optional<tcp::socket> socket;
    std::optional<net::LineReader<tcp::socket>> reader;  // refers to *socket: made after it, reset before it
    asio::steady_timer timer;          // the time-out of a raw read or a write
    std::uint64_t operation = 0;       // the raw read or write the timer belongs to
    std::uint64_t timed_out_operation = 0;
    std::uint64_t generation = 0;      // bumped by every close: a connect that completes later is dropped
    std::string leftover;              // bytes that came with the last line, not handed out yet
    bool raw = false;                  // lines are over, raw bytes follow
    std::atomic<bool> connected{false};
    std::atomic<bool> cancelled{false};

    // Only while no read or write is in progress (the reader must outlive its handlers).
    void close_now()
    {
        ++generation;
        timer.cancel();
        reader.reset();
        if (socket) {
            error_code ignored;
            socket->shutdown(tcp::socket::shutdown_both, ignored);
            socket->close(ignored);
            socket.reset();
        }
        leftover.clear();
        raw = false;
        connected = false;
    }

    // A time-out for the raw read or write `op`: it cancels the socket's operations.
    void arm_timer(std::uint64_t op, std::chrono::milliseconds timeout, const std::shared_ptr<State>& self)
    {
        timer.expires_after(timeout);
        timer.async_wait([self, op](error_code ec) {
            if (ec || op != self->operation || !self->socket) return;
            self->timed_out_operation = op;
            error_code ignored;
            self->socket->cancel(ignored);
        });
    }

    NetStatus status_of(const error_code& ec, std::uint64_t op = 0) const
    {
        if (!ec) return NetStatus::ok;
        if (cancelled) return NetStatus::cancelled;
        if (ec == net::error::timed_out || (op != 0 && op == timed_out_operation)) return NetStatus::timed_out;
        if (ec == net::error::line_too_long) return NetStatus::too_long;
        if (ec == asio::error::eof) return NetStatus::closed;
        return NetStatus::failed;
    }
};

namespace {

// Runs `work` on the loop and waits for it to call `done`. With `give_up` the wait ends after that
// long or at cancel(), whatever the loop does (only for work that holds nothing of the caller's).
NetStatus run_on_loop(const std::shared_ptr<UpdateConnection::State>& state,
                      std::function<void(const std::shared_ptr<UpdateConnection::State>&, Done)> work,
                      std::optional<std::chrono::milliseconds> give_up = std::nullopt)
{
    if (state->cancelled) return NetStatus::cancelled;
    auto promise = std::make_shared<std::promise<NetStatus>>();
    auto result = promise->get_future();
    asio::post(state->loop, [state, promise, work = std::move(work)] {
        work(state, [promise](NetStatus status) { promise->set_value(status); });
    });
    if (!give_up) return result.get();
    const auto deadline = std::chrono::steady_clock::now() + *give_up;
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (state->cancelled) return NetStatus::cancelled;
        if (std::chrono::steady_clock::now() >= deadline) return NetStatus::timed_out;
    }
    return result.get();
}

}  // namespace

UpdateConnection::UpdateConnection(common::net::IoPool& pool, Timeouts timeouts)
    : pool_(pool), timeouts_(timeouts), state_(std::make_shared<State>(pool.loop(0)))
{
}

UpdateConnection::~UpdateConnection() { close(); }

NetStatus UpdateConnection::connect(const std::string& host, std::uint16_t port)
{
    close();
    const auto read_timeout = timeouts_.read;
    const auto connect_timeout = timeouts_.connect;
    // A name look-up that hangs is not ended by the connect time-out on the loop (the resolver
    // returns only when the system does), so the wait here is bounded as well.
    const NetStatus status = run_on_loop(
        state_,
        [host, port, read_timeout, connect_timeout](const std::shared_ptr<State>& state, Done done) {
            const auto generation = state->generation;
            net::connect_tcp(state->loop, host, std::to_string(port), connect_timeout,
                             [state, generation, read_timeout, done](const error_code& ec, tcp::socket socket) {
                                 if (generation != state->generation || state->cancelled) {
                                     error_code ignored;
                                     socket.close(ignored);
                                     return done(state->cancelled ? NetStatus::cancelled : NetStatus::failed);
                                 }
                                 if (ec) return done(state->status_of(ec));
                                 state->socket.emplace(std::move(socket));
                                 state->reader.emplace(*state->socket,
                                                       net::LineLimits{.max_line = kMaxLine,
                                                                       .overlong = net::Overlong::fail,
                                                                       .timeout = read_timeout});
                                 state->connected = true;
                                 done(NetStatus::ok);
                             });
        },
        connect_timeout + std::chrono::seconds(1));
    if (status != NetStatus::ok) close();  // drops a connect that completes after the wait gave up
    return status;
}

bool UpdateConnection::connected() const { return state_->connected; }

NetStatus UpdateConnection::write_lines(const std::vector<std::string>& lines)
{
    auto text = std::make_shared<std::string>();
    for (const auto& line : lines) *text += line + "\r\n";
    const auto timeout = timeouts_.read;
    return run_on_loop(state_, [text, timeout](const std::shared_ptr<State>& state, Done done) {
        if (!state->socket) return done(NetStatus::failed);
        const auto op = ++state->operation;
        state->arm_timer(op, timeout, state);
        asio::async_write(*state->socket, asio::buffer(*text), [state, op, text, done](error_code ec, std::size_t) {
            state->timer.cancel();
            done(state->status_of(ec, op));
        });
    });
}

NetStatus UpdateConnection::read_line(std::string& line)
{
    line.clear();
    return run_on_loop(state_, [&line](const std::shared_ptr<State>& state, Done done) {
        if (!state->reader || state->raw) return done(NetStatus::failed);
        state->reader->async_read_line([state, &line, done](error_code ec, std::string text) {
            line = std::move(text);
            done(state->status_of(ec));
        });
    });
}

NetStatus UpdateConnection::read_some(std::span<char> into, std::size_t& got)
{
    got = 0;
    if (into.empty()) return NetStatus::ok;
    const auto timeout = timeouts_.read;
    return run_on_loop(state_, [into, &got, timeout](const std::shared_ptr<State>& state, Done done) {
        if (!state->socket) return done(NetStatus::failed);
        if (!state->raw) {
            state->raw = true;
            if (state->reader) state->leftover = std::string(state->reader->pending());
        }
        if (!state->leftover.empty()) {
            got = std::min(into.size(), state->leftover.size());
            std::memcpy(into.data(), state->leftover.data(), got);
            state->leftover.erase(0, got);
            return done(NetStatus::ok);
        }
        const auto op = ++state->operation;
        state->arm_timer(op, timeout, state);
        state->socket->async_read_some(asio::buffer(into.data(), into.size()),
                                       [state, op, &got, done](error_code ec, std::size_t n) {
                                           state->timer.cancel();
                                           got = n;
                                           done(n > 0 ? NetStatus::ok : state->status_of(ec, op));
                                       });
    });
}

void UpdateConnection::close()
{
    if (!pool_.running()) {  // nothing runs on the loop: close here
        state_->close_now();
        return;
    }
    auto promise = std::make_shared<std::promise<void>>();
    auto closed = promise->get_future();
    asio::post(state_->loop, [state = state_, promise] {
        state->close_now();
        promise->set_value();
    });
    closed.wait();
}

void UpdateConnection::cancel()
{
    state_->cancelled = true;
    // Closing the socket ends a read or write in progress; the reader itself stays until close().
    asio::post(state_->loop, [state = state_] {
        state->timer.cancel();
        if (state->socket) {
            error_code ignored;
            state->socket->close(ignored);
        }
    });
}

}  // namespace korvel::update
