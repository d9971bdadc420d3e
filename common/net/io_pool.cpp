#include "common/net/io_pool.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <exception>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <thread>

#include "common/unexpected_error.hpp"

namespace korvel::common::net {

namespace asio = boost::asio;

struct IoPool::Loop {
    asio::io_context io{1};  // one thread runs it: Asio can skip its internal locking
    // Made with the loop, so that the loop's event queue (epoll and its wake-up descriptors) exists
    // from the start: a loop's first connection must not fail for want of descriptors.
    asio::steady_timer ready{io};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    std::string name;
    std::string reported_as;
};

std::size_t thread_count(int wanted)
{
    if (wanted > 0) return static_cast<std::size_t>(wanted);
    const unsigned cores = std::thread::hardware_concurrency();
    return cores < 2 ? 2 : cores;
}

IoPool::IoPool(std::size_t threads, std::string name, std::string reported_as) : name_(std::move(name))
{
    if (threads == 0) threads = thread_count(0);
    for (std::size_t i = 0; i < threads; ++i) {
        auto loop = std::make_unique<Loop>();
        loop->name = name_ + "-" + std::to_string(i);
        loop->reported_as = reported_as.empty() ? loop->name : reported_as;
        loops_.push_back(std::move(loop));
    }
}

IoPool::~IoPool()
{
    try {
        stop();
    } catch (const std::logic_error&) {
        // Destroyed on one of its own loops: a fault of the owner. Leave the threads running
        // rather than join a thread from itself.
        std::terminate();
    }
}

void IoPool::start()
{
    if (running_.exchange(true)) return;
    for (auto& loop : loops_) {
        loop->io.restart();
        loop->work.emplace(loop->io.get_executor());
    }
    for (auto& loop : loops_) {
        Loop* l = loop.get();
        l->thread = std::thread([this, l] { run_loop(*l); });
    }
}

void IoPool::run_loop(Loop& loop)
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    pthread_setname_np(pthread_self(), loop.name.substr(0, 15).c_str());
    for (;;) {
        try {
            loop.io.run();
            return;
        } catch (...) {
            common::report_unexpected_error(loop.reported_as);
        }
    }
}

void IoPool::stop()
{
    if (running_in_pool()) throw std::logic_error("IoPool::stop() called from one of its own loops");
    if (!running_.exchange(false)) return;
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->io.stop();
    }
    for (auto& loop : loops_)
        if (loop->thread.joinable()) loop->thread.join();
}

asio::io_context& IoPool::next()
{
    return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io;
}

asio::io_context& IoPool::loop(std::size_t index) { return loops_.at(index)->io; }

bool IoPool::running_in_pool() const
{
    for (const auto& loop : loops_)
        if (loop->io.get_executor().running_in_this_thread()) return true;
    return false;
}

}  // namespace korvel::common::net
