#include <filesystem>
#include <malloc.h>
#include <stdexcept>
#include <sys/socket.h>

#include "common/unexpected_error.hpp"
#include "ftp/engine/commands.hpp"
#include "ftp/engine/session.hpp"
#include "ftp/engine/transfer_buffers.hpp"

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

// Near the descriptor limit a new client is told to come back rather than left waiting in the
// backlog. The socket is fresh: its send buffer takes the line at once.
void refuse(tcp::socket socket)
{
    error_code ignored;
    asio::write(socket, asio::buffer(std::string_view("421 Too many users connected.\r\n")), ignored);
    socket.close(ignored);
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
        {
            std::lock_guard lock(impl_->listener_mtx);
            if (impl_->listener) impl_->listener->stop();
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
    if (pool) return;
    // Each loop's thread blocks SIGPIPE (sendfile has no MSG_NOSIGNAL: a write to a connection the
    // peer has reset must fail with EPIPE, not end the process) and reports a handler that threw
    // before it carries on.
    pool = std::make_unique<common::net::IoPool>(common::net::thread_count(owner.NetworkThreads), "ftp",
                                                 "an FTP loop");
    for (std::size_t i = 0; i < pool->size(); ++i) loops.push_back(std::make_unique<Loop>(pool->loop(i), i));
    pool->start();
    workers = std::make_unique<asio::thread_pool>(common::net::thread_count(owner.WorkerThreads));
}

void TFtpServer::Impl::stop_loops()
{
    if (!pool) return;
    if (workers) workers->join();
    for (auto& loop : loops) {
        asio::post(loop->io, [l = loop.get()] { l->timer->cancel(); });
    }
    pool->stop();
    {
        std::lock_guard lock(mtx);
        sessions.clear();
    }
    // Work a loop handed to the pool after the join above never ran; its handlers (holding
    // sessions, whose sockets and timers belong to the loops) go while the loops still exist.
    workers.reset();
    {
        std::lock_guard lock(listener_mtx);
        listener.reset();
    }
    // The timers go before their loops; the loops (and the handlers still queued on them, which
    // may hold the last reference to a session) before the records the sessions point to.
    for (auto& loop : loops) loop->timer.reset();
    pool.reset();
    loops.clear();
}

void TFtpServer::Start()
{
    auto& d = *impl_;
    if (d.listening) return;
    d.ensure_loops();
    const tcp::endpoint wanted = listen_endpoint(d.loops.front()->io, Addr, Port);
    common::net::AcceptOptions options;
    options.descriptor_reserve = Impl::kDescriptorReserve;
    // A burst of connections beyond the backlog is dropped by Linux: listen with at least the
    // system's maximum whatever ListenBackLog says.
    options.backlog = std::max(ListenBackLog, static_cast<int>(SOMAXCONN));
    auto listener = std::make_unique<common::net::AcceptLoop>(d.loops.front()->io, options);
    listener->listen(wanted);  // "::" (and "") takes IPv4 clients too
    d.bound_port = listener->local_endpoint().port();
    common::net::AcceptHandlers handlers;
    handlers.pick_loop = [&d]() -> asio::io_context& { return d.pool->next(); };
    // A session lives on the loop its client was handed over on.
    handlers.accepted = [&d](tcp::socket socket, common::net::ConnectionSlot) { d.admit(std::move(socket)); };
    handlers.refused = [](tcp::socket socket, common::net::Refusal) { refuse(std::move(socket)); };
    {
        std::lock_guard lock(d.listener_mtx);
        d.listener = std::move(listener);
        d.listening = true;
        d.listener->start(std::move(handlers));
    }
    d.timer_enabled = true;
    for (auto& loop : d.loops) asio::post(loop->io, [&d, l = loop.get()] { d.arm_timer(*l); });
    if (OnStart) OnStart(*this);
}

void TFtpServer::Stop()
{
    auto& d = *impl_;
    d.timer_enabled = false;
    if (!d.listening.exchange(false)) return;
    // Closing the listener waits for no loop: this works the same from the host's thread and
    // from a hook on any loop.
    std::unique_ptr<common::net::AcceptLoop> listener;
    {
        std::lock_guard lock(d.listener_mtx);
        listener = std::move(d.listener);
    }
    if (listener) listener->stop();
    d.bound_port = 0;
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

void TFtpServer::Impl::admit(tcp::socket socket)
{
    Loop* loop = nullptr;
    for (auto& l : loops)
        if (l->io.get_executor().running_in_this_thread()) loop = l.get();
    if (!loop) return;  // not on one of our loops: cannot happen, the listener hands over on them
    int id;
    {
        std::lock_guard lock(mtx);
        client_counter = client_counter >= 2147483646 ? 1 : client_counter + 1;
        id = client_counter;
    }
    std::make_shared<Session>(*this, *loop, std::move(socket), id)->start();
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
// Set when a session ends. glibc keeps the pages that a burst of sessions freed in its arenas, and
// the loops keep a few transfer buffers; once no session is left, the event timer hands them back
// to the system (on a worker: the walk over the arenas takes a moment).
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
    if (idle && loop.index == 0 && memory_to_return.exchange(false)) {
        asio::post(*workers, [] {
            release_kept_transfer_buffers();
            ::malloc_trim(0);
        });
    }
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
