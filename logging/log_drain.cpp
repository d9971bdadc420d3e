/*
 * Drains one buffer per tick: each line taken oldest first gets a time stamp, goes coloured to the
 * view sink when one is set, and is appended to the file named for its own time when file logging
 * is on.
 */
#include "logging/log_drain.hpp"

#include <utility>

#include "logging/log_file_writer.hpp"

namespace korvel::logging {

std::int32_t log_view_limit(std::int32_t maxloglines)
{
    // Zero or a negative limit gives 200; 50 stays 50.
    return maxloglines < 1 ? 200 : maxloglines;
}

std::string log_time_stamp(common::TDateTime time, bool log_dontlogdate)
{
    return log_dontlogdate ? common::format_display_time(time)
                           : common::format_display_datetime(time);
}

void LogDrain::set_view_sink(LogViewSink sink)
{
    std::lock_guard guard(sink_lock_);
    sink_ = std::move(sink);
}

std::size_t LogDrain::tick(const LogSettingsSnapshot& settings)
{
    // The sink is copied under its lock and then called unlocked, so a set_view_sink call from
    // another thread never waits while a line renders.
    LogViewSink sink;
    {
        std::lock_guard guard(sink_lock_);
        sink = sink_;
    }
    std::size_t taken = 0;
    LogViewLine line;
    line.view_limit = log_view_limit(settings.maxloglines);
    while (source_.take(line.text, line.time)) {
        ++taken;
        line.stamp = log_time_stamp(line.time, settings.log_dontlogdate);
        if (sink) {
            line.pieces = colour_log_line(line.stamp, line.text, settings.log_noportinfo);
            sink(line);
        }
        if (settings.logtofile) {
            const std::string file =
                log_file_name(settings.logfile, settings.log_fileperday, line.time);
            // The failed line was already taken and shown, so it is lost from the file; the lines
            // after it stay buffered.
            if (!append_log_line(file, line.stamp, line.text)) break;
        }
    }
    return taken;
}

}  // namespace korvel::logging
