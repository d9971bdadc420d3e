/*
 * Answers the TFTP server's read and write requests and logs the end of each transfer, through the
 * three callbacks that assign() installs. A request is first checked against the ban list. Its
 * name is then cut to its last component and joined to the configured folder, and the request is
 * either refused with an error code and a log line or granted a DownloadFile or UploadFile stream.
 * For an upload, the target name and the Placement come from the overwrite and rename settings at
 * request time, and the UploadFile applies that Placement again when it finishes. The settings are
 * read through the held reference on each request, so a change takes effect from the next request.
 */
#include "tftp/handlers/tftp_handlers.hpp"

#include <filesystem>
#include <system_error>

#include "common/number_format.hpp"
#include "logging/log_buffer.hpp"
#include "settings/settings.hpp"
#include "tftp/handlers/file_streams.hpp"

namespace korvel::tftp::handlers {

namespace fs = std::filesystem;
using logging::addsystemlog;
using server::ErrorCode;

namespace {

// "<address>:<port>> TFTP> " in front of every line of a transfer.
std::string prefix(const server::TftpPeer& peer)
{
    return peer.address + ":" + std::to_string(peer.port) + "> TFTP> ";
}

// A reduced name that names no file in the folder ("", "." or ".."), or a folder that is not set:
// an empty folder setting would otherwise stand for the root of the file system.
std::optional<fs::path> local_path(const std::string& folder, const std::string& name)
{
    if (folder.empty() || name.empty() || name == "." || name == "..") return std::nullopt;
    return fs::path(folder) / name;
}

bool exists_as_name(const fs::path& path)
{
    std::error_code error;
    // symlink_status does not follow links, so a link counts as a taken name even when its target
    // is missing. The error_code overload reports errors instead of throwing.
    return fs::exists(fs::symlink_status(path, error));
}

}  // namespace

std::string reduce_file_name(std::string_view requested)
{
    // Example: "C:boot.ini" gives "boot.ini", "folder/" gives "" because nothing follows the last
    // separator, and a name with no separator stays whole.
    const std::size_t last = requested.find_last_of("\\/:");
    return std::string(last == std::string_view::npos ? requested : requested.substr(last + 1));
}

void TftpHandlers::assign(server::TftpServer& server)
{
    server.OnReadFile = [this](const server::TftpRequestInfo& r, server::TftpAccess& a) { on_read_request(r, a); };
    server.OnWriteFile = [this](const server::TftpRequestInfo& r, server::TftpAccess& a) { on_write_request(r, a); };
    server.OnTransferComplete = [this](const server::TftpTransferEnd& end) { on_transfer_complete(end); };
}

bool TftpHandlers::refuse_banned(const server::TftpRequestInfo& request, server::TftpAccess& access)
{
    if (!settings_.isbanned(request.peer.address)) return false;
    // A banned peer is refused in every case; log_onlyimportant only suppresses the log line.
    if (!settings_.getlog_onlyimportant()) addsystemlog(prefix(request.peer) + "Not allowed to Connect.");
    access.refuse(ErrorCode::access_violation, "Access violation.");
    return true;
}

void TftpHandlers::on_read_request(const server::TftpRequestInfo& request, server::TftpAccess& access)
{
    if (refuse_banned(request, access)) return;
    const std::string& name = request.filename;
    const auto path = local_path(settings_.gettftp_downloads_dir(), reduce_file_name(name));
    std::error_code error;
    // An error from exists() counts as missing. A folder is refused as not found as well. The log
    // line carries the name as requested, not the reduced name.
    if (!path || !fs::exists(*path, error) || fs::is_directory(*path, error)) {
        addsystemlog(prefix(request.peer) + "File does not exist: " + name + ".");
        return access.refuse(ErrorCode::file_not_found, "File not found.");
    }
    auto file = DownloadFile::open(*path);
    if (!file) {
        addsystemlog(prefix(request.peer) + "Exception on opening file " + name + " for download.");
        return access.refuse(ErrorCode::access_violation, "Access violation.");
    }
    addsystemlog(prefix(request.peer) + "Downloading file " + name + ".");
    access.grant(std::move(file));
}

void TftpHandlers::on_write_request(const server::TftpRequestInfo& request, server::TftpAccess& access)
{
    if (refuse_banned(request, access)) return;
    const std::string& name = request.filename;
    const auto requested = local_path(settings_.gettftp_uploads_dir(), reduce_file_name(name));
    const bool overwrite = settings_.gettftp_allow_overwrite();
    const bool renumber = settings_.gettftp_rename_if_exists();
    fs::path target;
    // Worked case: if "cfg" exists and renaming is on, the target becomes
    // first_free_numbered("cfg"), such as "cfg.0"; with renaming off it stays "cfg". An unusable
    // name or folder is refused as an access violation, and a taken target without overwrite is
    // refused as "file exists".
    if (requested) target = exists_as_name(*requested) && renumber ? first_free_numbered(*requested) : *requested;
    if (!requested || (exists_as_name(target) && !overwrite)) {
        addsystemlog(prefix(request.peer) + "Not allowed to upload file " + name + ".");
        if (!requested) return access.refuse(ErrorCode::access_violation, "Access violation.");
        return access.refuse(ErrorCode::file_exists, "File already exists.");
    }
    // Overwrite takes precedence over renumbering. *requested goes along as the unnumbered name,
    // so numbering at finish counts on from the requested name rather than from an already
    // numbered target.
    const Placement placement = overwrite ? Placement::replace
                                          : renumber ? Placement::number_if_taken : Placement::keep_existing;
    auto file = UploadFile::create(target, placement, *requested);
    if (!file) {
        addsystemlog(prefix(request.peer) + "Exception on opening file " + name + " for upload.");
        return access.refuse(ErrorCode::access_violation, "Access violation.");
    }
    addsystemlog(prefix(request.peer) + "Uploading file " + name + ".");
    access.grant(std::move(file));
}

void TftpHandlers::on_transfer_complete(const server::TftpTransferEnd& end)
{
    // Logged whatever log_onlyimportant says.
    const std::string size = common::formatsize(static_cast<std::int64_t>(end.stream.size().value_or(0)));
    if (end.write)
        addsystemlog(prefix(end.peer) + (end.success ? "File uploaded (" + size + ")." : "Failed to upload file."));
    else
        addsystemlog(prefix(end.peer) + (end.success ? "File downloaded (" + size + ")." : "Failed to download file."));
}

}  // namespace korvel::tftp::handlers
