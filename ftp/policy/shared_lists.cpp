#include "ftp/policy/shared_lists.hpp"

#include "accounts/account_store.hpp"
#include "settings/settings.hpp"

namespace korvel::ftp::policy {

std::string session_prefix(accounts::AccountStore& accounts, const std::string& key)
{
    return accounts.getclienthost(key) + "> " + key;
}

bool minor_lines(const settings::TSettings& settings) { return !settings.getlog_onlyimportant(); }

}  // namespace korvel::ftp::policy
