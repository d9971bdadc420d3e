#pragma once
// Internal to the engine (includes Asio): the engine's implementation record, its network loops
// and one live session. Only the engine's own .cpp files include this header.

#include <atomic>
#include <boost/asio.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/net/accept_loop.hpp"
#include "common/net/io_pool.hpp"
#include "ftp/engine/command_parsing.hpp"
#include "ftp/engine/command_table.hpp"
#include "ftp/engine/control_channel.hpp"
#include "ftp/engine/data_channel.hpp"
#include "ftp/engine/ftp_server.hpp"
#include "ftp/engine/session_services.hpp"
#include "ftp/engine/transfer.hpp"
#include "ftp/engine/upload_claims.hpp"

namespace korvel::ftp::engine {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

class Session;

// One of the engine's network loops (a loop of its IoPool) with its 5-second event timer.
struct Loop {
    Loop(asio::io_context& context, std::size_t i) : io(context), index(i) { timer.emplace(io); }
    asio::io_context& io;
    std::optional<asio::steady_timer> timer;
    std::size_t index;
};

struct TFtpServer::Impl {
    explicit Impl(TFtpServer& o) : owner(o) {}
    TFtpServer& owner;
    CommandTable table;

    std::unique_ptr<common::net::IoPool> pool;  // the network threads, NetworkThreads of them
    std::vector<std::unique_ptr<Loop>> loops;   // loops[i] runs on pool->loop(i)
    std::unique_ptr<asio::thread_pool> workers;
    // The listener (its acceptor lives on loops[0]); a new one for every Start.
    std::mutex listener_mtx;
    std::unique_ptr<common::net::AcceptLoop> listener;
    std::atomic<bool> listening{false};
    std::atomic<bool> timer_enabled{false};
    std::atomic<std::uint16_t> bound_port{0};

    // Engine-wide tables.
    mutable std::mutex mtx;
    std::map<int, std::shared_ptr<Session>> sessions;  // by CliId, index order
    int client_counter = 0;
    std::vector<std::uint8_t> pasv_ports;              // 0 free, 1 in use
    int pasv_start = 0;
    int pasv_size = 0;
    int pasv_cursor = 0;

    void ensure_loops();
    void stop_loops();
    // Starts a session for a client the listener accepted; on the loop it was given.
    void admit(tcp::socket socket);
    // Descriptors kept free for the sessions already accepted, the listener and the logs: a client
    // accepted with fewer left is refused at once.
    static constexpr std::size_t kDescriptorReserve = 64;
    void arm_timer(Loop& loop);
    void on_timer(Loop& loop);
    void remove_session(int cli_id);

    // Passive ports: "0" when no range is in force or all are in use.
    int next_passive_port();
    void release_passive_port(int port);
};

class TSslFtpServer;

class Session final : public std::enable_shared_from_this<Session>,
                      public SessionLink,
                      public SessionServices,
                      public HookDeferral::Sink,
                      private ControlChannel::Owner {
public:
    Session(TFtpServer::Impl& srv, Loop& loop, tcp::socket socket, int cli_id);
    ~Session() override;

    void start();

    // SessionLink
    void SendAnswer(const std::string& answer) override;
    void SendStr(const std::string& text) override;
    void Close() override;
    HookDeferral Defer() override;

    // HookDeferral::Sink
    void defer_work(std::uint64_t hook_call, std::function<void()> work, HookDeferral::Finish finish) override;
    void defer_delay(std::uint64_t hook_call, std::chrono::milliseconds delay, HookDeferral::Finish finish) override;

    // SessionServices
    TFtpServer& Server() override { return srv_.owner; }
    TFtpCtrlSocket& Client() override { return c_; }
    void DoStartSendData(std::string& answer) override { transfer_.start_download(answer); }
    void ArmFailedTransfer(const std::string& answer, bool upload) override { transfer_.arm_failed(answer, upload); }
    bool StartJob(const std::string& keyword, std::function<void()> work, std::function<void()> done) override;
    bool JobRunning() const override { return job_running_; }
    bool TransferBusy() const override;
    bool RunTask(std::function<void()> work, std::function<void()> done) override;
    void CloseFileStreams() override { transfer_.close_file_streams(false, [] {}); }
    bool Terminated() const override { return terminated_->load(); }
    void Post(std::function<void()> fn) override;
    void AskHook(const HookCall& call, HookOutcome preset, HookThen then, std::string& answer) override;
    void AwaitWork(std::function<void()> work, std::function<void(std::string& answer)> then,
                   std::string& answer) override;
    std::string ResolveClientPath(const std::string& directory, const std::string& argument) override;
    bool PathInsideHome(const std::string& path) override;
    std::string ClientVisiblePath(const std::string& path) override;
    void Display(const std::string& msg) override;
    void CloseAfterReply(bool drop_input) override;
    ControlChannel& Control() override { return control_; }
    DataChannel& Data() override { return data_; }
    void LeavePassiveMode() override { leave_passive_mode(); }
    std::string ListenPassive() override { return listen_passive(); }
    void AcceptPassive() override { accept_passive(); }
    void DropPassiveListener() override;
    void AbortTransfer() override { transfer_.abort(); }
    bool ClaimUploadTarget(const std::string& path, std::string& answer) override
    {
        return transfer_.claim_target(path, answer);
    }
    void PrepareReceive() override { transfer_.prepare_receive(); }

    // Engine side.
    Loop& loop() { return loop_; }
    bool closed() const { return closed_; }
    void on_event_timer();
    void close_request();        // QUIT / OVER: close once the queued output has left
    void dispatch_line(std::string line);

private:
    friend struct TFtpServer::Impl;
    friend class Transfer;
    TFtpServer& S() { return srv_.owner; }

    // Hook waits (hook_waits.cpp).
    struct Deferral {
        std::function<void()> work;  // on the worker pool; empty: a timer of `delay`
        std::chrono::milliseconds delay{0};
        HookDeferral::Finish finish;
    };
    void register_deferral(std::uint64_t hook_call, Deferral deferral);
    // Runs a hook that may defer; its exception, if any (a hook that threw has not deferred).
    std::exception_ptr call_deferrable(const std::function<void()>& hook);
    void start_deferral(std::shared_ptr<HookOutcome> outcome, HookThen then);
    void finish_deferral(std::shared_ptr<HookOutcome> outcome, HookDeferral::Finish finish, std::exception_ptr error,
                         HookThen then);

    // ControlChannel::Owner
    std::shared_ptr<void> keep_alive() override { return shared_from_this(); }
    // Command lines wait, and reading stops, while the login check runs, while a hook's deferral
    // holds a command, while a refused login's reply is held back, and while an upload the
    // client has finished sending is completed.
    bool lines_wait() override;
    void on_line(std::string line) override;
    void on_line_too_long() override { dispatch_line("OVER"); }
    void on_received(std::size_t bytes) override;
    void on_finished() override { do_close(); }

    void resume_lines() { control_.resume(); }
    void queue_output(std::string bytes);
    void after_flush(std::function<void()> fn) { control_.after_flush(std::move(fn)); }
    void do_close();
    void finish_close();
    void maybe_finish_close();

    // TLS under the control and data channels (session_tls.cpp) and the TLS commands
    // (tls_commands.cpp) of a TLS engine.
public:
    void cmd_auth(std::string& params, std::string& answer);
    void cmd_pbsz(std::string& params, std::string& answer);
    void cmd_prot(std::string& params, std::string& answer);
    void cmd_ccc(std::string& params, std::string& answer);
    // Protected data connections, for the transfer: false while the data connection's handshake
    // stands between it and the transfer (Transfer::run_connected_handler runs again when it is
    // done); a connection's close_notify goes out before `then` closes it.
    bool data_tls_ready();
    bool start_data_handshake();
    void notify_data_close(std::function<void()> then);

private:
    TSslFtpServer* ssl_server();  // nullptr on a plain engine
    std::chrono::milliseconds tls_time_limit();
    common::net::TlsStream::VerifyPeer tls_verifier(bool data);
    TSslSocketInfo tls_socket_info(bool data) const;
    // OnSslHandshakeDone; true when the connection is to be dropped.
    bool report_handshake(bool data, error_code ec);
    void start_implicit_tls();
    // A control channel's handshake is over: the session goes on, or ends when it failed.
    void ctrl_handshake_done(error_code ec);
    void data_handshake_done(error_code ec);

    // Passive mode (data_connection.cpp).
    void release_passive_port();
    void close_pasv_listener();
    void leave_passive_mode();                 // PASV and EPSV first drop the old listener and transfer
    std::string listen_passive();              // "" or a short reason
    void accept_passive();
    void on_passive_accept(error_code ec, tcp::socket socket);
    // StartJob with a choice: `done` runs even after the session closed (to hand back or free
    // what the job owned) when `run_when_closed` is set.
    bool start_job(const std::string& keyword, std::function<void()> work, std::function<void()> done,
                   bool run_when_closed);

    TFtpServer::Impl& srv_;
    Loop& loop_;
    TFtpCtrlSocket c_;
    ControlChannel control_;
    bool closed_ = false;
    bool hook_waiting_ = false;  // a command waits for a hook's deferral: lines wait

    DataChannel data_;
    Transfer transfer_;
    bool data_handler_waits_ = false;  // the transfer's connected handler runs when the data handshake is done
    asio::steady_timer close_timer_;
    bool finish_wanted_ = false;
    bool finished_ = false;

    // Worker job. The close of a session waits for a running job, login check and listing task
    // (they use the session's state on the worker pool).
    bool job_running_ = false;
    std::string job_keyword_;     // the running job's keyword
    int tasks_running_ = 0;       // listings built beside a running job (RunTask)
    // Hook deferrals: the one the hook being called registered, and those not back yet (a
    // closing session waits for their work to end).
    std::optional<Deferral> deferral_;
    std::uint64_t hook_call_ = 0;   // the deferrable hook call in progress; 0 = none
    std::uint64_t hook_calls_ = 0;
    int deferrals_running_ = 0;
    asio::steady_timer defer_timer_;
    std::shared_ptr<std::atomic<bool>> terminated_ = std::make_shared<std::atomic<bool>>(false);
};

// The lowest client port PORT may name: below it are the client's system services.
inline constexpr int kLowestActiveDataPort = 1024;

// Helpers shared by the engine's files.
std::string trim(const std::string& s);
std::string format_short_size(std::int64_t bytes);
void free_md5(void*& ctx);
std::string zlib_temp_name(const std::string& path);  // a name for a compressed copy in the work folder
// The final reply of an upload whose file could not be completed (its last write or its close).
std::string upload_failure_reply(const std::string& failure);

}  // namespace korvel::ftp::engine
