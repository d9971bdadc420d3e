#pragma once
// The statistics file "KorvelFtpServer.STAT": nine "key=value" lines ended by CR LF, in the order
// connections, sessions, bytesread, byteswritten, reset, started, totalonline, onlinestarted,
// lastsaved. Counters are decimal integers; times (days since 1899-12-30) and the online span (in
// days) are decimal fractions with "," as separator, shortest form up to 15 significant digits
// ("41623,5" is noon of 15 December 2013), zero written "0". Pure functions plus the file I/O.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/datetime.hpp"

namespace korvel::logging {

inline constexpr std::string_view kStatisticsFileName = "KorvelFtpServer.STAT";

// The stored values of the statistics record.
struct StoredStatistics {
    std::int64_t connections = 0;
    std::int32_t sessions = 0;
    std::int64_t bytesread = 0;
    std::int64_t byteswritten = 0;
    common::TDateTime reset = 0;
    common::TDateTime started = 0;
    common::TDateTime totalonline = 0;
    common::TDateTime onlinestarted = 0;
    common::TDateTime lastsaved = 0;
};

// A fraction as the file writes it: "41623,5", "0", never an exponent.
std::string format_statistics_fraction(double value);

// The whole file text.
std::string format_statistics_file(const StoredStatistics& values);

// Reads the values in file-key order, each by its key (key case ignored; the first of duplicate
// keys wins; line order does not matter). The first missing or unreadable value stops the reading:
// the values before it are set in `values`, the rest are left alone, and the result is false.
// Fractions may use "," or "."; a time may also be given as "yyyy-mm-dd hh:nn:ss".
bool parse_statistics_file(std::string_view text, StoredStatistics& values);

// The whole file; nullopt when it does not exist or cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace korvel::logging
