#include "ftp/policy/path_mapping.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "accounts/account_store.hpp"
#include "common/list_text.hpp"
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
        char buffer[PATH_MAX];
        if (::realpath(existing.c_str(), buffer)) {
            std::string real = buffer;
            if (real == "/" && !rest.empty()) real.clear();
            return real + rest;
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
        if (!dirs) dirs = parse_virtual_dirs(accounts.getvirtualdirs(user, password));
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
                if (!accounts.touchaccount({}, user, password, {}, {})) break;
                touched = true;
                if (virtual_dirs().empty()) break;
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

}  // namespace korvel::ftp::policy
