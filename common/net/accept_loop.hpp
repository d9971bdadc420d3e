#pragma once
// Accepts TCP connections on one listening socket, one after the other, and hands each to its
// owner on the loop the owner picks for it (see IoPool).
//
//   * Out of descriptors or kernel memory (EMFILE, ENFILE, ENOBUFS, ENOMEM): accepting again at
//     once would fail again at once and spin the loop, so the next accept waits retry_delay.
//   * Connection cap: every accepted connection holds a ConnectionSlot until it releases or drops
//     it. With max_connections slots taken, make_room() is asked first (it may release a slot,
//     e.g. by closing the connection idle the longest); if none came free the newcomer is refused.
//   * Descriptor reserve: a newcomer whose descriptor number is within descriptor_reserve of the
//     process's soft limit (RLIMIT_NOFILE) is refused, so that files, logs and data connections
//     of the connections already served still find a descriptor. Linux hands out the lowest free
//     number, so a high number means that many descriptors are open.
//   * A refused connection goes to refused(), which may answer it (an FTP engine says "421") and
//     must close it; without that handler it is closed at once.
//
// Threads: the acceptor lives on `acceptor_loop`. pick_loop, make_room and failed run there;
// accepted and refused run on the loop the connection was given (its socket's executor).
// listen(), start(), stop() and the queries may be called from any thread; none of them waits
// for a loop. pick_loop, make_room and failed must not block.
//
// Include only in .cpp files: it brings in Asio.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace korvel::common::net {

// One place under the connection cap; released when destroyed (or by release()).
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    ConnectionSlot(ConnectionSlot&& other) noexcept : count_(std::move(other.count_)) {}
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ~ConnectionSlot() { release(); }
    void release();  // idempotent; thread-safe
    bool held() const { return count_ != nullptr; }

private:
    friend class AcceptLoop;
    explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
    std::shared_ptr<std::atomic<std::size_t>> count_;
};

enum class Refusal {
    connection_cap,    // max_connections reached and make_room freed nothing
    descriptor_limit,  // too close to the descriptor limit
};

struct AcceptOptions {
    std::size_t max_connections = 0;    // 0 = no cap
    std::size_t descriptor_reserve = 0; // 0 = no test
    std::chrono::milliseconds retry_delay{100};
    int backlog = 0;                    // 0 = the system's maximum (SOMAXCONN)
};

struct AcceptHandlers {
    using tcp = boost::asio::ip::tcp;
    std::function<void(tcp::socket, ConnectionSlot)> accepted;  // required
    std::function<void(tcp::socket, Refusal)> refused;          // default: close
    std::function<boost::asio::io_context&()> pick_loop;        // default: the acceptor's loop
    std::function<void()> make_room;                            // default: none
    std::function<void(const boost::system::error_code&)> failed;  // an accept failed (for a log line)
};

class AcceptLoop {
public:
    using tcp = boost::asio::ip::tcp;

    AcceptLoop(boost::asio::io_context& acceptor_loop, AcceptOptions options = {});
    ~AcceptLoop();  // stop()
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;

    // Opens, binds (with SO_REUSEADDR) and listens. The unspecified IPv6 address ("::") is every
    // address of both families, whatever the system's default: one socket that takes IPv4 clients
    // too, or an IPv4 socket alone on a system without IPv6. Throws boost::system::system_error
    // (the port is taken, the address is not local, ...).
    void listen(const tcp::endpoint& endpoint);
    // Starts accepting. Once only per listen().
    void start(AcceptHandlers handlers);
    // Closes the listening socket. Once it has returned, accepted() and refused() are not called
    // any more (a connection already on its way to its loop is closed there), except a call that
    // is running at that moment on its loop. Connections already accepted stay. Idempotent.
    void stop();

    bool listening() const;
    tcp::endpoint local_endpoint() const;  // the bound address and port (port 0 resolved)
    std::size_t connection_count() const;  // slots held right now

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace korvel::common::net
