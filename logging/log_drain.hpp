#pragma once
// The system-log drain the controller runs every 500 ms: it takes every buffered system-log line,
// hands it to the log view (when one is attached) and appends it to the log file (when logging
// to a file is on). The communication-log buffer is not touched: only the communication window
// takes it.
//
// tick() runs on the controller thread only. The view sink is called on that thread too; a window
// that renders elsewhere copies the line and posts it to its own thread. The sink may be set or
// cleared from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/datetime.hpp"
#include "logging/log_buffer.hpp"
#include "logging/log_colouring.hpp"

namespace korvel::logging {

// The settings the drain reads, copied by the controller from the settings record at each tick.
struct LogSettingsSnapshot {
    bool logtofile = false;
    std::string logfile;
    bool log_fileperday = true;
    bool log_dontlogdate = false;
    bool log_noportinfo = true;
    std::int32_t maxloglines = 100;
};

// Lines the log view keeps before it inserts a new one: maxloglines, or 200 when below 1.
std::int32_t log_view_limit(std::int32_t maxloglines);

// The time stamp of a line: time only with log_dontlogdate, else date and time (display formats).
std::string log_time_stamp(common::TDateTime time, bool log_dontlogdate);

// One line for the view: the view first deletes its bottom (oldest) lines while it holds more
// than `view_limit`, then inserts `pieces` as its new top line; `text` (unchanged) also goes to
// the message field of the status bar.
struct LogViewLine {
    common::TDateTime time = 0;
    std::string stamp;
    std::string text;
    std::vector<ColouredPiece> pieces;
    std::int32_t view_limit = 200;  // log_view_limit(maxloglines)
};
using LogViewSink = std::function<void(const LogViewLine&)>;

class LogDrain {
public:
    explicit LogDrain(Tftploglist& source = systemlog()) : source_(source) {}

    void set_view_sink(LogViewSink sink);  // empty: no view

    // Takes the buffered lines, oldest first. When a line cannot be written to the log file, the
    // tick ends after showing it: that line is not written, later lines stay buffered for the
    // next tick, and nothing is reported. Returns the number of lines taken.
    std::size_t tick(const LogSettingsSnapshot& settings);

private:
    Tftploglist& source_;
    std::mutex sink_lock_;
    LogViewSink sink_;
};

}  // namespace korvel::logging
