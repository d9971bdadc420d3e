#pragma once
// A pool of network threads, each running an io_context of its own (a "loop"). A connection is
// given one loop (next() picks them round robin) and lives on it: its handlers never run at the
// same time, so connection code needs no strand and no lock of its own. To act on a connection
// from elsewhere, post to its loop.
//
// Threads: start(), stop() and the destructor belong to the owner's thread, never to a loop of
// this pool (stop() joins the loops). next(), size(), loop() and running_in_pool() may be called
// from any thread, also while the pool runs.
//
// Handlers that throw: the exception is reported as unexpected (common/unexpected_error.hpp, with
// the loop's name or the pool's `reported_as`) and the loop carries on; a network thread never ends because of one handler. SIGPIPE is blocked on the
// loops: a write to a connection the peer has reset fails with EPIPE instead of ending the process.
//
// No Asio in this header: io_context is only declared here.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace korvel::common::net {

class IoPool {
public:
    // `threads`: the number of loops; 0 = the number of cores, at least 2. `name` names the
    // threads ("<name>-0", "<name>-1", ..., at most 15 characters shown by ps/top).
    // `reported_as`: where an unexpected error is said to have happened, for a log its reader
    // understands ("an FTP loop"); empty: the loop's thread name.
    explicit IoPool(std::size_t threads, std::string name = "net", std::string reported_as = {});
    ~IoPool();  // stop()
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    // Starts one thread per loop. Calling it while running does nothing; after stop() it starts
    // the loops again (handlers queued while stopped then run).
    void start();
    // Ends every loop and joins its thread. Handlers not run by then stay queued: they run after
    // a new start(), or are destroyed with the pool (which frees what they hold, connections
    // included). Close your connections first (post their close to their loops) when they must
    // say goodbye. Idempotent; throws std::logic_error when called from one of the pool's loops.
    void stop();
    bool running() const { return running_.load(); }

    std::size_t size() const { return loops_.size(); }
    // The loop for a new connection: round robin over all loops.
    boost::asio::io_context& next();
    // Loop `index` (0 <= index < size()).
    boost::asio::io_context& loop(std::size_t index);
    // True when the calling thread is one of this pool's running loops.
    bool running_in_pool() const;

private:
    struct Loop;
    void run_loop(Loop& loop);

    std::string name_;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> running_{false};
};

// The number of threads a setting asks for: `wanted` when above 0, else the number of cores but
// at least 2.
std::size_t thread_count(int wanted);

}  // namespace korvel::common::net
