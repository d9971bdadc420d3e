/*
 * Writes a file by creating a uniquely named temporary file beside the target, filling and syncing
 * it, then renaming it over the target. A second function deletes temporaries of that naming
 * pattern that an interrupted write left behind. The temporary name is the target's name plus a
 * dot and the six characters mkostemp fills in, which is exactly what the leftover test matches.
 */
#include "common/file_replace.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel::common {
namespace {

// Loops because write may store only part of the data: each pass drops the bytes already written,
// and a call interrupted by a signal is retried.
bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool write_file_replacing(const std::filesystem::path& path, std::string_view contents, FileAccess access)
{
    std::string temp = path.string() + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // a unique name, created 0600
    if (fd < 0) return false;
    const mode_t mode = access == FileAccess::owner_only ? 0600 : 0644;
    // mkostemp creates the file 0600, so fchmod sets the wanted mode. fsync runs before the rename
    // so the data is on disk before the target's name points at it.
    bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, contents) && ::fsync(fd) == 0;
    // Close runs even after a failed step, and its own error also fails the write.
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

std::size_t remove_replacement_leftovers(const std::filesystem::path& path)
{
    namespace fs = std::filesystem;
    const std::string stem = path.filename().string() + ".";
    const auto is_leftover = [&stem](const std::string& name) {
        // Example: for "app.ini" the stem is "app.ini." and "app.ini.a1B2c3" matches, while
        // "app.ini.bak" is too short and "app.ini.a1-2c3" has a character that is neither a letter
        // nor a digit.
        if (name.size() != stem.size() + 6 || !name.starts_with(stem)) return false;
        for (std::size_t i = stem.size(); i < name.size(); ++i) {
            const char c = name[i];
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
        }
        return true;
    };
    std::size_t removed = 0;
    std::error_code ec;
    // An error opening or advancing the directory ends the scan quietly, and the result counts
    // what was removed up to then.
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_error;
        if (!it->is_regular_file(type_error) || !is_leftover(it->path().filename().string())) continue;
        std::error_code remove_error;
        // An entry whose type cannot be read is skipped as not regular, and a failed removal is
        // simply not counted.
        if (fs::remove(it->path(), remove_error)) ++removed;
    }
    return removed;
}

}  // namespace korvel::common
