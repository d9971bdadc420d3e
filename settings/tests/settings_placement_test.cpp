/*
 * Tests saving and loading the settings dialog's placement in the [window] section of the settings
 * file. It covers the round trip with other sections kept, a maximised dialog storing only its
 * tab, hand-edited values and an unreadable file.
 */
#include "settings/settings_placement.hpp"
#include "settings/settings.hpp"
#include "settings_folder.hpp"

#include <sys/stat.h>

using namespace korvel::settings;
using namespace korvel::settings::testing;

namespace {

class SettingsPlacement : public SettingsFolder {
protected:
    void SetUp() override { settings_.setmainpath(folder_.string()); }
    TSettings settings_;
};

TEST_F(SettingsPlacement, RoundTripKeepsTheSettingsAndOtherSections)
{
    write_file(file(), "[ftpsettings]\r\nserverport=2121\r\n[other]\r\nkept=1\r\n");
    // A file without a [window] section gives no active tab.
    EXPECT_FALSE(load_settings_placement(settings_).activetab);
    // The frame is {left, top, width, height}, as the reads below show; true stores the frame, and
    // false stores only the tab.
    ASSERT_TRUE(save_settings_placement(settings_, {{10, 20, 500, 400}, 3}, true));
    const std::string text = read_file(file());
    EXPECT_NE(text.find("[ftpsettings]\r\nserverport=2121\r\n"), std::string::npos);
    EXPECT_NE(text.find("[other]\r\nkept=1\r\n"), std::string::npos);
    // The section lists top before left.
    EXPECT_NE(text.find("[window]\r\ntop=20\r\nleft=10\r\nwidth=500\r\nheight=400\r\nactivetab=3\r\n"), std::string::npos)
        << text;
    const SettingsDialogPlacement read = load_settings_placement(settings_);
    EXPECT_EQ(read.frame.left, 10);
    EXPECT_EQ(read.frame.top, 20);
    EXPECT_EQ(read.frame.width, 500);
    EXPECT_EQ(read.frame.height, 400);
    EXPECT_EQ(read.activetab, 3);

    // A maximised dialog keeps its last normal frame and stores only the tab.
    ASSERT_TRUE(save_settings_placement(settings_, {{0, 0, 9999, 9999}, 5}, false));
    EXPECT_EQ(load_settings_placement(settings_).frame.width, 500);
    EXPECT_EQ(load_settings_placement(settings_).activetab, 5);
    struct stat info{};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    // Saving the placement keeps the file at mode 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SettingsPlacement, HandEditedValuesReadAsMissing)
{
    write_file(file(), "[window]\r\ntop=abc\r\nleft=-40\r\nwidth=\r\nactivetab=99999999999\r\n");
    const SettingsDialogPlacement read = load_settings_placement(settings_);
    // Non-numbers and empty values read as missing, while a negative left is kept.
    EXPECT_FALSE(read.frame.top);
    EXPECT_EQ(read.frame.left, -40);
    EXPECT_FALSE(read.frame.width);
    EXPECT_FALSE(read.frame.height);
    // A number beyond 32 bits is clamped to the largest int rather than read as missing.
    EXPECT_EQ(read.activetab, 2147483647);
}

TEST_F(SettingsPlacement, AnUnreadableSettingsFileIsNeverWrittenOver)
{
    // A folder in the file's place cannot be read, even by root.
    fs::create_directories(file() / "inside");
    // It fails rather than writing a new file over one it could not read.
    EXPECT_FALSE(save_settings_placement(settings_, {{10, 20, 500, 400}, 3}, true));
    EXPECT_TRUE(fs::is_directory(file() / "inside"));
}

}  // namespace
