// Hooks that wait (hook_deferral.hpp), on the engine's side: a hook that defers holds its
// command — no reply, no further command line of the session — until the deferral's finish has
// answered on the session's loop; then the command carries on from the hook's call.

#include <stdexcept>

#include "ftp/engine/session.hpp"

namespace korvel::ftp::engine {

HookDeferral Session::Defer()
{
    // hook_call_ is nonzero only while call_deferrable runs a hook or a finish, so Defer from any
    // other place, or on a closed session, throws.
    if (hook_call_ == 0 || closed_) throw std::logic_error("Defer: only a hook that may defer can, while it runs");
    // The handle holds the session only weakly and carries the current call number, so a handle
    // kept past its hook's return, or past the session's end, cannot attach a deferral to a later
    // hook call.
    return HookDeferral(std::weak_ptr<HookDeferral::Sink>(shared_from_this()), hook_call_);
}

void Session::register_deferral(std::uint64_t hook_call, Deferral deferral)
{
    // hook_calls_ grows by one per call, so a handle from an earlier call fails here: one made
    // during call 3 and used during call 4 carries 3, not 4.
    if (hook_call == 0 || hook_call != hook_call_) throw std::logic_error("Defer: the hook has returned");
    // A second Defer in the same hook call throws and leaves the first deferral in place.
    if (deferral_) throw std::logic_error("Defer: one deferral per hook call");
    deferral_ = std::move(deferral);
}

void Session::defer_work(std::uint64_t hook_call, std::function<void()> work, HookDeferral::Finish finish)
{
    // A Deferral with work runs on the worker pool; one without work (defer_delay) runs on the
    // session's timer, and start_deferral picks the path by that test.
    register_deferral(hook_call, Deferral{std::move(work), {}, std::move(finish)});
}

void Session::defer_delay(std::uint64_t hook_call, std::chrono::milliseconds delay, HookDeferral::Finish finish)
{
    register_deferral(hook_call, Deferral{{}, delay, std::move(finish)});
}

std::exception_ptr Session::call_deferrable(const std::function<void()>& hook)
{
    // Clears any deferral left from an earlier call, so that only this call's Defer is found
    // afterwards.
    deferral_.reset();
    hook_call_ = ++hook_calls_;
    std::exception_ptr error;
    try {
        hook();
    } catch (...) {
        error = std::current_exception();
    }
    hook_call_ = 0;
    // An exception is the hook's answer, so a deferral it took before throwing is dropped and
    // never runs.
    if (error) deferral_.reset();  // a hook that threw has answered
    return error;
}

void Session::AskHook(const HookCall& call, HookOutcome preset, HookThen then, std::string& answer)
{
    // The outcome lives on the heap because a deferred finish fills it after this frame has
    // returned.
    auto outcome = std::make_shared<HookOutcome>(std::move(preset));
    const std::exception_ptr error = call_deferrable([&] { call(*outcome); });
    // No deferral: the command goes on at once with the hook's own outcome and exception.
    if (!deferral_) return then(*outcome, error, answer);
    // AnswerDelayed keeps the reply unsent and hook_waiting_ keeps further command lines unread
    // until finish_deferral clears both.
    c_.AnswerDelayed = true;
    hook_waiting_ = true;
    start_deferral(std::move(outcome), std::move(then));
}

void Session::AwaitWork(std::function<void()> work, std::function<void(std::string& answer)> then,
                        std::string& answer)
{
    // The engine's own slow step takes the same path as a hook that defers at once.
    AskHook([this, &work](HookOutcome&) { Defer().after_work(std::move(work), [](TFtpCtrlSocket&, HookOutcome&) {}); },
            {},
            [then = std::move(then)](HookOutcome&, std::exception_ptr error, std::string& reply) {
                // An exception from work reaches here as `error` and is rethrown, so
                // finish_deferral turns it into the "501 " failure reply.
                if (error) std::rethrow_exception(error);
                then(reply);
            },
            answer);
}

void Session::start_deferral(std::shared_ptr<HookOutcome> outcome, HookThen then)
{
    // The pending deferral is moved out and cleared, so a finish that defers again can register a
    // new one.
    Deferral deferral = std::move(*deferral_);
    deferral_.reset();
    ++deferrals_running_;
    auto self = shared_from_this();
    // `back` holds the session by shared pointer, so the record outlives the worker or timer until
    // finish_deferral has run.
    auto back = [self, outcome = std::move(outcome), then = std::move(then),
                 finish = std::move(deferral.finish)](std::exception_ptr work_error) mutable {
        self->finish_deferral(std::move(outcome), std::move(finish), work_error, std::move(then));
    };
    if (deferral.work) {
        // work runs on the worker pool; its result is posted back to the session's loop, so
        // finish_deferral and `finish` always run on that loop.
        asio::post(*srv_.workers, [self, work = std::move(deferral.work), back = std::move(back)]() mutable {
            std::exception_ptr work_error;
            try {
                work();
            } catch (...) {
                work_error = std::current_exception();  // answered like a hook's exception
            }
            asio::post(self->loop_.io, [back = std::move(back), work_error]() mutable { back(work_error); });
        });
        return;
    }
    defer_timer_.expires_after(deferral.delay);
    // The wait's error code is not looked at: a delay deferral always reaches finish_deferral with
    // no work error.
    defer_timer_.async_wait([back = std::move(back)](error_code) mutable { back(nullptr); });
}

void Session::finish_deferral(std::shared_ptr<HookOutcome> outcome, HookDeferral::Finish finish,
                              std::exception_ptr error, HookThen then)
{
    // The count drops before the closed check, so the close path sees one running deferral fewer
    // even when `finish` is skipped.
    --deferrals_running_;
    if (closed_) return maybe_finish_close();
    // A work error skips `finish`; `finish` runs as a hook call of its own, so it may defer again
    // or throw to refuse.
    if (!error) error = call_deferrable([&] { finish(c_, *outcome); });
    // `finish` took a new deferral: the command keeps waiting with the same outcome and
    // continuation.
    if (deferral_) return start_deferral(std::move(outcome), std::move(then));  // finish waits once more
    hook_waiting_ = false;
    c_.AnswerDelayed = false;
    c_.LastTick = tick_now();
    std::string answer;
    try {
        then(*outcome, error, answer);
    } catch (const std::exception& e) {
        // Any std::exception from the continuation becomes the failure reply, "501 " followed by
        // its message.
        answer = std::string("501 ") + e.what();
    }
    // The continuation may hold its reply again, for instance by starting another AwaitWork; the
    // reply is then sent later.
    if (!c_.AnswerDelayed) SendAnswer(answer);
    // Reading resumes only when no new wait began and the session is still open.
    if (!hook_waiting_ && !closed_) resume_lines();
}

}  // namespace korvel::ftp::engine
