#pragma once
// `tftp_filestream`: the file stream the program hands the engine for every download and upload.
// It reads and writes the file through the engine's buffered file stream and adds the program's
// duties:
//  * the account's speed limit: a token bucket (common/rate_limiter) that tells the engine how
//    long to wait after each chunk (PaceAfter; the engine waits on a timer, never by sleeping)
//    and how big a chunk may be (PaceChunk);
//  * downloads hand the engine the file's descriptor, so they go by sendfile (SentDirect counts
//    what went);
//  * the transfer list: an entry from the first read or write until the stream is released,
//    its position brought up to date at most every 100 ms;
//  * at release: the bytes into the statistics, a download into the file monitoring, and for a
//    safe upload the temporary file in the place of the target (atomically; a failed write
//    leaves the target as it was and removes the temporary file).
//
// The engine owns the stream and uses it from one thread at a time; release (Close or the
// destructor) may copy a whole file, so the engine releases upload streams on its worker pool.
// The shared lists take their own locks, one after the other, never two at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/rate_limiter.hpp"
#include "ftp/engine/hooks.hpp"

namespace korvel::logging { class Statistics; class TSpecialFile; }

namespace korvel::ftp::policy {

class Tftptransferlist;

// The lists a stream reports to; they outlive every stream.
struct TransferReporting {
    Tftptransferlist& transfers;
    logging::Statistics& statistics;
    logging::TSpecialFile& monitored;
};

class tftp_filestream final : public engine::TStream {
public:
    using Clock = std::function<common::RateLimiter::Clock::time_point()>;

    // Opens `filename` in `mode` (throws std::runtime_error with the system's reason, and then
    // nothing is reported and no file is replaced). `origfilename` is the file the client named:
    // when it differs from `filename` (a safe upload's temporary file), the stream replaces it at
    // release, and for a mode that keeps content (appends, restarts) its bytes around the ones
    // written then fill `filename` first. A negative `limit` counts as none.
    tftp_filestream(TransferReporting lists, std::string address, std::string user, std::string filename,
                    engine::TFileMode mode, std::int64_t limit, std::int64_t forcedsize, std::string origfilename,
                    Clock clock = common::RateLimiter::Clock::now);
    ~tftp_filestream() override;  // Close() unless it ran; errors are dropped here

    std::size_t Read(char* buffer, std::size_t count) override;
    void Write(const char* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t position) override;
    std::int64_t Position() const override;
    std::int64_t Size() const override;
    std::chrono::milliseconds PaceAfter(std::size_t count) override;
    std::size_t PaceChunk() const override { return limiter_.chunk(); }
    // Downloads go from the file to the socket without a copy (sendfile), limited or not.
    int NativeHandle() const override;
    void SentDirect(std::size_t count) override;

    // Release: accounting, closing the file (a failed last write throws), then the safe upload's
    // replacement (a failure throws). Runs once; later calls do nothing.
    void Close() override;

    // The fields of the stream, readable for views and tests.
    std::int32_t fid = 0;
    std::int64_t fbytespersecond = 0;
    std::string faddress;
    std::string fuser;
    std::string ffilename;
    std::string forigfilename;
    std::int64_t fbytesread = 0;
    std::int64_t fbyteswritten = 0;
    std::uint32_t fstarttime = 0;
    std::int64_t fsize = 0;

private:
    void report_progress();
    void account();

    TransferReporting lists_;
    engine::TStreamPtr file_;
    Clock clock_;
    common::RateLimiter limiter_;
    bool reading_ = false;  // opened for reading: a download
    bool keeps_original_ = false;  // a safe append or restart: the old bytes around the new ones
    std::int64_t written_from_ = 0, written_to_ = 0;  // the range this stream wrote
    bool failed_ = false;   // a write or the last flush failed: a safe upload keeps the old target
    static constexpr std::uint32_t kReportInterval = 100;  // ms between two transfer-list updates
    bool reported_ = false;
    std::uint32_t last_report_ = 0;
    bool closed_ = false;
};

// The speed-limited stream a stream hook hands the engine (OnGetGetStream and the others):
// `path` opened in `mode`, or, for uploads with `safe` set, a new temporary file in `temp_folder`
// that replaces `path` at release.
engine::TStreamPtr open_transfer_stream(TransferReporting lists, const std::string& address, const std::string& user,
                                        const std::string& path, engine::TFileMode mode, std::int64_t limit,
                                        bool safe, const std::string& temp_folder);

}  // namespace korvel::ftp::policy
