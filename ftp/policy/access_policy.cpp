#include "ftp/policy/access_policy.hpp"

#include "accounts/account_store.hpp"

namespace korvel::ftp::policy {

using accounts::AccountStore;
using engine::TFtpCtrlSocket;

bool operation_allowed(AccountStore& accounts, TFtpCtrlSocket& client, const std::string& path, bool preset,
                       std::string_view action, AccessCheck check, LastLink last)
{
    const std::string key = client.ClientKey();
    const std::string& user = client.UserName();
    const std::string& password = client.PassWord();
    if (!accounts.touchaccount(key, user, password, action, path) || !preset) return false;
    // The engine hands over the mapped path; its area picks the home or the virtual rights.
    const ResolvedPath resolved = check_session_path(accounts, client, path, last);
    return resolved.reachable() && (accounts.*check)(key, user, password, resolved.invirtual(), path);
}

}  // namespace korvel::ftp::policy
