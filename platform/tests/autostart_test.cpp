/*
 * Tests for the autostart entry: where the entry file goes for a given environment, how the
 * program path is quoted in its Exec line, and writing and removing the entry inside a temporary
 * folder. Environment lookups are faked with a map, so no real variables are read or changed.
 */
#include "platform/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "common/test_support/temp_folder.hpp"

namespace korvel::platform {
namespace {
using common::test_support::TempFolder;
using common::test_support::read_file;
using common::test_support::write_file;

// The lambda copies the map, so the reader stays valid after this returns; a name not in the map
// gives nullopt, which differs from a name set to the empty string.
EnvironmentReader environment(std::map<std::string, std::string> values)
{
    return [values](const char* name) -> std::optional<std::string> {
        const auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

TEST(Autostart, EntryLivesInTheUsersAutostartFolder)
{
    EXPECT_EQ(autostart_entry_path(environment({{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}})),
              "/x/cfg/autostart/KorvelFtpServer.desktop");
    // An empty XDG_CONFIG_HOME counts as unset, so the path falls back to HOME plus ".config".
    EXPECT_EQ(autostart_entry_path(environment({{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}})),
              "/home/u/.config/autostart/KorvelFtpServer.desktop");
    // With neither variable known there is no folder, and the path is empty.
    EXPECT_EQ(autostart_entry_path(environment({})), "");
}

TEST(Autostart, ExecQuotesAndEscapesTheProgramPath)
{
    // Each pair is a program path and the Exec line it must produce. In the written text $,
    // backquote and double quote are each preceded by two backslashes, a backslash becomes four,
    // and % is doubled.
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/KorvelFtpServer", "Exec=\"/usr/bin/KorvelFtpServer\"\n"},
        {"/opt/Korvel Ftp/KorvelFtpServer", "Exec=\"/opt/Korvel Ftp/KorvelFtpServer\"\n"},
        {"/opt/a$b`c\"d/p", "Exec=\"/opt/a\\\\$b\\\\`c\\\\\"d/p\"\n"},
        {"/opt/back\\slash/p", "Exec=\"/opt/back\\\\\\\\slash/p\"\n"},
        {"/opt/100%/p", "Exec=\"/opt/100%%/p\"\n"},
    };
    for (const auto& [program, line] : cases) {
        const std::string text = autostart_entry_text(program);
        EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << program;
        EXPECT_NE(text.find(line), std::string::npos) << program << "\n" << text;
    }
}

TEST(Autostart, WritesOnlyForAnExistingProgramAndRemoves)
{
    TempFolder folder("korvel_autostart");
    const auto entry = folder / "config/autostart/KorvelFtpServer.desktop";
    // A program path that does not exist must not produce an entry.
    EXPECT_FALSE(write_autostart(folder / "missing", entry));
    EXPECT_FALSE(autostart_exists(entry));

    write_file(folder / "KorvelFtpServer", "#!/bin/sh\n");
    ASSERT_TRUE(write_autostart(folder / "KorvelFtpServer", entry));
    EXPECT_TRUE(autostart_exists(entry));
    EXPECT_NE(read_file(entry).find("Exec=\"" + (folder / "KorvelFtpServer").string() + "\""), std::string::npos);

    EXPECT_TRUE(remove_autostart(entry));
    EXPECT_FALSE(autostart_exists(entry));
    // Removing an entry that is already absent still reports success.
    EXPECT_TRUE(remove_autostart(entry));  // nothing there is fine

    // A folder that cannot be written to: the entry cannot be made.
    std::filesystem::create_directories(folder / "locked");
    ::chmod((folder / "locked").c_str(), 0500);
    // Root is not stopped by the 0500 mode, so this check only runs for other users.
    if (::geteuid() != 0) {
        EXPECT_FALSE(write_autostart(folder / "KorvelFtpServer", folder / "locked/autostart/x.desktop"));
    }
    // A folder in the entry's place cannot be replaced, even by root.
    std::filesystem::create_directories(folder / "taken/autostart/x.desktop");
    // The entry's own path is a directory here, so no file can be written there.
    EXPECT_FALSE(write_autostart(folder / "KorvelFtpServer", folder / "taken/autostart/x.desktop"));
}

}  // namespace
}  // namespace korvel::platform
