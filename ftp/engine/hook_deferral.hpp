#pragma once
// Hooks that cannot answer at once. A hook that must wait for a file to appear, scan a folder,
// copy a file or verify a password hash takes the session's deferral (`Client.Defer()`), hands
// it the slow part and returns. The command then waits: the session reads no further command
// line and sends no reply for it, while every other session goes on (no network thread waits).
// When the slow part is done, `finish` runs on the session's loop with the live session record
// and answers as the hook would have answered: it sets the outcome or throws HookRefusal (the
// command's failure reply, exactly as from the hook). The engine then carries on with the
// command. No Asio here.
//
//   // OnValidateGet: a missing file may still be arriving; look again for up to 5 s.
//   void on_validate_get(TFtpServer&, TFtpCtrlSocket& client, std::string& path, bool& allowed)
//   {
//       if (file_exists(path)) return;                    // answered at once: allowed stays
//       client.Defer().wait_for([path] { return file_exists(path); }, 5s, 10ms,
//           [path](bool appeared, TFtpCtrlSocket&, HookOutcome& out) {
//               if (!appeared) throw HookRefusal("File not found");
//               out.allowed = true;
//           });
//   }
//
//   // OnValidatePut: the quota needs the size of the whole home tree.
//   auto used = std::make_shared<std::int64_t>(0);
//   client.Defer().after_work([home = client.HomeDir(), used] { *used = tree_size(home); },
//       [used, quota](TFtpCtrlSocket&, HookOutcome& out) {
//           if (*used > quota) throw HookRefusal("Insufficient disk space");
//       });
//
// Rules:
//  * Only the hooks ftp_server.hpp marks "may defer" can; Defer() in any other hook, or after
//    the hook has returned, throws std::logic_error. One deferral per hook call.
//  * `work` runs on the engine's worker pool. It must not touch the session record: capture
//    copies (Client.Snapshot() copies the whole record), and keep what else it uses thread-safe.
//    An exception it throws answers the command as the hook's would; `finish` then does not run.
//  * `finish` runs on the session's loop, only while the session is open (a session that closes
//    meanwhile ends its wait; its disconnect hook comes after running work has ended). It may
//    take a new deferral (Client.Defer() again) to wait once more.
//  * `ready` of wait_for runs on the loop: one quick look (a stat), never a scan.
//  * After deferring, what the hook leaves in its `Allowed`/`Answer` parameter is ignored; the
//    outcome comes from `finish`. A path parameter the hook changed before deferring is kept.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace korvel::ftp::engine {

class TFtpCtrlSocket;

// What a deferred hook answers. Each arrives as the engine preset it for the hook: `allowed` for
// the hooks with an Allowed (or Authenticated) parameter, `answer` for those with an Answer.
struct HookOutcome {
    bool allowed = true;
    std::string answer;
};

class HookDeferral {
public:
    using Finish = std::function<void(TFtpCtrlSocket& Client, HookOutcome& Outcome)>;
    using WaitFinish = std::function<void(bool Ready, TFtpCtrlSocket& Client, HookOutcome& Outcome)>;

    // Runs `work` on the worker pool, then `finish` on the session's loop.
    void after_work(std::function<void()> work, Finish finish);
    // Runs `finish` on the session's loop after `delay` (a timer; no thread waits).
    void after_delay(std::chrono::milliseconds delay, Finish finish);
    // Calls `ready` now and then every `every` until it answers true or `at_most` has passed;
    // then `finish` with its last answer.
    void wait_for(std::function<bool()> ready, std::chrono::milliseconds at_most, std::chrono::milliseconds every,
                  WaitFinish finish);

    // The engine's side: where a deferral goes (the session).
    class Sink {
    public:
        virtual void defer_work(std::uint64_t hook_call, std::function<void()> work, Finish finish) = 0;
        virtual void defer_delay(std::uint64_t hook_call, std::chrono::milliseconds delay, Finish finish) = 0;

    protected:
        ~Sink() = default;
    };
    HookDeferral(std::weak_ptr<Sink> sink, std::uint64_t hook_call) : sink_(std::move(sink)), hook_call_(hook_call) {}

private:
    std::shared_ptr<Sink> sink() const;  // throws std::logic_error once the session is gone

    std::weak_ptr<Sink> sink_;
    std::uint64_t hook_call_;  // the hook call this deferral belongs to
};

}  // namespace korvel::ftp::engine
