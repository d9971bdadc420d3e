#pragma once
// Replacing a file whole: the new contents go to a temporary file in the same folder, which is
// flushed to disk and then renamed over the target, so the file is either the old one or the new
// one, never half written.

#include <filesystem>
#include <string_view>

namespace korvel::common {

// Who may read the written file: shared 0644, owner_only 0600 (files holding hashes or secrets).
enum class FileAccess { shared, owner_only };

// Writes `contents` to `path` as above. False on any failure, and then no temporary file is left
// behind and an existing file at `path` is untouched.
bool write_file_replacing(const std::filesystem::path& path, std::string_view contents,
                          FileAccess access = FileAccess::shared);

// Removes the temporary files that write_file_replacing leaves beside `path` when the process is
// killed between creating one and renaming it: "<name of path>." and six letters or digits.
// Returns how many went. For program start, before the files are read.
std::size_t remove_replacement_leftovers(const std::filesystem::path& path);

}  // namespace korvel::common
