/*
 * Connects the engine's transfer hooks to the account store, settings, autoban records and
 * transfer reporting in lists_, once assign has installed them. The download and upload checks ask
 * operation_allowed for the account's right, then test the file or the quota, and either answer at
 * once or defer through the session and answer in a completion callback. Refusals leave by
 * throwing HookRefusal. Every stream hook goes through open_stream, which picks the speed limit
 * and the safe-upload mode.
 */
#include "ftp/policy/transfer_policy.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>

#include "accounts/account_store.hpp"
#include "common/datetime.hpp"
#include "common/number_format.hpp"
#include "ftp/policy/access_policy.hpp"
#include "ftp/policy/home_usage.hpp"
#include "ftp/policy/path_mapping.hpp"
#include "ftp/policy/transfer_stream.hpp"
#include "logging/log_buffer.hpp"
#include "protection/autoban.hpp"
#include "settings/settings.hpp"

namespace korvel::ftp::policy {

namespace fs = std::filesystem;
using engine::TFtpCtrlSocket;
using engine::TFtpServer;

namespace {

constexpr const char* kNotAllowedToDownload = "Not allowed to download file";
// Ten-millisecond polls over five seconds: at most 500 looks at the file.
constexpr std::chrono::milliseconds kMissingFileWait{5000};
constexpr std::chrono::milliseconds kMissingFilePoll{10};
constexpr const char* kFileNotFound = "File not found";

// Size of a regular file, following symbolic links; nullopt when stat fails or the path is a
// directory or other non-file.
std::optional<std::int64_t> regular_file_size(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

// Uses lstat, so any directory entry counts, even a symbolic link whose target is gone.
bool exists_any(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

TransferPolicy::TransferPolicy(SharedLists lists) : lists_(lists) {}

void TransferPolicy::assign(TFtpServer& server)
{
    // Each hook captures this, so the policy must outlive the server's use of the hooks.
    server.OnValidateGet = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& p, bool& a) {
        OnValidateGet(s, c, p, a);
    };
    server.OnValidatePut = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& p, bool& a) {
        OnValidatePut(s, c, p, a);
    };
    server.OnGetUniqueFileName = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& n) {
        OnGetUniqueFileName(s, c, n);
    };
    server.OnGetGetStream = [this](TFtpServer& s, TFtpCtrlSocket& c, const std::string& p, engine::TFileMode m,
                                   engine::TStreamPtr& stream) { OnGetGetStream(s, c, p, m, stream); };
    server.OnGetPutStream = [this](TFtpServer& s, TFtpCtrlSocket& c, const std::string& p, engine::TFileMode m,
                                   engine::TStreamPtr& stream) { OnGetPutStream(s, c, p, m, stream); };
    server.OnGetAppendStream = [this](TFtpServer& s, TFtpCtrlSocket& c, const std::string& p, engine::TFileMode m,
                                      engine::TStreamPtr& stream) { OnGetAppendStream(s, c, p, m, stream); };
}

void TransferPolicy::log(const TFtpCtrlSocket& client, const std::string& text, bool minor)
{
    // Minor lines, which are the refusals, are written only when minor_lines allows them.
    if (minor && !minor_lines(lists_.settings)) return;
    logging::addsystemlog(user_prefix(lists_.accounts, client.ClientKey(), client.UserName()) + text);
}

void TransferPolicy::refuse_download(const TFtpCtrlSocket& client, const std::string& path, const std::string& reason)
{
    auto& settings = lists_.settings;
    // A threshold of 0 turns counting off even with autoban on. Each refusal is recorded first,
    // and when countgetrecords for the window exceeds the threshold (4 with a threshold of 3) the
    // address is banned; that refusal skips the log line and its text carries the path.
    if (settings.getautoban() && settings.getautoban_downloads() > 0) {
        // The address comes from the socket: it holds neither ";" nor "=".
        const std::string& ip = client.PeerAddr();
        const common::TDateTime now = common::now_tdatetime();
        lists_.autoban.addgetrecord(ip, now);
        if (lists_.autoban.countgetrecords(ip, settings.getautoban_minutes(), now) > settings.getautoban_downloads()) {
            settings.addbanned(ip, "Autoban: " + reason + " " + path);
            throw engine::HookRefusal(reason + " " + path);
        }
    }
    log(client, reason + " " + path, true);
    throw engine::HookRefusal(reason);
}

void TransferPolicy::OnValidateGet(TFtpServer&, TFtpCtrlSocket& client, std::string& file_path, bool& allowed)
{
    const bool may = operation_allowed(lists_.accounts, client, file_path, allowed, "GET",
                                       &accounts::AccountStore::candownload, LastLink::follow);
    // Reset after operation_allowed has read it, so a refusal or a deferral leaves the engine's
    // answer false.
    allowed = false;
    // refuse_download throws, so the lines below run only for a permitted download.
    if (!may) refuse_download(client, file_path, kNotAllowedToDownload);
    if (allow_download(client, file_path)) {
        allowed = true;
        return;
    }
    // A missing file may still be arriving: look again every 10 ms for up to 5 s. The session
    // waits on a timer; its loop and every other session go on.
    const std::string path = file_path;
    // The path is copied because both lambdas run after this hook returns. The completion ignores
    // its bool argument and tests the file again, which also writes the download's log line.
    client.Defer().wait_for([path] { return regular_file_size(path).has_value(); }, kMissingFileWait, kMissingFilePoll,
                            [this, path](bool, TFtpCtrlSocket& live, engine::HookOutcome& outcome) {
                                if (!allow_download(live, path)) refuse_download(live, path, kFileNotFound);
                                outcome.allowed = true;
                            });
}

bool TransferPolicy::allow_download(const TFtpCtrlSocket& client, const std::string& path)
{
    // Only a found file is logged here; a missing one is logged by refuse_download.
    const auto size = regular_file_size(path);
    if (size) log(client, "Download file " + path + " (" + common::formatsize(*size) + ")", false);
    return size.has_value();
}

void TransferPolicy::OnValidatePut(TFtpServer&, TFtpCtrlSocket& client, std::string& file_path, bool& allowed)
{
    auto& accounts = lists_.accounts;
    const bool may = operation_allowed(accounts, client, file_path, allowed, "PUT", &accounts::AccountStore::canupload,
                                       LastLink::follow);
    allowed = false;
    // Only the home tree counts against the quota: a virtual directory elsewhere never does.
    const std::int64_t quota = accounts.getdiskquota(client.UserName(), client.PassWord());
    // A quota of 0 or less, or a path outside the home, skips the usage walk and the quota test.
    if (quota <= 0 || !file_path.starts_with(client.HomeDir())) {
        allowed = decide_upload(client, file_path, may, std::nullopt);
        return;
    }
    // The walk of the home tree grows with it: on the worker pool, while the session waits.
    auto used = std::make_shared<std::int64_t>(0);
    const std::string path = file_path;
    client.Defer().after_work([home = client.HomeDir(), used] { *used = homeusage(home); },
                              [this, path, may, quota, used](TFtpCtrlSocket& live, engine::HookOutcome& outcome) {
                                  // With a quota of 100 MB and 120 MB already in the home,
                                  // available is -20 MB and the upload is refused; only present
                                  // usage is compared, not the incoming file's size.
                                  outcome.allowed = decide_upload(live, path, may, quota - *used);
                              });
}

bool TransferPolicy::decide_upload(const TFtpCtrlSocket& client, const std::string& path, bool may,
                                   std::optional<std::int64_t> available)
{
    // The quota refuses once the home tree holds more than it: the amount shown is then negative.
    if (available && *available < 0) {
        const std::string text = "Insufficient disk space: only " + common::formatsize(*available) + " available";
        log(client, text, true);
        throw engine::HookRefusal(text);
    }
    if (!may) {
        log(client, "Not allowed to upload file " + path, true);
        throw engine::HookRefusal("Not allowed to upload files");
    }
    log(client, "Upload file " + path, false);
    return true;
}

void TransferPolicy::OnGetUniqueFileName(TFtpServer&, TFtpCtrlSocket& client, std::string& file_name)
{
    auto& accounts = lists_.accounts;
    accounts.setclientaction(client.ClientKey(), "UNAME", client.Directory());
    const fs::path given(file_name);
    // A given "up/report.txt" keeps its folder and extension, so candidates look like
    // "up/123456.txt"; a bare name gives no folder.
    std::string folder = given.parent_path().string();
    if (!folder.empty() && !folder.ends_with('/')) folder += '/';
    const std::string extension = given.extension().string();
    // One generator per thread, seeded once from random_device; draws cover 0 to 2147483646.
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<std::int32_t> number(0, 2147483646);
    // The name is looked for where the engine will put it: in the session's current directory.
    std::string name;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        name = folder + std::to_string(number(generator)) + extension;
        const std::string path = join_session_path(client.Directory(), name, client.HomeDir());
        // The candidate is tested at resolved.path, the result of CheckForVirtualDirs for this
        // account, not at the session-relative name.
        const ResolvedPath resolved =
            CheckForVirtualDirs(accounts, client.UserName(), client.PassWord(), path, client.HomeDir());
        if (!exists_any(resolved.path)) break;
    }
    // After 1000 taken candidates the loop ends and the last one is still returned.
    file_name = name;
    log(client, "Get unique filename (" + name + ")", false);
}

engine::TStreamPtr TransferPolicy::open_stream(const TFtpCtrlSocket& client, const std::string& path,
                                               engine::TFileMode mode, const char* action, bool upload)
{
    auto& accounts = lists_.accounts;
    const std::string key = client.ClientKey();
    std::int64_t limit = 0;
    // The limit stays 0 unless touchaccount returns true for this action; uploads then use the
    // account's upload speed, downloads its download speed.
    if (accounts.touchaccount(key, client.UserName(), client.PassWord(), action, path))
        limit = upload ? accounts.getuploadspeed(client.UserName(), client.PassWord())
                       : accounts.getdownloadspeed(client.UserName(), client.PassWord());
    // Safe mode applies only to uploads, and the temporary folder is passed only in safe mode.
    const bool safe = upload && lists_.settings.getsafefiletransfer();
    return open_transfer_stream({lists_.transfers, lists_.statistics, lists_.monitored}, key, client.UserName(), path,
                                mode, limit, safe, safe ? lists_.settings.getuploadtempfolder() : std::string());
}

void TransferPolicy::OnGetGetStream(TFtpServer&, TFtpCtrlSocket& client, const std::string& file_path,
                                    engine::TFileMode mode, engine::TStreamPtr& stream)
{
    stream = open_stream(client, file_path, mode, "GET", false);
}

void TransferPolicy::OnGetPutStream(TFtpServer&, TFtpCtrlSocket& client, const std::string& file_path,
                                    engine::TFileMode mode, engine::TStreamPtr& stream)
{
    stream = open_stream(client, file_path, mode, "PUT", true);
}

void TransferPolicy::OnGetAppendStream(TFtpServer&, TFtpCtrlSocket& client, const std::string& file_path,
                                       engine::TFileMode mode, engine::TStreamPtr& stream)
{
    // Same as OnGetPutStream, but with APPEND as the action text for touchaccount.
    stream = open_stream(client, file_path, mode, "APPEND", true);
}

}  // namespace korvel::ftp::policy
