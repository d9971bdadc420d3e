/*
 * A token bucket: tokens fill at rate_ bytes per second up to burst_, and consume() takes them
 * away, even into debt. delay() tells how long to wait until the debt is repaid, and grant() caps
 * a transfer at the whole tokens on hand. A rate of zero means no limit at all.
 */
#include "common/rate_limiter.hpp"

#include <algorithm>
#include <cmath>

namespace korvel::common {

RateLimiter::RateLimiter(std::int64_t bytes_per_second, Clock::time_point now)
    : rate_(std::max<std::int64_t>(bytes_per_second, 0)), last_(now)
{
    if (rate_ == 0) return;
    // Chunks of about 20 ms keep the pace even over short windows.
    chunk_ = static_cast<std::size_t>(std::clamp<std::int64_t>(rate_ / 50, static_cast<std::int64_t>(kMinChunk),
                                                                static_cast<std::int64_t>(kMaxChunk)));
    burst_ = std::max(static_cast<double>(chunk_), static_cast<double>(rate_) * kBurstSeconds);
    // The bucket starts full.
    tokens_ = burst_;
}

void RateLimiter::refill(Clock::time_point now)
{
    // A time that is not after the last refill adds nothing and leaves last_ where it is, so the
    // bucket never runs backwards.
    if (now <= last_) return;
    const double seconds = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + seconds * static_cast<double>(rate_));
    last_ = now;
}

void RateLimiter::consume(std::size_t count, Clock::time_point now)
{
    if (rate_ == 0) return;
    refill(now);
    tokens_ -= static_cast<double>(count);
}

RateLimiter::Clock::duration RateLimiter::delay(Clock::time_point now)
{
    if (rate_ == 0) return Clock::duration::zero();
    refill(now);
    if (tokens_ >= 0) return Clock::duration::zero();
    // Rounded up: a wait cut short would leave a sliver of debt.
    return std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(-tokens_ / static_cast<double>(rate_)));
}

std::size_t RateLimiter::grant(std::size_t wanted, Clock::time_point now)
{
    if (rate_ == 0) return wanted;
    refill(now);
    if (tokens_ < 1) return 0;
    return std::min(wanted, static_cast<std::size_t>(std::floor(tokens_)));
}

}  // namespace korvel::common
