// Pure functions of the TFTP server: reading requests, negotiating options, netascii blocks.

#include <gtest/gtest.h>

#include "tftp/server/block_io.hpp"
#include "tftp/server/options.hpp"
#include "tftp/server/packet.hpp"
#include "tftp/server/tests/server_fixture.hpp"

namespace korvel::tftp::server {
namespace {

using test::bytes;
using test::Packet;

// Views a test packet as the span parse_request takes.
ParsedRequest parse(const Packet& p) { return parse_request(std::span<const char>(p.data(), p.size())); }

TEST(RequestParsing, FaultsAndModes)
{
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs that a plain char pointer would stop at; the leading
    // bytes 0 and 1 are the RRQ opcode, and 0 and 2 the WRQ one.
    const struct {
        const char* what;
        Packet packet;
        RequestFault fault;
    } cases[] = {
        {"octet read", bytes("\0\1a.bin\0octet\0"s), RequestFault::none},
        {"netascii, any case", bytes("\0\2a.txt\0NetASCII\0"s), RequestFault::none},
        {"no NUL after the name", bytes("\0\1a.bin"s), RequestFault::malformed},
        {"no NUL after the mode", bytes("\0\1a.bin\0octet"s), RequestFault::malformed},
        {"no mode at all", bytes("\0\1a.bin\0"s), RequestFault::malformed},
        {"mail", bytes("\0\2user\0mail\0"s), RequestFault::mail_mode},
        {"unknown mode", bytes("\0\1a\0binary\0"s), RequestFault::unknown_mode},
        {"DATA is no request", bytes("\0\3\0\1xyz"s), RequestFault::not_a_request},
        {"unknown opcode", bytes("\0\x09x\0octet\0"s), RequestFault::not_a_request},
        {"one byte", bytes("\1"s), RequestFault::not_a_request},
        {"too long", test::rrq(std::string(kMaxRequestSize, 'n')), RequestFault::too_long},
    };
    // Each case also checks that fault_text is empty exactly when there is no fault, so every
    // fault carries a message.
    for (const auto& c : cases) {
        const ParsedRequest parsed = parse(c.packet);
        EXPECT_EQ(parsed.fault, c.fault) << c.what;
        EXPECT_EQ(fault_text(parsed.fault).empty(), c.fault == RequestFault::none) << c.what;
    }
    // Opcode 2 sets write, and NetASCII in mixed case still maps to netascii.
    const ParsedRequest text = parse(bytes("\0\2a.txt\0NetASCII\0"s));
    EXPECT_TRUE(text.request.write);
    EXPECT_EQ(text.request.filename, "a.txt");
    EXPECT_EQ(text.request.mode, TransferMode::netascii);
}

TEST(RequestParsing, OptionsLowerCasedFirstOneWinsUnterminatedDropped)
{
    using namespace std::string_literals;
    // The escape \000 is written in full before a value that starts with a digit, since a shorter
    // escape would swallow the digit: \0001428 is NUL then 1428. The second blksize repeats the
    // lower-cased first one, and windowsize has no closing NUL, so two options remain.
    const ParsedRequest parsed =
        parse(bytes("\0\1f\0octet\0BLKSIZE\0001428\0blksize\0008\0tsize\0000\0windowsize\0008"s));
    ASSERT_EQ(parsed.fault, RequestFault::none);
    const std::vector<std::pair<std::string, std::string>> expected{{"blksize", "1428"}, {"tsize", "0"}};
    EXPECT_EQ(parsed.request.options, expected);
}

TEST(Packets, ErrorMessageStopsAtItsFirstNul)
{
    using namespace std::string_literals;
    // The s suffix keeps hidden inside the message, so make_error must cut it; the expected bytes
    // are opcode 5, code 1, gone and one NUL.
    const auto packet = make_error(ErrorCode::file_not_found, "gone\0hidden"s);
    EXPECT_EQ(std::string(packet.begin(), packet.end()), "\0\5\0\1gone\0"s);
}

// The table expects a blksize above the limit, even one too long for a 64-bit integer, to be cut
// to 65464, and a windowsize above 64 to be cut to 64; values below the minimum, negative or with
// trailing text, a timeout outside 1 to 255 and an unknown option are left out.
TEST(OptionNegotiation, ValuesTheServerCanUse)
{
    const struct {
        const char* name;
        const char* value;
        bool write;
        const char* answered;  // nullptr: left out of the OACK
    } cases[] = {
        {"blksize", "1428", false, "1428"},
        {"blksize", "8", false, "8"},
        {"blksize", "7", false, nullptr},
        {"blksize", "65464", false, "65464"},
        {"blksize", "70000", false, "65464"},
        {"blksize", "999999999999999999999999", false, "65464"},
        {"blksize", "-5", false, nullptr},
        {"blksize", "12abc", false, nullptr},
        {"timeout", "0", false, nullptr},
        {"timeout", "1", false, "1"},
        {"timeout", "255", false, "255"},
        {"timeout", "256", false, nullptr},
        {"tsize", "0", false, "4242"},  // a read answers the file's size
        {"tsize", "1000", true, "1000"},  // a write echoes the announced one
        {"windowsize", "8", false, "8"},
        {"windowsize", "0", false, nullptr},
        {"windowsize", "65535", false, "64"},
        {"multicast", "1", false, nullptr},
    };
    for (const auto& c : cases) {
        Request request;
        request.write = c.write;
        request.options = {{c.name, c.value}};
        // Each case is negotiated alone with default limits; 4242 is the size a read's tsize
        // answers.
        const Negotiated n = negotiate(request, OptionLimits{}, 4242);
        if (c.answered) {
            ASSERT_EQ(n.oack.size(), 1u) << c.name << "=" << c.value;
            EXPECT_EQ(n.oack[0].second, c.answered) << c.name << "=" << c.value;
        } else {
            EXPECT_TRUE(n.oack.empty()) << c.name << "=" << c.value;
        }
    }
}

TEST(OptionNegotiation, WindowBoundedByItsBytesAndNoTsizeWithoutAKnownSize)
{
    Request request;
    request.options = {{"windowsize", "64"}, {"blksize", "65464"}, {"tsize", "0"}};
    const Negotiated n = negotiate(request, OptionLimits{}, std::nullopt);
    EXPECT_EQ(n.block_size, 65464u);
    // 1048576 / 65464 is about 16.02, so 16 blocks of the largest size fit the window's byte
    // limit, down from the 64 asked for; with no known read size, tsize is left out.
    EXPECT_EQ(n.window, 16u);  // 1 MiB / 65464
    const std::vector<std::pair<std::string, std::string>> expected{{"windowsize", "16"}, {"blksize", "65464"}};
    EXPECT_EQ(n.oack, expected);
    // A request without options gets no OACK.
    EXPECT_TRUE(negotiate(Request{}, OptionLimits{}, 1).oack.empty());
}

// Netascii: a file's LF and CR become CR LF and CR NUL on the wire and come back the same, also
// when a pair is cut by the end of a block.
TEST(Netascii, RoundTripAcrossEveryBlockBoundary)
{
    using namespace std::string_literals;
    // Each LF becomes CR LF and each CR becomes CR NUL, so the twelve file bytes, seven of them
    // converted, make nineteen wire bytes.
    const std::string file = "ab\ncd\r\nx\r\n\n\r"s;
    const std::string wire = "ab\r\ncd\r\0\r\nx\r\0\r\n\r\n\r\0"s;
    // Sizes run from 1, which cuts every pair, to 20, where everything fits in one short block; at
    // 19 a full block is followed by an empty one.
    for (std::size_t block = 1; block <= wire.size() + 1; ++block) {
        test::MemoryReadStream source(file);
        BlockReader reader(source, TransferMode::netascii);
        std::string sent;
        std::vector<std::string> blocks;
        for (;;) {
            // The ? fill shows bytes that fill did not write until the resize to n drops them.
            std::string b(block, '?');
            const auto n = reader.fill(std::span<char>(b.data(), b.size()));
            ASSERT_TRUE(n);
            b.resize(*n);
            sent += b;
            blocks.push_back(b);
            if (*n < block) break;
        }
        EXPECT_EQ(sent, wire) << "block size " << block;

        test::MemoryHost host;
        test::MemoryHost::WriteStream sink(host, "f");
        BlockWriter writer(sink, TransferMode::netascii);
        // The same blocks are fed back through BlockWriter; the sink stores the upload that
        // host.upload returns only when finish runs.
        for (const auto& b : blocks) ASSERT_TRUE(writer.write(std::span<const char>(b.data(), b.size())));
        ASSERT_TRUE(writer.finish());
        EXPECT_EQ(host.upload("f"), file) << "block size " << block;
    }
}

// Octet: the file is read ahead in large pieces; blocks of every size still carry it whole and in
// order across the pieces' edges, and the last block is short (empty for an exact multiple).
TEST(Octet, BlocksCarryTheFileWholeAcrossReadAheadEdges)
{
    const struct {
        std::size_t file, block;
    } cases[] = {{0, 512}, {512, 512}, {65536, 512}, {65536 * 3 + 7, 1468}, {65535, 65464}, {65464 * 2, 65464},
                 {200000, 65464}};
    for (const auto& c : cases) {
        std::string file(c.file, '\0');
        // The pattern mixes in i / 251, so it does not repeat every 256 bytes, and a block shifted
        // by such a multiple carries different bytes.
        for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 131 + i / 251);
        test::MemoryReadStream source(file);
        BlockReader reader(source, TransferMode::octet);
        std::string sent;
        std::size_t blocks = 0;
        for (;;) {
            std::string b(c.block, '?');
            const auto n = reader.fill(std::span<char>(b.data(), b.size()));
            ASSERT_TRUE(n);
            sent.append(b.data(), *n);
            ++blocks;
            if (*n < c.block) break;
        }
        EXPECT_EQ(sent, file) << c.file << " bytes in blocks of " << c.block;
        // A file of n full blocks ends with an empty one: 512 in 512 gives 2 blocks, 0 gives 1,
        // and 200000 in 65464 gives 3 full blocks and a last one of 3608 bytes.
        EXPECT_EQ(blocks, c.file / c.block + 1) << c.file << " bytes in blocks of " << c.block;
    }
}

}  // namespace
}  // namespace korvel::tftp::server
