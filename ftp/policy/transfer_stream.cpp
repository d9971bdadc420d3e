#include "ftp/policy/transfer_stream.hpp"

#include <unistd.h>

#include <filesystem>
#include <random>

#include "common/unexpected_error.hpp"
#include "ftp/engine/file_stream.hpp"
#include "ftp/engine/ftp_ctrl_socket.hpp"
#include "ftp/policy/safe_upload.hpp"
#include "ftp/policy/transfer_list.hpp"
#include "logging/monitored_files.hpp"
#include "logging/statistics.hpp"

namespace korvel::ftp::policy {

namespace fs = std::filesystem;

namespace {

std::int32_t random_id()
{
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<std::int32_t>(0, 2147483646)(generator);
}

}  // namespace

tftp_filestream::tftp_filestream(TransferReporting lists, std::string address, std::string user, std::string filename,
                                 engine::TFileMode mode, std::int64_t limit, std::int64_t forcedsize,
                                 std::string origfilename, Clock clock)
    : fbytespersecond(std::max<std::int64_t>(limit, 0)),
      faddress(std::move(address)),
      fuser(std::move(user)),
      ffilename(std::move(filename)),
      forigfilename(origfilename.empty() ? ffilename : std::move(origfilename)),
      fsize(forcedsize),
      lists_(lists),
      clock_(std::move(clock)),
      limiter_(fbytespersecond, clock_())
{
    // Only a mode that keeps the content (an append, a restart offset) needs the old file's bytes
    // around the new ones; a plain overwrite starts empty. They are filled in at release, which
    // the engine runs on its worker pool: no copy holds up the session's loop.
    std::error_code error;
    keeps_original_ = forigfilename != ffilename && mode == engine::TFileMode::fmOpenReadWrite &&
                      fs::is_regular_file(forigfilename, error);
    file_ = engine::OpenFileStream(ffilename, mode);
    reading_ = mode == engine::TFileMode::fmOpenRead;
    fstarttime = engine::tick_now();
    do fid = random_id();
    while (!lists_.transfers.transferidfree(fid));
}

tftp_filestream::~tftp_filestream()
{
    try {
        Close();
    } catch (...) {
        // Released without Close: the engine has no reply left to carry the error.
        common::report_unexpected_error("the release of \"" + ffilename + "\"");
    }
}

std::size_t tftp_filestream::Read(char* buffer, std::size_t count)
{
    const std::size_t n = file_->Read(buffer, count);
    fbytesread += static_cast<std::int64_t>(n);
    report_progress();
    return n;
}

void tftp_filestream::Write(const char* buffer, std::size_t count)
{
    const std::int64_t at = file_->Position();
    try {
        file_->Write(buffer, count);
    } catch (...) {
        failed_ = true;
        throw;
    }
    if (fbyteswritten == 0) written_from_ = written_to_ = at;
    written_from_ = std::min(written_from_, at);
    written_to_ = std::max(written_to_, at + static_cast<std::int64_t>(count));
    fbyteswritten += static_cast<std::int64_t>(count);
    report_progress();
}

std::int64_t tftp_filestream::Seek(std::int64_t position)
{
    try {
        return file_->Seek(position);  // writes out what is buffered
    } catch (...) {
        failed_ = true;
        throw;
    }
}

int tftp_filestream::NativeHandle() const { return reading_ ? file_->NativeHandle() : -1; }

void tftp_filestream::SentDirect(std::size_t count)
{
    file_->SentDirect(count);
    fbytesread += static_cast<std::int64_t>(count);
    report_progress();
}

std::int64_t tftp_filestream::Position() const { return file_->Position(); }

std::int64_t tftp_filestream::Size() const { return fsize > 0 ? fsize : file_->Size(); }

std::chrono::milliseconds tftp_filestream::PaceAfter(std::size_t count)
{
    if (!limiter_.limited()) return {};
    const auto now = clock_();
    limiter_.consume(count, now);
    // Rounded up: a wait cut short would let the transfer run ahead of its limit.
    return std::chrono::ceil<std::chrono::milliseconds>(limiter_.delay(now));
}

void tftp_filestream::report_progress()
{
    // The list is read every 2 seconds: after the first report, one every 100 ms is plenty, and
    // an upload arriving in small pieces does not pay a lock and a stat for each of them.
    const std::uint32_t now = engine::tick_now();
    if (reported_ && now - last_report_ < kReportInterval) return;
    reported_ = true;
    last_report_ = now;
    const std::uint32_t elapsed = now - fstarttime;  // wraps with the 32-bit tick
    lists_.transfers.transferupdate(faddress, fuser, ffilename, fid, elapsed, Size(), Position());
}

void tftp_filestream::account()
{
    lists_.statistics.stats_addbytesread(fbytesread);
    lists_.statistics.stats_addbyteswritten(fbyteswritten);
    if (fbytesread > 0)
        lists_.monitored.specialfiles_count(fs::path(ffilename).filename().string(), faddress,
                                            lists_.monitored.getaddmissingfiles());
    lists_.transfers.transferremove(fid);
}

void tftp_filestream::Close()
{
    if (closed_) return;
    closed_ = true;
    account();
    try {
        file_->Close();  // the last buffered bytes, then the close itself
    } catch (...) {
        failed_ = true;
        file_.reset();
        if (forigfilename != ffilename) ::unlink(ffilename.c_str());
        throw;
    }
    file_.reset();
    if (forigfilename == ffilename) return;
    if (failed_) {
        // What arrived is incomplete: the old target stays.
        ::unlink(ffilename.c_str());
        return;
    }
    try {
        if (keeps_original_) fill_from_original(forigfilename, ffilename, written_from_, written_to_);
        replace_file_atomically(ffilename, forigfilename);
    } catch (...) {
        ::unlink(ffilename.c_str());
        throw;
    }
}

engine::TStreamPtr open_transfer_stream(TransferReporting lists, const std::string& address, const std::string& user,
                                        const std::string& path, engine::TFileMode mode, std::int64_t limit,
                                        bool safe, const std::string& temp_folder)
{
    if (!safe || mode == engine::TFileMode::fmOpenRead)
        return std::make_unique<tftp_filestream>(lists, address, user, path, mode, limit, 0, path);
    const std::string target = safe_upload_target(path);
    // The temporary file bears the name the client gave; without a temporary folder it lies
    // beside the file it replaces.
    const std::string temp = create_safe_upload_file(temp_folder, temp_folder.empty() ? target : path);
    try {
        return std::make_unique<tftp_filestream>(lists, address, user, temp, mode, limit, 0, target);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

}  // namespace korvel::ftp::policy
