#pragma once
// One running program per user. The first process takes an exclusive lock on
// "<runtime folder>/<name>.lock" (flock, released by the kernel when the process dies) and then
// listens on the local socket "<runtime folder>/<name>.sock". A later process finds the lock
// taken, connects to that socket, asks the first to show its window and is told to end.
//
// The runtime folder is $XDG_RUNTIME_DIR, else "/tmp/korvel-ftp-server-<uid>" (created 0700
// and used only when this user owns it).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace korvel::platform {

inline constexpr std::string_view kInstanceName = "KorvelFtpServerInstance";

std::filesystem::path instance_runtime_folder();

class SingleInstance {
public:
    enum class State {
        first,            // this process is the one instance; call serve()
        another_running,  // the running instance was asked to show itself; end at once
        unavailable,      // no lock could be taken (folder not usable): run without the rule
    };

    explicit SingleInstance(std::filesystem::path runtime_folder = instance_runtime_folder(),
                            std::string name = std::string(kInstanceName));
    ~SingleInstance();  // stops serving, removes the socket file, releases the lock
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    State state() const { return state_; }

    // Only in State::first: answers show requests of later starts on a thread of its own;
    // on_show runs on that thread. False when the socket cannot be opened.
    bool serve(std::function<void()> on_show);

private:
    bool ask_running_instance_to_show() const;
    void serve_loop();

    std::filesystem::path lock_path_, socket_path_;
    State state_ = State::unavailable;
    int lock_fd_ = -1, listen_fd_ = -1, wake_pipe_[2] = {-1, -1};
    std::function<void()> on_show_;
    std::thread server_;
};

}  // namespace korvel::platform
