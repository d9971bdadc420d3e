#pragma once
// Internal to the engine (includes Asio): the transfer of a session — an upload or a download
// over the session's data channel. It owns what lives for one transfer: the handlers installed on
// the data connection, the transfer buffer, the pace, the file streams' release, the upload's
// claim on its file, the on-the-fly MD5 and the MODE Z compression around the stream.
//
// Threads and ownership: one per session, a part of it, on the session's loop. Every completion
// it starts holds the session (and so the transfer) and checks whether the session has closed
// and whether the data connection is still the one it started on (DataChannel::generation).

#include <boost/asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ftp/engine/data_channel.hpp"
#include "ftp/engine/ftp_ctrl_socket.hpp"
#include "ftp/engine/transfer_buffers.hpp"
#include "ftp/engine/upload_claims.hpp"

namespace korvel::ftp::engine {

class Session;
struct Loop;

// The kind of handlers installed on the data socket.
enum class DataHandlers { none, upload, download };

class Transfer {
public:
    Transfer(Session& session, Loop& loop, TFtpCtrlSocket& client, DataChannel& data);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    DataHandlers handlers() const { return handlers_; }
    // The upload's data is in; its file is being completed (the client's next lines wait).
    bool reply_pending() const { return upload_reply_pending_; }
    // Streams being released on the worker pool (the session's close waits for them).
    int releases_pending() const { return pending_releases_; }

    // Uploads: the file the upload writes (false, with `answer` set, while another upload writes
    // it), then the data connection readied for `FilePath` (after the "150" reply).
    bool claim_target(const std::string& path, std::string& answer);
    void prepare_receive();
    // Downloads: sending `DataStream` (SessionServices::DoStartSendData).
    void start_download(std::string& answer);
    // A transfer command failed in passive mode: accept and ignore the client's connection.
    void arm_failed(const std::string& answer, bool upload);
    // The passive connection has come and a transfer waits for it.
    void run_connected_handler();
    // Shut down and close the data connection now; the closed handler gives the final reply.
    void abort();
    // Fail the transfer with `error`; the abort follows once the running handler has returned.
    void abort_transfer_soon(const std::string& error);
    // Passive mode is left: a transfer still waiting for (or swallowing) the old connection is
    // abandoned with it.
    void abandon();
    void close_file_streams(bool on_worker, std::function<void()> then);
    void cancel_pace() { pace_timer_.cancel(); }

private:
    TFtpServer& S();

    void connect_active(DataHandlers kind);
    void upload_connected();
    void upload_read();
    void upload_data(const char* bytes, std::size_t n);
    void open_upload_target();
    void upload_closed(error_code ec);
    void upload_replied();                     // an upload's final reply has been queued
    void start_sending();
    void download_connected(error_code ec);
    void download_send_chunk();
    bool download_sendfile();
    void download_sent(error_code ec, std::size_t n);
    void download_closed(error_code ec);
    void end_data_session();                   // the first step of upload_closed and download_closed
    void drain_data();
    void retire_data_ops();                    // a new transfer takes over the data connection
    // A transfer moves `chunk` bytes per socket read or write; its buffer, when it needs one
    // (not while a download goes by sendfile), comes from the loop's pool.
    void set_chunk(std::size_t chunk);
    TransferBuffer& buffer();
    void data_closed(error_code ec);           // runs the installed closed handler
    void close_data_socket();
    void reset_data_session_state();           // the data socket went without its closed handler
    // As close_file_streams, completing the streams first (TStream::Close): `then` gets the text
    // of a failure to complete them, "" when all went well. The upload's claim on its file ends
    // once its stream is closed.
    void release_file_streams(bool on_worker, std::function<void(const std::string& failure)> then);
    std::chrono::milliseconds pace_delay(std::size_t n);
    std::size_t chunk_size() const;  // bytes per socket read or write: the chunk, or a paced stream's chunk
    void after_pace(std::size_t n, std::function<void()> next);
    TDataSocketInfo data_info() const { return data_.info(); }
    // MODE Z (mode_z.cpp).
    void mode_z_compress_start(std::string& answer);
    // The compressed copy: the one the host's OnUpCompressFile made (`done`), or a COMPRESS job.
    void mode_z_compress_job(bool done, std::string& answer);
    void mode_z_decompress_start(const std::string& reply);

    Session& s_;
    Loop& loop_;
    TFtpCtrlSocket& c_;
    DataChannel& data_;

    DataHandlers handlers_ = DataHandlers::none;
    std::uint8_t xfer_kind_ = 0; // CurCmdType of the command that started the transfer
    std::size_t chunk_ = 0;
    // Taken at the first copy of a transfer, dropped when it ends. Every read or write on the data
    // socket holds the buffer it uses, so a buffer never goes back to the pool (or away) while the
    // system may still fill it.
    std::shared_ptr<TransferBuffer> xfer_buf_;
    asio::steady_timer pace_timer_;
    std::uint32_t bw_window_start_ = 0;
    std::uint64_t bw_window_bytes_ = 0;
    bool upload_reply_pending_ = false;
    std::optional<UploadClaim> upload_claim_;  // the file the session's upload writes
    bool send_failed_ = false;    // the download's data connection failed under a send: one 426 ends it
    int pending_releases_ = 0;
    void* md5_ctx_ = nullptr;     // on-the-fly MD5 of an upload (EVP_MD_CTX)
};

}  // namespace korvel::ftp::engine
