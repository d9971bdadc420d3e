#include "ftp/policy/transfer_policy.hpp"

#include <sys/stat.h>

#include <filesystem>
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
constexpr const char* kFileNotFound = "File not found";

std::optional<std::int64_t> regular_file_size(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

bool exists_any(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

TransferPolicy::TransferPolicy(SharedLists lists) : lists_(lists) {}

void TransferPolicy::assign(TFtpServer& server)
{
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
    if (minor && !minor_lines(lists_.settings)) return;
    logging::addsystemlog(user_prefix(lists_.accounts, client.ClientKey(), client.UserName()) + text);
}

void TransferPolicy::refuse_download(const TFtpCtrlSocket& client, const std::string& path, const std::string& reason)
{
    auto& settings = lists_.settings;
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
    allowed = false;
    if (!may) refuse_download(client, file_path, kNotAllowedToDownload);
    // Not handled here yet: the wait of up to 5 seconds for a missing file to appear (it needs the
    // engine's way for a hook to wait without holding up the loop).
    const auto size = regular_file_size(file_path);
    if (!size) refuse_download(client, file_path, kFileNotFound);
    allowed = true;
    log(client, "Download file " + file_path + " (" + common::formatsize(*size) + ")", false);
}

void TransferPolicy::OnValidatePut(TFtpServer&, TFtpCtrlSocket& client, std::string& file_path, bool& allowed)
{
    auto& accounts = lists_.accounts;
    const bool may = operation_allowed(accounts, client, file_path, allowed, "PUT", &accounts::AccountStore::canupload,
                                       LastLink::follow);
    allowed = false;
    // Only the home tree counts against the quota: a virtual directory elsewhere never does.
    const std::int64_t quota = accounts.getdiskquota(client.UserName(), client.PassWord());
    if (quota > 0 && file_path.starts_with(client.HomeDir())) {
        // Not handled here yet: the walk moves to the worker pool once the engine lets a hook wait
        // for a job; until then it runs here, for accounts with a quota only.
        const std::int64_t used = homeusage(client.HomeDir());
        if (quota < used) {
            const std::string text = "Insufficient disk space: only " + common::formatsize(quota - used) + " available";
            log(client, text, true);
            throw engine::HookRefusal(text);
        }
    }
    if (!may) {
        log(client, "Not allowed to upload file " + file_path, true);
        throw engine::HookRefusal("Not allowed to upload files");
    }
    allowed = true;
    log(client, "Upload file " + file_path, false);
}

void TransferPolicy::OnGetUniqueFileName(TFtpServer&, TFtpCtrlSocket& client, std::string& file_name)
{
    auto& accounts = lists_.accounts;
    accounts.setclientaction(client.ClientKey(), "UNAME", client.Directory());
    const fs::path given(file_name);
    std::string folder = given.parent_path().string();
    if (!folder.empty() && !folder.ends_with('/')) folder += '/';
    const std::string extension = given.extension().string();
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<std::int32_t> number(0, 2147483646);
    // The name is looked for where the engine will put it: in the session's current directory.
    std::string name;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        name = folder + std::to_string(number(generator)) + extension;
        const std::string path = join_session_path(client.Directory(), name, client.HomeDir());
        const ResolvedPath resolved =
            CheckForVirtualDirs(accounts, client.UserName(), client.PassWord(), path, client.HomeDir());
        if (!exists_any(resolved.path)) break;
    }
    file_name = name;
    log(client, "Get unique filename (" + name + ")", false);
}

engine::TStreamPtr TransferPolicy::open_stream(const TFtpCtrlSocket& client, const std::string& path,
                                               engine::TFileMode mode, const char* action, bool upload)
{
    auto& accounts = lists_.accounts;
    const std::string key = client.ClientKey();
    std::int64_t limit = 0;
    if (accounts.touchaccount(key, client.UserName(), client.PassWord(), action, path))
        limit = upload ? accounts.getuploadspeed(client.UserName(), client.PassWord())
                       : accounts.getdownloadspeed(client.UserName(), client.PassWord());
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
    stream = open_stream(client, file_path, mode, "APPEND", true);
}

}  // namespace korvel::ftp::policy
