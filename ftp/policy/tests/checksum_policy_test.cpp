// The checksum cache behind MD5, XMD5 and XCRC over loopback: the real engine with the program's
// handlers and the real shared lists.

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>

#include <filesystem>

#include "ftp/policy/tests/policy_fixture.hpp"

namespace korvel::ftp::policy::test {
namespace {

namespace fs = std::filesystem;
using common::test_support::write_file;

std::string md5_of(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    static const char* hex = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) text += {hex[digest[i] >> 4], hex[digest[i] & 15]};
    return text;
}

std::string crc_of(const std::string& data)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08lX",
                  crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    return text;
}

class ChecksumCacheOnLoopback : public PolicyOnLoopback {
protected:
    void SetUp() override
    {
        home = folder.path() / "bob";
        add_account("bob", "secret", home.string());
        accounts::TFtpUserData bob;
        const int index = accounts.findaccountbyname("bob");
        ASSERT_TRUE(accounts.getaccount(index, bob));
        bob.HomeAllos.rename = bob.HomeAllos.deletefile = true;
        ASSERT_TRUE(accounts.modifyaccount(index, bob));
        start();
    }

    // "<host>> <key>, bob> " + text
    std::string line(const FtpClient& c, const std::string& text) { return "> " + c.key() + ", bob> " + text; }
    // The number of system-log lines equal to `text`, once it reaches `expected` (bounded wait).
    int count_lines(const std::string& text, int expected)
    {
        auto count = [&] {
            int n = 0;
            for (const auto& l : log.system()) n += l == text;
            return n;
        };
        common::test_support::wait_until([&] { return count() >= expected; });
        log.settle();  // and no more than that
        return count();
    }

    fs::path home;
};

TEST_F(ChecksumCacheOnLoopback, UnchangedFilesAnswerFromTheCacheChangedOnesAreComputedAgain)
{
    const std::string first(3000, 'a'), second(4000, 'b');
    write_file(home / "data.bin", first);
    const std::string path = (home / "data.bin").string();
    FtpClient c(port);
    c.line();
    ASSERT_TRUE(c.user_pass("bob", "secret").starts_with("230"));

    EXPECT_EQ(c.cmd("XCRC data.bin"), "250 " + crc_of(first));
    EXPECT_EQ(c.cmd("XCRC data.bin"), "250 " + crc_of(first));
    EXPECT_TRUE(log.wait_system(line(c, "Added " + path + " to CRC cache")));
    EXPECT_TRUE(log.wait_system(line(c, "CRC from cache " + path)));
    EXPECT_EQ(c.cmd("XMD5 data.bin"), "250 " + md5_of(first));  // found, but no MD5 yet: computed
    EXPECT_TRUE(log.wait_system(line(c, "MD5 from cache " + path)));
    EXPECT_TRUE(log.wait_system(line(c, "Updated " + path + " in MD5 cache")));
    ASSERT_EQ(checksums.count(), 1);
    EXPECT_FALSE(checksums.items()[0].Crc.empty());

    // Overwritten (a new size): the cache misses, the engine computes, the entry takes the new
    // sum and forgets the CRC of the old content.
    write_file(home / "data.bin", second);
    EXPECT_EQ(c.cmd("MD5 data.bin"), "251 \"data.bin\" " + md5_of(second));
    EXPECT_EQ(count_lines(line(c, "Updated " + path + " in MD5 cache"), 2), 2);
    ASSERT_EQ(checksums.count(), 1);
    EXPECT_EQ(checksums.items()[0].MD5, md5_of(second));
    EXPECT_EQ(checksums.items()[0].Crc, "");
    EXPECT_EQ(checksums.items()[0].Size, 4000);
    EXPECT_EQ(c.cmd("XMD5 data.bin"), "250 " + md5_of(second));
    EXPECT_EQ(count_lines(line(c, "MD5 from cache " + path), 2), 2);
}

TEST_F(ChecksumCacheOnLoopback, RangesAreNeverCachedAsTheWholeFile)
{
    std::string data(3000, 'x');
    data[2999] = 'y';
    write_file(home / "r.bin", data);
    FtpClient c(port);
    c.line();
    ASSERT_TRUE(c.user_pass("bob", "secret").starts_with("230"));
    const std::pair<const char*, std::string> ranges[] = {
        {"XMD5 r.bin 0 100", md5_of(data.substr(0, 100))},
        {"XMD5 r.bin 100", md5_of(data.substr(0, 100))},
        {"XMD5 r.bin 1 3000", md5_of(data.substr(1))},     // from a later start to the very end
        {"XMD5 r.bin 1000 9999", md5_of(data.substr(1000))},
    };
    for (const auto& [command, sum] : ranges) {
        EXPECT_EQ(c.cmd(command), "250 " + sum) << command;
        EXPECT_EQ(checksums.count(), 0) << command;
    }
    // The whole file, asked as a range up to its end, is cached and then answers MD5.
    EXPECT_EQ(c.cmd("XMD5 r.bin 0 3000"), "250 " + md5_of(data));
    EXPECT_EQ(checksums.count(), 1);
    EXPECT_EQ(c.cmd("MD5 r.bin"), "251 \"r.bin\" " + md5_of(data));
    EXPECT_TRUE(log.wait_system(line(c, "MD5 from cache " + (home / "r.bin").string())));
}

TEST_F(ChecksumCacheOnLoopback, RenameCarriesTheEntryAndDeleteRemovesIt)
{
    const std::string data(2 * 1024 * 1024, 'z');  // above the inline limit: hashed as a worker job
    write_file(home / "old.bin", data);
    const std::string old_path = (home / "old.bin").string(), new_path = (home / "new.bin").string();
    FtpClient c(port);
    c.line();
    ASSERT_TRUE(c.user_pass("bob", "secret").starts_with("230"));
    EXPECT_EQ(c.cmd("XMD5 old.bin"), "250 " + md5_of(data));
    EXPECT_TRUE(log.wait_system(line(c, "Added " + old_path + " to MD5 cache")));

    EXPECT_TRUE(c.cmd("RNFR old.bin").starts_with("350"));
    EXPECT_TRUE(c.cmd("RNTO new.bin").starts_with("250"));
    EXPECT_TRUE(log.wait_system(line(c, "Remamed " + old_path + " in MD5 cache")));
    ASSERT_EQ(checksums.count(), 1);
    EXPECT_EQ(checksums.items()[0].Filename, new_path);
    EXPECT_EQ(c.cmd("XMD5 new.bin"), "250 " + md5_of(data));
    EXPECT_TRUE(log.wait_system(line(c, "MD5 from cache " + new_path)));

    EXPECT_TRUE(c.cmd("DELE new.bin").starts_with("250"));
    EXPECT_TRUE(log.wait_system(line(c, "Removed " + new_path + " from MD5 cache")));
    EXPECT_EQ(checksums.count(), 0);
}

}  // namespace
}  // namespace korvel::ftp::policy::test
