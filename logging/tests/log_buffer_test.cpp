/*
 * Tests Tftploglist, the bounded line buffer, and the process-wide system and communication logs
 * built on it. The tests cover the capacity of 32 with the oldest lines dropped, first-in
 * first-out order across wraps of the ring, the separation and time stamping of the two global
 * buffers, and each writer's order under concurrent adds with one draining reader.
 */
#include "logging/log_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace korvel::logging {
namespace {

// Drains the list until take reports it empty, keeping only the texts.
std::vector<std::string> take_all(Tftploglist& list)
{
    std::vector<std::string> lines;
    std::string text;
    common::TDateTime time = 0;
    while (list.take(text, time)) lines.push_back(text);
    return lines;
}

TEST(LogBuffer, FullBufferKeepsTheNewest32InOrder)
{
    Tftploglist list;
    for (int i = 1; i <= 40; ++i) list.add("line " + std::to_string(i), i);
    EXPECT_EQ(list.count(), 32u);

    std::string text;
    common::TDateTime time = 0;
    ASSERT_TRUE(list.take(text, time));
    EXPECT_EQ(text, "line 9");
    EXPECT_EQ(time, 9);
    const auto rest = take_all(list);
    ASSERT_EQ(rest.size(), 31u);
    EXPECT_EQ(rest.front(), "line 10");
    EXPECT_EQ(rest.back(), "line 40");
    EXPECT_FALSE(list.take(text, time));
}

TEST(LogBuffer, TakingAndAddingInterleavedKeepsOrder)
{
    Tftploglist list;
    list.add("a", 1);
    list.add("b", 2);
    std::string text;
    common::TDateTime time = 0;
    ASSERT_TRUE(list.take(text, time));
    EXPECT_EQ(text, "a");
    // After "a" is taken only "b" remains. The 35 new lines make 36, so the four oldest ("b", n0,
    // n1, n2) are dropped and n3 to n34 remain.
    for (int i = 0; i < 35; ++i) list.add("n" + std::to_string(i), 3);  // wraps the ring
    const auto lines = take_all(list);
    ASSERT_EQ(lines.size(), 32u);
    EXPECT_EQ(lines.front(), "n3");
    EXPECT_EQ(lines.back(), "n34");
}

TEST(LogBuffer, ProcessWideBuffersAreSeparateAndStampTheTime)
{
    // The global buffers live for the whole process and keep lines from other tests, so both are
    // emptied first.
    systemlog().clear();
    commlog().clear();
    const common::TDateTime before = common::now_tdatetime();
    addsystemlog("- Server started (Port 21)");
    addcommlog("> 127.0.0.1:4000> USER bob");
    std::string text;
    common::TDateTime time = 0;
    ASSERT_TRUE(takesystemlog(text, time));
    EXPECT_EQ(text, "- Server started (Port 21)");
    // The stamp is taken inside addsystemlog, after `before`; the 1e-6 day margin allows for
    // rounding in the time values.
    EXPECT_GE(time, before - 1e-6);
    EXPECT_FALSE(takesystemlog(text, time));
    ASSERT_TRUE(takecommlog(text, time));
    EXPECT_EQ(text, "> 127.0.0.1:4000> USER bob");
}

TEST(LogBuffer, ConcurrentWritersAndOneReaderLoseNothingButTheOverflow)
{
    Tftploglist list;
    constexpr int kWriters = 4, kLines = 2000;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&list, w] {
            for (int i = 0; i < kLines; ++i) list.add("w" + std::to_string(w) + " " + std::to_string(i), i);
        });
    std::size_t taken = 0;
    std::vector<int> last_seen(kWriters, -1);
    bool ordered = true;
    auto drain = [&] {
        std::string text;
        common::TDateTime time = 0;
        while (list.take(text, time)) {
            ++taken;
            // Texts have the form "w<digit> <index>", so the writer is at position 1 and the index
            // starts at position 3; this parsing relies on kWriters being below 10.
            const int writer = text[1] - '0';
            const int index = std::stoi(text.substr(3));
            if (index <= last_seen[writer]) ordered = false;  // each writer's lines stay in order
            last_seen[writer] = index;
        }
    };
    // Draining while the writers run makes take race with add. Losing lines to overflow is
    // allowed, but reordering any writer's lines is not.
    for (int round = 0; round < 200; ++round) drain();
    for (auto& t : writers) t.join();
    drain();
    EXPECT_TRUE(ordered);
    EXPECT_GT(taken, 0u);
    // Overflow may drop lines, so only an upper bound on the count holds.
    EXPECT_LE(taken, static_cast<std::size_t>(kWriters * kLines));
    // The very newest line is never the one dropped.
    EXPECT_NE(std::find(last_seen.begin(), last_seen.end(), kLines - 1), last_seen.end());
}

}  // namespace
}  // namespace korvel::logging
