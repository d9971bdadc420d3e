/*
 * Tests write_file_replacing and remove_replacement_leftovers on a real temporary folder. Each
 * test makes its own TempFolder and seeds files with write_file. It then checks the content with
 * read_file and the permission bits through std::filesystem. Counting the folder's entries shows
 * that no temporary file stayed behind. The failure test makes its folder read-only only at its
 * end, and returns early under root, because root ignores those bits.
 */
#include "common/file_replace.hpp"
#include "common/test_support/temp_folder.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace korvel::common;
namespace fs = std::filesystem;

namespace {

using test_support::read_file;
using test_support::write_file;

// Counts every entry directly inside folder, files and folders alike, without recursing. A replace
// that leaves exactly the target gives 1.
std::ptrdiff_t entries(const fs::path& folder) { return std::distance(fs::directory_iterator(folder), {}); }

TEST(FileReplace, ReplacesWithTheRequestedModeAndLeavesNoTemporary)
{
    test_support::TempFolder folder{"file_replace_test"};
    const fs::path path = folder.path() / "f.STAT";
    // The modes go owner_only, shared, owner_only on the same existing file, so the mode is seen
    // both narrowed and widened again, not just kept from the old file.
    const struct {
        FileAccess access;
        fs::perms mode;
    } cases[] = {
        {FileAccess::owner_only, fs::perms::owner_read | fs::perms::owner_write},
        {FileAccess::shared, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read},
        {FileAccess::owner_only, fs::perms::owner_read | fs::perms::owner_write},
    };
    write_file(path, "old");
    for (const auto& c : cases) {
        // The CR in "new\r\n" must survive, so any line-end translation on write would show up in
        // the read-back.
        ASSERT_TRUE(write_file_replacing(path, "new\r\n", c.access));
        EXPECT_EQ(read_file(path), "new\r\n");
        // Masking with perms::all compares only the nine rwx bits; set-uid, set-gid and sticky
        // bits are ignored.
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, c.mode);
        EXPECT_EQ(entries(folder.path()), 1);
    }
    // The default access is used here, and empty content must still produce an empty file rather
    // than a failure.
    ASSERT_TRUE(write_file_replacing(path, ""));
    EXPECT_EQ(read_file(path), "");
}

TEST(FileReplace, FailureLeavesTheOldFileAndNoTemporary)
{
    test_support::TempFolder folder{"file_replace_test"};
    // The parent folder does not exist, so nothing can be written beside the target.
    EXPECT_FALSE(write_file_replacing(folder.path() / "missing/f.STAT", "x"));
    fs::create_directory(folder.path() / "taken");
    EXPECT_FALSE(write_file_replacing(folder.path() / "taken", "x"));  // a folder is no file
    EXPECT_TRUE(fs::is_directory(folder.path() / "taken"));
    // Only "taken" remains, so neither failed call left a temporary.
    EXPECT_EQ(entries(folder.path()), 1);

    if (::geteuid() == 0) return;  // root writes into read-only folders
    const fs::path path = folder.path() / "f.STAT";
    write_file(path, "old");
    // Now the owner may read and enter the folder but not create or rename in it: the replace must
    // fail and "old" must stay.
    fs::permissions(folder.path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(write_file_replacing(path, "new", FileAccess::owner_only));
    EXPECT_EQ(read_file(path), "old");
}

// A process killed between writing the temporary file and renaming it leaves "<name>.XXXXXX"
// behind; the next start removes exactly those.
TEST(FileReplace, LeftoversOfAnInterruptedReplaceAreRemoved)
{
    test_support::TempFolder folder{"file_replace_test"};
    const fs::path path = folder.path() / "FtpMembers.LST";
    for (const char* name : {"FtpMembers.LST", "FtpMembers.LST.a1B2c3", "FtpMembers.LST.Zz9yX8", "FtpMembers.LST.BAK",
                             "FtpMembers.LST.BAK.q7W3e4", "FtpMembers.LST.keep", "FtpMembers.LST.a1_2c3",
                             "FtpMembers.LST.a1B2c3d", "Other.LST.a1B2c3"})
        write_file(folder.path() / name, "x");
    fs::create_directory(folder.path() / "FtpMembers.LST.dir123");
    // Only "a1B2c3" and "Zz9yX8" are the name plus a dot and six letters or digits. "a1_2c3" has
    // an underscore, "a1B2c3d" has seven characters, "keep" has four, the ".BAK" files belong to
    // another name, and "dir123" is a folder.
    EXPECT_EQ(remove_replacement_leftovers(path), 2u);
    // "FtpMembers.LST.BAK.q7W3e4" is a leftover of the ".BAK" name, so it goes only when that name
    // is given.
    EXPECT_EQ(remove_replacement_leftovers(folder.path() / "FtpMembers.LST.BAK"), 1u);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder.path())) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"FtpMembers.LST", "FtpMembers.LST.BAK", "FtpMembers.LST.a1B2c3d",
                                              "FtpMembers.LST.a1_2c3", "FtpMembers.LST.dir123", "FtpMembers.LST.keep",
                                              "Other.LST.a1B2c3"}));
    // A folder that does not exist yields a count of 0 rather than an error.
    EXPECT_EQ(remove_replacement_leftovers(folder.path() / "missing" / "f.STAT"), 0u);
}

}  // namespace
