/*
 * Tests for IoPool: next() hands out loops round-robin, each loop runs on its own thread, and a
 * throwing handler is reported under the loop's name while the loop keeps running. They also check
 * that stop() called from a pool thread throws, that repeated stop() does nothing, and that work
 * posted while the pool is stopped runs after start(). on_loop runs a lambda on a chosen loop's
 * thread and hands its result back to the test thread through a future.
 */
#include "common/net/io_pool.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/test_support/reported_errors.hpp"

namespace korvel::common::net {
namespace {

using common::test_support::ReportedErrors;

using namespace std::chrono_literals;

// Runs `fn` on `loop` and waits (at most 5 s) for its result.
template <typename Fn>
auto on_loop(boost::asio::io_context& loop, Fn fn)
{
    // The task's signature comes from fn's return type, so on_loop returns whatever the lambda
    // returns: a thread id, a bool or an int here.
    std::packaged_task<decltype(fn())()> task(fn);
    auto result = task.get_future();
    // The task is captured by reference and lives in this frame, so the future must be waited on
    // before returning.
    boost::asio::post(loop, [&task] { task(); });
    EXPECT_EQ(result.wait_for(5s), std::future_status::ready);
    return result.get();
}

TEST(IoPool, EachLoopHasItsOwnThreadAndNewConnectionsGoRoundRobin)
{
    IoPool pool(3, "test");
    pool.start();
    std::vector<boost::asio::io_context*> picked;
    // Six picks over three loops: if next() cycles, pick i and pick i+3 are the same loop, for
    // example picks 0 and 3.
    for (int i = 0; i < 6; ++i) picked.push_back(&pool.next());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(picked[static_cast<std::size_t>(i)], picked[static_cast<std::size_t>(i + 3)]);
    std::set<std::thread::id> threads;
    for (std::size_t i = 0; i < pool.size(); ++i) {
        // Three distinct ids in the set show three distinct threads, one per loop.
        threads.insert(on_loop(pool.loop(i), [] { return std::this_thread::get_id(); }));
        EXPECT_TRUE(on_loop(pool.loop(i), [&pool] { return pool.running_in_pool(); }));
    }
    EXPECT_EQ(threads.size(), 3u);
    // The test thread is none of the pool's threads, so running_in_pool() is false from here.
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_FALSE(pool.running_in_pool());
}

TEST(IoPool, AThrowingHandlerIsReportedAndTheLoopCarriesOn)
{
    // Declared outside both blocks, so it collects the reports of both pools, each destroyed at
    // the end of its block.
    ReportedErrors reports;
    {
        IoPool pool(1, "boom");
        pool.start();
        boost::asio::post(pool.loop(0), [] { throw std::runtime_error("handler failed"); });
        // A non-std exception; the expected report reads "unknown exception".
        boost::asio::post(pool.loop(0), [] { throw 7; });
        // Both throwing handlers were posted before this task, so getting 42 back shows the loop
        // survived both throws.
        EXPECT_EQ(on_loop(pool.loop(0), [] { return 42; }), 42);
    }
    {
        // The third argument replaces the default "<name>-<index>" (here "boom-0") in reports.
        IoPool pool(1, "boom", "a test loop");
        pool.start();
        boost::asio::post(pool.loop(0), [] { throw std::runtime_error("named"); });
        EXPECT_EQ(on_loop(pool.loop(0), [] { return 42; }), 42);
    }
    EXPECT_EQ(reports.texts(), (std::vector<std::string>{"Unexpected error in boom-0: handler failed",
                                                         "Unexpected error in boom-0: unknown exception",
                                                         "Unexpected error in a test loop: named"}));
}

TEST(IoPool, StopJoinsAndStartRunsWhatWaitedMeanwhile)
{
    IoPool pool(2);
    pool.start();
    // stop() on one of the pool's own threads throws logic_error, which reaches get() through the
    // packaged_task.
    EXPECT_THROW(on_loop(pool.loop(1), [&pool] { pool.stop(); return 0; }), std::logic_error);
    pool.stop();
    EXPECT_FALSE(pool.running());
    std::promise<void> ran;
    auto done = ran.get_future();
    // Posted while stopped: 100 ms without it running shows stopped loops run nothing, and start()
    // then runs it.
    boost::asio::post(pool.loop(1), [&ran] { ran.set_value(); });
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
    pool.start();
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    pool.stop();
    // A second stop() on a stopped pool does nothing.
    pool.stop();  // idempotent
}

}  // namespace
}  // namespace korvel::common::net
