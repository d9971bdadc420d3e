/*
 * Tests the folder helpers: picking the default data folder from root status and the environment,
 * creating folders with a given mode, finding the folder of the running program, and probing
 * whether a folder can be written to.
 */
#include "platform/folders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <filesystem>
#include <fstream>

namespace korvel::platform {
namespace {

// The lambda copies the map; a name not in it gives nullopt, while a name mapped to "" gives an
// empty string.
EnvironmentReader fake_environment(std::map<std::string, std::string> values)
{
    return [values](const char* name) -> std::optional<std::string> {
        auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

TEST(DefaultDataFolder, FollowsUserAndEnvironment)
{
    struct Case {
        bool root;
        std::map<std::string, std::string> environment;
        std::string expected;
    };
    // Precedence shown by the cases: KORVEL_DATA_HOME wins, even for root; otherwise root gets
    // /var/lib and XDG_DATA_HOME is ignored; other users get XDG_DATA_HOME when set and non-empty,
    // else HOME/.local/share. A trailing slash on the base is not doubled.
    const Case cases[] = {
        {true, {{"HOME", "/root"}, {"XDG_DATA_HOME", "/root/data"}}, "/var/lib/Korvel Ftp Server/"},
        {false, {{"HOME", "/home/ann"}}, "/home/ann/.local/share/Korvel Ftp Server/"},
        {false, {{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/srv/d/"}}, "/srv/d/Korvel Ftp Server/"},
        {false, {{"HOME", "/home/ann"}, {"XDG_DATA_HOME", ""}}, "/home/ann/.local/share/Korvel Ftp Server/"},
        {true, {{"KORVEL_DATA_HOME", "/tmp/t"}}, "/tmp/t/Korvel Ftp Server/"},
        {false, {{"KORVEL_DATA_HOME", "/tmp/t"}, {"XDG_DATA_HOME", "/x"}}, "/tmp/t/Korvel Ftp Server/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(default_data_folder(c.root, fake_environment(c.environment)), c.expected) << c.expected;
}

TEST(DefaultDataFolder, TitleLosesTextFromItsLastDot)
{
    // Only the text from the last dot is cut, so "My.Server.exe" becomes "My.Server".
    EXPECT_EQ(default_data_folder(true, fake_environment({}), "My.Server.exe"), "/var/lib/My.Server/");
}

TEST(Folders, CreateFolderMakesParentsAndPrivateMode)
{
    const auto base = std::filesystem::temp_directory_path() / ("korvel_folders_" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    const auto folder = base / "a" / "b c";
    ASSERT_TRUE(create_folder(folder, std::filesystem::perms::owner_all));
    // Only the permission bits, masked with perms::all, are compared, so the mode must be exactly
    // owner read, write and execute.
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // Calling it on a folder that already exists still succeeds.
    EXPECT_TRUE(create_folder(folder, std::filesystem::perms::owner_all));  // already there
    std::filesystem::remove_all(base);
}

TEST(Folders, ProgramFolderIsTheFolderOfThisExecutable)
{
    const std::string folder = program_folder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    // The test executable is named platform_tests, so it must be in the returned folder.
    EXPECT_TRUE(std::filesystem::exists(folder + "platform_tests"));
    EXPECT_EQ(with_separator("/a"), "/a/");
    EXPECT_EQ(with_separator("/a/"), "/a/");
}

TEST(Folders, WriteProblemIsFoundByTryingAndLeavesNothingBehind)
{
    namespace fs = std::filesystem;
    const fs::path base = fs::temp_directory_path() / ("korvel_write_problem_" + std::to_string(::getpid()));
    fs::create_directories(base / "data");
    std::ofstream(base / "file") << "x";
    // A writable folder gives nullopt, and whatever was written to find that out must be gone
    // again.
    EXPECT_EQ(folder_write_problem(base / "data"), std::nullopt);
    EXPECT_TRUE(fs::is_empty(base / "data"));
    // A failure is reported as the system's error text.
    EXPECT_EQ(folder_write_problem(base / "missing"), "No such file or directory");
    EXPECT_EQ(folder_write_problem(base / "file"), "Not a directory");
    fs::remove_all(base);
}

}  // namespace
}  // namespace korvel::platform
