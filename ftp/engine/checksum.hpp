#pragma once
// File checksums of MD5, XMD5 and XCRC and the free-space check of ALLO.
//
// Plain code without sockets: `compute_checksum` blocks for the read and is called on a worker
// thread (or on the session's loop for small files only); the rest is cheap and runs anywhere.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::ftp::engine {

enum class ChecksumKind : std::uint8_t { Md5, Crc32 };

// Checksums are read in blocks of this many bytes; the stop check runs after each full block.
inline constexpr std::size_t kChecksumBlockSize = 102400;

// Checksums of files larger than this many bytes never run on a network loop: they become a
// worker job whatever `MD5UseThreadFileSize` says (a loop serves many sessions).
inline constexpr std::int64_t kChecksumInlineLimit = 1024 * 1024;

// The arguments of a checksum command.
struct ChecksumParams {
    std::string file;          // the file argument as given
    std::int64_t start = 0;    // HashStartPos
    std::int64_t end = 0;      // HashEndPos
};

// MD5: the whole parameter is the file (quotes kept). XMD5/XCRC: quoted words; file, start, end,
// where "file N" means the first N bytes (start 0, end N).
ChecksumParams parse_checksum_params(std::string_view params, bool whole_parameter_is_file);

// Reads a decimal number the way the range arguments are read: leading blanks skipped, reading
// stops at the first non-digit, nothing read gives 0. Saturates instead of overflowing.
std::int64_t read_leading_number(std::string_view text);

// The byte range actually hashed for a file of `size` bytes: a start at or beyond the end
// becomes 0, an end of 0 or beyond the size becomes the size. Returns {first, one past last}.
std::pair<std::int64_t, std::int64_t> effective_range(std::int64_t size, std::int64_t start,
                                                      std::int64_t end);

// Called after each full block; false stops the work, which then yields no checksum.
using ChecksumContinue = std::function<bool()>;

// MD5 as 32 or CRC-32 as 8 upper-case hexadecimal digits of the range of `path`; nullopt when the
// file cannot be read or `keep_going` said stop.
std::optional<std::string> compute_checksum(const std::string& path, ChecksumKind kind,
                                            std::int64_t start, std::int64_t end,
                                            const ChecksumContinue& keep_going = {});

// Size of the file at `path` (following links); nullopt when there is none or it is a directory.
std::optional<std::int64_t> checksum_file_size(const std::string& path);

// Free space available to this process on the volume of `path` (statvfs f_bavail * f_frsize),
// or -1 when it cannot be read.
std::int64_t free_disk_space(const std::string& path);

// The ALLO reply after the hook left no answer: `free` from free_disk_space, `extra` the engine's
// AlloExtraSpace.
std::string allo_reply(std::string_view params, std::int64_t free, std::int64_t extra);

// Failure replies of the checksum commands.
std::string checksum_failed_reply(ChecksumKind kind, std::string_view argument);
// The success reply: "250 <SUM>" (XMD5, XCRC) or "251 "<argument>" <SUM>" (MD5).
std::string checksum_reply(bool md5_command, std::string_view argument, std::string_view sum);

}  // namespace korvel::ftp::engine
