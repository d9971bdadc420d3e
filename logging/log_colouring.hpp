#pragma once
// Colouring of one system-log line for the log view: the time stamp in blue, the client's host and
// address fields in teal, the user name in green (red for anonymous sessions), a "Site message:"
// prefix in red and the rest in the view's normal colour. Pure function, any thread.

#include <string>
#include <string_view>
#include <vector>

namespace korvel::logging {

enum class LogColour { blue, teal, green, red, normal };

struct ColouredPiece {
    std::string text;
    LogColour colour = LogColour::normal;
    bool operator==(const ColouredPiece&) const = default;
};

// The pieces in display order; empty pieces are left out. The first piece is the stamp and one
// space. With log_noportinfo the port of the client key ("1.2.3.4:5555" shows as "1.2.3.4") is
// left out of the pieces; the text itself (and so the log file) keeps it.
std::vector<ColouredPiece> colour_log_line(std::string_view stamp, std::string_view text,
                                           bool log_noportinfo);

}  // namespace korvel::logging
