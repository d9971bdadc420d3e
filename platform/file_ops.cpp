/*
 * Copies and moves files and folders, reporting failure only through a bool. move_silently tries a
 * rename first and falls back to copy_silently followed by removing the source.
 */
#include "platform/file_ops.hpp"

#include <system_error>

namespace korvel::platform {
namespace fs = std::filesystem;

bool copy_silently(const fs::path& from, const fs::path& to)
{
    std::error_code error;
    if (!fs::exists(from, error)) return false;
    if (to.has_parent_path()) fs::create_directories(to.parent_path(), error);
    // Each error_code call resets `error`, so the result reflects only the copy, not the folder
    // creation before it.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
    return !error;
}

bool move_silently(const fs::path& from, const fs::path& to)
{
    std::error_code error;
    if (!fs::exists(from, error)) return false;
    fs::rename(from, to, error);  // replaces a file; fails for another file system or a full folder
    if (!error) return true;
    // The rename failed, for example across file systems, so the source is copied and then
    // deleted.
    if (!copy_silently(from, to)) return false;
    fs::remove_all(from, error);
    return !error;
}

}  // namespace korvel::platform
