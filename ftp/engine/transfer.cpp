// The transfer of a session: the life of an upload or a download over the session's data channel
// (pacing, chunking, the file streams, the upload and download handlers, the on-the-fly MD5),
// and the handlers of the data connection it runs on (active connect, close, drain and abort).

#include <array>
#include <cerrno>
#include <filesystem>
#include <openssl/evp.h>

#include "common/number_format.hpp"
#include "common/unexpected_error.hpp"
#include "ftp/engine/file_stream.hpp"
#include "ftp/engine/transfer.hpp"

#include "ftp/engine/session.hpp"

namespace korvel::ftp::engine {

namespace fs = std::filesystem;

void free_md5(void*& ctx)
{
    if (ctx) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx));
    ctx = nullptr;
}

Transfer::Transfer(Session& session, Loop& loop, TFtpCtrlSocket& client, DataChannel& data)
    : s_(session), loop_(loop), c_(client), data_(data), pace_timer_(loop.io)
{
}

Transfer::~Transfer() { free_md5(md5_ctx_); }

TFtpServer& Transfer::S() { return s_.S(); }

void Transfer::abandon()
{
    close_data_socket();
    if (handlers_ != DataHandlers::none) close_file_streams(true, [] {});
    handlers_ = DataHandlers::none;
    reset_data_session_state();
}

// ---------------------------------------------------------------- pacing

std::chrono::milliseconds Transfer::pace_delay(std::size_t n)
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
    // The host's stream carries the account's limit, also while MODE Z moves a compressed copy.
    if (c_.DataStream) wait = std::max(wait, c_.DataStream->PaceAfter(n));
    return wait;
}

std::size_t Transfer::chunk_size() const
{
    std::size_t chunk = chunk_;
    if (c_.DataStream && c_.DataStream->PaceChunk() > 0) chunk = std::min(chunk, c_.DataStream->PaceChunk());
    return chunk;
}

void Transfer::after_pace(std::size_t n, std::function<void()> next)
{
    const auto wait = pace_delay(n);
    if (wait.count() <= 0) return next();
    pace_timer_.expires_after(wait);
    pace_timer_.async_wait([self = s_.shared_from_this(), gen = data_.generation(), next = std::move(next)](error_code ec) {
        if (ec || self->closed_ || gen != self->data_.generation()) return;
        next();
    });
}

std::size_t transfer_chunk(const TFtpCtrlSocket& c, std::size_t configured)
{
    // Paced transfers move small chunks so that the pace stays even.
    return c.CBandwidthLimit > 0 ? 16384 : std::max<std::size_t>(16384, configured);
}

// Ends the transfer as failed with `error`, once the handler that found it has returned.
void Transfer::abort_transfer_soon(const std::string& error)
{
    c_.TransferError = error;
    c_.SetAbortingTransfer(true);
    asio::post(loop_.io, [self = s_.shared_from_this(), gen = data_.generation()] {
        if (!self->closed_ && gen == self->data_.generation()) self->transfer_.abort();
    });
}

// ---------------------------------------------------------------- streams

void Transfer::close_file_streams(bool on_worker, std::function<void()> then)
{
    release_file_streams(on_worker, [then = std::move(then)](const std::string&) { then(); });
}

namespace {
// Completes and frees a stream; the text of a failure to complete it, "" when none.
std::string complete_stream(TStreamPtr& stream)
{
    std::string failure;
    try {
        if (stream) stream->Close();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "Unknown error";
    }
    try {
        stream.reset();
    } catch (...) {
        common::report_unexpected_error("the release of a transfer stream");
    }
    return failure;
}
}  // namespace

void Transfer::release_file_streams(bool on_worker, std::function<void(const std::string& failure)> then)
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
    std::optional<UploadClaim> claim = std::move(upload_claim_);
    upload_claim_.reset();
    if (!stream || !on_worker || !s_.srv_.workers) {
        const std::string failure = complete_stream(stream);
        claim.reset();
        return then(failure);
    }
    // Completing a host's upload stream may copy a whole file (safe uploads): not on the loop.
    auto holder = std::make_shared<TStreamPtr>(std::move(stream));
    auto claim_holder = std::make_shared<std::optional<UploadClaim>>(std::move(claim));
    ++pending_releases_;
    asio::post(*s_.srv_.workers, [self = s_.shared_from_this(), holder, claim_holder, then = std::move(then)]() mutable {
        auto failure = std::make_shared<std::string>(complete_stream(*holder));
        claim_holder->reset();  // the file is whole: another upload may write it now
        asio::post(self->loop_.io, [self, failure, then = std::move(then)] {
            --self->transfer_.pending_releases_;
            then(*failure);
            self->maybe_finish_close();
        });
    });
}

// ---------------------------------------------------------------- uploads

bool Transfer::claim_target(const std::string& path, std::string& answer)
{
    upload_claim_ = UploadClaim::take(path);
    if (upload_claim_) return true;
    answer = "450 File busy: another upload is writing '" + s_.ClientVisiblePath(path) + "'.";
    return false;
}

void Transfer::prepare_receive()
{
    c_.SetAbortingTransfer(false);
    c_.TransferError = "Transfer Ok";
    xfer_kind_ = c_.CurCmdType;
    if (c_.PassiveMode) {
        handlers_ = DataHandlers::upload;
        if (c_.PassiveConnected) {
            // Run after the "150" reply has been queued.
            asio::post(loop_.io, [self = s_.shared_from_this(), gen = data_.generation()] {
                if (self->closed_ || gen != self->data_.generation()) return;
                self->transfer_.run_connected_handler();
            });
        } else {
            c_.PassiveStart = true;
        }
    } else {
        connect_active(DataHandlers::upload);
    }
}

void Transfer::upload_connected()
{
    retire_data_ops();
    c_.DataSessionActive = true;
    c_.ByteCount = 0;
    c_.XferStartTick = tick_now();
    c_.LastTick = c_.XferStartTick;
    c_.ZStreamState = TZStreamState::ftpZStateNone;
    if (!c_.AbortingTransfer() && S().OnStorSessionConnected) S().OnStorSessionConnected(S(), c_, data_info(), 0);
    set_chunk(transfer_chunk(c_, S().TransferChunkSize));
    upload_read();
}

void Transfer::upload_read()
{
    char* into = buffer().data();  // before the handler below takes its hold on the buffer
    data_.read_some(asio::buffer(into, chunk_size()),
                    [self = s_.shared_from_this(), gen = data_.generation(), buf = xfer_buf_](error_code ec, std::size_t n) {
                        if (self->closed_ || gen != self->data_.generation()) return;
                        if (ec == asio::error::eof) {
                            // All in: a protected connection answers the client's close_notify.
                            return self->notify_data_close([self] {
                                self->transfer_.close_data_socket();
                                self->transfer_.data_closed({});
                            });
                        }
                        if (ec) {
                            self->transfer_.close_data_socket();
                            return self->transfer_.data_closed(ec);
                        }
                        self->transfer_.upload_data(buf->data(), n);
                        if (gen != self->data_.generation() || self->closed_) return;
                        self->transfer_.after_pace(n, [self] { self->transfer_.upload_read(); });
                    });
}

void Transfer::open_upload_target()
{
    auto& S = s_.S();
    SecurityContext guard(s_);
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

void Transfer::upload_data(const char* bytes, std::size_t n)
{
    if (n == 0 || c_.AbortingTransfer()) return;  // data arriving while aborting is dropped
    auto& S = s_.S();
    c_.LastTick = tick_now();
    try {
        if (S.OnStorDataAvailable) S.OnStorDataAvailable(S, c_, data_info(), bytes, n, 0);
        if (!c_.HasOpenedFile && !c_.FilePath.empty() && !c_.DataStream) open_upload_target();
        if (!c_.DataStream) return;
        c_.ByteCount += static_cast<std::int64_t>(n);
        c_.TotPutBytes += static_cast<std::int64_t>(n);
        if (c_.CurrTransMode == TFtpTransMode::ftpTransModeZDeflate) {
            if (c_.ZStreamState == TZStreamState::ftpZStateNone) {
                const std::string name = zlib_temp_name(c_.FilePath);
                std::error_code ec;
                fs::create_directories(S.ZlibWorkDir, ec);
                c_.ZCompFileName = S.ZlibWorkDir + name;
                c_.ZCompFileDelete = true;
                c_.ZFileStream = OpenFileStream(c_.ZCompFileName, TFileMode::fmCreate);
                c_.ZStreamState = TZStreamState::ftpZStateSaveDecom;
            }
            c_.ZFileStream->Write(bytes, n);
        } else {
            c_.DataStream->Write(bytes, n);
        }
        if (c_.MD5OnTheFlyFlag) {
            if (!md5_ctx_) {
                md5_ctx_ = EVP_MD_CTX_new();
                EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(md5_ctx_), EVP_md5(), nullptr);
            }
            EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(md5_ctx_), bytes, n);
        }
    } catch (const std::exception& e) {
        abort_transfer_soon(e.what());
    }
}

// The data connection of a transfer is over: the passive port goes back to the table, the
// session's transfer state is reset for the next command and the buffer is freed.
void Transfer::end_data_session()
{
    if (c_.PassiveMode) s_.release_passive_port();
    reset_data_session_state();
    c_.RestartPos = 0;
    c_.DataPort = "ftp-data";
    xfer_buf_.reset();
}

void Transfer::upload_replied()
{
    upload_reply_pending_ = false;
    s_.resume_lines();
}

void Transfer::upload_closed(error_code ec)
{
    auto& S = s_.S();
    // A clean close before any data is an empty file: the target is created (or emptied, as its
    // open mode says) all the same, as for every other upload. Before the restart offset is reset.
    if (!c_.AbortingTransfer() && !ec && !c_.HasOpenedFile && !c_.FilePath.empty() && !c_.DataStream) {
        try {
            open_upload_target();
        } catch (const std::exception& e) {
            c_.TransferError = e.what();
            c_.SetAbortingTransfer(true);
        }
    }
    end_data_session();
    // Until the final reply has gone out, after the file is complete, the client's next command
    // lines wait.
    upload_reply_pending_ = true;
    if (c_.AbortingTransfer() && c_.TransferError.empty())
        return close_file_streams(true, [self = s_.shared_from_this()] { self->transfer_.upload_replied(); });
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
    if (md5 && !md5_ctx_ && !c_.AbortingTransfer()) {  // no data came: the digest of nothing
        md5_ctx_ = EVP_MD_CTX_new();
        EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(md5_ctx_), EVP_md5(), nullptr);
    }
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
    const bool complete = reply.starts_with("2");
    release_file_streams(true, [self = s_.shared_from_this(), reply, md5, path, info, err,
                                complete](const std::string& failure) {
        auto& server = self->S();
        // The last buffered bytes or the close may fail (a full disk): then the upload failed,
        // whatever the data connection said.
        const bool failed = complete && !failure.empty();
        try {
            if (server.OnStorSessionClosed) server.OnStorSessionClosed(server, self->c_, info, failed ? EIO : err);
            if (md5 && !failed && server.OnMd5Calculated) server.OnMd5Calculated(server, self->c_, path, self->c_.MD5Digest);
        } catch (const std::exception& e) {
            self->Display(std::string("OnStorSessionClosed: ") + e.what());
        }
        self->SendAnswer(failed ? upload_failure_reply(failure) : reply);
        self->transfer_.upload_replied();
    });
    (void)S;
}

std::string upload_failure_reply(const std::string& failure)
{
    return "451 Failure writing to local file. " + failure;
}

// ---------------------------------------------------------------- downloads

void Transfer::start_download(std::string& answer)
{
    auto& S = s_.S();
    c_.HashStartPos = c_.HashEndPos = 0;
    c_.ZStreamState = TZStreamState::ftpZStateNone;
    c_.ZCompInfo.clear();
    try {
        if (!c_.HasOpenedFile && !c_.FilePath.empty() && !c_.DataStream) {
            SecurityContext guard(s_);
            std::error_code ec;
            if (!fs::is_regular_file(c_.FilePath, ec)) {
                answer = "550 '" + s_.ClientVisiblePath(c_.FilePath) + "': no such file or directory.";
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
            asio::post(loop_.io, [self = s_.shared_from_this()] {
                if (self->closed_) return;
                self->after_flush([self] {
                    if (!self->closed_) self->transfer_.start_sending();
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

void Transfer::start_sending()
{
    c_.SetAbortingTransfer(false);
    c_.DataSent = false;
    c_.TransferError = "Transfer Ok";
    send_failed_ = false;
    xfer_kind_ = c_.CurCmdType;
    if (c_.PassiveMode) {
        handlers_ = DataHandlers::download;
        if (c_.PassiveConnected) run_connected_handler();
        else c_.PassiveStart = true;
    } else {
        connect_active(DataHandlers::download);
    }
}

void Transfer::download_connected(error_code ec)
{
    auto& S = s_.S();
    retire_data_ops();
    c_.DataSessionActive = !ec;
    if (c_.AbortingTransfer()) return drain_data();
    if (S.OnRetrSessionConnected) S.OnRetrSessionConnected(S, c_, data_info(), ec.value());
    c_.ByteCount = 0;
    c_.XferStartTick = tick_now();
    c_.LastTick = c_.XferStartTick;
    set_chunk(transfer_chunk(c_, S.TransferChunkSize));
    download_send_chunk();
}

bool Transfer::download_sendfile()
{
    // Zero-copy path: a stream over a plain file, stream mode, no engine-wide bandwidth limit
    // (a paced host stream still paces it).
    if (c_.ZStreamState == TZStreamState::ftpZStateSaveComp || !c_.DataStream || c_.CBandwidthLimit > 0) return false;
    const int fd = c_.DataStream->NativeHandle();
    if (fd < 0) return false;
    off_t offset = static_cast<off_t>(c_.DataStream->Position());
    ssize_t n;
    int err = 0;
    {
        SecurityContext guard(s_);
        n = data_.send_file(fd, offset, chunk_size(), err);
    }
    c_.LastTick = tick_now();
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
        data_.wait_writable([self = s_.shared_from_this(), gen = data_.generation()](error_code wec) {
            if (self->closed_ || gen != self->data_.generation()) return;
            if (wec) return self->transfer_.download_sent(wec, 0);
            self->transfer_.download_send_chunk();
        });
        return true;
    }
    if (n < 0) {
        if (err == EINVAL || err == ENOSYS) return false;  // not for this file: copy instead
        download_sent(error_code(err, boost::system::system_category()), 0);
        return true;
    }
    if (n == 0) return false;  // the end: the ordinary path finishes the transfer
    c_.DataStream->SentDirect(static_cast<std::size_t>(n));
    c_.ByteCount += n;
    c_.TotGetBytes += n;
    // Continue from the loop, not recursively.
    asio::post(loop_.io, [self = s_.shared_from_this(), gen = data_.generation(), n] {
        if (self->closed_ || gen != self->data_.generation()) return;
        self->transfer_.download_sent({}, static_cast<std::size_t>(n));
    });
    return true;
}

void Transfer::download_send_chunk()
{
    try {
        if (download_sendfile()) return;
    } catch (const std::exception& e) {
        abort_transfer_soon(e.what());
        return;
    }
    std::size_t n = 0;
    try {
        SecurityContext guard(s_);
        TStream* s = c_.ZStreamState == TZStreamState::ftpZStateSaveComp ? c_.ZFileStream.get() : c_.DataStream.get();
        if (s) n = s->Read(buffer().data(), chunk_size());
    } catch (const std::exception& e) {
        abort_transfer_soon(e.what());
        return;
    }
    c_.LastTick = tick_now();
    if (n == 0) {
        if (c_.DataSent) return;
        c_.DataSent = true;
        // All sent: end our side and close. The kernel still delivers what is queued, and the
        // final reply does not wait for the client to close its side (some clients wait for
        // the reply first).
        return s_.notify_data_close([self = s_.shared_from_this()] {
            self->data_.shutdown_send();
            self->transfer_.close_data_socket();
            self->transfer_.data_closed({});
        });
    }
    c_.ByteCount += static_cast<std::int64_t>(n);
    c_.TotGetBytes += static_cast<std::int64_t>(n);
    data_.write(asio::buffer(xfer_buf_->data(), n),
                [self = s_.shared_from_this(), gen = data_.generation(), buf = xfer_buf_](error_code ec, std::size_t sent) {
                    if (self->closed_ || gen != self->data_.generation()) return;
                    self->transfer_.download_sent(ec, sent);
                });
}

void Transfer::download_sent(error_code ec, std::size_t n)
{
    auto& S = s_.S();
    try {
        if (!c_.AbortingTransfer() && S.OnRetrDataSent) S.OnRetrDataSent(S, c_, data_info(), ec.value());
        if (ec) throw std::runtime_error("Send Error - " + ec.message());
    } catch (const std::exception& e) {
        // The closed handler gives the transfer its one final reply: a second one would answer
        // the client's next command (NOOP got "501 Cannot RETR." after the 426).
        c_.TransferError = e.what();
        c_.SetAbortingTransfer(true);
        send_failed_ = true;
        return abort();
    }
    after_pace(n, [self = s_.shared_from_this()] { self->transfer_.download_send_chunk(); });
}

void Transfer::download_closed(error_code ec)
{
    auto& S = s_.S();
    end_data_session();
    close_file_streams(false, [] {});
    if (c_.AbortingTransfer() && c_.TransferError.empty()) return;
    std::string reply;
    if (c_.AbortingTransfer() && send_failed_) reply = "426 Connection closed; " + c_.TransferError + ".";
    else if (c_.AbortingTransfer()) reply = "501 Cannot RETR. " + c_.TransferError;
    else if (ec) reply = "501 Cannot RETR. Error - " + ec.message();
    else reply = "226 File sent ok" + c_.ZCompInfo;
    s_.SendAnswer(reply);
    if (S.OnRetrSessionClosed) {
        try {
            S.OnRetrSessionClosed(S, c_, data_info(), ec.value());
        } catch (const std::exception& e) {
            s_.Display(std::string("OnRetrSessionClosed: ") + e.what());
        }
    }
}

void Transfer::arm_failed(const std::string& answer, bool upload)
{
    if (!c_.PassiveMode || answer.starts_with("15")) return;
    // The client will still connect to its passive port: accept that connection and ignore it.
    c_.TransferError.clear();
    c_.SetAbortingTransfer(true);
    handlers_ = upload ? DataHandlers::upload : DataHandlers::download;
    if (c_.PassiveConnected) {
        asio::post(loop_.io, [self = s_.shared_from_this(), gen = data_.generation()] {
            if (!self->closed_ && gen == self->data_.generation()) self->transfer_.run_connected_handler();
        });
    } else {
        c_.PassiveStart = true;
    }
}

// ---------------------------------------------------------------- the data connection

void Transfer::reset_data_session_state()
{
    c_.DataSessionActive = c_.PassiveStart = c_.PassiveConnected = false;
}

void Transfer::close_data_socket()
{
    data_.close();
    s_.data_handler_waits_ = false;
    pace_timer_.cancel();
}

void Transfer::abort()
{
    const bool had_connection = data_.open() || data_.connecting();
    if (c_.PassiveMode) s_.release_passive_port();
    s_.close_pasv_listener();
    close_data_socket();
    if (had_connection && handlers_ != DataHandlers::none) {
        data_closed({});
    } else {
        handlers_ = DataHandlers::none;
        reset_data_session_state();
        close_file_streams(false, [] {});
    }
}

void Transfer::data_closed(error_code ec)
{
    const DataHandlers h = handlers_;
    handlers_ = DataHandlers::none;
    if (h == DataHandlers::upload) upload_closed(ec);
    else if (h == DataHandlers::download) download_closed(ec);
    // The transfer is over: an abort must not reach into what the session does next (a
    // checksum that stops "when the transfer is aborting", say).
    if (h != DataHandlers::none) c_.SetAbortingTransfer(false);
}

void Transfer::drain_data()
{
    // Wait for the client to close its side; bytes that still come are dropped into a sink of
    // the read's own.
    auto sink = std::make_shared<std::array<char, 4096>>();
    data_.read_some(asio::buffer(*sink),
                    [self = s_.shared_from_this(), gen = data_.generation(), sink](error_code ec, std::size_t) {
                        if (self->closed_ || gen != self->data_.generation()) return;
                        if (!ec) return self->transfer_.drain_data();
                        self->transfer_.close_data_socket();
                        self->transfer_.data_closed(ec == asio::error::eof ? error_code{} : ec);
                    });
}

void Transfer::retire_data_ops()
{
    // A failed transfer's placeholder may still be reading the connection the client opened for
    // it. That read ends here, before the new transfer reads or writes: it must not take the new
    // transfer's bytes, and its completion must not act on the new transfer.
    data_.retire();
    pace_timer_.cancel();
}

void Transfer::set_chunk(std::size_t chunk)
{
    chunk_ = chunk;
    // The old transfer's buffer goes: a cancelled read that still holds it keeps it until it ends.
    xfer_buf_.reset();
}

TransferBuffer& Transfer::buffer()
{
    if (!xfer_buf_) xfer_buf_ = take_transfer_buffer(chunk_);
    return *xfer_buf_;
}

void Transfer::run_connected_handler()
{
    if (!s_.data_tls_ready()) return;  // comes back here when the data connection's handshake is done
    if (handlers_ == DataHandlers::upload) upload_connected();
    else if (handlers_ == DataHandlers::download) download_connected({});
}

void Transfer::connect_active(DataHandlers kind)
{
    close_data_socket();
    handlers_ = kind;
    auto connected = [self = s_.shared_from_this()](error_code ec) {
        if (self->closed_) return;
        if (ec) {
            self->Display("Client data socket connection Error - " + ec.message() + " - " + self->c_.DataAddr + ":" +
                          self->c_.DataPort);
            return self->transfer_.data_closed(ec);
        }
        self->transfer_.run_connected_handler();
    };
    error_code ec;
    const auto addr = asio::ip::make_address(c_.DataAddr, ec);
    // "ftp-data" (no PORT or EPRT yet) is no number.
    const auto port = common::parse_integer(c_.DataPort).value_or(-1);
    if (ec || port <= 0 || port > 65535) {
        const error_code bad = asio::error::make_error_code(asio::error::invalid_argument);
        // The failure is reported by the closed handler, from the loop.
        return data_.fail_connect(bad, [self = s_.shared_from_this(), bad](error_code) {
            if (!self->closed_) self->transfer_.data_closed(bad);
        });
    }
    error_code bec;
    const auto from = asio::ip::make_address(c_.FLocalAddr, bec);
    data_.connect(tcp::endpoint(addr, static_cast<std::uint16_t>(port)), from, std::move(connected));
}

}  // namespace korvel::ftp::engine
