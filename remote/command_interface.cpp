#include "remote/command_interface.hpp"

#include "common/net/accept_loop.hpp"
#include "common/net/io_pool.hpp"
#include "common/net/line_reader.hpp"
#include "common/text.hpp"
#include "common/unexpected_error.hpp"
#include "remote/control_actions.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace korvel::remote {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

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
    explicit Impl(ControlActions& actions)
        : actions_(actions), accept_(pool_.loop(0), {.max_connections = CommandInterface::kMaxConnections})
    {
    }

    void open(const std::string& address, unsigned short port)
    {
        accept_.listen(tcp::endpoint(asio::ip::make_address(address), port));
        local_port_ = accept_.local_endpoint().port();
    }

    void run()
    {
        common::net::AcceptHandlers handlers;
        handlers.accepted = [this](tcp::socket socket, common::net::ConnectionSlot slot) {
            admit(std::move(socket), std::move(slot));
        };
        // Every connection is busy: the newcomer waits for none (the default refusal closes it).
        handlers.make_room = [this] { make_room(); };
        accept_.start(std::move(handlers));
        auto self = shared_from_this();
        // The action thread keeps the shared state alive: a call still blocked at stop() returns
        // later into a valid (stopped) state.
        runner_.start([self](std::function<void()>& job) { job(); });
        pool_.start();
    }

    void shutdown()
    {
        accept_.stop();
        std::promise<void> closed;
        asio::post(pool_.loop(0), [this, &closed] {
            close_all();
            closed.set_value();
        });
        closed.get_future().wait();
        pool_.stop();
        runner_.stop();
    }

    void admit(tcp::socket socket, common::net::ConnectionSlot slot);
    void make_room();
    void close_all();
    void forget(const std::shared_ptr<Connection>& connection);

    ControlActions& actions_;
    common::net::IoPool pool_{1, "krvl-command"};
    common::net::AcceptLoop accept_;
    std::set<std::shared_ptr<Connection>> connections_;  // network thread only
    std::atomic<unsigned short> local_port_{0};
    ActionRunner runner_;
};

// One client connection. Lives on the network thread; handles one line at a time and reads on only
// after the reply to it was written, so a client that floods without reading is slowed by TCP.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(CommandInterface::Impl& owner, tcp::socket socket, common::net::ConnectionSlot slot)
        : owner_(owner), socket_(std::move(socket)), slot_(std::move(slot))
    {
    }

    void start() { read(); }

    // When the client last sent a line (or connected); the oldest idle connection makes room for a
    // new one when the limit is reached.
    std::chrono::steady_clock::time_point last_activity() const { return last_activity_; }
    // A reply is being written or an action runs for this connection.
    bool busy() const { return busy_; }
    void evict() { finish(); }

    void close()
    {
        if (closed_) return;
        closed_ = true;
        slot_.release();
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

private:
    // A line longer than kMaxLineLength is read to its end and then handled as a line that
    // matches nothing.
    void read()
    {
        reader_.async_read_line([self = shared_from_this()](error_code ec, std::string line) {
            if (self->closed_) return;
            const bool overlong = ec == common::net::error::line_too_long;
            if (ec && !overlong) return self->finish();  // the client went away
            self->last_activity_ = std::chrono::steady_clock::now();
            self->handle_line(line, overlong);  // every line starts a write or an action; read() follows it
        });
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
                        common::report_unexpected_error("the command interface's exit");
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
                common::report_unexpected_error("a command interface action");
            }
            asio::post(owner.pool_.loop(0), [weak, text = std::move(text)] {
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
                              self->read();
                          });
    }

    void finish()
    {
        close();
        owner_.forget(shared_from_this());
    }

    CommandInterface::Impl& owner_;
    tcp::socket socket_;
    common::net::LineReader<tcp::socket> reader_{
        socket_, {.max_line = CommandInterface::kMaxLineLength, .overlong = common::net::Overlong::skip}};
    common::net::ConnectionSlot slot_;
    bool in_exchange_ = false;   // the header was accepted; the next line is the command
    std::string outgoing_;
    bool closed_ = false;
    bool busy_ = false;
    std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
};

void CommandInterface::Impl::admit(tcp::socket socket, common::net::ConnectionSlot slot)
{
    // Every reply is one complete line: send it at once rather than hold it back for the client's
    // delayed acknowledgement of the previous one (pipelined clients).
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(*this, std::move(socket), std::move(slot));
    connections_.insert(connection);
    connection->start();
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
}

void CommandInterface::Impl::forget(const std::shared_ptr<Connection>& connection) { connections_.erase(connection); }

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
    } catch (...) {
        common::report_unexpected_error("the command interface's stop");
    }
    impl_.reset();
}

bool CommandInterface::active() const { return impl_ != nullptr; }

unsigned short CommandInterface::local_port() const { return impl_ ? impl_->local_port_.load() : 0; }

std::size_t CommandInterface::connection_count() const { return impl_ ? impl_->accept_.connection_count() : 0; }

}  // namespace korvel::remote
