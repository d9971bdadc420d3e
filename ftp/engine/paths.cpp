// Client paths on POSIX: "\" is read as "/", an absolute client path starts at the home
// directory (with ftpCdupHome), "." and ".." are resolved lexically before the home test, and the
// home test is case-sensitive like the file system.

#include "ftp/engine/paths.hpp"

#include <algorithm>
#include <vector>

#include "ftp/engine/session.hpp"

namespace korvel::ftp::engine {

std::string normalize_path(const std::string& path)
{
    if (path.empty()) return path;
    const bool absolute = path.front() == '/';
    const bool trailing = path.back() == '/' || path.ends_with("/.") || path.ends_with("/..") || path == "." || path == "..";
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        const std::size_t j = std::min(path.find('/', i), path.size());
        std::string part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!absolute) parts.push_back(part);
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        out += parts[k];
        if (k + 1 < parts.size()) out += '/';
    }
    if (trailing && !parts.empty()) out += '/';
    if (out.empty()) out = ".";
    return out;
}

bool has_dot_segment(const std::string& path)
{
    std::size_t i = 0;
    while (i <= path.size()) {
        const std::size_t j = std::min(path.find('/', i), path.size());
        const std::string_view part(path.data() + i, j - i);
        if (part == "." || part == "..") return true;
        i = j + 1;
    }
    return false;
}

bool path_has_prefix(const std::string& path, const std::string& dir)
{
    // `dir` ends with "/"; the path equals the directory or lies below it.
    if (path.starts_with(dir)) return true;
    return dir.size() > 1 && path == dir.substr(0, dir.size() - 1);
}

void TFtpCtrlSocket::SetHomeDir(const std::string& value)
{
    std::string v = value;
    std::replace(v.begin(), v.end(), '\\', '/');
    if (v.empty() || v.back() != '/') v += '/';
    FHomeDir = v;
}

void TFtpCtrlSocket::SetOptions(TFtpOptions value)
{
    FOptions = value;
    FCurrentCodePage = value.has(ftpUtf8On) ? 65001u : FCodePage;
}

std::string drop_current_dir_segments(const std::string& path)
{
    std::string out;
    std::size_t i = 0;
    while (i <= path.size()) {
        const std::size_t j = std::min(path.find('/', i), path.size());
        const std::string_view part(path.data() + i, j - i);
        if (part != ".") {
            out += part;
            if (j < path.size()) out += '/';
        }
        i = j + 1;
    }
    if (path.starts_with('/') && !out.starts_with('/')) out.insert(0, 1, '/');
    return out;
}

void TFtpCtrlSocket::SetDirectory(const std::string& value_in)
{
    if (value_in == FDirectory) return;
    std::string value = value_in;
    std::replace(value.begin(), value.end(), '\\', '/');
    // "." segments name the directory they stand in ("CWD /." from Midnight Commander); ".." keeps
    // its rules below.
    value = drop_current_dir_segments(value);
    std::string path;
    if (value == "..") {
        // The parent of the current directory; the root stays the root.
        path = FDirectory;
        if (path.size() > 1) {
            path.pop_back();
            path = path.substr(0, path.rfind('/') + 1);
        }
        if (path.empty()) path = "/";
    } else if (!value.empty() && value.front() != '/') {
        if (has_dot_segment(value)) throw HookRefusal("Cannot accept relative path using dot notation");
        path = FDirectory + value;
    } else if (!value.empty()) {
        if (has_dot_segment(value)) throw HookRefusal("Cannot accept relative path using dot notation");
        path = FOptions.has(ftpCdupHome) ? FHomeDir + value.substr(1) : value;
    } else {
        path = FDirectory;
    }
    // Doubled separators are one.
    std::string clean;
    for (char ch : path)
        if (!(ch == '/' && !clean.empty() && clean.back() == '/')) clean += ch;
    if (clean.empty() || clean.back() != '/') clean += '/';
    FDirectory = clean;
}

// ---------------------------------------------------------------- session services

std::string Session::ResolveClientPath(const std::string& directory, const std::string& argument)
{
    std::string arg = argument;
    std::replace(arg.begin(), arg.end(), '\\', '/');
    auto& S = this->S();
    if (S.OnBuildFilePath) {
        std::string result;
        S.OnBuildFilePath(S, c_, directory, arg, result);
        if (!result.empty()) return result;
    }
    std::string path;
    if (!arg.empty() && arg.front() == '/') path = c_.FOptions.has(ftpCdupHome) ? c_.FHomeDir + arg.substr(1) : arg;
    else path = directory + arg;
    // The checked path and the used path are the same text: "." and ".." are resolved here.
    return normalize_path(path);
}

bool Session::PathInsideHome(const std::string& path)
{
    if (!c_.FOptions.has(ftpCdupHome)) return true;
    auto& S = this->S();
    if (S.OnBuildFilePath) {
        // A host that maps paths knows where they lead (virtual folders, symbolic links): its
        // answer is final, also when a path that reads as inside the home leads out of it.
        std::string result;
        S.OnBuildFilePath(S, c_, path, "?", result);
        return !result.empty();
    }
    return path_has_prefix(normalize_path(path), c_.FHomeDir);
}

std::string Session::ClientVisiblePath(const std::string& path)
{
    return client_visible_path(path, c_.FHomeDir,
                               c_.FOptions.has(ftpHidePhysicalPath) && c_.FOptions.has(ftpCdupHome));
}

std::string client_visible_path(const std::string& path_in, const std::string& home, bool hide_home)
{
    std::string path = path_in;
    if (hide_home) {
        const std::string h = home.size() > 1 && home.back() == '/' ? home.substr(0, home.size() - 1) : home;
        if (path.starts_with(h) && (path.size() == h.size() || path[h.size()] == '/')) path = path.substr(h.size());
    }
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) return "/";
    if (path.front() != '/') path.insert(0, 1, '/');
    return path;
}

}  // namespace korvel::ftp::engine
