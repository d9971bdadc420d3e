#include "ftp/policy/shared_lists.hpp"

#include "accounts/account_store.hpp"
#include "protection/autoban.hpp"
#include "settings/settings.hpp"

namespace korvel::ftp::policy {

std::string session_prefix(accounts::AccountStore& accounts, const std::string& key)
{
    return accounts.getclienthost(key) + "> " + key;
}

std::string user_prefix(accounts::AccountStore& accounts, const std::string& key, const std::string& user)
{
    return session_prefix(accounts, key) + ", " + user + "> ";
}

bool minor_lines(const settings::TSettings& settings) { return !settings.getlog_onlyimportant(); }

bool directory_autoban(const SharedLists& lists, const std::string& address, const std::string& reason)
{
    auto& settings = lists.settings;
    if (!settings.getautoban() || settings.getautoban_mkdir() <= 0) return false;
    const common::TDateTime now = common::now_tdatetime();
    lists.autoban.adddirrecord(address, now);
    if (lists.autoban.countdirrecords(address, settings.getautoban_minutes(), now) <= settings.getautoban_mkdir())
        return false;
    settings.addbanned(address, reason);
    return true;
}

}  // namespace korvel::ftp::policy
