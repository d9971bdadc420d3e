/*
 * Tests copy_silently and move_silently on files in a temporary folder, comparing contents exactly
 * and checking what remains at the source.
 */
#include "platform/file_ops.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/test_support/temp_folder.hpp"

namespace korvel::platform {
namespace {
namespace fs = std::filesystem;

// Each test gets its own temporary folder; write creates missing parent folders first, and read
// returns the whole file in binary mode.
class FileOps : public ::testing::Test {
protected:
    static void write(const fs::path& path, const std::string& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    common::test_support::TempFolder temp_{"korvel_fileops"};
    // A reference into temp_, valid because temp_ is declared, and so constructed, before it.
    const fs::path& base_ = temp_.path();
};

TEST_F(FileOps, CopiesAFolderWithItsContents)
{
    write(base_ / "from" / "ftp" / "readme.txt", "hello");
    write(base_ / "from" / "ftp" / "sub" / "deep.bin", "x");
    ASSERT_TRUE(copy_silently(base_ / "from" / "ftp", base_ / "to" / "ftp"));
    EXPECT_EQ(read(base_ / "to" / "ftp" / "readme.txt"), "hello");
    EXPECT_EQ(read(base_ / "to" / "ftp" / "sub" / "deep.bin"), "x");
    EXPECT_TRUE(fs::exists(base_ / "from" / "ftp" / "readme.txt"));  // a copy leaves the source
    // A missing source makes the copy fail.
    EXPECT_FALSE(copy_silently(base_ / "missing", base_ / "to" / "missing"));
}

TEST_F(FileOps, MoveReplacesTheTargetAndRemovesTheSource)
{
    write(base_ / "a" / "FtpSettings.LST", "new");
    write(base_ / "b" / "FtpSettings.LST", "old");
    // The target already exists with other content and must be overwritten.
    ASSERT_TRUE(move_silently(base_ / "a" / "FtpSettings.LST", base_ / "b" / "FtpSettings.LST"));
    EXPECT_EQ(read(base_ / "b" / "FtpSettings.LST"), "new");
    EXPECT_FALSE(fs::exists(base_ / "a" / "FtpSettings.LST"));
    // The source is gone after the move, so moving it again fails.
    EXPECT_FALSE(move_silently(base_ / "a" / "FtpSettings.LST", base_ / "b" / "x"));
}

}  // namespace
}  // namespace korvel::platform
