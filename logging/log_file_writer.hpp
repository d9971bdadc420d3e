#pragma once
// Writing system-log lines to the log file. Every line is written with its own open, append and
// close, so the file may be read, moved or deleted while the server runs. Used by the log drain
// on the controller thread; the functions keep no state.

#include <string>
#include <string_view>

#include "common/datetime.hpp"

namespace korvel::logging {

// The file an entry of `entry_time` goes to. Without per_day: `logfile` itself. With per_day: the
// final extension of the file-name part (from its last ".", dot included) is moved behind "_" and
// the entry's date as "yymmdd": "/logs/FTPLog.txt" -> "/logs/FTPLog_131215.txt"; a dot in a folder
// name is not an extension; a name without extension just gets "_" and the date.
std::string log_file_name(std::string_view logfile, bool per_day, common::TDateTime entry_time);

// Control characters (bytes 0x00-0x1F and 0x7F) written as "\x" and two upper-case hex digits
// ("\x0D\x0A" for CR LF), so a client cannot start a forged line or hide text in the log file.
// Every other byte, UTF-8 included, stays as it is.
std::string escape_control_characters(std::string_view text);

// Appends stamp + " " + text (control characters escaped) + CR LF to `path`, creating missing
// folders and the file. False when the folder or the file cannot be created or written; the
// caller reports nothing and tries again later.
bool append_log_line(const std::string& path, std::string_view stamp, std::string_view text);

}  // namespace korvel::logging
