#include "remote/command_interface.hpp"

#include "common/text.hpp"
#include "remote/control_actions.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace korvel::remote {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr auto kStopWaitForAction = std::chrono::seconds(2);
constexpr std::string_view kHeader = "#KRVL";

// Runs the ControlActions calls on one thread of its own, in the order they were asked for, so a
// call that waits for the controller never stalls the network thread.
class ActionRunner {
public:
    void start(std::function<void(std::function<void()>&)> run_one)
    {
        thread_ = std::thread([this, run_one = std::move(run_one)] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                    if (stopping_) return;
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                    busy_ = true;
                }
                run_one(job);
                {
                    std::lock_guard lock(mutex_);
                    busy_ = false;
                }
                changed_.notify_all();
            }
        });
    }

    void post(std::function<void()> job)
    {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            jobs_.push_back(std::move(job));
        }
        changed_.notify_all();
    }

    // Drops queued jobs; waits a bounded time for the job in progress (see control_actions.hpp).
    void stop()
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        jobs_.clear();
        changed_.notify_all();
        const bool idle = std::this_thread::get_id() != thread_.get_id() &&
                          changed_.wait_for(lock, kStopWaitForAction, [this] { return !busy_; });
        lock.unlock();
        if (!thread_.joinable()) return;
        if (idle)
            thread_.join();
        else
            thread_.detach();  // the job keeps the shared state alive until it returns
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    bool busy_ = false;
    std::thread thread_;
};

}  // namespace

class Connection;

class CommandInterface::Impl : public std::enable_shared_from_this<CommandInterface::Impl> {
public:
    explicit Impl(ControlActions& actions) : actions_(actions), acceptor_(io_), retry_timer_(io_) {}

    void open(const std::string& address, unsigned short port)
    {
        const tcp::endpoint endpoint(asio::ip::make_address(address), port);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        local_port_ = acceptor_.local_endpoint().port();
    }

    void run()
    {
        accept();
        auto self = shared_from_this();
        // The action thread keeps the shared state alive: a call still blocked at stop() returns
        // later into a valid (stopped) state.
        runner_.start([self](std::function<void()>& job) { job(); });
        net_thread_ = std::thread([this] { io_.run(); });
    }

    void shutdown()
    {
        asio::post(io_, [this] {
            error_code ignored;
            acceptor_.close(ignored);
            retry_timer_.cancel();
            close_all();
            work_.reset();
            io_.stop();
        });
        if (net_thread_.joinable()) net_thread_.join();
        runner_.stop();
    }

    void accept();
    void make_room();
    void close_all();
    void forget(const std::shared_ptr<Connection>& connection);

    ControlActions& actions_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
    tcp::acceptor acceptor_;
    asio::steady_timer retry_timer_;
    std::set<std::shared_ptr<Connection>> connections_;  // network thread only
    std::atomic<std::size_t> connection_count_{0};
    std::atomic<unsigned short> local_port_{0};
    ActionRunner runner_;
    std::thread net_thread_;
};

// One client connection. Lives on the network thread; handles one line at a time and reads on only
// after the reply to it was written, so a client that floods without reading is slowed by TCP.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(CommandInterface::Impl& owner, tcp::socket socket) : owner_(owner), socket_(std::move(socket)) {}

    void start() { read(); }

    // When the client last sent something (or connected); the oldest idle connection makes room
    // for a new one when the limit is reached.
    std::chrono::steady_clock::time_point last_activity() const { return last_activity_; }
    // A reply is being written or an action runs for this connection.
    bool busy() const { return busy_; }
    void evict() { finish(); }

    void close()
    {
        if (closed_) return;
        closed_ = true;
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

private:
    void read()
    {
        socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](error_code ec, std::size_t n) {
            if (self->closed_) return;
            if (ec) return self->finish();  // the client went away
            self->last_activity_ = std::chrono::steady_clock::now();
            self->pending_.assign(self->buffer_.data(), n);
            self->position_ = 0;
            self->process();
        });
    }

    // Takes the complete lines out of the bytes read; stops at the first one that needs an
    // asynchronous step (a reply being written or an action running) and resumes after it.
    void process()
    {
        while (position_ < pending_.size()) {
            const auto end = pending_.find('\n', position_);
            const auto stop = end == std::string::npos ? pending_.size() : end;
            append(std::string_view(pending_).substr(position_, stop - position_));
            position_ = stop;
            if (end == std::string::npos) break;
            ++position_;
            std::string line = std::move(line_);
            const bool overlong = overlong_;
            line_.clear();
            overlong_ = false;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            handle_line(line, overlong);
            return;  // every line starts a write or an action; it calls process() when done
        }
        read();
    }

    void append(std::string_view bytes)
    {
        if (overlong_) return;
        if (line_.size() + bytes.size() > CommandInterface::kMaxLineLength) {
            overlong_ = true;  // read to the line's end, keep nothing of it
            line_.clear();
            return;
        }
        line_.append(bytes);
    }

    void handle_line(const std::string& line, bool overlong)
    {
        if (!in_exchange_) {
            if (!overlong && line == kHeader) {
                in_exchange_ = true;
                return reply("+Ok");
            }
            return reply("-Invalid header.");
        }
        in_exchange_ = false;
        // Commands are compared after lower-casing; surrounding blanks are not removed.
        const std::string command = overlong ? std::string() : common::lowertext(line);
        if (command == "tftp_enable")
            return act([](ControlActions& a) { a.set_tftp_enabled(true); return "+Enabled for next server start."; });
        if (command == "tftp_disable")
            return act([](ControlActions& a) { a.set_tftp_enabled(false); return "+Disabled from next server start."; });
        if (command == "start")
            return act([](ControlActions& a) {
                if (a.is_running()) return "-Already running.";
                a.startftpserver();
                return "+Started.";
            });
        if (command == "stop")
            return act([](ControlActions& a) {
                if (!a.is_running()) return "-Already stopped.";
                a.stopftpserver();
                return "+Stopped.";
            });
        if (command == "exit") {
            // The reply goes out first; only then is the program asked to end.
            return reply("+Exiting..", [&owner = owner_] {
                owner.runner_.post([&actions = owner.actions_] {
                    try {
                        actions.request_exit();
                    } catch (...) {
                    }
                });
            });
        }
        if (command == "minimize")
            return act([](ControlActions& a) { a.minimize(); return "+Minimized."; });
        if (command == "restore")
            return act([](ControlActions& a) { a.restore(); return "+Restored."; });
        reply("-Unknown command.");
    }

    // Runs `action` on the action thread and replies with the text it returns. An action that
    // throws (an engine that cannot start) closes the connection without a reply.
    template <typename Action>
    void act(Action action)
    {
        busy_ = true;
        std::weak_ptr<Connection> weak = shared_from_this();
        owner_.runner_.post([weak, action, &owner = owner_] {
            std::optional<std::string> text;
            try {
                text = action(owner.actions_);
            } catch (...) {
            }
            asio::post(owner.io_, [weak, text = std::move(text)] {
                auto self = weak.lock();
                if (!self || self->closed_) return;
                if (text) return self->reply(*text);
                self->finish();
            });
        });
    }

    void reply(std::string text, std::function<void()> after = {})
    {
        busy_ = true;
        outgoing_ = std::move(text) + "\r\n";
        asio::async_write(socket_, asio::buffer(outgoing_),
                          [self = shared_from_this(), after = std::move(after)](error_code ec, std::size_t) {
                              // An accepted command is carried out even when its reply
                              // could not be delivered (the client left at once).
                              if (after) after();
                              self->busy_ = false;
                              if (self->closed_) return;
                              if (ec) return self->finish();
                              self->process();
                          });
    }

    void finish()
    {
        close();
        owner_.forget(shared_from_this());
    }

    CommandInterface::Impl& owner_;
    tcp::socket socket_;
    std::array<char, 4096> buffer_{};
    std::string pending_;        // bytes of the last read not yet handled
    std::size_t position_ = 0;   // first unhandled byte of pending_
    std::string line_;           // the line being collected, at most kMaxLineLength bytes
    bool overlong_ = false;      // the line being collected passed the limit
    bool in_exchange_ = false;   // the header was accepted; the next line is the command
    std::string outgoing_;
    bool closed_ = false;
    bool busy_ = false;
    std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
};

void CommandInterface::Impl::accept()
{
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
        if (!acceptor_.is_open()) return;
        if (ec) {
            // Out of files or a transient error: try again shortly instead of spinning.
            retry_timer_.expires_after(kAcceptRetryDelay);
            retry_timer_.async_wait([this](error_code wait_ec) {
                if (!wait_ec && acceptor_.is_open()) accept();
            });
            return;
        }
        if (connections_.size() >= CommandInterface::kMaxConnections) make_room();
        if (connections_.size() >= CommandInterface::kMaxConnections) {
            error_code ignored;
            socket.close(ignored);  // every connection is busy: the newcomer waits for none
        } else {
            // Every reply is one complete line: send it at once rather than hold it back for
            // the client's delayed acknowledgement of the previous one (pipelined clients).
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto connection = std::make_shared<Connection>(*this, std::move(socket));
            connections_.insert(connection);
            connection_count_ = connections_.size();
            connection->start();
        }
        accept();
    });
}

void CommandInterface::Impl::make_room()
{
    // A flood of idle connections must not lock the console tool out: the connection idle the
    // longest goes, so a new client is always served.
    std::shared_ptr<Connection> oldest;
    for (const auto& connection : connections_)
        if (!connection->busy() && (!oldest || connection->last_activity() < oldest->last_activity()))
            oldest = connection;
    if (oldest) oldest->evict();
}

void CommandInterface::Impl::close_all()
{
    for (const auto& connection : connections_) connection->close();
    connections_.clear();
    connection_count_ = 0;
}

void CommandInterface::Impl::forget(const std::shared_ptr<Connection>& connection)
{
    connections_.erase(connection);
    connection_count_ = connections_.size();
}

CommandInterface::CommandInterface(ControlActions& actions, unsigned short port, std::string address)
    : actions_(actions), port_(port), address_(std::move(address))
{
}

CommandInterface::~CommandInterface() { stop(); }

void CommandInterface::start()
{
    if (impl_) return;
    auto impl = std::make_shared<Impl>(actions_);
    try {
        impl->open(address_, port_);
    } catch (const boost::system::system_error& e) {
        throw std::system_error(e.code(), "command interface on " + address_ + ":" + std::to_string(port_));
    }
    impl->run();
    impl_ = std::move(impl);
}

void CommandInterface::stop()
{
    if (!impl_) return;
    try {
        impl_->shutdown();
    } catch (const std::exception&) {
    }
    impl_.reset();
}

bool CommandInterface::active() const { return impl_ != nullptr; }

unsigned short CommandInterface::local_port() const { return impl_ ? impl_->local_port_.load() : 0; }

std::size_t CommandInterface::connection_count() const { return impl_ ? impl_->connection_count_.load() : 0; }

}  // namespace korvel::remote
