#pragma once
// The update server's line protocol, without any I/O. Every request is three lines (the product
// header, the command, its argument); the server answers with a status line, "YES" or one of the
// refusals below, and after "YES" with what the command returns. Pure functions, any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::update {

inline constexpr std::string_view kGetBuild = "GETBUILD";
inline constexpr std::string_view kGetDate = "GETDATE";
inline constexpr std::string_view kGetList = "GETLIST";
inline constexpr std::string_view kGetFile = "GETFILE";
inline constexpr std::string_view kStatusYes = "YES";

// The log text of a status line other than "YES": "HDR", "ERR", "FNF", "UCM" have their own,
// anything else is "Unknown response from server".
std::string_view status_log_text(std::string_view status);

// The number a build, date or count line stands for: the value of its leading digits, 0 when it
// has none; a value beyond the range stays at its largest.
std::int64_t leading_number(std::string_view line);

// The size line of GETFILE: a whole decimal number, nothing else ("ERR", an empty line, signs,
// letters and values beyond the range give nullopt).
std::optional<std::int64_t> parse_size_line(std::string_view line);

// The name part of a file name on the server: what follows its last "/" or "\".
std::string_view name_part(std::string_view filename);

// Where a download of `filename` lands: `folder` followed by the name part (name_only) or by the
// whole relative name. Nullopt when that would not name a file inside `folder` (an empty name,
// "." or "..", an absolute name, or one that climbs out with "..").
std::optional<std::filesystem::path> download_target(const std::filesystem::path& folder, std::string_view filename,
                                                     bool name_only);

}  // namespace korvel::update
