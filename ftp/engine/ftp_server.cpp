#include <csignal>
#include <filesystem>
#include <future>
#include <malloc.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>

#include "common/unexpected_error.hpp"
#include "ftp/engine/commands.hpp"
#include "ftp/engine/session.hpp"

namespace korvel::ftp::engine {

namespace {

// The listening address: numeric only, so that Start never waits for a name server ("" is "::",
// every address); the port is a number or a service name from the local services file ("ftp").
// Throws with a readable text.
tcp::endpoint listen_endpoint(asio::io_context& io, const std::string& address_in, const std::string& port)
{
    const std::string address = address_in.empty() ? "::" : address_in;  // "": every address
    error_code ec;
    asio::ip::make_address(address, ec);
    if (ec) throw std::runtime_error("Cannot listen on " + address + ": not a numeric IP address");
    tcp::resolver resolver(io);
    const auto results =
        resolver.resolve(address, port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec || results.empty()) throw std::runtime_error("Cannot listen on " + address + ":" + port + ": unknown port");
    return *results.begin();
}

int hardware_threads(int wanted)
{
    if (wanted > 0) return wanted;
    const int n = static_cast<int>(std::thread::hardware_concurrency());
    return n < 2 ? 2 : n;
}

}  // namespace

TFtpServer::TFtpServer() : impl_(std::make_unique<Impl>(*this))
{
    std::error_code ec;
    const auto tmp = std::filesystem::temp_directory_path(ec);
    ZlibWorkDir = (ec ? std::string("/tmp") : tmp.string()) + "/korvel-ftp-zlib/";
    fill_command_table(impl_->table);
}

TFtpServer::~TFtpServer() { shut_down(); }

void TFtpServer::shut_down()
{
    try {
        if (impl_->acceptor) {
            auto& io = impl_->loops.front()->io;
            std::promise<void> done;
            asio::post(io, [this, &done] {
                error_code ec;
                impl_->acceptor->close(ec);
                done.set_value();
            });
            done.get_future().wait();
        }
        impl_->timer_enabled = false;
        DisconnectAll();
    } catch (...) {
        common::report_unexpected_error("the FTP server's stop");
    }
    impl_->stop_loops();
}

CommandTable& TFtpServer::Commands() { return impl_->table; }

int TFtpServer::PasvPortRangeStart() const
{
    std::lock_guard lock(impl_->mtx);
    return impl_->pasv_start;
}

int TFtpServer::PasvPortRangeSize() const
{
    std::lock_guard lock(impl_->mtx);
    return impl_->pasv_size;
}

void TFtpServer::SetPasvPortRangeStart(int value)
{
    if (value < 0 || value > 65535) throw std::out_of_range("Invalid PasvPortRangeStart " + std::to_string(value) + ".");
    std::lock_guard lock(impl_->mtx);
    if (value == impl_->pasv_start) return;
    for (auto used : impl_->pasv_ports)
        if (used) throw std::logic_error("Unable to change PasvPortRangeStart when port is in use.");
    impl_->pasv_start = value;
    impl_->pasv_cursor = 0;
}

void TFtpServer::SetPasvPortRangeSize(int value)
{
    if (value < 0 || value > 65535) throw std::out_of_range("Invalid PasvPortRangeSize " + std::to_string(value) + ".");
    std::lock_guard lock(impl_->mtx);
    auto& ports = impl_->pasv_ports;
    if (static_cast<std::size_t>(value) < ports.size()) {
        for (std::size_t i = static_cast<std::size_t>(value); i < ports.size(); ++i)
            if (ports[i]) throw std::logic_error("Unable to change PasvPortRangeSize when port is in use.");
        ports.resize(static_cast<std::size_t>(value));
    } else if (static_cast<std::size_t>(value) > ports.size()) {
        ports.resize(static_cast<std::size_t>(value), 0);
        impl_->pasv_cursor = 0;
    }
    impl_->pasv_size = value;
}

int TFtpServer::Impl::next_passive_port()
{
    std::lock_guard lock(mtx);
    if (pasv_start == 0 || pasv_size == 0) return 0;
    if (pasv_cursor >= pasv_size) pasv_cursor = 0;
    for (int tried = 0; tried < pasv_size; ++tried) {
        const int i = pasv_cursor;
        pasv_cursor = (pasv_cursor + 1) % pasv_size;
        if (!pasv_ports[static_cast<std::size_t>(i)]) {
            pasv_ports[static_cast<std::size_t>(i)] = 1;
            return pasv_start + i;
        }
    }
    return 0;
}

void TFtpServer::Impl::release_passive_port(int port)
{
    std::lock_guard lock(mtx);
    if (pasv_start == 0 || pasv_size == 0) return;
    if (port >= pasv_start && port <= pasv_start + pasv_size - 1)
        pasv_ports[static_cast<std::size_t>(port - pasv_start)] = 0;
}

void TFtpServer::Impl::ensure_loops()
{
    if (!loops.empty()) return;
    const int n = hardware_threads(owner.NetworkThreads);
    for (int i = 0; i < n; ++i) {
        auto loop = std::make_unique<Loop>();
        loop->index = static_cast<std::size_t>(i);
        loop->work.emplace(loop->io.get_executor());
        loop->timer.emplace(loop->io);
        loops.push_back(std::move(loop));
    }
    for (auto& loop : loops) {
        Loop* l = loop.get();
        l->thread = std::thread([l] {
            // A write to a connection the peer has reset (sendfile has no MSG_NOSIGNAL) must
            // fail with EPIPE, not end the process.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            for (;;) {
                try {
                    l->io.run();
                    return;
                } catch (...) {
                    // A handler that throws must not take the whole loop down.
                    common::report_unexpected_error("an FTP loop");
                }
            }
        });
    }
    workers = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(hardware_threads(owner.WorkerThreads)));
}

bool TFtpServer::Impl::on_a_loop() const
{
    for (const auto& loop : loops)
        if (loop->io.get_executor().running_in_this_thread()) return true;
    return false;
}

void TFtpServer::Impl::stop_loops()
{
    if (workers) workers->join();
    for (auto& loop : loops) loop->work.reset();
    for (auto& loop : loops) {
        asio::post(loop->io, [l = loop.get()] {
            error_code ec;
            l->timer->cancel();
        });
    }
    for (auto& loop : loops) {
        loop->io.stop();
        if (loop->thread.joinable()) loop->thread.join();
    }
    {
        std::lock_guard lock(mtx);
        sessions.clear();
    }
    // Work a loop handed to the pool after the join above never ran; its handlers (holding
    // sessions, whose sockets and timers belong to the loops) go while the loops still exist.
    workers.reset();
    accept_retry.reset();
    acceptor.reset();
    for (auto& loop : loops) loop->timer.reset();
    loops.clear();
}

void TFtpServer::Start()
{
    auto& d = *impl_;
    if (d.listening) return;
    d.ensure_loops();
    auto& io = d.loops.front()->io;
    const tcp::endpoint wanted = listen_endpoint(io, Addr, Port);
    std::promise<void> done;
    asio::post(io, [&d, &io, &done, wanted, this] {
        try {
            // "::" (and "") is every address of both families: one IPv6 socket that takes IPv4
            // clients too, or IPv4 alone on a system without IPv6.
            tcp::endpoint ep = wanted;
            const bool every_address = ep.address().is_v6() && ep.address().is_unspecified();
            d.acceptor.emplace(io);
            error_code ec;
            d.acceptor->open(ep.protocol(), ec);
            if (ec && every_address) {
                ep = tcp::endpoint(tcp::v4(), ep.port());
                ec.clear();
                d.acceptor->open(ep.protocol(), ec);
            }
            if (ec) throw boost::system::system_error(ec);
            d.acceptor->set_option(tcp::acceptor::reuse_address(true));
            if (ep.address().is_v6() && ep.address().is_unspecified())
                d.acceptor->set_option(asio::ip::v6_only(false));  // whatever the system's default
            d.acceptor->bind(ep);
            // A burst of connections beyond the backlog is dropped by Linux: listen with at
            // least the system's maximum whatever ListenBackLog says.
            d.acceptor->listen(std::max(ListenBackLog, static_cast<int>(SOMAXCONN)));
            d.bound_port = d.acceptor->local_endpoint().port();
            d.listening = true;
            if (d.accept_retry) d.accept_retry->cancel();
            d.accept_next();
            done.set_value();
        } catch (...) {
            d.acceptor.reset();
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
    d.timer_enabled = true;
    for (auto& loop : d.loops) asio::post(loop->io, [&d, l = loop.get()] { d.arm_timer(*l); });
    if (OnStart) OnStart(*this);
}

void TFtpServer::Stop()
{
    auto& d = *impl_;
    d.timer_enabled = false;
    if (!d.listening) return;
    auto close = [&d] {
        error_code ec;
        if (d.acceptor) d.acceptor->close(ec);
        if (d.accept_retry) d.accept_retry->cancel();
        d.listening = false;
        d.bound_port = 0;
    };
    if (d.loops.front()->io.get_executor().running_in_this_thread()) {
        close();  // called from a hook on the listener's loop
    } else if (d.on_a_loop()) {
        // From a hook on another loop: a loop never waits for another (two loops waiting for each
        // other would both stop). The listener closes as soon as its loop gets to it.
        d.listening = false;
        asio::post(d.loops.front()->io, close);
    } else {
        std::promise<void> done;
        asio::post(d.loops.front()->io, [&close, &done] {
            close();
            done.set_value();
        });
        done.get_future().wait();
    }
    if (OnStop) OnStop(*this);
}

bool TFtpServer::Active() const { return impl_->listening; }

std::uint16_t TFtpServer::ListenPort() const { return impl_->bound_port; }

int TFtpServer::ClientCount() const
{
    std::lock_guard lock(impl_->mtx);
    return static_cast<int>(impl_->sessions.size());
}

std::vector<int> TFtpServer::ClientIds() const
{
    std::lock_guard lock(impl_->mtx);
    std::vector<int> ids;
    for (auto& [id, s] : impl_->sessions) ids.push_back(id);
    return ids;
}

bool TFtpServer::IsClient(int cli_id) const
{
    std::lock_guard lock(impl_->mtx);
    return impl_->sessions.count(cli_id) != 0;
}

void TFtpServer::DisconnectAll()
{
    std::vector<std::shared_ptr<Session>> all;
    {
        std::lock_guard lock(impl_->mtx);
        for (auto& [id, s] : impl_->sessions) all.push_back(s);
    }
    for (auto& s : all) asio::post(s->loop().io, [s] { s->Close(); });
}

void TFtpServer::Disconnect(int cli_id)
{
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(impl_->mtx);
        auto it = impl_->sessions.find(cli_id);
        if (it == impl_->sessions.end()) throw std::runtime_error("Disconnect: Not one of our clients");
        s = it->second;
    }
    asio::post(s->loop().io, [s] { s->Close(); });
}

bool TFtpServer::PostToClient(int cli_id, std::function<void(TFtpCtrlSocket&)> fn)
{
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(impl_->mtx);
        auto it = impl_->sessions.find(cli_id);
        if (it == impl_->sessions.end()) return false;
        s = it->second;
    }
    s->Post([s, fn = std::move(fn)] { fn(s->Client()); });
    return true;
}

bool TFtpServer::DoStartSendData(int cli_id)
{
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(impl_->mtx);
        auto it = impl_->sessions.find(cli_id);
        if (it == impl_->sessions.end()) return false;
        s = it->second;
    }
    asio::post(s->loop().io, [s] {
        if (s->closed()) return;
        std::string answer = "150 Opening data connection for " + s->Client().FileName + ".";
        s->DoStartSendData(answer);
        if (!answer.starts_with("15")) {
            s->SendAnswer(answer);
            s->ArmFailedTransfer(answer, false);
        }
    });
    return true;
}

bool TFtpServer::Impl::near_descriptor_limit(tcp::socket& socket)
{
    // The system hands out the lowest free descriptor, so every one below the new one is in use.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    const auto used = static_cast<rlim_t>(socket.native_handle()) + 1;
    return used + kDescriptorReserve > limit.rlim_cur;
}

void TFtpServer::Impl::accept_next()
{
    if (!acceptor || !acceptor->is_open()) return;
    Loop& target = *loops[next_loop];
    next_loop = (next_loop + 1) % loops.size();
    acceptor->async_accept(target.io, [this, &target](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) return;
        if (!ec && near_descriptor_limit(socket)) {
            // The last descriptors are kept for the sessions already here (their data connections
            // and files) and for the listener and the logs: a new client is told to come back
            // rather than left waiting in the backlog.
            error_code ignored;
            asio::write(socket, asio::buffer(std::string_view("421 Too many users connected.\r\n")), ignored);
            socket.close(ignored);
        } else if (!ec) {
            int id;
            {
                std::lock_guard lock(mtx);
                client_counter = client_counter >= 2147483646 ? 1 : client_counter + 1;
                id = client_counter;
            }
            auto session = std::make_shared<Session>(*this, target, std::move(socket), id);
            asio::post(target.io, [session] { session->start(); });
        } else {
            // Out of descriptors (EMFILE, ENFILE) or buffers: accepting again at once fails
            // again at once, spinning the loop. Give the system a moment first.
            if (!accept_retry) accept_retry.emplace(acceptor->get_executor());
            accept_retry->expires_after(std::chrono::milliseconds(100));
            accept_retry->async_wait([this](error_code tec) {
                if (!tec && acceptor && acceptor->is_open()) accept_next();
            });
            return;
        }
        accept_next();
    });
}

void TFtpServer::Impl::arm_timer(Loop& loop)
{
    if (!timer_enabled || !loop.timer) return;
    loop.timer->expires_after(std::chrono::milliseconds(std::max(10, owner.EventTimerInterval)));
    loop.timer->async_wait([this, &loop](error_code ec) {
        if (ec || !timer_enabled) return;
        on_timer(loop);
        arm_timer(loop);
    });
}

namespace {
// Set when a session ends. glibc keeps the pages that a burst of sessions freed in its arenas;
// once no session is left, the event timer hands them back to the system (on a worker: the walk
// over the arenas takes a moment).
std::atomic<bool> memory_to_return{false};
}  // namespace

void TFtpServer::Impl::on_timer(Loop& loop)
{
    std::vector<std::shared_ptr<Session>> mine;
    bool idle = false;
    {
        std::lock_guard lock(mtx);
        for (auto& [id, s] : sessions)
            if (&s->loop() == &loop) mine.push_back(s);
        idle = sessions.empty();
    }
    if (idle && loop.index == 0 && memory_to_return.exchange(false)) asio::post(*workers, [] { ::malloc_trim(0); });
    for (auto& s : mine) {
        if (s->closed()) continue;
        try {
            s->on_event_timer();
        } catch (...) {
            common::report_unexpected_error("the FTP event timer");
        }
    }
}

void TFtpServer::Impl::remove_session(int cli_id)
{
    std::shared_ptr<Session> keep;  // released outside the lock
    std::lock_guard lock(mtx);
    auto it = sessions.find(cli_id);
    if (it != sessions.end()) {
        keep = std::move(it->second);
        sessions.erase(it);
        memory_to_return = true;
    }
}

}  // namespace korvel::ftp::engine
