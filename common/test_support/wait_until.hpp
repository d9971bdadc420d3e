#pragma once
// For tests: waits, bounded, for something another thread or process does. Header only.

#include <chrono>
#include <thread>

namespace korvel::common::test_support {

// True as soon as condition() holds; false when it still does not after `limit`. Checks every
// `step`, so a wait costs what the event takes, not a fixed sleep; the default limit only guards
// against a hang, so it is generous for a busy machine.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(15),
                std::chrono::milliseconds step = std::chrono::milliseconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return static_cast<bool>(condition());
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace korvel::common::test_support
