#pragma once
// System-log lines on a stream (standard error when the program runs headless), so a terminal or
// the journal shows what the log window would. Two forms:
//  * plain: the window's time stamp, one space, the text, LF;
//  * journal: "<priority>" and the text, LF: the journal keeps its own time and files the line
//    under that priority (3 error, 4 warning, 6 information).
// Control characters of the text are escaped as in the log file, so a client cannot start a
// forged line. The stream is never waited for: lines it cannot take now wait in a bounded
// backlog and go out with a later line; past the bound the oldest are dropped, and once the
// stream has caught up one line says how many.
// A reader that went away (EPIPE) ends the output instead of the program. One thread at a time
// (the controller thread's log drain).

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "logging/log_drain.hpp"

namespace korvel::logging {

// Syslog priority of a system-log line. Server lines ("- ...") that report a failure are errors;
// client lines that report a refusal, a ban or a failure are warnings; the rest is information.
int log_line_priority(std::string_view text);

class LogStreamWriter {
public:
    static constexpr std::size_t kBacklogLines = 512;

    LogStreamWriter(int fd, bool journal) : fd_(fd), journal_(journal) {}

    void write(const LogViewLine& line);
    // Writes what waits, waiting at most `milliseconds` for the stream; at the program's end.
    void flush(int milliseconds);
    std::size_t dropped() const { return dropped_; }

private:
    std::string format(int priority, std::string_view stamp, std::string_view text) const;
    bool send_pending(int wait_milliseconds);

    int fd_;
    bool journal_;
    bool broken_ = false;
    std::deque<std::string> pending_;
    std::string last_stamp_;
    std::size_t written_of_front_ = 0;  // bytes of pending_.front() already out
    std::size_t dropped_ = 0, dropped_reported_ = 0;
};

}  // namespace korvel::logging
