#pragma once
// What the program tells a service manager (systemd) that runs it.
//
// Readiness: with Type=notify the manager hands the program a datagram socket in NOTIFY_SOCKET
// (a path, or an abstract name written with a leading "@") and waits for "READY=1" on it. Each
// message is one datagram of "KEY=value" lines (READY=1, STATUS=..., STOPPING=1).
//
// Journal: when standard error is the journal's stream, JOURNAL_STREAM holds its "device:inode";
// a line written there may then begin with "<priority>" (0 emergency .. 7 debug).

#include <optional>
#include <string>
#include <string_view>

namespace korvel::platform {

class ServiceNotifier {
public:
    ServiceNotifier() = default;  // inactive
    explicit ServiceNotifier(std::string socket_name) : socket_name_(std::move(socket_name)) {}

    // Reads NOTIFY_SOCKET and removes it from the environment, so programs the server starts
    // (SITE EXEC) cannot speak for it. Call before any other thread runs.
    static ServiceNotifier from_environment();

    bool active() const { return !socket_name_.empty(); }
    // Sends one message; false when inactive or the manager did not take it. Never blocks for long
    // and never throws; any thread.
    bool notify(std::string_view message) const;

private:
    std::string socket_name_;
};

// True when `fd` is the stream JOURNAL_STREAM names (same device and inode).
bool stream_is_journal(int fd, const std::optional<std::string>& journal_stream);
bool stream_is_journal(int fd);  // with this process's JOURNAL_STREAM

}  // namespace korvel::platform
