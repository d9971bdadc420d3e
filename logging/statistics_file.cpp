/*
 * Turns the stored statistics into the "key=value" text of the statistics file and back, and reads
 * that file whole. format_statistics_file writes one line per field, passing times and the online
 * span through format_statistics_fraction. parse_statistics_file looks up each key anywhere in the
 * text through value_of and stops at the first value that is missing or fails to parse, so the
 * fields before it are already overwritten. The functions keep no state, and any locking is the
 * caller's.
 */
#include "logging/statistics_file.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/number_format.hpp"
#include "common/text.hpp"

namespace korvel::logging {

namespace {

// Spaces and tabs are cut from both ends and a trailing CR as well, so a CR LF line split only on
// LF matches and parses as if it had ended at the LF.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The value of the first line whose key is `key` (case ignored).
std::optional<std::string_view> value_of(std::string_view text, std::string_view key)
{
    // Each pass cuts one line off the front, and a last line with no LF is still examined before
    // the text becomes empty. Lines without "=" are skipped, and only the part before the first
    // "=" is the key, so a value may itself contain "=".
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const std::size_t eq = line.find('=');
        if (eq != std::string_view::npos && common::sametext(trimmed(line.substr(0, eq)), key, true))
            return trimmed(line.substr(eq + 1));
    }
    return std::nullopt;
}

bool read_integer(std::string_view text, std::string_view key, std::int64_t& out)
{
    const auto value = value_of(text, key);
    if (!value) return false;
    const auto number = common::parse_integer(*value);
    if (!number) return false;
    out = *number;
    return true;
}

// The 32-bit field goes through the 64-bit reader, and a number outside the int32 range fails
// instead of being truncated, leaving `out` unchanged: for example, sessions=3000000000 makes
// parsing stop at sessions.
bool read_integer(std::string_view text, std::string_view key, std::int32_t& out)
{
    std::int64_t wide = 0;
    if (!read_integer(text, key, wide)) return false;
    if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max())
        return false;
    out = static_cast<std::int32_t>(wide);
    return true;
}

// A plain decimal is tried first, and only time fields fall back to the date-time text. A
// non-finite result counts as unreadable, so no NaN or infinity reaches the stored values.
bool read_fraction(std::string_view text, std::string_view key, double& out, bool is_time)
{
    const auto value = value_of(text, key);
    if (!value) return false;
    std::optional<double> number = common::parse_decimal(*value);
    if (!number && is_time) number = common::parse_data_datetime(*value);
    if (!number || !std::isfinite(*number)) return false;
    out = *number;
    return true;
}

}  // namespace

std::string format_statistics_fraction(double value)
{
    // Zero and non-finite values are both written as "0", so the file never holds an infinity or
    // NaN, and such a value reads back as 0.
    if (value == 0 || !std::isfinite(value)) return "0";
    std::array<char, 512> buffer{};
    // %.15g gives the shortest form with up to 15 significant digits, but it switches to an
    // exponent for very small or very large magnitudes, which the branch below rewrites.
    std::snprintf(buffer.data(), buffer.size(), "%.15g", value);
    std::string text = buffer.data();
    if (const std::size_t e = text.find('e'); e != std::string::npos) {
        // Very small or very large: written out in full, still with 15 significant digits.
        // The exponent printf wrote ("e-05", "e+20") always reads back.
        const auto exponent = static_cast<int>(common::parse_integer(std::string_view(text).substr(e + 1)).value_or(0));
        // Worked example: 1.5e-05 has exponent -5, so it is printed with 14 - (-5) = 19 decimals
        // as "0.0000150000000000000", then trimmed to "0.000015". Large values print with no
        // decimals.
        const int decimals = exponent >= 14 ? 0 : 14 - exponent;
        std::snprintf(buffer.data(), buffer.size(), "%.*f", decimals, value);
        text = buffer.data();
        // Trailing zeros are trimmed only when there is a point, so a large integral value keeps
        // its zeros; a point left bare after trimming is removed too.
        if (text.find('.') != std::string::npos) {
            text.erase(text.find_last_not_of('0') + 1);
            if (text.back() == '.') text.pop_back();
        }
    }
    if (const std::size_t dot = text.find('.'); dot != std::string::npos) text[dot] = ',';
    return text;
}

std::string format_statistics_file(const StoredStatistics& values)
{
    std::string text;
    // Every line ends with CR LF. The fields are written in the order parse_statistics_file reads
    // them, though the reader finds each key wherever it stands.
    const auto line = [&text](std::string_view key, const std::string& value) {
        text.append(key).append("=").append(value).append("\r\n");
    };
    line("connections", std::to_string(values.connections));
    line("sessions", std::to_string(values.sessions));
    line("bytesread", std::to_string(values.bytesread));
    line("byteswritten", std::to_string(values.byteswritten));
    line("reset", format_statistics_fraction(values.reset));
    line("started", format_statistics_fraction(values.started));
    line("totalonline", format_statistics_fraction(values.totalonline));
    line("onlinestarted", format_statistics_fraction(values.onlinestarted));
    line("lastsaved", format_statistics_fraction(values.lastsaved));
    return text;
}

bool parse_statistics_file(std::string_view text, StoredStatistics& values)
{
    // The && chain short-circuits. A missing "started" line, for example, leaves started,
    // totalonline, onlinestarted and lastsaved untouched, while the four counters and reset have
    // already been replaced.
    return read_integer(text, "connections", values.connections) &&
           read_integer(text, "sessions", values.sessions) &&
           read_integer(text, "bytesread", values.bytesread) &&
           read_integer(text, "byteswritten", values.byteswritten) &&
           read_fraction(text, "reset", values.reset, true) &&
           read_fraction(text, "started", values.started, true) &&
           read_fraction(text, "totalonline", values.totalonline, false) &&
           read_fraction(text, "onlinestarted", values.onlinestarted, true) &&
           read_fraction(text, "lastsaved", values.lastsaved, true);
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path)
{
    // Binary mode passes the CR LF bytes through unchanged; trimmed removes the CR later.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    // Only a bad stream counts as a read failure. An empty file yields an empty string, which then
    // fails parsing at the first key.
    if (in.bad()) return std::nullopt;
    return content.str();
}

}  // namespace korvel::logging
