#include "ftp/policy/path_mapping.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "accounts/account_store.hpp"
#include "common/list_text.hpp"
#include "ftp/engine/ftp_ctrl_socket.hpp"
#include "ftp/engine/paths.hpp"

namespace korvel::ftp::policy {

namespace {

// `path` is `root` (a directory ending with "/", or "/") or lies below it.
bool lies_in(std::string_view path, std::string_view root)
{
    if (path.starts_with(root)) return true;
    return root.size() > 1 && path == root.substr(0, root.size() - 1);
}

// A directory that holds anything besides "." and "..".
bool is_nonempty_directory(const std::string& path)
{
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) return false;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") return true;
    }
    return false;
}

// Every link of an existing path resolved; nullopt with errno set when the path cannot be
// opened. A path without any link is its own real path: one open that refuses to follow links
// tells so (two system calls). Otherwise the kernel names what it opened (three, whatever the
// depth), or without /proc the C library walks the path.
std::optional<std::string> resolved_name(const std::string& path)
{
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (fd >= 0) {
        ::close(fd);
        return path;
    }
    if (errno != ELOOP && errno != ENOSYS && errno != EPERM && errno != EINVAL) return std::nullopt;
    fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[PATH_MAX];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(proc.c_str(), buffer, sizeof buffer);
    ::close(fd);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer && buffer[0] == '/')
        return std::string(buffer, static_cast<std::size_t>(n));
    if (!::realpath(path.c_str(), buffer)) return std::nullopt;
    return std::string(buffer);
}

// parse_virtual_dirs, remembered per thread for the last list text: every path a session names
// is mapped with the same few entries.
std::vector<VirtualDir> parsed_virtual_dirs(const std::string& list_text)
{
    thread_local std::string text;
    thread_local std::vector<VirtualDir> dirs;
    if (list_text != text) {
        dirs = parse_virtual_dirs(list_text);
        text = list_text;
    }
    return dirs;
}

// The real path as a root to compare with: ending with "/".
std::optional<std::string> real_root(std::string_view directory)
{
    auto real = real_path(directory, LastLink::follow);
    if (real && !real->ends_with('/')) *real += '/';
    return real;
}

}  // namespace

std::vector<VirtualDir> parse_virtual_dirs(std::string_view list_text)
{
    std::vector<VirtualDir> dirs;
    for (const std::string& entry : common::split_list(list_text)) {
        auto [name, target] = common::split_pair(entry);
        // A target that is not absolute would depend on the server's working folder.
        if (name.empty() || target.empty() || target.front() != '/') continue;
        target = engine::normalize_path(target);
        if (!target.ends_with('/')) target += '/';
        dirs.push_back({std::move(name), std::move(target)});
    }
    return dirs;
}

std::string join_session_path(std::string_view directory, std::string_view file_name, std::string_view home)
{
    std::string path;
    if (file_name.starts_with('/')) {
        path = std::string(home);
        path.append(file_name.substr(1));
    } else {
        path = std::string(directory);
        path.append(file_name);
    }
    return engine::normalize_path(path);
}

std::optional<std::string> real_path(std::string_view path_in, LastLink last)
{
    if (path_in.empty() || path_in.front() != '/') return std::nullopt;
    std::string existing(path_in);
    while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
    std::string rest;  // names below `existing` that do not exist (yet), each with its "/"
    const auto split_last = [&] {
        const auto slash = existing.rfind('/');
        rest.insert(0, existing.substr(slash));
        existing.erase(slash == 0 ? 1 : slash);
    };
    if (last == LastLink::entry && existing != "/") split_last();
    for (;;) {
        if (auto real = resolved_name(existing)) {
            if (*real == "/" && !rest.empty()) real->clear();
            return *real + rest;
        }
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        // The name is there but leads nowhere: a dangling link (or one through a missing folder).
        struct stat info {};
        if (::lstat(existing.c_str(), &info) == 0) return std::nullopt;
        if (existing == "/") return std::nullopt;
        split_last();
    }
}

ResolvedPath CheckForVirtualDirs(accounts::AccountStore& accounts, std::string_view user, std::string_view password,
                                 std::string_view path, std::string_view home, LastLink last)
{
    ResolvedPath result{std::string(path), PathArea::outside};
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return result;
    if (home.empty() || home.back() != '/') return result;

    // The account's virtual directories, read once and only when a step needs them.
    std::optional<std::vector<VirtualDir>> dirs;
    const auto virtual_dirs = [&]() -> const std::vector<VirtualDir>& {
        if (!dirs) dirs = parsed_virtual_dirs(accounts.getvirtualdirs(user, password));
        return *dirs;
    };

    const VirtualDir* mapped_into = nullptr;
    if (!lies_in(path, home)) {
        for (const VirtualDir& dir : virtual_dirs()) {
            if (lies_in(path, dir.target)) {
                result.area = PathArea::virtualdir;
                mapped_into = &dir;
                break;
            }
        }
        if (!mapped_into) return result;
    } else {
        result.area = PathArea::home;
        // Directory components after the home prefix. A last part without "/" names a virtual
        // directory only for an operation that opens it ("LIST music"): the entry operations
        // (RMD music, RNFR music) never reach the target folder itself.
        std::size_t begin = home.size();
        bool touched = false;
        const auto next_end = [&](std::size_t from) {
            const std::size_t slash = path.find('/', from);
            if (slash != std::string_view::npos || last == LastLink::entry) return slash;
            return path.size();
        };
        for (std::size_t end; begin < path.size() && (end = next_end(begin)) != std::string_view::npos;
             begin = end + 1) {
            if (!touched) {
                // The walk stamps the account's last access, as every look-up of the session does.
                const auto list = accounts.touchvirtualdirs(user, password);
                if (!list) break;
                touched = true;
                dirs = parsed_virtual_dirs(*list);
                if (dirs->empty()) break;
            }
            const std::string_view component = path.substr(begin, end - begin);
            const VirtualDir* match = nullptr;
            for (const VirtualDir& dir : virtual_dirs()) {
                if (dir.name == component) {
                    match = &dir;
                    break;
                }
            }
            if (!match) continue;
            if (is_nonempty_directory(std::string(path.substr(0, end)))) continue;  // the real folder wins
            result.path = end < path.size() ? match->target + std::string(path.substr(end + 1))
                                            : match->target.substr(0, match->target.size() - 1);
            result.area = PathArea::virtualdir;
            mapped_into = match;
            break;
        }
    }

    // Confinement on the real path: inside the home's real path or a target's real path.
    const auto real = real_path(result.path, last);
    if (!real) {
        result.area = PathArea::outside;
        return result;
    }
    // A path without any link in it (the real path is the path) has the area its text gives it:
    // its home or target prefix holds no link either.
    if (*real == result.path || *real + "/" == result.path) return result;
    const auto inside = [&](std::string_view root) {
        const auto real_root_path = real_root(root);
        return real_root_path && lies_in(*real, *real_root_path);
    };
    // The path's own area first: most paths need one more real path, that of their root.
    if (mapped_into ? inside(mapped_into->target) : inside(home)) return result;
    if (mapped_into && inside(home)) return result;
    for (const VirtualDir& dir : virtual_dirs())
        if (&dir != mapped_into && inside(dir.target)) return result;
    result.area = PathArea::outside;
    return result;
}

ResolvedPath check_session_path(accounts::AccountStore& accounts, const engine::TFtpCtrlSocket& client,
                                std::string_view path, LastLink last)
{
    // Hooks of one session run on one thread; a session is known by its record and client number,
    // a command by the session's command count.
    struct Last {
        const engine::TFtpCtrlSocket* client = nullptr;
        int cli_id = 0, command = -1;
        LastLink last = LastLink::follow;
        std::string path, user, password, home;
        ResolvedPath result;
    };
    thread_local Last cached;
    if (cached.client == &client && cached.cli_id == client.FCliId && cached.command == client.FCommandCount &&
        cached.last == last && cached.path == path && cached.user == client.UserName() &&
        cached.password == client.PassWord() && cached.home == client.HomeDir())
        return cached.result;
    ResolvedPath result = CheckForVirtualDirs(accounts, client.UserName(), client.PassWord(), path, client.HomeDir(), last);
    cached = {&client, client.FCliId, client.FCommandCount, last, std::string(path), client.UserName(),
              client.PassWord(), client.HomeDir(), result};
    return result;
}

}  // namespace korvel::ftp::policy
