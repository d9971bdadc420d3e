#pragma once
// Directory control: which operations an account may do in which directory.
// An entry is "<physical directory>||<flag text>||"; the flag letters are s (hide contents),
// d (download), u (upload), n (rename), e (delete files), c (change directory), m (make directory)
// and r (remove directory), in any position.

#include <filesystem>
#include <string>
#include <string_view>

namespace korvel::accounts {

inline constexpr std::string_view kNoDirectoryAccess = "--------------";  // 14 "-"

// The flag text of the LAST entry whose directory is a plain text prefix of `path` (compared
// case-sensitively, as paths are on this system; no separator boundary is required), or 14 "-"
// when none applies. An entry without "||" applies to every path with an empty flag text.
// When `trace` is not empty, one line per applying entry is appended to that file (debuglog).
std::string directoryaccess(std::string_view entries, std::string_view path,
                            const std::filesystem::path& trace = {});

// Appends one line to the trace file; a file larger than 2 MiB is first moved to "<name>.old".
// Every error is ignored.
void debuglog(const std::filesystem::path& file, std::string_view line);

}  // namespace korvel::accounts
