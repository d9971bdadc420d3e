/*
 * Builds the log file name, escapes control bytes and appends one whole line per call;
 * append_log_line opens, writes and closes the file each time, so nothing stays open between
 * lines.
 */
#include "logging/log_file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace korvel::logging {

std::string log_file_name(std::string_view logfile, bool per_day, common::TDateTime entry_time)
{
    std::string name(logfile);
    if (!per_day) return name;
    // The file-name part starts after the last '/', or at 0 when there is none.
    const std::size_t name_start = [&] {
        const std::size_t slash = name.rfind('/');
        return slash == std::string::npos ? 0 : slash + 1;
    }();
    std::size_t dot = name.rfind('.');
    // A dot before name_start belongs to a folder: "/a.d/Log" has no extension and becomes
    // "/a.d/Log_" plus the date.
    if (dot == std::string::npos || dot < name_start) dot = name.size();
    const std::string extension = name.substr(dot);
    name.erase(dot);
    return name + "_" + common::format_yymmdd(entry_time) + extension;
}

std::string escape_control_characters(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            // For byte 0x0D: 0x0D >> 4 is 0 and 0x0D & 0x0F is 13, which gives "\x0D".
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

bool append_log_line(const std::string& path, std::string_view stamp, std::string_view text)
{
    if (path.empty()) return false;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);  // a failure shows in the open below
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;

    // One write of the whole line, so lines of two writers never interleave.
    const std::string line = std::string(stamp) + " " + escape_control_characters(text) + "\r\n";
    std::size_t done = 0;
    bool ok = true;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure, so the loop cannot spin without progress.
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // A failed close also makes the result false, even after every byte was written.
    if (::close(fd) != 0) ok = false;
    return ok;
}

}  // namespace korvel::logging
