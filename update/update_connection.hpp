#pragma once
// One TCP connection to the update server, on a loop of the network runtime, driven from another
// thread. Each call blocks its caller until the loop has done the work, and every one of them is
// bounded: the connect (name look-up included) by the connect time-out, every line and every read
// of raw bytes by the read time-out (the time the server may stay silent), a write by the read
// time-out too. Never call it from the loop itself.
//
// Lines are read with the runtime's bounded line reader (CR LF or LF, at most kMaxLine bytes);
// after the last line of a reply the raw bytes that follow are read with read_some(), and from
// then on no more lines (a download ends its connection).
//
// Threads: one caller at a time (the update check's thread); cancel() from any thread.
// No Asio in this header.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace korvel::common::net {
class IoPool;
}

namespace korvel::update {

enum class NetStatus {
    ok,
    closed,      // the server closed the connection
    timed_out,   // the server stayed silent (or the connect took) longer than its time-out
    too_long,    // a line longer than kMaxLine
    failed,      // refused, unreachable, unknown host, reset, not connected
    cancelled,   // cancel() was called
};

struct Timeouts {
    std::chrono::milliseconds connect{10000};
    std::chrono::milliseconds read{30000};
};

class UpdateConnection {
public:
    static constexpr std::size_t kMaxLine = 4096;

    UpdateConnection(common::net::IoPool& pool, Timeouts timeouts);
    ~UpdateConnection();  // close()
    UpdateConnection(const UpdateConnection&) = delete;
    UpdateConnection& operator=(const UpdateConnection&) = delete;

    NetStatus connect(const std::string& host, std::uint16_t port);
    bool connected() const;
    NetStatus write_lines(const std::vector<std::string>& lines);  // each followed by CR LF
    NetStatus read_line(std::string& line);                         // without its CR LF / LF
    // Up to into.size() bytes that follow the last line read; got > 0 whenever the result is ok.
    NetStatus read_some(std::span<char> into, std::size_t& got);
    // Closes the connection and drops unread input. Idempotent; a later connect() starts afresh.
    void close();
    // Ends the call in progress and every later call with NetStatus::cancelled. Any thread.
    void cancel();

    struct State;

private:
    common::net::IoPool& pool_;
    Timeouts timeouts_;
    std::shared_ptr<State> state_;
};

}  // namespace korvel::update
