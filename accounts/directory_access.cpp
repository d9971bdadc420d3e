/*
 * Chooses the flag text for a path by scanning directory-control entries in list order and keeping
 * the last one whose directory is a prefix of the path. Each applying entry can be traced to a
 * file through debuglog, which appends one line and first moves an oversized file aside.
 */
#include "accounts/directory_access.hpp"

#include <fstream>
#include <mutex>

#include "common/list_text.hpp"

namespace korvel::accounts {

std::string directoryaccess(std::string_view entries, std::string_view path, const std::filesystem::path& trace)
{
    std::string result(kNoDirectoryAccess);
    for (const std::string& entry : common::split_list(entries)) {
        std::string_view directory;
        std::string_view rest = entry;
        // An entry without "||" leaves directory empty, so it prefixes every path and gives an
        // empty flag text. Example: entry "/srv/a||du||" with path "/srv/abc" gives directory
        // "/srv/a", rest "du||", and it applies.
        if (const auto bar = rest.find("||"); bar != std::string_view::npos) {
            directory = rest.substr(0, bar);
            rest.remove_prefix(bar + 2);
        }
        if (!path.starts_with(directory)) continue;
        const auto end = rest.find("||");
        const std::string_view access = end == std::string_view::npos ? std::string_view() : rest.substr(0, end);
        result = access;  // the last applying entry wins
        if (!trace.empty()) debuglog(trace, "dc dir: " + std::string(directory) + " acc: " + std::string(access));
    }
    return result;
}

void debuglog(const std::filesystem::path& file, std::string_view line)
{
    static std::mutex trace_lock;  // the checks are serialised already; this keeps direct callers safe
    std::lock_guard guard(trace_lock);
    std::error_code ec;
    constexpr std::uintmax_t kRotateSize = 2097152;
    const auto size = std::filesystem::file_size(file, ec);
    // A failed size query, such as for a file not yet created, skips the rotation and just
    // appends.
    if (!ec && size > kRotateSize) {
        const std::filesystem::path old = file.string() + ".old";
        std::filesystem::copy_file(file, old, std::filesystem::copy_options::overwrite_existing, ec);
        std::filesystem::remove(file, ec);
    }
    std::ofstream out(file, std::ios::app | std::ios::binary);
    if (out) out << line << '\n';
}

}  // namespace korvel::accounts
