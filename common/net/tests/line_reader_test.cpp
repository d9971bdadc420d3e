/*
 * Tests line splitting at two levels. LineBuffer is driven by hand through space(), commit() and
 * take(). It is checked on LF and CR LF endings, bytes that are kept inside a line, the max_line
 * bound in its fail and skip modes, and lines that cross the buffer's edge. LineReader is checked
 * over a real loopback socket. There the tests cover buffered pipelined lines, an overlong line
 * followed by further reading, a time-out that keeps the partial line, and a peer that closes in
 * the middle of a line.
 */
#include "common/net/line_reader.hpp"

#include "common/net/tests/socket_pair.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace korvel::common::net {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;
using tcp = boost::asio::ip::tcp;
// Marks a place in an expected vector where take() returned something other than line or
// need_more.
constexpr const char* kOverlong = "<overlong>";

// Feeds the chunks in order and collects every line (kOverlong for an overlong one).
std::vector<std::string> feed(std::size_t max_line, Overlong mode, const std::vector<std::string>& chunks)
{
    LineBuffer buffer(max_line, mode);
    std::vector<std::string> out;
    for (const auto& chunk : chunks) {
        std::string_view rest = chunk;
        while (!rest.empty()) {
            // space() may offer less room than the chunk holds, so one chunk is copied over
            // several rounds; for example, a 100000-byte chunk with max_line 1024.
            const auto room = buffer.space();
            const std::size_t n = std::min(room.size(), rest.size());
            std::memcpy(room.data(), rest.data(), n);
            buffer.commit(n);
            rest.remove_prefix(n);
            std::string line;
            // Every line now complete is drained before more bytes are copied in, so the results
            // keep the order of the input.
            for (auto took = buffer.take(line); took != LineBuffer::Take::need_more; took = buffer.take(line))
                out.push_back(took == LineBuffer::Take::line ? line : kOverlong);
        }
    }
    return out;
}

TEST(LineBuffer, SplitsLinesAndBoundsThem)
{
    struct Case {
        const char* what;
        std::size_t max_line;
        Overlong mode;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    // Built with an explicit length of 4; the const char* constructor would stop at the NUL.
    const std::string nul_line("a\0b\n", 4);
    // A CR just before LF is not counted against max_line: with max_line 4, "abcd\r\n" gives
    // "abcd", while "abcde" is overlong. In fail mode the overlong report comes before the LF, and
    // "gh" then reads as a line of its own. In skip mode, everything up to the LF is dropped.
    const Case cases[] = {
        {"CR LF and LF end lines; a partial line waits", 8, Overlong::fail, {"a\r\nb\nc"}, {"a", "b"}},
        {"CR LF split over two reads", 8, Overlong::fail, {"abc\r", "\n"}, {"abc"}},
        {"a lone CR and NUL stay in the line", 8, Overlong::fail, {"a\rb\n", nul_line}, {"a\rb", std::string("a\0b", 3)}},
        {"empty lines", 8, Overlong::fail, {"\r\n\n"}, {"", ""}},
        {"exactly max_line, with and without CR", 4, Overlong::fail, {"abcd\r\nabcd\n"}, {"abcd", "abcd"}},
        {"max_line and a CR wait for their LF", 4, Overlong::fail, {"abcd\r", "\n"}, {"abcd"}},
        {"one byte over, LF in the same read", 4, Overlong::fail, {"abcde\r\nx\n"}, {kOverlong, "x"}},
        {"fail: reported before the LF; the rest reads as a line", 4, Overlong::fail, {"abcdef", "gh\nx\n"},
         {kOverlong, "gh", "x"}},
        {"skip: the rest is dropped up to the LF", 4, Overlong::skip, {"abcdef", "gh\nx\n"}, {kOverlong, "x"}},
        {"skip over many reads keeps the order", 1024, Overlong::skip,
         {"first\n", std::string(100000, 'A'), std::string(5000, 'B') + "\r\nnext\r\n"}, {"first", kOverlong, "next"}},
    };
    // c.what labels the case that failed.
    for (const auto& c : cases) EXPECT_EQ(feed(c.max_line, c.mode, c.chunks), c.lines) << c.what;
}

TEST(LineBuffer, ManyPipelinedLinesCrossTheBufferEdgeInOrder)
{
    std::string all;
    std::vector<std::string> expected;
    for (int i = 0; i < 3000; ++i) {
        expected.push_back("line " + std::to_string(i));
        all += expected.back() + "\r\n";
    }
    std::vector<std::string> chunks;
    // substr clamps the last chunk to whatever is left.
    for (std::size_t at = 0; at < all.size(); at += 999) chunks.push_back(all.substr(at, 999));
    EXPECT_EQ(feed(16, Overlong::fail, chunks), expected);
}

class LineReaderOnLoopback : public ::testing::Test {
protected:
    // Runs the loop until the read finished (at most 5 s).
    std::pair<error_code, std::string> read(LineReader<tcp::socket>& reader)
    {
        std::optional<std::pair<error_code, std::string>> result;
        bool returned = false;
        // The handler checks that async_read_line has already returned. This shows that a line
        // already buffered is still delivered later, never from inside the call.
        reader.async_read_line([&](error_code ec, std::string line) {
            EXPECT_TRUE(returned) << "handler ran inside async_read_line";
            result.emplace(ec, std::move(line));
        });
        returned = true;
        // restart() is needed because an earlier run_for may have left the context stopped once it
        // ran out of work.
        io_.restart();
        // 500 rounds of 10 ms give the 5 s bound.
        for (int i = 0; i < 500 && !result; ++i) io_.run_for(10ms);
        // would_block with "<no result>" marks a read whose handler never ran.
        if (!result) return {boost::asio::error::would_block, "<no result>"};
        return *result;
    }

    boost::asio::io_context io_;
    // Members are built in declaration order, so io_ must stay declared before pair_, which needs
    // it.
    testing::SocketPair pair_{io_};
};

TEST_F(LineReaderOnLoopback, LinesAcrossReadsAndBufferedLinesComeOutInOrder)
{
    LineReader reader(pair_.server, {.max_line = 64});
    // "PA" stays buffered after the first line; the next send completes it into "PASS b".
    pair_.client->send("USER a\r\nPA");
    EXPECT_EQ(read(reader), std::make_pair(error_code{}, std::string("USER a")));
    pair_.client->send("SS b\r\nNOOP\nQUIT\r\n");
    for (const char* expected : {"PASS b", "NOOP", "QUIT"}) EXPECT_EQ(read(reader).second, expected);
    // Once every line is taken, no buffered bytes remain.
    EXPECT_TRUE(reader.pending().empty());
}

TEST_F(LineReaderOnLoopback, OverlongLineIsAnErrorAndTheReaderGoesOn)
{
    LineReader reader(pair_.server, {.max_line = 1024, .overlong = Overlong::skip});
    // A 1 MiB line in skip mode yields a single line_too_long, and the line after it is read
    // normally.
    pair_.client->send(std::string(1 << 20, 'x') + "\r\nnext\r\n");
    EXPECT_EQ(read(reader).first, error::line_too_long);
    EXPECT_EQ(read(reader), std::make_pair(error_code{}, std::string("next")));

    // A second reader on the same socket; the first has consumed everything the client sent
    // before.
    LineReader failing(pair_.server, {.max_line = 16, .overlong = Overlong::fail});
    pair_.client->send(std::string(18, 'y'));  // 16 bytes, a CR and an LF would fit: one more cannot
    EXPECT_EQ(read(failing).first, error::line_too_long);
}

TEST_F(LineReaderOnLoopback, TimeOutEndsTheWaitAndReadingMayGoOn)
{
    LineReader reader(pair_.server, {.max_line = 64, .timeout = 100ms});
    pair_.client->send("half a li");
    const auto began = std::chrono::steady_clock::now();
    // The read only ends after the 100 ms time-out has passed.
    EXPECT_EQ(read(reader).first, error::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 100ms);
    pair_.client->send("ne\n");
    // The bytes read before the time-out are kept, so the next read joins them with "ne" into one
    // line.
    EXPECT_EQ(read(reader), std::make_pair(error_code{}, std::string("half a line")));
    // A line that comes in time is not cut short by the time-out of an earlier read.
    pair_.client->send("quick\n");
    EXPECT_EQ(read(reader).second, "quick");
}

TEST_F(LineReaderOnLoopback, PeerClosingMidLineIsEndOfFile)
{
    // "partial" never gets its LF, so after the close the reader reports eof instead of returning
    // it.
    LineReader reader(pair_.server, {.max_line = 64});
    pair_.client->send("last\npartial");
    pair_.client->close();
    EXPECT_EQ(read(reader).second, "last");
    EXPECT_EQ(read(reader).first, boost::asio::error::eof);
}

}  // namespace
}  // namespace korvel::common::net
