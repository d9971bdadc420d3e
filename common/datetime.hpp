#pragma once
// TDateTime: days since 1899-12-30 as a double, the fraction being the time of day (local time),
// the form every stored time of the system uses.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::common {

using TDateTime = double;

TDateTime now_tdatetime();                                             // local time now
TDateTime to_tdatetime(std::chrono::system_clock::time_point when);     // as local time
std::chrono::system_clock::time_point from_tdatetime(TDateTime value);  // local time to clock

// The fixed, locale-independent date-time text of the data files: "yyyy-mm-dd hh:nn:ss"
// (local time, 24 hours). Parsing accepts exactly that form; anything else gives nullopt.
std::string format_data_datetime(TDateTime value);
std::optional<TDateTime> parse_data_datetime(std::string_view text);

// Texts shown to people (rows, log time stamps): "dd.mm.yyyy hh:nn:ss", date only, time only.
std::string format_display_datetime(TDateTime value);
std::string format_display_date(TDateTime value);
std::string format_display_time(TDateTime value);

// "yymmdd" of the date (per-day log file names).
std::string format_yymmdd(TDateTime value);

}  // namespace korvel::common
