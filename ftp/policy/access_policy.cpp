#include "ftp/policy/access_policy.hpp"

#include "accounts/account_store.hpp"
#include "logging/log_buffer.hpp"

namespace korvel::ftp::policy {

using accounts::AccountStore;
using engine::TFtpCtrlSocket;
using engine::TFtpServer;

bool operation_allowed(AccountStore& accounts, TFtpCtrlSocket& client, const std::string& path, bool preset,
                       std::string_view action, AccessCheck check, LastLink last)
{
    const std::string key = client.ClientKey();
    const std::string& user = client.UserName();
    const std::string& password = client.PassWord();
    if (!accounts.touchaccount(key, user, password, action, path) || !preset) return false;
    // The engine hands over the mapped path; its area picks the home or the virtual rights.
    const ResolvedPath resolved = CheckForVirtualDirs(accounts, user, password, path, client.HomeDir(), last);
    return resolved.reachable() && (accounts.*check)(key, user, password, resolved.invirtual(), path);
}

AccessPolicy::AccessPolicy(SharedLists lists) : lists_(lists) {}

void AccessPolicy::assign(TFtpServer& server)
{
    server.OnValidateGet = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& p, bool& a) {
        OnValidateGet(s, c, p, a);
    };
    server.OnValidatePut = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& p, bool& a) {
        OnValidatePut(s, c, p, a);
    };
}

bool AccessPolicy::decide(TFtpCtrlSocket& client, const std::string& path, bool preset, std::string_view action,
                          AccessCheck check, std::string_view refusal)
{
    auto& accounts = lists_.accounts;
    const bool allowed = operation_allowed(accounts, client, path, preset, action, check, LastLink::follow);
    if (!allowed && minor_lines(lists_.settings))
        logging::addsystemlog(user_prefix(accounts, client.ClientKey(), client.UserName()) + "Not allowed to " +
                              std::string(refusal) + " " + path);
    return allowed;
}

void AccessPolicy::OnValidateGet(TFtpServer&, TFtpCtrlSocket& client, std::string& file_path, bool& allowed)
{
    // Not handled here yet: the download auto-ban, the wait for a missing file and the download
    // log line.
    allowed = decide(client, file_path, allowed, "GET", &AccountStore::candownload, "download file");
}

void AccessPolicy::OnValidatePut(TFtpServer&, TFtpCtrlSocket& client, std::string& file_path, bool& allowed)
{
    // Not handled here yet: the disk quota of the home tree and the upload log line.
    allowed = decide(client, file_path, allowed, "PUT", &AccountStore::canupload, "upload file");
}

}  // namespace korvel::ftp::policy
