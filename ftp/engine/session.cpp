// One control session: accept-time set-up, reading command lines, dispatching, replies, the
// event-timer duties (delayed login refusals, time-outs) and closing.

#include "ftp/engine/session.hpp"

#include <utf8proc.h>

#include "common/unexpected_error.hpp"

namespace korvel::ftp::engine {

namespace {
double now_tdatetime_local()
{
    // Days since 1899-12-30 (UTC based; for display only).
    using namespace std::chrono;
    const double secs = duration<double>(system_clock::now().time_since_epoch()).count();
    return secs / 86400.0 + 25569.0;
}
}  // namespace

std::uint32_t tick_now()
{
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    auto t = static_cast<std::uint32_t>(ms);
    return t == kTickNever ? 0 : t;
}

// ---------------------------------------------------------------- helpers

std::string trim(const std::string& s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

std::string format_short_size(std::int64_t bytes)
{
    char buf[64];
    const double b = static_cast<double>(bytes);
    constexpr double K = 1024.0, M = 1048576.0, G = 1073741824.0;
    if (bytes < 1024) return std::to_string(bytes);
    if (b < 10240) std::snprintf(buf, sizeof buf, "%.2fK", b / K);
    else if (b < 102400) std::snprintf(buf, sizeof buf, "%.1fK", b / K);
    else if (b < M) std::snprintf(buf, sizeof buf, "%.0fK", b / K);
    else if (b < 10 * M) std::snprintf(buf, sizeof buf, "%.2fM", b / M);
    else if (b < 100 * M) std::snprintf(buf, sizeof buf, "%.1fM", b / M);
    else if (b < G) std::snprintf(buf, sizeof buf, "%.0fM", b / M);
    else if (b < 10 * G) std::snprintf(buf, sizeof buf, "%.2fG", b / G);
    else if (b < 100 * G) std::snprintf(buf, sizeof buf, "%.1fG", b / G);
    else std::snprintf(buf, sizeof buf, "%.0fG", b / G);
    return buf;
}

// ---------------------------------------------------------------- life

Session::Session(TFtpServer::Impl& srv, Loop& loop, tcp::socket socket, int cli_id)
    : srv_(srv), loop_(loop), control_(std::move(socket), *this), data_(loop.io), transfer_(*this, loop, c_, data_),
      close_timer_(loop.io),
      defer_timer_(loop.io)
{
    c_.FCliId = cli_id;
    c_.FtpServer = &srv.owner;
    c_.Link = this;
    c_.SessStartTick = tick_now();
    c_.LastTick = c_.SessStartTick;
}

Session::~Session()
{
    c_.Link = nullptr;
}

void Session::start()
{
    auto& S = this->S();
    error_code ec;
    const auto peer = control_.remote_endpoint(ec);
    if (ec) {
        // The client left before we could set the session up.
        Display("Session Available Error - " + ec.message());
        control_.close();
        return;
    }
    const auto local = control_.local_endpoint(ec);
    auto addr_text = [](const asio::ip::address& a) { return unmapped(a).to_string(); };
    c_.FPeerAddr = addr_text(peer.address());
    c_.FPeerPort = peer.port();
    c_.FLocalAddr = addr_text(local.address());
    c_.FLocalPort = local.port();
    c_.FBanner = S.Banner;
    c_.CBandwidthLimit = S.BandwidthLimit;
    c_.CBandwidthSampling = S.BandwidthSampling;
    if (S.SndBufSize != 16384) c_.FSndBufSize = std::max(1024, S.SndBufSize);
    if (S.RcvBufSize != 16384) c_.FRcvBufSize = std::max(1024, S.RcvBufSize);
    data_.set_buffer_sizes(c_.FRcvBufSize, c_.FSndBufSize);
    TFtpOptions opts;
    if (S.Options.has(ftpsCdupHome)) opts.add(ftpCdupHome);
    if (S.Options.has(ftpsCwdCheck)) opts.add(ftpCwdCheck);
    if (S.Options.has(ftpsHidePhysicalPath)) opts.add(ftpHidePhysicalPath);
    if (S.Options.has(ftpsModeZCompress)) opts.add(ftpModeZCompress);
    c_.FCodePage = S.CodePage;
    c_.FCurrentCodePage = S.CodePage;
    if (S.Options.has(ftpsEnableUtf8) && S.Options.has(ftpsDefaultUtf8On)) opts.add(ftpUtf8On);
    else if (S.Options.has(ftpsEnableUtf8) && S.Options.has(ftpsAutoDetectCodePage)) opts.add(ftpAutoDetectCodePage);
    c_.SetOptions(opts);
    c_.SessIdInfo = c_.FPeerAddr + " [" + std::to_string(c_.FCliId) + "]";
    c_.CurrTransMode = TFtpTransMode::ftpTransModeStream;
    c_.ZReqLevel = S.ZlibMinLevel;
    c_.FConnectedSince = now_tdatetime_local();
    c_.FFtpState = TFtpCtrlState::ftpcWaitingUserCode;
    c_.FileModeRead = S.SrvFileModeRead;
    c_.FileModeWrite = S.SrvFileModeWrite;

    std::size_t count;
    {
        std::lock_guard lock(srv_.mtx);
        srv_.sessions[c_.FCliId] = shared_from_this();
        count = srv_.sessions.size();
    }
    control_.start();

    if (S.OnClientConnect) {
        try {
            S.OnClientConnect(S, c_, 0);
        } catch (const std::exception& e) {
            Display(std::string("OnClientConnect: ") + e.what());
        }
    }
    if (closed_ || control_.closing()) return;
    start_implicit_tls();  // a TLS engine's implicit TLS: what follows waits for the handshake
    if (closed_ || control_.closing()) return;
    if (S.MaxClients > 0 && count > static_cast<std::size_t>(S.MaxClients)) {
        queue_output("421 Too many users connected.\r\n");
        close_request();
        return;
    }
    if (!c_.FBanner.empty()) queue_output(c_.FBanner + "\r\n");
    control_.resume();
}

void Session::Post(std::function<void()> fn)
{
    asio::post(loop_.io, [self = shared_from_this(), fn = std::move(fn)] {
        if (!self->closed_) fn();
    });
}

void Session::Display(const std::string& msg)
{
    if (S().OnDisplay) {
        try {
            S().OnDisplay(S(), c_, msg);
        } catch (...) {
            common::report_unexpected_error("the display hook");
        }
    }
}

SecurityContext::SecurityContext(TFtpServer& server, const TFtpCtrlSocket& client) : server_(server), client_(client)
{
    if (server_.OnEnterSecurityContext) server_.OnEnterSecurityContext(server_, client_);
}

SecurityContext::~SecurityContext()
{
    if (server_.OnLeaveSecurityContext) server_.OnLeaveSecurityContext(server_, client_);
}

// ---------------------------------------------------------------- output

void Session::queue_output(std::string bytes)
{
    if (closed_) return;
    c_.TotGetBytes += static_cast<std::int64_t>(bytes.size());
    c_.LastTick = tick_now();
    control_.send(std::move(bytes));
}

void Session::SendStr(const std::string& text) { queue_output(text); }

void Session::SendAnswer(const std::string& answer)
{
    if (closed_) return;
    c_.ReqDurMilliSecs = tick_now() - c_.ReqStartTick;
    std::string text = answer;
    try {
        if (S().OnAnswerToClient) S().OnAnswerToClient(S(), c_, text);
    } catch (...) {
        // The client still waits for its reply: it gets the one the engine gave.
        common::report_unexpected_error("the answer hook");
        text = answer;
    }
    queue_output(text + "\r\n");
}

void TFtpCtrlSocket::SendAnswer(const std::string& answer)
{
    if (Link) Link->SendAnswer(answer);
}

void TFtpCtrlSocket::SendStr(const std::string& text)
{
    if (Link) Link->SendStr(text);
}

void TFtpCtrlSocket::Close()
{
    if (Link) Link->Close();
}

// ---------------------------------------------------------------- input

void Session::on_received(std::size_t bytes)
{
    c_.TotPutBytes += static_cast<std::int64_t>(bytes);
}

bool Session::lines_wait()
{
    if (hook_waiting_ || c_.FFtpState == TFtpCtrlState::ftpcFailedAuth || transfer_.reply_pending()) return true;
    // A line that comes after the client has closed its upload's data connection waits for that
    // upload's final reply: replies stay in order, and the line sees the file whole.
    if (transfer_.handlers() != DataHandlers::upload || c_.AbortingTransfer()) return false;
    return data_.peer_hung_up();
}

void Session::on_line(std::string line)
{
    // The idle clock restarts with each whole line, not with each byte: a client that trickles
    // bytes is as idle as a silent one.
    c_.LastTick = tick_now();
    c_.FLastCommand = now_tdatetime_local();
    ++c_.FCommandCount;
    dispatch_line(std::move(line));
}

void Session::dispatch_line(std::string raw)
{
    auto& S = this->S();
    c_.ReqStartTick = tick_now();
    c_.ReqDurMilliSecs = 0;
    try {
        std::string line = strip_telnet(raw);
        if (!c_.FOptions.has(ftpUtf8On) && c_.FOptions.has(ftpAutoDetectCodePage) && is_wellformed_utf8_multibyte(line)) {
            auto o = c_.FOptions;
            o.add(ftpUtf8On);
            c_.SetOptions(o);
        }
        if (c_.FOptions.has(ftpUtf8On)) {
            utf8proc_uint8_t* nfc = nullptr;
            const auto r = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(line.data()),
                                        static_cast<utf8proc_ssize_t>(line.size()), &nfc,
                                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
            if (r >= 0 && nfc) line.assign(reinterpret_cast<char*>(nfc), static_cast<std::size_t>(r));
            std::free(nfc);
        }
        std::string keyword, params;
        split_command(line, keyword, params);
        std::string answer;
        if (S.OnClientCommand) {
            S.OnClientCommand(S, c_, keyword, params, answer);
            if (!answer.empty()) return SendAnswer(answer);
        }
        // The system reads a path only up to a NUL, the checks read all of it ("..\0" passes a
        // test that ".." fails): an argument holding one never reaches a command.
        if (params.find('\0') != std::string::npos) return SendAnswer("501 Syntax error in parameter.");
        if (keyword.empty()) return SendAnswer("500 '" + params + "': command not understood.");
        std::size_t pos = 0;
        const CommandEntry* entry = srv_.table.find(keyword, &pos);
        if (!entry) return SendAnswer("500 '" + keyword + "': command not understood.");
        if (keyword != "ABOR") c_.CurCmdType = static_cast<std::uint8_t>(pos);
        c_.AnswerDelayed = false;
        if (entry->login == LoginRule::login && c_.FFtpState != TFtpCtrlState::ftpcReady) {
            answer = "530 Please login with USER and PASS.";
        } else {
            entry->handler(*this, keyword, params, answer);
        }
        if (!c_.AnswerDelayed) SendAnswer(answer);
    } catch (const std::exception& e) {
        SendAnswer(std::string("501 ") + e.what());
    }
}

// ---------------------------------------------------------------- closing

void Session::close_request()
{
    // Stop reading; close once everything queued has left, or after a grace period when the
    // client does not read.
    control_.close_when_flushed();
    c_.FCloseRequest = true;
    if (control_.flushed() && !control_.tls().established()) return do_close();
    close_timer_.expires_after(std::chrono::seconds(10));
    close_timer_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec && !self->closed_) self->do_close();
    });
    if (control_.flushed()) control_.finish();  // after the close_notify of a TLS channel
}

void Session::CloseAfterReply(bool drop_input)
{
    if (drop_input) control_.drop_input();
    control_.close_when_flushed();  // read no further commands
    // Closed once the reply has left (the dispatcher queues it right after the handler returns).
    asio::post(loop_.io, [self = shared_from_this()] {
        if (!self->closed_) self->close_request();
    });
}

void Session::Close()
{
    // Graceful: what was sent before (a refusal, say) still reaches the client.
    if (closed_) return;
    close_request();
}

void Session::do_close()
{
    if (closed_) return;
    closed_ = true;
    terminated_->store(true);
    control_.close();
    transfer_.cancel_pace();
    close_timer_.cancel();
    defer_timer_.cancel();  // a hook's wait ends with the session
    // A transfer still running ends as aborted by the disconnect.
    if (data_.open() || data_.connecting() || transfer_.handlers() != DataHandlers::none) {
        if (data_.open() || data_.connecting()) {
            c_.TransferError = "ABORT on Disconnect";
            c_.SetAbortingTransfer(true);
        }
        transfer_.abort();
    }
    close_pasv_listener();
    if (c_.PassiveMode) release_passive_port();
    finish_wanted_ = true;
    transfer_.close_file_streams(true, [self = shared_from_this()] { self->maybe_finish_close(); });
}

void Session::maybe_finish_close()
{
    // The disconnect hook comes after every stream of the session has been released.
    if (!finish_wanted_ || finished_ || transfer_.releases_pending() > 0) return;
    if (job_running_ || tasks_running_ > 0 || deferrals_running_ > 0)
        return;  // their completion comes back here
    finished_ = true;
    finish_close();
}

void Session::finish_close()
{
    auto& S = this->S();
    if (S.OnClientDisconnect) {
        try {
            S.OnClientDisconnect(S, c_, 0);
        } catch (...) {
            common::report_unexpected_error("the disconnect hook");
        }
    }
    control_.release_buffer();
    srv_.remove_session(c_.FCliId);
}

// ---------------------------------------------------------------- event timer

void Session::on_event_timer()
{
    auto& S = this->S();
    const std::uint32_t now = tick_now();
    // A hook's deferral holds a command (a login check among them), or a finished upload's file
    // is being completed.
    if (hook_waiting_ || transfer_.reply_pending()) return;
    if (c_.FFtpState == TFtpCtrlState::ftpcFailedAuth && c_.DelayAnswerTick != kTickNever) {
        // The held-back refusal: the lines the client sent meanwhile (another USER and PASS
        // among them) waited for it.
        if (static_cast<std::int32_t>(now - c_.DelayAnswerTick) >= 0) {
            c_.DelayAnswerTick = kTickNever;
            c_.FFtpState = TFtpCtrlState::ftpcWaitingUserCode;
            if (c_.FailedAttempts < S.MaxAttempts) {
                SendAnswer("530 Login incorrect.");
                resume_lines();
            } else {
                SendAnswer("421 Connection not allowed.");
                close_request();
            }
        }
        return;
    }
    int limit = 0;
    switch (c_.FFtpState) {
    case TFtpCtrlState::ftpcWaitingUserCode:
    case TFtpCtrlState::ftpcWaitingPassword: limit = S.TimeoutSecsLogin; break;
    case TFtpCtrlState::ftpcReady:
    case TFtpCtrlState::ftpcWaitingAnswer: limit = S.TimeoutSecsIdle; break;
    default: break;
    }
    if (data_.open() && S.TimeoutSecsXfer < S.TimeoutSecsIdle) limit = S.TimeoutSecsXfer;
    if (limit <= 0) return;
    const std::uint32_t idle = (now - c_.LastTick.load()) / 1000;
    if (idle < static_cast<std::uint32_t>(limit)) return;
    bool abort = true;
    if (S.OnTimeout) S.OnTimeout(S, c_, idle, abort);
    if (!abort) {
        c_.LastTick = now;
        return;
    }
    if (data_.open()) {
        c_.TransferError = "ABORT on Timeout";
        c_.SetAbortingTransfer(true);
        transfer_.abort();
        c_.LastTick = now;
        return;
    }
    SendAnswer("421 Connection closed, timed out after " + std::to_string(idle) + " secs.");
    close_request();
}

// ---------------------------------------------------------------- worker jobs

bool Session::StartJob(const std::string& keyword, std::function<void()> work, std::function<void()> done)
{
    return start_job(keyword, std::move(work), std::move(done), false);
}

bool Session::start_job(const std::string& keyword, std::function<void()> work, std::function<void()> done,
                        bool run_when_closed)
{
    if (job_running_ || closed_) return false;
    job_running_ = true;
    job_keyword_ = keyword;
    Display("Starting worker job " + keyword);
    asio::post(*srv_.workers, [self = shared_from_this(), keyword, work = std::move(work), done = std::move(done),
                               run_when_closed]() mutable {
        try {
            work();
        } catch (...) {
            // The job's own result tells its reply that it failed.
            common::report_unexpected_error("the worker job " + keyword);
        }
        asio::post(self->loop_.io, [self, done = std::move(done), run_when_closed] {
            self->job_running_ = false;
            self->job_keyword_.clear();
            if (!self->closed_) self->c_.LastTick = tick_now();
            if (!self->closed_ || run_when_closed) {
                try {
                    done();
                } catch (const std::exception& e) {
                    if (!self->closed_) self->SendAnswer(std::string("501 ") + e.what());
                }
            }
            self->maybe_finish_close();
        });
    });
    return true;
}

bool Session::RunTask(std::function<void()> work, std::function<void()> done)
{
    if (closed_) return false;
    ++tasks_running_;
    asio::post(*srv_.workers, [self = shared_from_this(), work = std::move(work), done = std::move(done)]() mutable {
        try {
            work();
        } catch (...) {
            // The task's own result tells its reply that it failed.
            common::report_unexpected_error("a worker task");
        }
        asio::post(self->loop_.io, [self, done = std::move(done)] {
            --self->tasks_running_;
            if (!self->closed_) {
                self->c_.LastTick = tick_now();
                try {
                    done();
                } catch (const std::exception& e) {
                    self->SendAnswer(std::string("501 ") + e.what());
                }
            }
            self->maybe_finish_close();
        });
    });
    return true;
}

bool Session::TransferBusy() const
{
    // A failed transfer's placeholder (aborting, no error to report) only swallows the client's
    // passive connection: a new transfer command replaces it.
    const bool placeholder = c_.AbortingTransfer() && c_.TransferError.empty();
    if (transfer_.handlers() != DataHandlers::none && !placeholder) return true;
    if (tasks_running_ > 0) return true;
    // A MODE Z transfer needs the session's one job for its compression.
    if (job_running_ && c_.CurrTransMode == TFtpTransMode::ftpTransModeZDeflate) return true;
    return job_running_ && (job_keyword_ == "COMPRESS" || job_keyword_ == "DECOMPRESS" || job_keyword_ == "DIRECTORY");
}

}  // namespace korvel::ftp::engine
