#pragma once
// Numbers shown or written with a fraction use "," as the decimal separator, whatever the locale.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::common {

// value rounded to `decimals` places with "," as separator: format_decimal(2.5, 1) == "2,5".
std::string format_decimal(double value, int decimals);
// The shortest text that reads back as exactly `value`, with "," and never an exponent:
// format_roundtrip(45123.5) == "45123,5"; non-finite values give "0". For stored times that are
// compared exactly after a restart.
std::string format_roundtrip(double value);
// Reads "2,5" or "2.5"; nullopt when the text is not a number.
std::optional<double> parse_decimal(std::string_view text);
// Profile-file integers: decimal with optional sign, or "0x" hexadecimal; nullopt otherwise.
std::optional<std::int64_t> parse_integer(std::string_view text);

// "1,50 KB", "0 Byte(s)", "2,0 min", "24:00:30".
std::string formatsize(std::int64_t bytes);
std::string formatduration(std::int64_t seconds);
std::string formathms(double span_days);

}  // namespace korvel::common
