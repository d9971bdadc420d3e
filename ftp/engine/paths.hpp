#pragma once
// Pure path helpers of the engine (POSIX paths).

#include <string>

namespace korvel::ftp::engine {

// Resolves "." and ".." and doubled "/" lexically; keeps a trailing "/"; ".." never climbs above
// "/" of an absolute path.
std::string normalize_path(const std::string& path);
// The path without its "." segments ("/." gives "/", "a/./b" gives "a/b", "." gives "").
std::string drop_current_dir_segments(const std::string& path);
// True when some segment of the path is "." or "..".
bool has_dot_segment(const std::string& path);
// True when `path` is the directory `dir` (ending with "/") or lies below it; case-sensitive.
bool path_has_prefix(const std::string& path, const std::string& dir);
// The path as a client sees it: with `hide_home`, relative to `home`; no trailing "/"; "/" when empty.
std::string client_visible_path(const std::string& path, const std::string& home, bool hide_home);

}  // namespace korvel::ftp::engine
