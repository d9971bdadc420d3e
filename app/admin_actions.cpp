/*
 * Wraps the account store, statistics and monitored-file list operations so that each outcome
 * writes one system-log line. Account changes that succeed are followed at once by a save of the
 * accounts file into the given folder. Each function's returned flag comes from the list operation
 * alone. Delete reads the record before removing it, so that its log lines can name the stored
 * user name.
 */
#include "app/admin_actions.hpp"

#include "accounts/account_store.hpp"
#include "logging/log_buffer.hpp"
#include "logging/monitored_files.hpp"
#include "logging/statistics.hpp"

namespace korvel::app {

using logging::addsystemlog;

bool add_account_logged(accounts::AccountStore& accounts, const accounts::TFtpUserData& record,
                        const std::string& folder)
{
    // A rejected record returns here, so no save of the accounts file happens.
    if (!accounts.addaccount(record)) {
        addsystemlog("- Failed to add new account " + record.user);
        return false;
    }
    addsystemlog("- New account added " + record.user);
    // The save runs only after a successful add, so the file on disk matches the list that was
    // just changed.
    accounts.saveaccounts(folder);
    return true;
}

bool locate_account(accounts::AccountStore& accounts, int index, std::string_view row_user,
                    accounts::TFtpUserData& record)
{
    // The row's name is used only in the failure line, because no record was read to take a name
    // from.
    if (accounts.getaccount(index, record)) return true;
    addsystemlog("- Failed to locate account " + std::string(row_user));
    return false;
}

bool modify_account_logged(accounts::AccountStore& accounts, int index, const accounts::TFtpUserData& record,
                           const std::string& folder)
{
    if (!accounts.modifyaccount(index, record)) {
        addsystemlog("- Failed to modify account " + record.user);
        return false;
    }
    addsystemlog("- Account modified " + record.user);
    accounts.saveaccounts(folder);
    return true;
}

bool delete_account_logged(accounts::AccountStore& accounts, int index, std::string_view row_user,
                           const std::string& folder)
{
    accounts::TFtpUserData record;
    // This lookup comes first so that both later log lines use the stored user name. If the lookup
    // fails, the function logs and returns before any delete is attempted.
    if (!locate_account(accounts, index, row_user, record)) return false;
    if (!accounts.deleteaccount(index)) {
        addsystemlog("- Failed to delete account " + record.user);  // Anonymous: only disabled
        return false;
    }
    addsystemlog("- Account deleted " + record.user);
    accounts.saveaccounts(folder);
    return true;
}

std::string client_address(std::string_view key)
{
    const std::size_t colon = key.rfind(':');
    return std::string(colon == std::string_view::npos ? key : key.substr(0, colon));
}

std::string ban_reason(common::TDateTime now)
{
    return "banned by server admin (" + common::format_display_datetime(now) + ")";
}

void clear_statistics(logging::Statistics& statistics, bool online)
{
    statistics.stats_reset(online);
    addsystemlog("- Statistics Reset");
}

bool add_monitored_file(logging::TSpecialFile& files, std::string_view name)
{
    // The name is copied once into a std::string, so both log messages can be built with +
    // concatenation.
    const std::string text(name);
    const bool added = files.specialfiles_add(name);
    addsystemlog(added ? "- New file to monitor added (" + text + ")" : "- Failed to add new file to monitor (" + text + ")");
    return added;
}

bool remove_monitored_file(logging::TSpecialFile& files, std::string_view name)
{
    const std::string text(name);
    const bool removed = files.specialfiles_remove(name);
    addsystemlog(removed ? "- File " + text + " removed from monitoring list"
                         : "- Failed to remove file " + text + " from monitor list");
    return removed;
}

bool reset_monitored_file(logging::TSpecialFile& files, std::string_view name)
{
    const std::string text(name);
    const bool reset = files.specialfiles_reset(name);
    addsystemlog(reset ? "- Monitored file " + text + " statistics cleared" : "- Failed to reset monitored file " + text);
    return reset;
}

}  // namespace korvel::app
