/*
 * Hands a hook's slow part to the session through its sink, which is held weakly, so a deferral
 * that outlives its session throws instead of reaching it. after_work and after_delay pass the
 * sink the hook call they belong to. wait_for is built on after_delay: each look runs the ready
 * test on the loop, then either finishes or defers once more from inside its own finish.
 */
#include "ftp/engine/hook_deferral.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "ftp/engine/ftp_ctrl_socket.hpp"

namespace korvel::ftp::engine {

std::shared_ptr<HookDeferral::Sink> HookDeferral::sink() const
{
    auto sink = sink_.lock();
    // Reached when the session ended before the deferral was used.
    if (!sink) throw std::logic_error("Defer: the session is gone");
    return sink;
}

void HookDeferral::after_work(std::function<void()> work, Finish finish)
{
    sink()->defer_work(hook_call_, std::move(work), std::move(finish));
}

void HookDeferral::after_delay(std::chrono::milliseconds delay, Finish finish)
{
    sink()->defer_delay(hook_call_, delay, std::move(finish));
}

namespace {

// One look, then either the answer or one more wait that looks again.
void look(std::shared_ptr<std::function<bool()>> ready, std::chrono::steady_clock::time_point deadline,
          std::chrono::milliseconds every, std::shared_ptr<HookDeferral::WaitFinish> finish, TFtpCtrlSocket& client,
          HookOutcome& outcome)
{
    const bool now_ready = (*ready)();
    const auto left = deadline - std::chrono::steady_clock::now();
    // The finish gets now_ready, so false tells it the deadline passed.
    if (now_ready || left <= std::chrono::steady_clock::duration::zero()) return (*finish)(now_ready, client, outcome);
    // The pause is cut to the time left: with every at 100 ms and 30 ms left, it waits 30 ms. ceil
    // then rounds a sub-millisecond rest up to 1 ms.
    const auto pause = std::min<std::chrono::steady_clock::duration>(every, left);
    client.Defer().after_delay(std::chrono::ceil<std::chrono::milliseconds>(pause),
                               [ready, deadline, every, finish](TFtpCtrlSocket& c, HookOutcome& o) {
                                   look(ready, deadline, every, finish, c, o);
                               });
}

}  // namespace

void HookDeferral::wait_for(std::function<bool()> ready, std::chrono::milliseconds at_most,
                            std::chrono::milliseconds every, WaitFinish finish)
{
    // Shared, so each later look's closure copies pointers rather than the callables.
    auto shared_ready = std::make_shared<std::function<bool()>>(std::move(ready));
    auto shared_finish = std::make_shared<WaitFinish>(std::move(finish));
    const auto deadline = std::chrono::steady_clock::now() + at_most;
    // At least 1 ms, so a zero interval cannot loop on zero delays.
    every = std::max(every, std::chrono::milliseconds(1));
    // The first look happens on the loop at once after the hook returned (a zero delay), so that
    // the hook's own answer path and the waiting path stay one.
    after_delay(std::chrono::milliseconds(0), [shared_ready, deadline, every, shared_finish](TFtpCtrlSocket& c,
                                                                                           HookOutcome& o) {
        look(shared_ready, deadline, every, shared_finish, c, o);
    });
}

}  // namespace korvel::ftp::engine
