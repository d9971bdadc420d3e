#pragma once
// A token bucket for speed limits: `bytes_per_second` tokens flow in per second, up to a small
// burst (50 ms of the rate, at least one chunk), and every byte moved takes one. The burst lets a
// transfer make up for a timer that fired late on a busy machine, and bounds what it can gain
// from idling: at most 50 ms of its rate in any window. The caller passes the time, so
// tests run it on a fake clock. A limit of 0 (or less) is no limit.
//
// Use: move a chunk of at most chunk() bytes, tell consume(), then wait delay() before the next
// one (on a timer, never by sleeping). A transfer paced this way averages the rate within one
// chunk over any window, whatever the chunks' sizes and however late the waits end.
//
// Not thread-safe: one limiter belongs to one transfer, used from one thread at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace korvel::common {

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // Chunks stay between these sizes whatever the rate (a 1 byte/s limit still moves 512 bytes
    // every half second).
    static constexpr std::size_t kMinChunk = 512;
    static constexpr std::size_t kMaxChunk = 256 * 1024;
    static constexpr double kBurstSeconds = 0.05;

    explicit RateLimiter(std::int64_t bytes_per_second, Clock::time_point now = Clock::now());

    bool limited() const { return rate_ > 0; }
    std::int64_t rate() const { return rate_; }
    // The size of one paced chunk: about 20 ms of the rate; 0 when unlimited (any size).
    std::size_t chunk() const { return chunk_; }

    // `count` bytes were moved at `now`: the bucket may go into debt.
    void consume(std::size_t count, Clock::time_point now);
    // How long to wait from `now` until the debt is paid (zero when nothing is owed).
    Clock::duration delay(Clock::time_point now);
    // Bytes that may move now, at most `wanted` (all of it when unlimited); 0: wait delay(now).
    std::size_t grant(std::size_t wanted, Clock::time_point now);

private:
    void refill(Clock::time_point now);

    std::int64_t rate_ = 0;
    std::size_t chunk_ = 0;
    double tokens_ = 0;       // may be negative: bytes moved ahead of the rate
    double burst_ = 0;        // the most tokens saved up while the transfer idles
    Clock::time_point last_;
};

}  // namespace korvel::common
