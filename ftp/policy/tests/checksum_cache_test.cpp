/*
 * Tests the checksum cache of per-file entries, where a lookup needs an exact name, size and date.
 * Each test builds its own cache and covers one area: lookups, finding and removing by index, and
 * how a hit moves an older entry to the end before trimming drops from the front. Others save to
 * and load from Checksum.CACHE in a temporary folder, including damaged files. The last test
 * checks the rule for when a requested range counts as the whole file.
 */
#include <gtest/gtest.h>

#include "common/test_support/temp_folder.hpp"
#include "ftp/policy/checksum_cache.hpp"
#include "ftp/policy/checksum_policy.hpp"

namespace fs = std::filesystem;
using korvel::common::test_support::TempFolder;
using korvel::common::test_support::read_file;
using korvel::common::test_support::write_file;
using korvel::ftp::policy::ChecksumKindWord;
using korvel::ftp::policy::TChecksumCache;
using korvel::ftp::policy::TChecksumCacheItem;
using korvel::ftp::policy::checksum_covers_whole_file;

namespace {

// Builds the n-th entry so that every field differs between entries: path /srv/fN, size n, CRC
// "CN" and MD5 "MN". The date is 46000.5 plus n milliseconds expressed in days (n / 86400000), so
// entry 0 has date 46000.5.
TChecksumCacheItem entry(int n)
{
    return {"/srv/f" + std::to_string(n), n, 46000.5 + n / 86400000.0, "C" + std::to_string(n), "M" + std::to_string(n)};
}

}  // namespace

TEST(ChecksumCache, LookupMatchesNameSizeAndTimeExactly)
{
    TChecksumCache cache;
    // Field order is name, size, date, CRC, MD5. The two entries differ only in the case of the
    // name.
    cache.append({"/srv/a", 10, 46000.25, "", "MD5A"});
    cache.append({"/srv/A", 10, 46000.25, "CRCB", ""});
    EXPECT_EQ(cache.cachelookup("/srv/a", 10, 46000.25, ChecksumKindWord::MD5), "MD5A");
    // An entry that matches but has no sum of the asked kind gives an empty string, not nullopt.
    // Callers can tell "no sum yet" from "no entry".
    EXPECT_EQ(cache.cachelookup("/srv/a", 10, 46000.25, ChecksumKindWord::CRC), "");  // found, but none of that kind
    EXPECT_EQ(cache.cachelookup("/srv/A", 10, 46000.25, ChecksumKindWord::CRC), "CRCB");  // names keep their case
    // Size and date must both match exactly: a size one larger, or a date 1e-9 day later, is a
    // miss.
    EXPECT_EQ(cache.cachelookup("/srv/a", 11, 46000.25, ChecksumKindWord::MD5), std::nullopt);
    EXPECT_EQ(cache.cachelookup("/srv/a", 10, 46000.25 + 1e-9, ChecksumKindWord::MD5), std::nullopt);
    EXPECT_EQ(cache.cachefind("/srv/A"), 1);
    EXPECT_EQ(cache.cachefind("/srv/b"), -1);
    // Removal checks the index: 2 (equal to the count) and -1 are both refused.
    EXPECT_FALSE(cache.cacheremove(2));
    EXPECT_FALSE(cache.cacheremove(-1));
    EXPECT_TRUE(cache.cacheremove(0));
    // Removing index 0 shifts every later entry down one place.
    EXPECT_EQ(cache.cachefind("/srv/A"), 0);
}

TEST(ChecksumCache, OldHitsMoveToTheEndAndTheOldestGoFirst)
{
    TChecksumCache cache;
    for (int n = 0; n < 40; ++n) cache.append(entry(n));
    // f8 stands 32 places from the end: a hit moves it; f9 is among the 31 most recent: it stays.
    ASSERT_TRUE(cache.cachelookup("/srv/f9", 9, entry(9).DateTime, ChecksumKindWord::MD5));
    // A hit on f9 leaves it at index 9.
    EXPECT_EQ(cache.cachefind("/srv/f9"), 9);
    ASSERT_TRUE(cache.cachelookup("/srv/f8", 8, entry(8).DateTime, ChecksumKindWord::MD5));
    // The hit moves f8 from index 8 to the last place (39), and every entry after it shifts down
    // one, so f9 goes from 9 to 8.
    EXPECT_EQ(cache.cachefind("/srv/f8"), 39);
    EXPECT_EQ(cache.cachefind("/srv/f9"), 8);

    // Appends f40 to f128, making 129 entries: one above the limit of 128.
    for (int n = 40; n < 129; ++n) cache.append(entry(n));
    cache.cachetrim();  // 129 entries: the oldest goes
    EXPECT_EQ(cache.count(), 128);
    EXPECT_EQ(cache.cachefind("/srv/f0"), -1);
    // Trimming removes from the front, so f1 is now first.
    EXPECT_EQ(cache.cachefind("/srv/f1"), 0);
    EXPECT_GE(cache.cachefind("/srv/f8"), 0);  // kept young by its hit
}

TEST(ChecksumCache, FileKeepsEveryEntryAndReadsTimesBackExactly)
{
    TempFolder folder("korvel_cache");
    TChecksumCache cache;
    // Loading with no file in the folder returns false.
    EXPECT_FALSE(cache.cacheload(folder.path()));  // no file yet
    for (int n = 0; n < 200; ++n) cache.append(entry(n));
    ASSERT_TRUE(cache.cachesave(folder.path()));
    const std::string text = read_file(folder / "Checksum.CACHE");
    // Expected layout: an [FTPServer] section with Count, then five keys per entry prefixed by its
    // index, with CRLF line ends. The date is written with a comma as the decimal mark (46000,5).
    EXPECT_TRUE(text.starts_with("[FTPServer]\r\nCount=200\r\n0Filename=/srv/f0\r\n0Filesize=0\r\n0Filedate=46000,5\r\n"
                                 "0FileCrc=C0\r\n0FileMd5=M0\r\n"))
        << text.substr(0, 200);
    // Saving leaves no backup file beside the cache, whatever the case of the extension.
    EXPECT_FALSE(fs::exists(folder / "Checksum.CACHE.BAK"));
    EXPECT_FALSE(fs::exists(folder / "Checksum.CACHE.bak"));

    TChecksumCache reread;
    ASSERT_TRUE(reread.cacheload(folder.path()));
    // Loading does not trim: all 200 entries come back, and the dates compare equal to the saved
    // doubles.
    EXPECT_EQ(reread.items(), cache.items());  // all 200, untrimmed, times exact
    EXPECT_TRUE(reread.cachelookup("/srv/f150", 150, entry(150).DateTime, ChecksumKindWord::MD5));
    reread.append(entry(500));
    reread.cachetrim();
    // 201 entries trim straight to 128, not just one fewer: trimming removes as many of the oldest
    // as it takes.
    EXPECT_EQ(reread.count(), 128);

    // A shorter save leaves the higher keys in the file; the count decides what is read.
    ASSERT_TRUE(reread.cachesave(folder.path()));
    // Saving 128 entries rewrites Count but leaves the keys of entries 128 to 199 in the file.
    EXPECT_NE(read_file(folder / "Checksum.CACHE").find("199Filename=/srv/f199"), std::string::npos);
    TChecksumCache shorter;
    ASSERT_TRUE(shorter.cacheload(folder.path()));
    EXPECT_EQ(shorter.count(), 128);
    // Only Count entries are read, so the stale higher keys are ignored, and the last entry is the
    // f500 appended before the save.
    EXPECT_EQ(shorter.items().back().Filename, "/srv/f500");
}

TEST(ChecksumCache, DamagedFilesLoadWhatTheyHold)
{
    TempFolder folder("korvel_cache");
    // Each case pairs file text with the exact entries a load must give. Entries run only up to
    // the highest index that has a key, so a huge Count with keys for entry 0 gives one entry. A
    // gap in the indexes becomes an empty entry, and a negative Count gives none. A size or date
    // that is not a number reads as 0, and a cut-off last line is ignored. Text with no section
    // gives no entries.
    const std::pair<const char*, std::vector<TChecksumCacheItem>> cases[] = {
        {"[FTPServer]\r\nCount=2147483647\r\n0Filename=/a\r\n0Filesize=5\r\n0FileMd5=M\r\n",
         {{"/a", 5, 0, "", "M"}}},  // keys for entry 0 only
        {"[FTPServer]\r\nCount=99\r\n0Filename=/a\r\n2FileCrc=C\r\n", {{"/a", 0, 0, "", ""}, {}, {"", 0, 0, "C", ""}}},
        {"[FTPServer]\r\nCount=-3\r\n0Filename=/a\r\n", {}},
        {"[FTPServer]\r\nCount=1\r\n0Filename=/a\r\n0Filesize=big\r\n0Filedate=yesterday\r\n", {{"/a", 0, 0, "", ""}}},
        {"[FTPServer]\r\nCount=1\r\n0Filename=/a\r\n0Filedate=46000,25\r\n0File", {{"/a", 0, 46000.25, "", ""}}},
        {"nothing like a profile file", {}},
    };
    for (const auto& [text, expected] : cases) {
        write_file(folder / "Checksum.CACHE", text);
        TChecksumCache cache;
        cache.append(entry(1));
        // Load returns true for every case. The cache starts with entry(1), and the comparison
        // proves that a load replaces the old contents even when the file yields nothing.
        ASSERT_TRUE(cache.cacheload(folder.path())) << text;
        EXPECT_EQ(cache.items(), expected) << text;
    }
}

TEST(ChecksumCache, OnlyARangeFromTheStartToTheEndIsTheWholeFile)
{
    struct Case { std::int64_t start, end, size; bool whole; };
    // End 0, or any end at or past the size, means "to the end". A start past the size hashes from
    // 0. Any other start above 0, or an end short of the size, is only part of the file. For an
    // empty file, 0 to 0 is the whole file.
    const Case cases[] = {
        {0, 0, 1000, true},      {0, 1000, 1000, true},   {0, 5000, 1000, true},   // end beyond: to the end
        {5000, 0, 1000, true},   // a start beyond the end hashes from 0
        {0, 999, 1000, false},   {1, 1000, 1000, false},  {500, 0, 1000, false},  // later start to the end
        {0, 0, 0, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(checksum_covers_whole_file(c.start, c.end, c.size), c.whole) << c.start << "-" << c.end << "/" << c.size;
}
