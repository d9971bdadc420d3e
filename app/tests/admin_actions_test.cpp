// The main window's account, ban and statistics buttons, without a window.

#include "app/admin_actions.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "accounts/account_store.hpp"
#include "common/ini_file.hpp"
#include "common/test_support/temp_folder.hpp"
#include "logging/log_buffer.hpp"
#include "logging/monitored_files.hpp"
#include "logging/statistics.hpp"

namespace korvel::app {
namespace {
using common::test_support::TempFolder;

// Drains the system log buffer in order; takesystemlog returns false once the buffer is empty.
std::vector<std::string> take_log()
{
    std::vector<std::string> lines;
    std::string text;
    common::TDateTime time;
    while (logging::takesystemlog(text, time)) lines.push_back(text);
    return lines;
}

class AdminActions : public ::testing::Test {
protected:
    // Drops lines left by earlier tests, so each test's log assertions see only its own lines.
    void SetUp() override { take_log(); }
    // Reads the user key of section "ftpmember<n>" straight from the saved file, proving that each
    // action saved at once. Gives nullopt when no file was written.
    std::optional<std::string> saved_user(int section)
    {
        const auto file = common::IniFile::load(folder / accounts::AccountStore::kFileName);
        if (!file) return std::nullopt;
        return file->get("ftpmember" + std::to_string(section), "user");
    }
    TempFolder folder{"korvel_admin_actions"};
    // Trailing slash added; this path serves as both the account home and the save folder.
    std::string data = folder.path().string() + "/";
    accounts::AccountStore accounts;
};

TEST_F(AdminActions, AccountsAreAddedModifiedAndDeletedWithTheirLinesAndSavedAtOnce)
{
    accounts::TFtpUserData record;
    record.user = "alice";
    record.pass = "secret";
    record.home = data;
    ASSERT_TRUE(add_account_logged(accounts, record, data));
    EXPECT_EQ(take_log(), std::vector<std::string>{"- New account added alice"});
    EXPECT_EQ(saved_user(1), "alice");  // Anonymous is section 0

    EXPECT_FALSE(add_account_logged(accounts, record, data));  // same name and password
    EXPECT_EQ(take_log(), std::vector<std::string>{"- Failed to add new account alice"});

    accounts::TFtpUserData found;
    ASSERT_TRUE(locate_account(accounts, 1, "alice", found));
    found.user = "alicia";
    ASSERT_TRUE(modify_account_logged(accounts, 1, found, data));
    EXPECT_EQ(take_log(), std::vector<std::string>{"- Account modified alicia"});
    EXPECT_EQ(saved_user(1), "alicia");
    EXPECT_GE(accounts.findaccount("alicia", "secret"), 0);  // the untouched password stays

    EXPECT_FALSE(locate_account(accounts, 7, "ghost", found));
    // The failed modify logs the name of the record passed in ("alice"), not a located one.
    EXPECT_FALSE(modify_account_logged(accounts, 7, record, data));
    EXPECT_FALSE(delete_account_logged(accounts, 7, "ghost", data));
    // The failed locate and the failed delete both log as "Failed to locate". The failed modify is
    // the middle line.
    EXPECT_EQ(take_log(), (std::vector<std::string>{"- Failed to locate account ghost", "- Failed to modify account alice",
                                                    "- Failed to locate account ghost"}));

    EXPECT_FALSE(delete_account_logged(accounts, 0, "Anonymous", data));  // only disabled
    EXPECT_EQ(take_log(), std::vector<std::string>{"- Failed to delete account Anonymous"});
    EXPECT_TRUE(delete_account_logged(accounts, 1, "alicia", data));
    EXPECT_EQ(take_log(), std::vector<std::string>{"- Account deleted alicia"});
    // The saved member count is 1 after the delete, because Anonymous stays listed and is only
    // disabled.
    EXPECT_EQ(common::IniFile::load(folder / accounts::AccountStore::kFileName)->get("ftpmembers", "ftpmembers"), "1");
    EXPECT_EQ(accounts.accountcount(), 1);
}

TEST_F(AdminActions, ClientAddressBanReasonAndClearStats)
{
    const std::pair<const char*, const char*> keys[] = {
        {"192.0.2.7:51000", "192.0.2.7"}, {"192.0.2.7", "192.0.2.7"}, {"::1:51000", "::1"}, {"", ""}};
    // A trailing ":port" is cut: "::1:51000" gives "::1". A bare IPv4 address and "" come back
    // unchanged.
    for (const auto& [key, address] : keys) EXPECT_EQ(client_address(key), address) << key;

    // Only the shape is checked (dd.mm.yyyy hh:mm:ss in brackets), because the time changes from
    // run to run.
    EXPECT_TRUE(std::regex_match(ban_reason(), std::regex(R"(banned by server admin \(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\))")))
        << ban_reason();

    logging::Statistics statistics;
    statistics.stats_addconnection();
    // With false, the total connection counter clears while the run counter keeps its 1.
    clear_statistics(statistics, false);
    EXPECT_EQ(statistics.stats_totalconnections(), 0);
    EXPECT_EQ(statistics.stats_runconnections(), 1);  // the run counters stay
    EXPECT_EQ(take_log(), std::vector<std::string>{"- Statistics Reset"});
}

TEST_F(AdminActions, MonitoredFileButtonsLogTheirOutcome)
{
    logging::TSpecialFile files;
    EXPECT_TRUE(add_monitored_file(files, "setup.exe"));
    EXPECT_FALSE(add_monitored_file(files, "SETUP.EXE"));  // names compare ignoring case
    // A listed name is counted; the reset then sets its count back to 0.
    EXPECT_TRUE(files.specialfiles_count("setup.exe", "192.0.2.1:5000", false));
    EXPECT_TRUE(reset_monitored_file(files, "setup.exe"));
    EXPECT_EQ(files.items().front().count, 0);
    EXPECT_FALSE(reset_monitored_file(files, "other.zip"));
    EXPECT_TRUE(remove_monitored_file(files, "setup.exe"));
    EXPECT_FALSE(remove_monitored_file(files, "setup.exe"));
    // Each button logs exactly one line, success or failure, in call order. Failure lines repeat
    // the name as the caller typed it ("SETUP.EXE").
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              "- New file to monitor added (setup.exe)", "- Failed to add new file to monitor (SETUP.EXE)",
                              "- Monitored file setup.exe statistics cleared", "- Failed to reset monitored file other.zip",
                              "- File setup.exe removed from monitoring list",
                              "- Failed to remove file setup.exe from monitor list"}));
}

}  // namespace
}  // namespace korvel::app
