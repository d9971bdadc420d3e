// Data connections: PORT, PASV and the passive-port table, TYPE, STRU, MODE, REST, ABOR, and the
// life of an upload or a download over the session's data socket.

#include <arpa/inet.h>
#include <filesystem>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/sendfile.h>
#include <sys/statvfs.h>

#include "ftp/engine/file_stream.hpp"
#include "ftp/engine/session.hpp"

namespace korvel::ftp::engine {

namespace fs = std::filesystem;

bool parse_port_params(const std::string& params, std::string& addr, int& port)
{
    long n[6] = {0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (int k = 0; k < 6; ++k) {
        while (i < params.size() && params[i] == ' ') ++i;
        long v = 0;
        while (i < params.size() && params[i] >= '0' && params[i] <= '9') {
            v = v * 10 + (params[i] - '0');
            if (v > 65535) return false;
            ++i;
        }
        while (i < params.size() && params[i] == ' ') ++i;
        n[k] = v;
        if (i >= params.size()) break;
        if (params[i] != ',') return false;
        ++i;
    }
    if (i < params.size()) return false;
    addr = std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]) + "." + std::to_string(n[3]);
    port = static_cast<int>(n[4] * 256 + n[5]);
    return true;
}

namespace {
// True when the address lies in the subnet of one of the machine's IPv4 interfaces.
bool in_local_subnet(std::uint32_t addr)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
        const std::uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        const std::uint32_t m = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        found = (a & m) == (addr & m);
    }
    ::freeifaddrs(list);
    return found;
}

bool is_private_v4(const asio::ip::address_v4& a)
{
    const auto b = a.to_bytes();
    return b[0] == 10 || (b[0] == 172 && b[1] == 16) || (b[0] == 192 && b[1] == 168);
}

}  // namespace

void free_md5(void*& ctx)
{
    if (ctx) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx));
    ctx = nullptr;
}

// ---------------------------------------------------------------- commands

void Session::cmd_port(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::PORT;
    std::string addr;
    int port = 0;
    // Data connections go only to the client's own address: no third-party (bounce) transfers.
    if (!parse_port_params(params, addr, port) || addr != c_.FPeerAddr) {
        answer = "501 Invalid PORT command.";
        return;
    }
    c_.DataAddr = addr;
    c_.DataPort = std::to_string(port);
    answer = "200 Port command successful.";
}

void Session::close_pasv_listener()
{
    ++pasv_gen_;
    if (pasv_acceptor_) {
        error_code ec;
        pasv_acceptor_->close(ec);
        pasv_acceptor_.reset();
    }
}

void Session::release_passive_port()
{
    const int port = pasv_bound_port_ ? pasv_bound_port_ : pasv_port_;
    srv_.release_passive_port(port);
    pasv_port_ = pasv_bound_port_ = 0;
    c_.PassiveMode = false;
}

void Session::cmd_pasv(std::string& answer)
{
    if (c_.PassiveMode) release_passive_port();
    close_pasv_listener();
    close_data_socket();
    handlers_ = DataHandlers::none;
    try {
        pasv_port_ = srv_.next_passive_port();
        error_code ec;
        const auto local = ctrl_.local_endpoint(ec);
        if (ec) throw std::runtime_error(ec.message());
        const tcp proto = local.address().is_v6() && !local.address().to_v6().is_v4_mapped() ? tcp::v6() : tcp::v4();
        pasv_acceptor_.emplace(loop_.io);
        pasv_acceptor_->open(proto);
        pasv_acceptor_->bind(tcp::endpoint(proto, static_cast<std::uint16_t>(pasv_port_)));
        pasv_acceptor_->listen(1);
        pasv_bound_port_ = pasv_acceptor_->local_endpoint().port();
        const int p1 = pasv_bound_port_ >> 8, p2 = pasv_bound_port_ & 0xFF;
        std::string announce;
        if (c_.FPeerAddr == "127.0.0.1") {
            announce = "127.0.0.1";
        } else {
            auto& S = this->S();
            bool use = !S.PasvIpAddr.empty();
            error_code aec;
            const auto peer = asio::ip::make_address(c_.FPeerAddr, aec);
            if (use && S.Options.has(ftpsNoPasvIpAddrInLan) && !aec && peer.is_v4() && is_private_v4(peer.to_v4())) use = false;
            if (use && S.Options.has(ftpsNoPasvIpAddrSameSubnet) && !aec && peer.is_v4() &&
                in_local_subnet(peer.to_v4().to_uint()))
                use = false;
            std::string addr = S.PasvIpAddr;
            if (S.OnPasvIpAddr) S.OnPasvIpAddr(S, c_, addr, use);
            if (use && !addr.empty()) {
                error_code pec;
                const auto a = asio::ip::make_address_v4(addr, pec);
                if (pec || a.to_uint() == 0 || a.to_uint() == 0xFFFFFFFFu) throw std::runtime_error("Invalid PASV IP Address");
                announce = a.to_string();
            } else {
                announce = c_.FLocalAddr;
            }
        }
        std::string commas = announce;
        for (char& ch : commas)
            if (ch == '.') ch = ',';
        if (commas.find(':') != std::string::npos) throw std::runtime_error("Invalid PASV IP Address");
        answer = "227 Entering Passive Mode (" + commas + "," + std::to_string(p1) + "," + std::to_string(p2) + ").";
        c_.PassiveMode = true;
        c_.PassiveStart = false;
        c_.PassiveConnected = false;
        accept_passive();
    } catch (const std::exception& e) {
        answer = std::string("500 PASV exception: '") + e.what() + "'.";
        close_pasv_listener();
        c_.PassiveMode = true;  // so that the port goes back to the table
        release_passive_port();
    }
}

void Session::accept_passive()
{
    if (!pasv_acceptor_) return;
    pasv_acceptor_->async_accept([self = shared_from_this(), gen = pasv_gen_](error_code ec, tcp::socket s) {
        if (self->closed_ || gen != self->pasv_gen_) return;
        self->on_passive_accept(ec, std::move(s));
    });
}

void Session::on_passive_accept(error_code ec, tcp::socket socket)
{
    if (ec) return;
    error_code pec;
    const auto peer = socket.remote_endpoint(pec);
    std::string peer_addr;
    if (!pec) {
        const auto a = peer.address();
        peer_addr = a.is_v6() && a.to_v6().is_v4_mapped() ? asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string()
                                                          : a.to_string();
    }
    if (pec || peer_addr != c_.FPeerAddr) {
        // Only the client itself may use its passive port; a stranger's connection is closed unused.
        error_code ignored;
        socket.close(ignored);
        Display("Passive connection from " + peer_addr + " refused for " + c_.SessIdInfo);
        return accept_passive();
    }
    close_pasv_listener();
    data_ = std::move(socket);
    data_open_ = true;
    apply_socket_options(data_);
    c_.PassiveConnected = true;
    if (c_.PassiveStart) run_connected_handler();
}

void Session::cmd_type(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::TYPE;
    const std::string t = upper_ascii(trim(params));
    if (t == "A" || t == "A N" || t == "I") {
        c_.BinaryMode = t == "I";
        answer = "200 Type set to " + params + ".";
    } else {
        answer = "500 'TYPE " + params + "': command not understood.";
    }
}

void Session::cmd_stru(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::STRU;
    answer = "200 Ok. STRU parameter '" + params + "' ignored.";
}

void Session::cmd_mode(std::string& params, std::string& answer)
{
    const std::string m = upper_ascii(trim(params));
    if (m.empty()) {
        answer = "501 Missing argument for MODE";
    } else if (m == "S") {
        c_.CurrTransMode = TFtpTransMode::ftpTransModeStream;
        answer = "200 MODE S Ok";
    } else if (m == "Z" && c_.FOptions.has(ftpModeZCompress)) {
        std::error_code ec;
        fs::create_directories(S().ZlibWorkDir, ec);
        struct statvfs st {};
        if (::statvfs(S().ZlibWorkDir.c_str(), &st) == 0 &&
            static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize) >= S().ZlibMinSpace) {
            c_.CurrTransMode = TFtpTransMode::ftpTransModeZDeflate;
            answer = "200 MODE Z Ok";
        } else {
            c_.CurrTransMode = TFtpTransMode::ftpTransModeStream;
            answer = "502 MODE Z not supported";
        }
    } else {
        answer = "502 MODE " + params + " not supported";
    }
}

void Session::cmd_rest(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::REST;
    std::size_t i = 0;
    while (i < params.size() && params[i] == ' ') ++i;
    std::int64_t v = 0;
    bool overflow = false;
    while (i < params.size() && params[i] >= '0' && params[i] <= '9') {
        if (v > (INT64_MAX - 9) / 10) overflow = true;
        else v = v * 10 + (params[i] - '0');
        ++i;
    }
    if (overflow) {
        c_.RestartPos = 0;
        answer = "501 Required byte offset parameter bad or missing.";
        return;
    }
    if (S().Options.has(ftpsModeZNoResume) && c_.CurrTransMode == TFtpTransMode::ftpTransModeZDeflate) {
        c_.RestartPos = 0;  // a refused offset must not apply to the next transfer
        answer = "501 REST not supported while using Mode Z";
        return;
    }
    c_.RestartPos = v;
    answer = "350 REST supported. Ready to resume at byte offset " + std::to_string(v) + ".";
}

void Session::cmd_abor(std::string& answer)
{
    if (data_open_) {
        c_.TransferError = "ABORT requested by client";
        c_.SetAbortingTransfer(true);
        abort_transfer();
    }
    answer = "225 ABOR command successful.";
}

// ---------------------------------------------------------------- data socket

void Session::apply_socket_options(tcp::socket& s)
{
    error_code ec;
    s.set_option(asio::socket_base::linger(false, 0), ec);
    // Fixed buffer sizes switch off the kernel's auto-tuning: only when the host asked for them.
    if (c_.FRcvBufSize != 16384) s.set_option(asio::socket_base::receive_buffer_size(c_.FRcvBufSize), ec);
    if (c_.FSndBufSize != 16384) s.set_option(asio::socket_base::send_buffer_size(c_.FSndBufSize), ec);
}

void Session::close_data_socket()
{
    ++data_gen_;
    error_code ec;
    if (data_.is_open()) {
        data_.shutdown(tcp::socket::shutdown_both, ec);
        data_.close(ec);
    }
    data_open_ = false;
    connecting_ = false;
    pace_timer_.cancel();
}

TDataSocketInfo Session::data_info() const
{
    TDataSocketInfo d;
    error_code ec;
    if (data_.is_open()) {
        const auto p = data_.remote_endpoint(ec);
        if (!ec) {
            d.PeerAddr = p.address().to_string();
            d.PeerPort = p.port();
        }
        const auto l = data_.local_endpoint(ec);
        if (!ec) {
            d.LocalAddr = l.address().to_string();
            d.LocalPort = l.port();
        }
    }
    return d;
}

void Session::abort_transfer()
{
    const bool had_connection = data_open_ || connecting_;
    if (c_.PassiveMode) release_passive_port();
    close_pasv_listener();
    close_data_socket();
    if (had_connection && handlers_ != DataHandlers::none) {
        data_closed({});
    } else {
        close_file_streams(false, [] {});
    }
}

void Session::data_closed(error_code ec)
{
    const DataHandlers h = handlers_;
    handlers_ = DataHandlers::none;
    if (h == DataHandlers::upload) upload_closed(ec);
    else if (h == DataHandlers::download) download_closed(ec);
    // The transfer is over: an abort must not reach into what the session does next (a
    // checksum that stops "when the transfer is aborting", say).
    if (h != DataHandlers::none) c_.SetAbortingTransfer(false);
}

void Session::drain_data()
{
    // Wait for the client to close its side; bytes that still come are dropped.
    if (xfer_buf_.empty()) xfer_buf_.resize(16384);
    data_.async_read_some(asio::buffer(xfer_buf_),
                          [self = shared_from_this(), gen = data_gen_](error_code ec, std::size_t) {
                              if (self->closed_ || gen != self->data_gen_) return;
                              if (!ec) return self->drain_data();
                              self->close_data_socket();
                              self->data_closed(ec == asio::error::eof ? error_code{} : ec);
                          });
}

void Session::run_connected_handler()
{
    if (handlers_ == DataHandlers::upload) upload_connected();
    else if (handlers_ == DataHandlers::download) download_connected({});
}

void Session::connect_active(DataHandlers kind)
{
    close_data_socket();
    handlers_ = kind;
    error_code ec;
    const auto addr = asio::ip::make_address(c_.DataAddr, ec);
    int port = 0;
    try {
        port = std::stoi(c_.DataPort);
    } catch (...) {
        port = -1;
    }
    if (ec || port <= 0 || port > 65535) {
        connecting_ = true;  // so that the closed handler reports the failure
        const error_code bad = asio::error::make_error_code(asio::error::invalid_argument);
        asio::post(loop_.io, [self = shared_from_this(), gen = data_gen_, bad] {
            if (self->closed_ || gen != self->data_gen_) return;
            self->connecting_ = false;
            self->data_closed(bad);
        });
        return;
    }
    const tcp::endpoint target(addr, static_cast<std::uint16_t>(port));
    data_.open(target.protocol(), ec);
    if (!ec) {
        // From the control connection's local address (port 20 needs privileges we do not keep).
        error_code bec;
        data_.bind(tcp::endpoint(asio::ip::make_address(c_.FLocalAddr, bec), 0), bec);
    }
    apply_socket_options(data_);
    connecting_ = true;
    data_.async_connect(target, [self = shared_from_this(), gen = data_gen_](error_code cec) {
        if (self->closed_ || gen != self->data_gen_) return;
        self->connecting_ = false;
        if (cec) {
            self->Display("Client data socket connection Error - " + cec.message() + " - " + self->c_.DataAddr + ":" +
                          self->c_.DataPort);
            error_code ignored;
            self->data_.close(ignored);
            return self->data_closed(cec);
        }
        self->data_open_ = true;
        self->run_connected_handler();
    });
}

std::chrono::milliseconds Session::pace_delay(std::size_t n)
{
    std::chrono::milliseconds wait{0};
    if (c_.CBandwidthLimit > 0) {
        const std::uint32_t sampling = c_.CBandwidthSampling ? c_.CBandwidthSampling : 1000;
        const std::uint32_t now = tick_now();
        if (now - bw_window_start_ >= sampling) {
            bw_window_start_ = now;
            bw_window_bytes_ = 0;
        }
        bw_window_bytes_ += n;
        const std::uint64_t allowed = std::max<std::uint64_t>(1, std::uint64_t{c_.CBandwidthLimit} * sampling / 1000);
        if (bw_window_bytes_ >= allowed) {
            // Wait for the rest of the window plus the time the excess needs.
            const std::uint64_t excess = bw_window_bytes_ - allowed;
            const std::uint64_t extra = excess * 1000 / c_.CBandwidthLimit;
            wait = std::chrono::milliseconds(sampling - (now - bw_window_start_) + extra);
            bw_window_start_ = now + static_cast<std::uint32_t>(wait.count());
            bw_window_bytes_ = 0;
        }
    }
    TStream* s = c_.ZStreamState != TZStreamState::ftpZStateNone && c_.ZFileStream ? c_.ZFileStream.get() : c_.DataStream.get();
    if (s) wait = std::max(wait, s->PaceAfter(n));
    return wait;
}

void Session::after_pace(std::size_t n, std::function<void()> next)
{
    const auto wait = pace_delay(n);
    if (wait.count() <= 0) return next();
    pace_timer_.expires_after(wait);
    pace_timer_.async_wait([self = shared_from_this(), gen = data_gen_, next = std::move(next)](error_code ec) {
        if (ec || self->closed_ || gen != self->data_gen_) return;
        next();
    });
}

std::size_t transfer_chunk(const TFtpCtrlSocket& c, std::size_t configured)
{
    // Paced transfers move small chunks so that the pace stays even.
    return c.CBandwidthLimit > 0 ? 16384 : std::max<std::size_t>(16384, configured);
}

// ---------------------------------------------------------------- streams

void Session::close_file_streams(bool on_worker, std::function<void()> then)
{
    if (c_.ZStreamState != TZStreamState::ftpZStateNone && c_.ZCompFileDelete && !c_.ZCompFileName.empty()) {
        c_.ZFileStream.reset();
        std::error_code ec;
        fs::remove(c_.ZCompFileName, ec);
    }
    c_.ZFileStream.reset();
    c_.ZStreamState = TZStreamState::ftpZStateNone;
    c_.HasOpenedFile = false;
    TStreamPtr stream = std::move(c_.DataStream);
    if (!stream || !on_worker || !srv_.workers) {
        stream.reset();
        return then();
    }
    // Releasing a host's upload stream may copy a whole file (safe uploads): not on the loop.
    auto holder = std::make_shared<TStreamPtr>(std::move(stream));
    ++pending_releases_;
    asio::post(*srv_.workers, [self = shared_from_this(), holder, then = std::move(then)]() mutable {
        try {
            holder->reset();
        } catch (...) {
        }
        asio::post(self->loop_.io, [self, then = std::move(then)] {
            --self->pending_releases_;
            then();
            self->maybe_finish_close();
        });
    });
}

// ---------------------------------------------------------------- uploads

void Session::prepare_receive()
{
    c_.SetAbortingTransfer(false);
    c_.TransferError = "Transfer Ok";
    xfer_kind_ = c_.CurCmdType;
    if (c_.PassiveMode) {
        handlers_ = DataHandlers::upload;
        if (c_.PassiveConnected) {
            // Run after the "150" reply has been queued.
            asio::post(loop_.io, [self = shared_from_this(), gen = data_gen_] {
                if (self->closed_ || gen != self->data_gen_) return;
                self->run_connected_handler();
            });
        } else {
            c_.PassiveStart = true;
        }
    } else {
        connect_active(DataHandlers::upload);
    }
}

void Session::upload_connected()
{
    c_.DataSessionActive = true;
    c_.ByteCount = 0;
    c_.XferStartTick = tick_now();
    c_.LastTick = c_.XferStartTick;
    c_.ZStreamState = TZStreamState::ftpZStateNone;
    if (!c_.AbortingTransfer() && S().OnStorSessionConnected) S().OnStorSessionConnected(S(), c_, data_info(), 0);
    xfer_buf_.resize(transfer_chunk(c_, S().TransferChunkSize));
    upload_read();
}

void Session::upload_read()
{
    data_.async_read_some(asio::buffer(xfer_buf_),
                          [self = shared_from_this(), gen = data_gen_](error_code ec, std::size_t n) {
                              if (self->closed_ || gen != self->data_gen_) return;
                              if (ec) {
                                  self->close_data_socket();
                                  return self->data_closed(ec == asio::error::eof ? error_code{} : ec);
                              }
                              self->upload_data(n);
                              if (gen != self->data_gen_ || self->closed_) return;
                              self->after_pace(n, [self] { self->upload_read(); });
                          });
}

void Session::open_upload_target()
{
    auto& S = this->S();
    SecurityContext guard(*this);
    std::error_code ec;
    const auto st = fs::status(c_.FilePath, ec);
    std::int64_t size = -1;
    if (!ec && fs::is_regular_file(st)) size = static_cast<std::int64_t>(fs::file_size(c_.FilePath, ec));
    else if (!ec && fs::exists(st)) size = 0;
    std::int64_t pos;
    if ((xfer_kind_ == cmd::APPE && size >= 0) || (c_.RestartPos > 0 && size >= 0)) {
        if (S.OnGetAppendStream) S.OnGetAppendStream(S, c_, c_.FilePath, TFileMode::fmOpenReadWrite, c_.DataStream);
        if (!c_.DataStream) c_.DataStream = OpenFileStream(c_.FilePath, TFileMode::fmOpenReadWrite);
        if (S.Options.has(ftpsCalcMD5OnTheFly) && S.OnMd5Calculated) S.OnMd5Calculated(S, c_, c_.FilePath, "");
        c_.MD5OnTheFlyFlag = false;
        pos = size;
    } else {
        if (S.OnGetPutStream) S.OnGetPutStream(S, c_, c_.FilePath, TFileMode::fmCreate, c_.DataStream);
        if (!c_.DataStream) c_.DataStream = OpenFileStream(c_.FilePath, TFileMode::fmCreate);
        pos = 0;
        c_.MD5OnTheFlyFlag = S.Options.has(ftpsCalcMD5OnTheFly) && c_.CurrTransMode != TFtpTransMode::ftpTransModeZDeflate;
        c_.MD5Digest.clear();
    }
    c_.HasOpenedFile = true;
    std::int64_t now_at = -1;
    if (pos >= c_.RestartPos) now_at = c_.DataStream->Seek(c_.RestartPos);
    if (now_at != c_.RestartPos) throw std::runtime_error("Unable to set resume position in local file");
}

void Session::upload_data(std::size_t n)
{
    if (n == 0 || c_.AbortingTransfer()) return;  // data arriving while aborting is dropped
    auto& S = this->S();
    c_.LastTick = tick_now();
    try {
        if (S.OnStorDataAvailable) S.OnStorDataAvailable(S, c_, data_info(), xfer_buf_.data(), n, 0);
        if (!c_.HasOpenedFile && !c_.FilePath.empty() && !c_.DataStream) open_upload_target();
        if (!c_.DataStream) return;
        c_.ByteCount += static_cast<std::int64_t>(n);
        c_.TotPutBytes += static_cast<std::int64_t>(n);
        if (c_.CurrTransMode == TFtpTransMode::ftpTransModeZDeflate) {
            if (c_.ZStreamState == TZStreamState::ftpZStateNone) {
                std::string name = c_.FilePath;
                for (char& ch : name) {
                    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
                    if (ch == '.' || ch == ':' || ch == '\\' || ch == '/') ch = '_';
                }
                char digits[8];
                std::snprintf(digits, sizeof digits, "%06u", tick_now() % 1000000u);
                std::error_code ec;
                fs::create_directories(S.ZlibWorkDir, ec);
                c_.ZCompFileName = S.ZlibWorkDir + name + "_" + digits + ".zlib";
                c_.ZCompFileDelete = true;
                c_.ZFileStream = OpenFileStream(c_.ZCompFileName, TFileMode::fmCreate);
                c_.ZStreamState = TZStreamState::ftpZStateSaveDecom;
            }
            c_.ZFileStream->Write(xfer_buf_.data(), n);
        } else {
            c_.DataStream->Write(xfer_buf_.data(), n);
        }
        if (c_.MD5OnTheFlyFlag) {
            if (!md5_ctx_) {
                md5_ctx_ = EVP_MD_CTX_new();
                EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(md5_ctx_), EVP_md5(), nullptr);
            }
            EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(md5_ctx_), xfer_buf_.data(), n);
        }
    } catch (const std::exception& e) {
        c_.TransferError = e.what();
        c_.SetAbortingTransfer(true);
        asio::post(loop_.io, [self = shared_from_this(), gen = data_gen_] {
            if (!self->closed_ && gen == self->data_gen_) self->abort_transfer();
        });
    }
}

void Session::upload_closed(error_code ec)
{
    auto& S = this->S();
    if (c_.PassiveMode) release_passive_port();
    c_.DataSessionActive = c_.PassiveStart = c_.PassiveConnected = false;
    c_.RestartPos = 0;
    c_.DataPort = "ftp-data";
    xfer_buf_.clear();
    xfer_buf_.shrink_to_fit();
    if (c_.AbortingTransfer() && c_.TransferError.empty()) return close_file_streams(true, [] {});
    std::string reply;
    if (c_.AbortingTransfer()) reply = "426 Connection closed; " + c_.TransferError + ".";
    else if (ec) reply = "426 Connection closed; transfer aborted. Error " + ec.message();
    else if (xfer_kind_ == cmd::STOU) reply = "250 '" + c_.FileName + "': file created.";
    else reply = "226 File received ok";
    if (c_.CurrTransMode == TFtpTransMode::ftpTransModeZDeflate && c_.ZStreamState == TZStreamState::ftpZStateSaveDecom &&
        c_.ZFileStream && c_.ZFileStream->Size() > 0 && c_.DataStream && !c_.AbortingTransfer() && !ec) {
        return mode_z_decompress_start(reply);
    }
    const bool md5 = c_.MD5OnTheFlyFlag;
    if (md5_ctx_) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(md5_ctx_), digest, &len);
        static const char* hex = "0123456789ABCDEF";
        c_.MD5Digest.clear();
        for (unsigned int k = 0; k < len; ++k) {
            c_.MD5Digest += hex[digest[k] >> 4];
            c_.MD5Digest += hex[digest[k] & 15];
        }
    }
    free_md5(md5_ctx_);
    const std::string path = c_.FilePath;
    c_.MD5OnTheFlyFlag = false;
    const TDataSocketInfo info = data_info();
    const int err = ec.value();
    close_file_streams(true, [self = shared_from_this(), reply, md5, path, info, err] {
        auto& S = self->S();
        try {
            if (S.OnStorSessionClosed) S.OnStorSessionClosed(S, self->c_, info, err);
            if (md5 && S.OnMd5Calculated) S.OnMd5Calculated(S, self->c_, path, self->c_.MD5Digest);
        } catch (const std::exception& e) {
            self->Display(std::string("OnStorSessionClosed: ") + e.what());
        }
        self->SendAnswer(reply);
    });
    (void)S;
}

// ---------------------------------------------------------------- downloads

void Session::DoStartSendData(std::string& answer)
{
    auto& S = this->S();
    c_.HashStartPos = c_.HashEndPos = 0;
    c_.ZStreamState = TZStreamState::ftpZStateNone;
    c_.ZCompInfo.clear();
    try {
        if (!c_.HasOpenedFile && !c_.FilePath.empty() && !c_.DataStream) {
            SecurityContext guard(*this);
            std::error_code ec;
            if (!fs::is_regular_file(c_.FilePath, ec)) {
                answer = "550 '" + ClientVisiblePath(c_.FilePath) + "': no such file or directory.";
                return;
            }
            if (S.OnGetGetStream) S.OnGetGetStream(S, c_, c_.FilePath, TFileMode::fmOpenRead, c_.DataStream);
            if (!c_.DataStream) c_.DataStream = OpenFileStream(c_.FilePath, TFileMode::fmOpenRead);
            // A restart offset beyond the end cannot be resumed: refuse instead of sending nothing.
            const bool beyond = c_.RestartPos > c_.DataStream->Size();
            if (beyond || c_.DataStream->Seek(c_.RestartPos) != c_.RestartPos) {
                answer = "501 Cannot RETR. Unable to set resume position in local file";
                close_file_streams(false, [] {});
                return;
            }
            c_.HasOpenedFile = true;
        }
        if (!c_.DataStream) {
            answer = "501 Cannot RETR. Failed to open local file";
            return;
        }
        c_.LastTick = tick_now();
        if (c_.CurrTransMode == TFtpTransMode::ftpTransModeStream) {
            // Sending starts once the "150" reply (queued after this returns) has left.
            asio::post(loop_.io, [self = shared_from_this()] {
                if (self->closed_) return;
                self->after_flush([self] {
                    if (!self->closed_) self->start_sending();
                });
            });
            return;
        }
        mode_z_compress_start(answer);
    } catch (const std::exception& e) {
        answer = std::string("501 Cannot RETR. ") + e.what();
        close_file_streams(false, [] {});
    }
}

void Session::start_sending()
{
    c_.SetAbortingTransfer(false);
    c_.DataSent = false;
    c_.TransferError = "Transfer Ok";
    xfer_kind_ = c_.CurCmdType;
    if (c_.PassiveMode) {
        handlers_ = DataHandlers::download;
        if (c_.PassiveConnected) download_connected({});
        else c_.PassiveStart = true;
    } else {
        connect_active(DataHandlers::download);
    }
}

void Session::download_connected(error_code ec)
{
    auto& S = this->S();
    c_.DataSessionActive = !ec;
    if (c_.AbortingTransfer()) return drain_data();
    if (S.OnRetrSessionConnected) S.OnRetrSessionConnected(S, c_, data_info(), ec.value());
    c_.ByteCount = 0;
    c_.XferStartTick = tick_now();
    c_.LastTick = c_.XferStartTick;
    xfer_buf_.resize(transfer_chunk(c_, S.TransferChunkSize));
    download_send_chunk();
}

bool Session::download_sendfile()
{
    // Zero-copy path: our own plain file stream, stream mode, no pacing.
    if (c_.ZStreamState == TZStreamState::ftpZStateSaveComp || !c_.DataStream || c_.CBandwidthLimit > 0) return false;
    const int fd = c_.DataStream->NativeHandle();
    if (fd < 0) return false;
    error_code ec;
    if (!data_.native_non_blocking()) data_.native_non_blocking(true, ec);
    off_t offset = static_cast<off_t>(c_.DataStream->Position());
    ssize_t n;
    int err = 0;
    {
        SecurityContext guard(*this);
        n = ::sendfile(data_.native_handle(), fd, &offset, xfer_buf_.size());
        err = n < 0 ? errno : 0;
    }
    c_.LastTick = tick_now();
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
        data_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), gen = data_gen_](error_code wec) {
            if (self->closed_ || gen != self->data_gen_) return;
            if (wec) return self->download_sent(wec, 0);
            self->download_send_chunk();
        });
        return true;
    }
    if (n < 0) {
        if (err == EINVAL || err == ENOSYS) return false;  // not for this file: copy instead
        download_sent(error_code(err, boost::system::system_category()), 0);
        return true;
    }
    if (n == 0) return false;  // the end: the ordinary path finishes the transfer
    c_.DataStream->Seek(offset);
    c_.ByteCount += n;
    c_.TotGetBytes += n;
    // Continue from the loop, not recursively.
    asio::post(loop_.io, [self = shared_from_this(), gen = data_gen_, n] {
        if (self->closed_ || gen != self->data_gen_) return;
        self->download_sent({}, static_cast<std::size_t>(n));
    });
    return true;
}

void Session::download_send_chunk()
{
    try {
        if (download_sendfile()) return;
    } catch (const std::exception& e) {
        c_.TransferError = e.what();
        c_.SetAbortingTransfer(true);
        asio::post(loop_.io, [self = shared_from_this(), gen = data_gen_] {
            if (!self->closed_ && gen == self->data_gen_) self->abort_transfer();
        });
        return;
    }
    std::size_t n = 0;
    try {
        SecurityContext guard(*this);
        TStream* s = c_.ZStreamState == TZStreamState::ftpZStateSaveComp ? c_.ZFileStream.get() : c_.DataStream.get();
        if (s) n = s->Read(xfer_buf_.data(), xfer_buf_.size());
    } catch (const std::exception& e) {
        c_.TransferError = e.what();
        c_.SetAbortingTransfer(true);
        asio::post(loop_.io, [self = shared_from_this(), gen = data_gen_] {
            if (!self->closed_ && gen == self->data_gen_) self->abort_transfer();
        });
        return;
    }
    c_.LastTick = tick_now();
    if (n == 0) {
        if (c_.DataSent) return;
        c_.DataSent = true;
        // All sent: end our side and close. The kernel still delivers what is queued, and the
        // final reply does not wait for the client to close its side (some clients wait for
        // the reply first).
        error_code ec;
        data_.shutdown(tcp::socket::shutdown_send, ec);
        close_data_socket();
        return data_closed({});
    }
    c_.ByteCount += static_cast<std::int64_t>(n);
    c_.TotGetBytes += static_cast<std::int64_t>(n);
    asio::async_write(data_, asio::buffer(xfer_buf_.data(), n),
                      [self = shared_from_this(), gen = data_gen_](error_code ec, std::size_t sent) {
                          if (self->closed_ || gen != self->data_gen_) return;
                          self->download_sent(ec, sent);
                      });
}

void Session::download_sent(error_code ec, std::size_t n)
{
    auto& S = this->S();
    try {
        if (!c_.AbortingTransfer() && S.OnRetrDataSent) S.OnRetrDataSent(S, c_, data_info(), ec.value());
        if (ec) throw std::runtime_error("Send Error - " + ec.message());
    } catch (const std::exception& e) {
        c_.TransferError = e.what();
        c_.SetAbortingTransfer(true);
        SendAnswer(std::string("426 Connection closed; ") + e.what() + ".");
        return abort_transfer();
    }
    after_pace(n, [self = shared_from_this()] { self->download_send_chunk(); });
}

void Session::download_closed(error_code ec)
{
    auto& S = this->S();
    if (c_.PassiveMode) release_passive_port();
    c_.DataSessionActive = c_.PassiveStart = c_.PassiveConnected = false;
    c_.RestartPos = 0;
    c_.DataPort = "ftp-data";
    xfer_buf_.clear();
    xfer_buf_.shrink_to_fit();
    close_file_streams(false, [] {});
    if (c_.AbortingTransfer() && c_.TransferError.empty()) return;
    std::string reply;
    if (c_.AbortingTransfer()) reply = "501 Cannot RETR. " + c_.TransferError;
    else if (ec) reply = "501 Cannot RETR. Error - " + ec.message();
    else reply = "226 File sent ok" + c_.ZCompInfo;
    SendAnswer(reply);
    if (S.OnRetrSessionClosed) {
        try {
            S.OnRetrSessionClosed(S, c_, data_info(), ec.value());
        } catch (const std::exception& e) {
            Display(std::string("OnRetrSessionClosed: ") + e.what());
        }
    }
}

void Session::ArmFailedTransfer(const std::string& answer, bool upload)
{
    if (!c_.PassiveMode || answer.starts_with("15")) return;
    // The client will still connect to its passive port: accept that connection and ignore it.
    c_.TransferError.clear();
    c_.SetAbortingTransfer(true);
    handlers_ = upload ? DataHandlers::upload : DataHandlers::download;
    if (c_.PassiveConnected) {
        asio::post(loop_.io, [self = shared_from_this(), gen = data_gen_] {
            if (!self->closed_ && gen == self->data_gen_) self->run_connected_handler();
        });
    } else {
        c_.PassiveStart = true;
    }
}

}  // namespace korvel::ftp::engine
