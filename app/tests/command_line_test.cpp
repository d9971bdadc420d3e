/*
 * Checks that check_command_line chooses run, help, version or misuse for each argument list, with
 * a message part where misuse is expected. Also checks that the usage text shows the default
 * folder computed from KORVEL_DATA_HOME and names each environment variable. SetUp makes a real
 * data folder, a folder whose name begins with a dash, and a plain file, so folder arguments are
 * tested against real paths.
 */
#include "app/command_line.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/test_support/temp_folder.hpp"

namespace korvel::app {
namespace {
namespace fs = std::filesystem;
using Action = CommandLineCheck::Action;

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(base_ / "data");
        // The full path starts with the temp folder, not a dash, so it must be taken as a folder
        // and not as an option.
        fs::create_directories(base_ / "-dashed");
        // A file, not a folder, so the folder check must reject it.
        std::ofstream(base_ / "file.txt") << "not a folder";
    }
    common::test_support::TempFolder temp_{"korvel_command_line"};
    const fs::path& base_ = temp_.path();
};

TEST_F(CommandLineTest, OptionsFoldersAndMisuse)
{
    const std::string data = (base_ / "data").string();
    struct Case {
        std::vector<std::string> arguments;
        Action action;
        std::string message_part;
    };
    // An empty message_part matches any message, because find("") returns 0. Those cases check
    // only the action.
    const Case cases[] = {
        {{}, Action::run, ""},
        {{data}, Action::run, ""},
        {{data + "/"}, Action::run, ""},
        {{"-minimized"}, Action::run, ""},
        {{"-MiniMized"}, Action::run, ""},
        {{(base_ / "-dashed").string()}, Action::run, ""},
        {{"--help"}, Action::help, ""},
        {{"-h"}, Action::help, ""},
        {{"--version"}, Action::version, ""},
        {{data, "--help"}, Action::help, ""},            // wins wherever it stands
        {{"--bogus", "--version"}, Action::version, ""},
        {{"--version", "--help"}, Action::version, ""},  // the first one found
        {{"--bogus"}, Action::misuse, "unknown option '--bogus'"},
        {{"-"}, Action::misuse, "unknown option '-'"},
        {{"-HELP"}, Action::misuse, "unknown option"},
        {{(base_ / "missing").string()}, Action::misuse, "missing' is not an existing folder"},
        {{(base_ / "file.txt").string()}, Action::misuse, "is not an existing folder"},
        {{""}, Action::misuse, "'' is not an existing folder"},
        {{"minimized"}, Action::misuse, "is not an existing folder"},
        {{data, "-minimized"}, Action::misuse, "one argument at most"},
        {{"-minimized", data}, Action::misuse, "one argument at most"},
    };
    // Each argument is bracketed in the label, so an empty argument shows as "[]" in a failure
    // message.
    for (const auto& c : cases) {
        std::string label;
        for (const auto& argument : c.arguments) label += "[" + argument + "]";
        const CommandLineCheck check = check_command_line(c.arguments);
        EXPECT_EQ(check.action, c.action) << label;
        // Checked on every case, even when no message is expected.
        EXPECT_NE(check.message.find(c.message_part), std::string::npos) << label << ": " << check.message;
    }
}

TEST_F(CommandLineTest, UsageNamesTheDefaultFolderOfThisEnvironmentAndEveryVariable)
{
    // The old value is kept so it can be restored before any assertion runs; a failing expectation
    // then cannot leave the variable changed for later tests.
    const char* previous = std::getenv("KORVEL_DATA_HOME");
    const std::string saved = previous ? previous : "";
    ::setenv("KORVEL_DATA_HOME", (base_ / "base").c_str(), 1);
    const std::string usage = usage_text();
    // Unset again when it was absent, instead of being set to an empty string.
    previous ? ::setenv("KORVEL_DATA_HOME", saved.c_str(), 1) : ::unsetenv("KORVEL_DATA_HOME");

    EXPECT_TRUE(usage.starts_with("Usage: KorvelFtpServer [DATA-FOLDER | -minimized]\n")) << usage;
    // The default folder is "<KORVEL_DATA_HOME>/Korvel Ftp Server/", on its own indented line.
    EXPECT_NE(usage.find("  " + (base_ / "base").string() + "/Korvel Ftp Server/\n"), std::string::npos) << usage;
    EXPECT_FALSE(fs::exists(base_ / "base"));  // computed, not created
    for (const char* name : {"KORVEL_DATA_HOME", "XDG_DATA_HOME", "KORVEL_COMMAND_PORT", "KORVEL_DIAGNOSTICS",
                             "XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "NOTIFY_SOCKET",
                             "JOURNAL_STREAM"})
        EXPECT_NE(usage.find(name), std::string::npos) << name;
    EXPECT_TRUE(version_text().starts_with("Korvel Ftp Server r")) << version_text();
}

}  // namespace
}  // namespace korvel::app
