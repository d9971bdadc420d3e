/*
 * Runs a TCP accept loop whose state lives in a shared State object. accept_next starts one
 * asynchronous accept on the loop pick_loop returns, and on_accept checks its result. admit
 * applies the connection cap and descriptor reserve, and hand_over posts the socket, with a
 * ConnectionSlot or a refusal, to that loop. Errors that would repeat at once go through
 * pause_after, which waits retry_delay on a timer. close sets stopped under the same lock, and
 * every step checks it.
 */
#include "common/net/accept_loop.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>

namespace korvel::common::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept
{
    if (this != &other) {
        // Releasing first gives back the slot this object held before it takes over the other's
        // count.
        release();
        count_ = std::move(other.count_);
    }
    return *this;
}

void ConnectionSlot::release()
{
    if (count_) count_->fetch_sub(1);
    // reset leaves count_ empty, so a second release or the destructor subtracts nothing more.
    count_.reset();
}

namespace {

// Errors after which an immediate new accept fails the same way: wait before the next one.
bool needs_pause(const error_code& ec)
{
    if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category())
        return true;
    switch (ec.value()) {
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:  // a firewall rule refused this one connection
    case EINTR:
    case EAGAIN:
        return false;
    default:
        return true;  // EMFILE, ENFILE, ENOBUFS, ENOMEM and whatever we did not foresee
    }
}

std::size_t descriptor_limit()
{
    rlimit limit{};
    // 0 stands for an unreadable or unlimited limit, and admit then skips the descriptor test.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

// The listener's state. The pending accept and its handlers keep it alive; the lock orders the
// acceptor loop's handling of an accept against stop() from another thread (recursive: a handler
// of the owner may call stop()).
struct AcceptLoop::State : std::enable_shared_from_this<AcceptLoop::State> {
    State(asio::io_context& loop, AcceptOptions o) : io(loop), options(o), acceptor(loop), retry(loop) {}

    asio::io_context& io;
    AcceptOptions options;
    std::recursive_mutex mutex;
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    AcceptHandlers handlers;
    // count is shared with every ConnectionSlot, so a slot released after State is gone still has
    // a counter to decrement.
    std::shared_ptr<std::atomic<std::size_t>> count = std::make_shared<std::atomic<std::size_t>>(0);
    std::atomic<bool> open{false};
    // Nothing clears stopped once close() has set it.
    std::atomic<bool> stopped{false};

    void accept_next();
    void pause_after(const error_code& ec);  // report, then accept again after retry_delay
    void on_accept(const error_code& ec, tcp::socket socket);
    std::optional<Refusal> admit(tcp::socket& socket);
    void hand_over(tcp::socket socket, std::optional<Refusal> refusal);
    void close();
};

void AcceptLoop::State::accept_next()
{
    std::lock_guard lock(mutex);
    if (stopped) return;
    // The socket is created on the chosen loop, so its executor, which hand_over posts to, is that
    // loop.
    asio::io_context& target = handlers.pick_loop ? handlers.pick_loop() : io;
    try {
        // The handler's shared_ptr keeps State alive while an accept is pending, even after
        // AcceptLoop is destroyed.
        acceptor.async_accept(target, [self = shared_from_this()](error_code ec, tcp::socket socket) {
            self->on_accept(ec, std::move(socket));
        });
    } catch (const boost::system::system_error& e) {
        // Starting an accept can need a descriptor itself (a loop's first socket sets up its
        // event queue): treat it as a failed accept.
        pause_after(e.code());
    }
}

void AcceptLoop::State::pause_after(const error_code& ec)
{
    if (handlers.failed) handlers.failed(ec);
    retry.expires_after(options.retry_delay);
    // close() cancels the timer, and the cancelled wait completes with an error, so no accept
    // starts again after stop.
    retry.async_wait([self = shared_from_this()](error_code wait_ec) {
        if (!wait_ec) self->accept_next();
    });
}

void AcceptLoop::State::on_accept(const error_code& ec, tcp::socket socket)
{
    std::lock_guard lock(mutex);
    // operation_aborted is what a pending accept completes with when close() shuts the acceptor.
    if (stopped || ec == asio::error::operation_aborted) return;
    if (ec) {
        if (needs_pause(ec)) return pause_after(ec);
        if (handlers.failed) handlers.failed(ec);
        // A per-connection error such as ECONNRESET is reported, and the next accept starts at
        // once.
        return accept_next();
    }
    const auto refusal = admit(socket);
    hand_over(std::move(socket), refusal);
    accept_next();
}

std::optional<Refusal> AcceptLoop::State::admit(tcp::socket& socket)
{
    // make_room runs synchronously here and may release a slot, so the count is read again before
    // refusing.
    if (options.max_connections > 0 && count->load() >= options.max_connections) {
        if (handlers.make_room) handlers.make_room();
        if (count->load() >= options.max_connections) return Refusal::connection_cap;
    }
    if (options.descriptor_reserve > 0) {
        const std::size_t limit = descriptor_limit();
        const auto fd = static_cast<std::size_t>(socket.native_handle());
        // Example: limit 1024 and reserve 64 refuse descriptor 960, since 960 + 64 reaches 1024,
        // but admit 959.
        if (limit > 0 && fd + options.descriptor_reserve >= limit) return Refusal::descriptor_limit;
    }
    return std::nullopt;
}

void AcceptLoop::State::hand_over(tcp::socket socket, std::optional<Refusal> refusal)
{
    auto executor = socket.get_executor();
    // A connection handed over just before stop() is dropped on its loop rather than given to
    // an owner that is shutting down.
    if (refusal) {
        asio::post(executor, [self = shared_from_this(), socket = std::move(socket), why = *refusal]() mutable {
            if (!self->stopped && self->handlers.refused) return self->handlers.refused(std::move(socket), why);
            error_code ignored;
            socket.close(ignored);
        });
        return;
    }
    // The count rises here, before the post, so the next admit already sees this connection. The
    // slot gives the place back when destroyed, also when the socket is dropped because of stop.
    count->fetch_add(1);
    asio::post(executor,
               [self = shared_from_this(), socket = std::move(socket), slot = ConnectionSlot(count)]() mutable {
                   if (self->stopped) {
                       error_code ignored;
                       socket.close(ignored);
                       return;
                   }
                   self->handlers.accepted(std::move(socket), std::move(slot));
               });
}

void AcceptLoop::State::close()
{
    std::lock_guard lock(mutex);
    // Set under the mutex, so an on_accept already running finishes first and every later check
    // sees it.
    stopped = true;
    open = false;
    error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
}

AcceptLoop::AcceptLoop(asio::io_context& acceptor_loop, AcceptOptions options)
    : state_(std::make_shared<State>(acceptor_loop, options))
{
}

AcceptLoop::~AcceptLoop() { stop(); }

void AcceptLoop::listen(const tcp::endpoint& endpoint)
{
    std::lock_guard lock(state_->mutex);
    auto& acceptor = state_->acceptor;
    try {
        tcp::endpoint local = endpoint;
        const bool every_address = local.address().is_v6() && local.address().is_unspecified();
        error_code ec;
        acceptor.open(local.protocol(), ec);
        // When "::" cannot get an IPv6 socket, an IPv4 socket on the same port is opened instead.
        if (ec && every_address) {
            local = tcp::endpoint(tcp::v4(), local.port());
            ec.clear();
            acceptor.open(local.protocol(), ec);
        }
        if (ec) throw boost::system::system_error(ec);
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        // Clearing v6_only lets the IPv6 socket take IPv4 clients too, whatever the system
        // default.
        if (local.protocol() == tcp::v6() && every_address) acceptor.set_option(asio::ip::v6_only(false));
        acceptor.bind(local);
        const int backlog = state_->options.backlog > 0 ? state_->options.backlog : SOMAXCONN;
        acceptor.listen(backlog);
    } catch (...) {
        error_code ignored;
        // Closing on any failure leaves the acceptor closed so listen() can be tried again, with
        // open still false.
        acceptor.close(ignored);
        throw;
    }
    state_->open = true;
}

void AcceptLoop::start(AcceptHandlers handlers)
{
    {
        std::lock_guard lock(state_->mutex);
        state_->handlers = std::move(handlers);
    }
    // The first accept is started on the acceptor loop, not on the calling thread.
    asio::post(state_->io, [state = state_] { state->accept_next(); });
}

void AcceptLoop::stop() { state_->close(); }

bool AcceptLoop::listening() const { return state_->open.load(); }

tcp::endpoint AcceptLoop::local_endpoint() const
{
    error_code ec;
    return state_->acceptor.local_endpoint(ec);
}

std::size_t AcceptLoop::connection_count() const { return state_->count->load(); }

}  // namespace korvel::common::net
