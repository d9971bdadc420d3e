/*
 * Implements the protocol helpers without I/O: it maps refusal status lines to log texts, reads
 * numbers from reply lines, and turns a server file name into a local path. Numbers saturate
 * instead of overflowing, size lines must be digits only, and a path is refused unless it stays
 * inside the target folder.
 */
#include "update/update_protocol.hpp"

#include <algorithm>
#include <limits>

namespace korvel::update {

std::string_view status_log_text(std::string_view status)
{
    if (status == "HDR") return "Header check failed";
    if (status == "ERR") return "Error occured while checking update";
    if (status == "FNF") return "File was not found on server";
    if (status == "UCM") return "Unknown command reply from server";
    return "Unknown response from server";
}

std::int64_t leading_number(std::string_view line)
{
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (char c : line) {
        if (c < '0' || c > '9') break;
        const int digit = c - '0';
        // Saturates: once another digit would pass the int64 maximum the value stays at it, so
        // twenty nines give the maximum. The loop stops at the first non-digit, so "123abc" gives
        // 123 and "abc" gives 0.
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return value;
}

std::optional<std::int64_t> parse_size_line(std::string_view line)
{
    // Eighteen digits stay below 10^18, so leading_number never saturates here; a line of 19 or
    // more digits is refused even if its value would fit.
    if (line.empty() || line.size() > 18) return std::nullopt;  // 18 digits always fit
    if (!std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return leading_number(line);
}

std::string_view name_part(std::string_view filename)
{
    const auto last = filename.find_last_of("/\\");
    return last == std::string_view::npos ? filename : filename.substr(last + 1);
}

std::optional<std::filesystem::path> download_target(const std::filesystem::path& folder, std::string_view filename,
                                                     bool name_only)
{
    std::string relative(name_only ? name_part(filename) : filename);
    std::replace(relative.begin(), relative.end(), '\\', '/');
    // A trailing slash names a folder, and an embedded NUL would end the path early in C calls, so
    // both are refused.
    if (relative.empty() || relative.back() == '/' || relative.find('\0') != std::string::npos) return std::nullopt;
    const std::filesystem::path normal = std::filesystem::path(relative).lexically_normal();
    // Normalising "a/../../x" gives "../x", which its first element refuses, while "a/../x" gives
    // "x" and is kept.
    if (normal.empty() || normal.is_absolute() || *normal.begin() == "..") return std::nullopt;
    const auto name = normal.filename();
    // "a/.." normalises to ".", and "x/." to "x/" with an empty file name; both are caught here.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return folder / normal;
}

}  // namespace korvel::update
