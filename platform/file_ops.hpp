#pragma once
// Silent file and folder copies and moves: no questions, existing targets replaced, failures
// reported only through the result.

#include <filesystem>

namespace korvel::platform {

// Copies a file, or a folder with all its contents, to `to` (replacing files there; missing
// parent folders of `to` are created).
bool copy_silently(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves a file or folder to `to`, replacing an existing file there; across file systems it
// copies and then removes the source. True when the source is gone and the target is there.
bool move_silently(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace korvel::platform
