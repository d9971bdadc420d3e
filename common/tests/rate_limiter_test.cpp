#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "common/rate_limiter.hpp"

using korvel::common::RateLimiter;
using Clock = RateLimiter::Clock;
using std::chrono::milliseconds;

namespace {

// Drives a limiter the way a paced transfer does: move `chunk` bytes, wait the delay on a timer
// that fires `lateness` late (no timer when nothing is owed), again, for `total` of fake time; returns the bytes moved at each
// event as a (time, bytes so far) pair.
struct PacedRun {
    std::deque<std::pair<Clock::time_point, std::int64_t>> events;
};

PacedRun pace(RateLimiter& limiter, Clock::time_point start, std::size_t chunk, Clock::duration total,
         Clock::duration lateness = {})
{
    PacedRun run;
    Clock::time_point now = start;
    std::int64_t moved = 0;
    while (now - start < total) {
        limiter.consume(chunk, now);
        moved += static_cast<std::int64_t>(chunk);
        run.events.emplace_back(now, moved);
        const auto wait = limiter.delay(now);
        if (wait > Clock::duration::zero()) now += wait + lateness;  // only a timer can be late
    }
    return run;
}

// The bytes moved within [from, from + window) of a run.
std::int64_t moved_within(const PacedRun& run, Clock::time_point from, Clock::duration window)
{
    std::int64_t before = 0, until = 0;
    for (const auto& [when, moved] : run.events) {
        if (when < from) before = moved;
        if (when < from + window) until = moved;
    }
    return until - before;
}

}  // namespace

TEST(RateLimiter, NoLimitGrantsEverythingAndNeverWaits)
{
    const Clock::time_point t0{};
    for (const std::int64_t rate : {std::int64_t{0}, std::int64_t{-5}, std::numeric_limits<std::int64_t>::min()}) {
        RateLimiter limiter(rate, t0);
        EXPECT_FALSE(limiter.limited()) << rate;
        EXPECT_EQ(limiter.chunk(), 0U);
        limiter.consume(1U << 30, t0);
        EXPECT_EQ(limiter.delay(t0), Clock::duration::zero());
        EXPECT_EQ(limiter.grant(12345, t0), 12345U);
    }
}

TEST(RateLimiter, ChunkIsAboutTwentyMillisecondsOfTheRateWithinBounds)
{
    const Clock::time_point t0{};
    const std::pair<std::int64_t, std::size_t> cases[] = {
        {1, RateLimiter::kMinChunk},          // tiny limits still move whole chunks
        {1000, RateLimiter::kMinChunk},
        {1'000'000, 20'000},
        {50'000'000, RateLimiter::kMaxChunk},  // 1 MB would be 20 ms: capped
        {std::numeric_limits<std::int64_t>::max(), RateLimiter::kMaxChunk},
    };
    for (const auto& [rate, chunk] : cases) EXPECT_EQ(RateLimiter(rate, t0).chunk(), chunk) << rate;
}

TEST(RateLimiter, PacedTransferAveragesItsRateOverEveryTwoSecondWindow)
{
    // Rates from slow to fast, chunks as the engine moves them (the limiter's own, a fixed socket
    // read, a whole 256 KiB buffer) and timers that fire late: the average over any 2-second
    // window after the first second stays within 2 % of the rate.
    struct Case { std::int64_t rate; std::size_t chunk; milliseconds late; };
    const Case cases[] = {
        {1'000'000, 0, milliseconds(0)},      {1'000'000, 16384, milliseconds(3)},
        {50'000'000, 0, milliseconds(1)},     {50'000'000, 262144, milliseconds(0)},
        {10'000, 0, milliseconds(7)},
    };
    for (const auto& c : cases) {
        const Clock::time_point t0{};
        RateLimiter limiter(c.rate, t0);
        const std::size_t chunk = c.chunk ? c.chunk : limiter.chunk();
        const PacedRun run = pace(limiter, t0, chunk, std::chrono::seconds(12), c.late);
        for (int start_ms = 1000; start_ms <= 10000; start_ms += 250) {
            const auto from = t0 + milliseconds(start_ms);
            const double rate = static_cast<double>(moved_within(run, from, std::chrono::seconds(2))) / 2.0;
            // One chunk of slack at each end of the window at most.
            const double slack = std::max(0.02 * static_cast<double>(c.rate), static_cast<double>(chunk));
            EXPECT_NEAR(rate, static_cast<double>(c.rate), slack) << c.rate << " chunk " << chunk << " at " << start_ms;
        }
    }
}

TEST(RateLimiter, IdleTimeSavesAtMostFiftyMilliseconds)
{
    const Clock::time_point t0{};
    RateLimiter limiter(1'000'000, t0);
    limiter.consume(50'000, t0);
    EXPECT_EQ(limiter.delay(t0), Clock::duration::zero());  // the first 50 ms are free
    limiter.consume(limiter.chunk(), t0);
    EXPECT_NEAR(std::chrono::duration<double>(limiter.delay(t0)).count(), 0.020, 0.0001);
    // An hour of idling: 50 ms of the rate may go at once, the rest waits its share again.
    const auto later = t0 + std::chrono::hours(1);
    EXPECT_EQ(limiter.grant(1U << 30, later), 50'000U);
    limiter.consume(70'000, later);
    EXPECT_NEAR(std::chrono::duration<double>(limiter.delay(later)).count(), 0.020, 0.0001);
    EXPECT_EQ(limiter.grant(100, later), 0U);
    // A slow limit still moves whole chunks: its burst is one chunk.
    RateLimiter slow(1000, t0);
    EXPECT_EQ(slow.grant(1U << 30, t0 + std::chrono::hours(1)), RateLimiter::kMinChunk);
}

TEST(RateLimiter, LateTimersAreMadeUpFor)
{
    // A busy machine wakes the transfer 15 ms late after every 5 ms wait: the burst absorbs it.
    const Clock::time_point t0{};
    RateLimiter limiter(50'000'000, t0);
    const PacedRun run = pace(limiter, t0, limiter.chunk(), std::chrono::seconds(5), std::chrono::milliseconds(15));
    const double rate = static_cast<double>(moved_within(run, t0 + std::chrono::seconds(1), std::chrono::seconds(2))) / 2;
    EXPECT_NEAR(rate, 50e6, 0.02 * 50e6);
}

TEST(RateLimiter, ClockGoingBackwardsChangesNothing)
{
    const Clock::time_point t0 = Clock::time_point{} + std::chrono::seconds(10);
    RateLimiter limiter(1000, t0);
    limiter.consume(1512, t0);
    const auto owed = limiter.delay(t0);
    EXPECT_EQ(limiter.delay(t0 - std::chrono::seconds(5)), owed);
}
