#pragma once
// What the main window's buttons do to the shared lists, without any window: account add, modify
// and delete with their log lines and the immediate save, the ban reason of the "Ban" button, the
// client address of a client key, and "Clear Stats". Any thread (each list takes its own lock).

#include <string>
#include <string_view>

#include "accounts/account_data.hpp"
#include "common/datetime.hpp"

namespace korvel::accounts { class AccountStore; }
namespace korvel::logging { class Statistics; class TSpecialFile; }

namespace korvel::app {

// "New account" after Apply: addaccount, then "- New account added <name>" and a save of the
// accounts file, or "- Failed to add new account <name>".
bool add_account_logged(accounts::AccountStore& accounts, const accounts::TFtpUserData& record,
                        const std::string& folder);
// "Modify account": the account at `index` (the selected row) for the editor; "- Failed to locate
// account <name>" (name: the row's user name) when there is none.
bool locate_account(accounts::AccountStore& accounts, int index, std::string_view row_user,
                    accounts::TFtpUserData& record);
// After Apply: modifyaccount at `index`; "- Account modified <name>" and a save, or "- Failed to
// modify account <name>".
bool modify_account_logged(accounts::AccountStore& accounts, int index, const accounts::TFtpUserData& record,
                           const std::string& folder);
// "Delete account": "- Account deleted <name>" and a save; "- Failed to delete account <name>"
// (Anonymous is only disabled); "- Failed to locate account <name>".
bool delete_account_logged(accounts::AccountStore& accounts, int index, std::string_view row_user,
                           const std::string& folder);

// The address of a client key "address:port": the text before its port (the whole key without
// one). An IPv6 address keeps its own colons.
std::string client_address(std::string_view key);
// "banned by server admin (<date> <time>)".
std::string ban_reason(common::TDateTime now = common::now_tdatetime());

// "Clear Stats" after its question: the stored counters (with `online` the online clock too), then
// "- Statistics Reset".
void clear_statistics(logging::Statistics& statistics, bool online);

// The File Monitoring tab's buttons, with their log lines: "Add File" (the chosen file's name
// without folder), "Remove File" and "Reset Data" (the selected row's file).
bool add_monitored_file(logging::TSpecialFile& files, std::string_view name);
bool remove_monitored_file(logging::TSpecialFile& files, std::string_view name);
bool reset_monitored_file(logging::TSpecialFile& files, std::string_view name);

}  // namespace korvel::app
