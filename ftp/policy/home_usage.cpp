/*
 * Sums the byte sizes of regular files under a home folder, opening each subfolder relative to its
 * parent's descriptor. homeusage opens the root and hands its descriptor to folder_usage, which
 * owns it from then on. folder_usage recurses up to kHomeUsageDepth, skipping links and dot-named
 * folders, and a set cancel stops it with the partial sum.
 */
#include "ftp/policy/home_usage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace korvel::ftp::policy {

namespace {

// Walks by descriptors (openat, fstatat on the folder's own descriptor): no path is built twice,
// and a folder renamed meanwhile cannot lead the walk elsewhere.
std::int64_t folder_usage(int folder_fd, int depth, const std::atomic<bool>* cancel)
{
    // On failure the descriptor is closed here because fdopendir did not take it; on success
    // closedir closes it.
    DIR* folder = ::fdopendir(folder_fd);
    if (!folder) {
        ::close(folder_fd);
        return 0;
    }
    std::int64_t total = 0;
    while (const dirent* entry = ::readdir(folder)) {
        if (cancel && cancel->load(std::memory_order_relaxed)) break;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (entry->d_type == DT_LNK) continue;
        if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
            if (entry->d_type == DT_DIR && name[0] == '.') continue;
            struct stat st {};
            // Some file systems leave d_type unknown, so one fstatat tells the real type.
            if (entry->d_type == DT_UNKNOWN) {
                if (::fstatat(::dirfd(folder), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (S_ISREG(st.st_mode)) {
                    total += st.st_size;
                    continue;
                }
                if (!S_ISDIR(st.st_mode) || name[0] == '.') continue;
            }
            // Home is depth 0, so a folder at depth kHomeUsageDepth still counts its files but
            // opens no subfolder.
            if (depth >= kHomeUsageDepth) continue;
            const int child = ::openat(::dirfd(folder), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) total += folder_usage(child, depth + 1, cancel);
            continue;
        }
        if (entry->d_type != DT_REG) continue;
        struct stat st {};
        if (::fstatat(::dirfd(folder), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
    }
    ::closedir(folder);
    return total;
}

}  // namespace

std::int64_t homeusage(const std::string& home, const std::atomic<bool>* cancel)
{
    const int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    return folder_usage(fd, 0, cancel);
}

}  // namespace korvel::ftp::policy
