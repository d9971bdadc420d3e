// Checksums over byte ranges, their arguments, and the ALLO space answer.

#include "ftp/engine/checksum.hpp"
#include "common/test_support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace korvel::ftp::engine {
namespace {

using korvel::common::test_support::TempFolder;

std::string pattern_bytes(std::size_t count)
{
    std::string data(count, '\0');
    // The i / 251 term shifts the sequence every 251 bytes, so two pieces taken at different
    // offsets seldom hold the same bytes.
    for (std::size_t i = 0; i < count; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return data;
}

TEST(ChecksumParams, RangeArgumentsFollowTheQuotingAndSwapRules)
{
    struct Case {
        const char* params;
        bool whole;
        const char* file;
        std::int64_t start, end;
    };
    // These rows cover the parsing rules: a quoted name may hold spaces; a single number is the
    // end, with the start at 0; digits are read up to the first non-digit, so "12x" becomes 12; a
    // start above the end is swapped; an overflowing number clamps to the int64 maximum; with
    // `whole` set, the whole text, quotes included, is the file name.
    const Case cases[] = {
        {"\"my file.txt\" 0 100", false, "my file.txt", 0, 100},
        {"file 100", false, "file", 0, 100},
        {"file 100 200", false, "file", 100, 200},
        {"file", false, "file", 0, 0},
        {"file abc 12x", false, "file", 0, 12},
        {"'a b' 5 0", false, "a b", 0, 5},
        {"\"my file.txt\"", true, "\"my file.txt\"", 0, 0},
        {"a b 1 2", true, "a b 1 2", 0, 0},
        {"f 99999999999999999999999", false, "f", 0, std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) {
        const ChecksumParams p = parse_checksum_params(c.params, c.whole);
        EXPECT_EQ(p.file, c.file) << c.params;
        EXPECT_EQ(p.start, c.start) << c.params;
        EXPECT_EQ(p.end, c.end) << c.params;
    }
}

TEST(ChecksumRange, StartAndEndAreClampedToTheFile)
{
    struct Case {
        std::int64_t size, start, end, first, last;
    };
    // An end of 0, or one past the size, means the end of the file. A start at or past the size
    // falls back to the whole file. A start above the end, as in 60 and 40, gives the empty range
    // 60 to 60.
    const Case cases[] = {
        {100, 0, 0, 0, 100},  {100, 0, 5000, 0, 100}, {100, 100, 200, 0, 100},
        {100, 10, 20, 10, 20}, {100, 50, 0, 50, 100},  {100, 60, 40, 60, 60},
        {0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(effective_range(c.size, c.start, c.end), std::make_pair(c.first, c.last))
            << c.size << " " << c.start << " " << c.end;
    }
}

TEST(Checksum, KnownDigestsAndRangesMatchTheSameBytesHashedAlone)
{
    TempFolder tree;
    tree.write("abc", "abc");
    tree.write("digits", "123456789");
    // These are the standard MD5 and CRC-32 check values, and the empty file gives the digests of
    // no input.
    EXPECT_EQ(compute_checksum(tree.at("abc"), ChecksumKind::Md5, 0, 0), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(compute_checksum(tree.at("digits"), ChecksumKind::Crc32, 0, 0), "CBF43926");
    tree.write("empty");
    EXPECT_EQ(compute_checksum(tree.at("empty"), ChecksumKind::Md5, 0, 0), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(compute_checksum(tree.at("empty"), ChecksumKind::Crc32, 0, 0), "00000000");

    // Ranges across block borders (blocks are 102400 bytes) against the same bytes on their own.
    const std::string data = pattern_bytes(3 * kChecksumBlockSize + 17);
    tree.write("big", data);
    const std::pair<std::int64_t, std::int64_t> ranges[] = {
        {0, 100}, {100, 200}, {1, 102401}, {102399, 204801}, {5, 0}, {0, static_cast<std::int64_t>(data.size())}};
    int n = 0;
    for (const auto& [start, end] : ranges) {
        const auto [first, last] = effective_range(static_cast<std::int64_t>(data.size()), start, end);
        const std::string piece = "piece" + std::to_string(n++);
        // Each range's bytes are written out as a file of their own, so hashing the range block by
        // block must equal hashing that file whole.
        tree.write(piece, data.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first)));
        for (const auto kind : {ChecksumKind::Md5, ChecksumKind::Crc32})
            EXPECT_EQ(compute_checksum(tree.at("big"), kind, start, end),
                      compute_checksum(tree.at(piece), kind, 0, 0))
                << start << "-" << end;
    }
}

TEST(Checksum, StopAfterAFullBlockYieldsNoSumAndMissingFilesFail)
{
    TempFolder tree;
    tree.write("two", pattern_bytes(2 * kChecksumBlockSize));
    tree.write("small", pattern_bytes(kChecksumBlockSize - 1));
    int checks = 0;
    const ChecksumContinue stop = [&] { ++checks; return false; };
    EXPECT_EQ(compute_checksum(tree.at("two"), ChecksumKind::Md5, 0, 0, stop), std::nullopt);
    // The callback is asked after each full block, so the two-block file stops after its first
    // block and gives no sum.
    EXPECT_EQ(checks, 1);
    // Shorter than one block: no check, so an abort mark never spoils it.
    EXPECT_NE(compute_checksum(tree.at("small"), ChecksumKind::Crc32, 0, 0, stop), std::nullopt);
    EXPECT_EQ(checks, 1);

    EXPECT_EQ(compute_checksum(tree.at("nothing"), ChecksumKind::Md5, 0, 0), std::nullopt);
    // A missing file and a folder both give no checksum.
    EXPECT_EQ(compute_checksum(tree.str(), ChecksumKind::Md5, 0, 0), std::nullopt);
    EXPECT_EQ(checksum_file_size(tree.at("small")), static_cast<std::int64_t>(kChecksumBlockSize - 1));
    EXPECT_EQ(checksum_file_size(tree.str()), std::nullopt);
}

TEST(ChecksumReplies, SuccessAndFailureTexts)
{
    EXPECT_EQ(checksum_reply(true, "a b.txt", "ABC"), "251 \"a b.txt\" ABC");
    EXPECT_EQ(checksum_reply(false, "a", "ABC"), "250 ABC");
    EXPECT_EQ(checksum_failed_reply(ChecksumKind::Md5, "x"), "550 MD5 SUM failed : 'x'.");
    EXPECT_EQ(checksum_failed_reply(ChecksumKind::Crc32, "x"), "550 CRC failed : 'x'.");
}

TEST(Allo, SpaceAnswers)
{
    struct Case {
        const char* params;
        std::int64_t free;
        const char* reply;
    };
    // An unknown free space (-1) answers that 0 bytes are available. A size of 0, a non-number or
    // a negative size is invalid. Only the first number counts. The size plus the extra 1000000
    // must stay below the free space: 3000000 passes, while 4000000 reaches 5000000 and is
    // refused. An overflowing size counts as too large, not as invalid.
    const Case cases[] = {
        {"100", -1, "200 ALLO OK, 0 bytes available."},
        {"0", 5000000, "501 Invalid size parameter."},
        {"abc", 5000000, "501 Invalid size parameter."},
        {"-5", 5000000, "501 Invalid size parameter."},
        {"100", 5000000, "200 ALLO OK, 5000000 bytes available."},
        {"3000000 R 10", 5000000, "200 ALLO OK, 5000000 bytes available."},
        {"4000000", 5000000, "501 Insufficient disk space, only 5000000 bytes available."},
        {"99999999999999999999", 5000000, "501 Insufficient disk space, only 5000000 bytes available."},
    };
    for (const auto& c : cases) EXPECT_EQ(allo_reply(c.params, c.free, 1000000), c.reply) << c.params;

    TempFolder tree;
    EXPECT_GT(free_disk_space(tree.str()), 0);
    // A path that does not exist gives -1, the same value the first case treats as unknown.
    EXPECT_EQ(free_disk_space(tree.at("missing/dir/")), -1);
}

}  // namespace
}  // namespace korvel::ftp::engine
