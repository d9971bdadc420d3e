/*
 * Tests for command-line parsing, for the choice of the data folder and for migrating data files
 * out of the program folder. The fixture builds a temporary base with "program" and "data"
 * subfolders and keeps both paths with a trailing slash, because parse_arguments is expected to
 * return the data folder in that form. migrate() runs migrate_data_files between the two folders.
 * Its pause callback records each requested wait instead of sleeping, so the tests can count
 * pauses without slowing down.
 */
#include "app/start_arguments.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/test_support/temp_folder.hpp"

namespace korvel::app {
namespace {
namespace fs = std::filesystem;

class StartFolders : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(base_ / "program");
        fs::create_directories(base_ / "data");
        // The trailing slash matters because expected folders are compared as strings, and
        // "…/data" would not equal "…/data/".
        program_ = base_.string() + "/program/";
        data_ = base_.string() + "/data/";
    }
    static void write(const fs::path& path, const std::string& text)
    {
        fs::create_directories(path.parent_path());
        // Binary mode keeps the text byte for byte, so read() gives back exactly what was written.
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    MigrationResult migrate()
    {
        // Cleared on each call, so a test sees only the pauses of its latest migration.
        waits_.clear();
        return migrate_data_files(program_, data_, [this](std::chrono::milliseconds pause) { waits_.push_back(pause); });
    }
    common::test_support::TempFolder temp_{"korvel_app_args"};
    // A reference into temp_ is valid here because temp_ is declared first and so is constructed
    // before base_ is bound.
    const fs::path& base_ = temp_.path();
    std::string program_, data_;
    std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(StartFolders, OnlyTheFirstArgumentCountsForFolderAndMinimized)
{
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> folder;
        bool minimized;
    };
    const std::string data = data_;
    // Each row gives the arguments and the expected folder and minimized flag. The flag matches in
    // any case but needs its leading dash, and a folder counts only when it is the first argument
    // and exists.
    const Case cases[] = {
        {{}, std::nullopt, false},
        {{"-minimized"}, std::nullopt, true},
        {{"-MINIMIZED"}, std::nullopt, true},
        {{"-Minimized", data}, std::nullopt, true},    // the folder is not the first argument
        {{data, "-minimized"}, data, false},
        {{data.substr(0, data.size() - 1)}, data, false},  // a separator is added
        {{base_.string() + "/missing"}, std::nullopt, false},
        {{"minimized"}, std::nullopt, false},
        {{""}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const StartArguments parsed = parse_arguments(c.arguments);
        // Failures are labelled with the first argument, the only one the parser acts on.
        const std::string label = c.arguments.empty() ? "(none)" : c.arguments.front();
        EXPECT_EQ(parsed.data_folder, c.folder) << label;
        EXPECT_EQ(parsed.minimized, c.minimized) << label;
    }
}

TEST_F(StartFolders, ARelativeFolderArgumentBecomesAbsolute)
{
    // The working directory is process-wide, so it is restored straight after parsing, and later
    // tests don't run inside the temporary folder.
    const fs::path previous = fs::current_path();
    fs::current_path(base_);
    const StartArguments parsed = parse_arguments({"data"});
    fs::current_path(previous);
    EXPECT_EQ(parsed.data_folder, data_);
}

TEST_F(StartFolders, DefaultFolderIsCreatedPrivateEvenWhenAnArgumentReplacesIt)
{
    // The fallback path contains spaces and does not exist yet; choose_data_folder must create it
    // even though the argument's folder wins.
    const std::string fallback = base_.string() + "/share/Korvel Ftp Server/";
    EXPECT_EQ(choose_data_folder(fallback, parse_arguments({data_})), data_);
    EXPECT_TRUE(fs::is_directory(fallback));
    // Masking with perms::all drops the special bits, so only the rwx bits are compared: rwx for
    // the owner, nothing for group or others.
    EXPECT_EQ(fs::status(fallback).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(choose_data_folder(fallback, parse_arguments({})), fallback);
}

TEST_F(StartFolders, MigrationMovesTheDataFilesAndPauses)
{
    write(fs::path(program_) / "FtpSettings.LST", "settings");
    write(fs::path(program_) / "FtpMembers.LST", "members");
    write(fs::path(program_) / "Checksum.CACHE", "cache");
    // An older copy already sits in the data folder, to show that migration overwrites it.
    write(fs::path(data_) / "FtpMembers.LST", "older members");
    write(fs::path(program_) / "ftp" / "welcome.txt", "hi");
    write(fs::path(program_) / "unrelated.txt", "stays");

    const MigrationResult result = migrate();
    EXPECT_TRUE(result.copied_ftp_folder);
    EXPECT_TRUE(result.moved_settings);
    // Exactly one pause is expected for the whole migration, of length kMigrationPause.
    EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>{kMigrationPause});
    EXPECT_EQ(read(fs::path(data_) / "FtpSettings.LST"), "settings");
    EXPECT_EQ(read(fs::path(data_) / "FtpMembers.LST"), "members");  // replaced
    EXPECT_EQ(read(fs::path(data_) / "Checksum.CACHE"), "cache");
    EXPECT_EQ(read(fs::path(data_) / "ftp" / "welcome.txt"), "hi");
    for (const char* moved : {"FtpSettings.LST", "FtpMembers.LST", "Checksum.CACHE"})
        EXPECT_FALSE(fs::exists(fs::path(program_) / moved)) << moved;  // moved, not copied
    EXPECT_TRUE(fs::exists(fs::path(program_) / "ftp" / "welcome.txt"));  // the ftp folder is copied
    EXPECT_TRUE(fs::exists(fs::path(program_) / "unrelated.txt"));
    EXPECT_FALSE(fs::exists(fs::path(data_) / "unrelated.txt"));
}

TEST_F(StartFolders, WithoutSettingsFileNothingIsMovedAndThereIsNoPause)
{
    // There is no FtpSettings.LST in the program folder, so the other data files stay put even
    // though the data folder lacks them.
    write(fs::path(program_) / "FtpMembers.LST", "members");
    write(fs::path(data_) / "ftp" / "own.txt", "mine");
    write(fs::path(program_) / "ftp" / "welcome.txt", "hi");

    const MigrationResult result = migrate();
    EXPECT_FALSE(result.copied_ftp_folder);  // the data folder has its own "ftp"
    EXPECT_FALSE(result.moved_settings);
    EXPECT_TRUE(waits_.empty());
    EXPECT_TRUE(fs::exists(fs::path(program_) / "FtpMembers.LST"));
    EXPECT_FALSE(fs::exists(fs::path(data_) / "FtpMembers.LST"));
    EXPECT_FALSE(fs::exists(fs::path(data_) / "ftp" / "welcome.txt"));
}

TEST_F(StartFolders, NoMigrationWhenTheDataFolderIsTheProgramFolder)
{
    write(fs::path(program_) / "FtpSettings.LST", "settings");
    // With the same folder on both sides nothing moves, and the settings file stays readable in
    // place.
    const MigrationResult result = migrate_data_files(program_, program_, [this](auto pause) { waits_.push_back(pause); });
    EXPECT_FALSE(result.moved_settings);
    EXPECT_TRUE(waits_.empty());
    EXPECT_EQ(read(fs::path(program_) / "FtpSettings.LST"), "settings");
}

}  // namespace
}  // namespace korvel::app
