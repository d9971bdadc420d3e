// MD5 (OpenSSL EVP) and CRC-32 (zlib) over a byte range, and the free-space check.

#include "ftp/engine/checksum.hpp"

#include "ftp/engine/dir_listing.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

namespace korvel::ftp::engine {

namespace {

// Two digits per byte, high nibble first: 0xA5 becomes "A5".
std::string to_upper_hex(const unsigned char* bytes, std::size_t count)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(count * 2, '0');
    for (std::size_t i = 0; i < count; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return text;
}

// Closes the descriptor on every early return of compute_checksum; the -1 of a failed open is
// skipped.
struct FdCloser {
    int fd;
    ~FdCloser() { if (fd >= 0) close(fd); }
};

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Reads exactly `count` bytes at `offset` unless the file ends first; returns bytes read or -1.
ssize_t read_block(int fd, unsigned char* buffer, std::size_t count, off_t offset)
{
    std::size_t done = 0;
    while (done < count) {
        // Each pread resumes at offset + done, so a short read carries on where it stopped. A
        // return of 0 is end of file and leaves fewer than count bytes.
        const ssize_t n = pread(fd, buffer + done, count - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

std::int64_t read_leading_number(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::int64_t value = 0;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // Reading stops at the first non-digit: "12ab" gives 12 and "-5" gives 0.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Saturates before value * 10 + digit could pass the maximum. With value
        // 922337203685477580, digit 7 gives exactly the maximum, while digit 8 returns the maximum
        // at once.
        if (value > (kMax - digit) / 10) return kMax;
        value = value * 10 + digit;
    }
    return value;
}

ChecksumParams parse_checksum_params(std::string_view params, bool whole_parameter_is_file)
{
    ChecksumParams result;
    if (whole_parameter_is_file) {
        result.file = std::string(params);
        return result;
    }
    const auto words = split_quoted_words(params);
    if (!words.empty()) result.file = words[0];
    // Words after the third are ignored.
    if (words.size() > 1) result.start = read_leading_number(words[1]);
    if (words.size() > 2) result.end = read_leading_number(words[2]);
    // A lone number is an end, not a start: "f 500" gives start 0 and end 500, and "f 500 0" is
    // read the same way.
    if (result.start > 0 && result.end == 0) {
        result.end = result.start;
        result.start = 0;
    }
    return result;
}

std::pair<std::int64_t, std::int64_t> effective_range(std::int64_t size, std::int64_t start,
                                                      std::int64_t end)
{
    // For a 1000-byte file: start 1200 with end 0 gives [0, 1000), start 100 with end 5000 gives
    // [100, 1000), and a negative start becomes 0.
    if (start >= size || start < 0) start = 0;
    if (end <= 0 || end > size) end = size;
    if (end < start) end = start;  // "XMD5 f 200 100": an empty range, not a negative length
    return {start, end};
}

std::optional<std::int64_t> checksum_file_size(const std::string& path)
{
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts and a link to a directory
    // does not.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(info.st_size);
}

std::optional<std::string> compute_checksum(const std::string& path, ChecksumKind kind,
                                            std::int64_t start, std::int64_t end,
                                            const ChecksumContinue& keep_going)
{
    // Not blocking on a named pipe that was put in the file's place; only regular files count.
    FdCloser file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) return std::nullopt;
    struct stat info {};
    // The type is checked again on the opened descriptor, so the size and range come from the file
    // actually read rather than from an earlier look at the path.
    if (fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const auto [first, last] = effective_range(static_cast<std::int64_t>(info.st_size), start, end);
#ifdef POSIX_FADV_SEQUENTIAL
    // Only an access hint; its result is ignored.
    posix_fadvise(file.fd, first, last - first, POSIX_FADV_SEQUENTIAL);
#endif

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md;
    // crc32 with a null buffer returns the starting value, so an empty range gives "00000000".
    uLong crc = crc32(0L, Z_NULL, 0);
    if (kind == ChecksumKind::Md5) {
        md.reset(EVP_MD_CTX_new());
        if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
    }
    std::vector<unsigned char> buffer(kChecksumBlockSize);
    std::int64_t offset = first;
    while (offset < last) {
        // The last read is clipped to the range: 250000 bytes are read as 102400, 102400, then
        // 45200.
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(kChecksumBlockSize), last - offset));
        const ssize_t got = read_block(file.fd, buffer.data(), want, static_cast<off_t>(offset));
        if (got < 0) return std::nullopt;
        if (got == 0) break;  // the file shrank meanwhile: hash what is there
        if (kind == ChecksumKind::Md5) {
            if (EVP_DigestUpdate(md.get(), buffer.data(), static_cast<std::size_t>(got)) != 1)
                return std::nullopt;
        } else {
            crc = crc32(crc, buffer.data(), static_cast<uInt>(got));
        }
        offset += got;
        // keep_going is asked only after a full block, so a range shorter than one block is never
        // stopped, and neither is a shorter final block.
        if (static_cast<std::size_t>(got) == kChecksumBlockSize && keep_going && !keep_going())
            return std::nullopt;
    }
    if (kind == ChecksumKind::Md5) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(md.get(), digest, &length) != 1) return std::nullopt;
        return to_upper_hex(digest, length);
    }
    // The CRC bytes go most significant first, so the text reads as the 32-bit value: 0x1234ABCD
    // gives "1234ABCD".
    const unsigned char bytes[4] = {static_cast<unsigned char>(crc >> 24),
                                    static_cast<unsigned char>(crc >> 16),
                                    static_cast<unsigned char>(crc >> 8),
                                    static_cast<unsigned char>(crc)};
    return to_upper_hex(bytes, 4);
}

std::int64_t free_disk_space(const std::string& path)
{
    struct statvfs info {};
    if (statvfs(path.c_str(), &info) != 0) return -1;
    // The product is done in unsigned long long and capped at the int64 maximum, so it never turns
    // negative.
    const auto bytes = static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
    constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(bytes > kMax ? kMax : bytes);
}

std::string allo_reply(std::string_view params, std::int64_t free, std::int64_t extra)
{
    // When free space cannot be read, the command still succeeds and reports 0 bytes.
    if (free < 0) return "200 ALLO OK, 0 bytes available.";
    const std::int64_t size = read_leading_number(params);
    if (size <= 0) return "501 Invalid size parameter.";
    // The first test keeps size + extra from overflowing. The fit is strict: with 1000 free and
    // extra 0, ALLO 999 fits and ALLO 1000 does not.
    const bool fits = size < std::numeric_limits<std::int64_t>::max() - extra && size + extra < free;
    if (fits) return "200 ALLO OK, " + std::to_string(free) + " bytes available.";
    return "501 Insufficient disk space, only " + std::to_string(free) + " bytes available.";
}

std::string checksum_failed_reply(ChecksumKind kind, std::string_view argument)
{
    if (kind == ChecksumKind::Crc32) return "550 CRC failed : '" + std::string(argument) + "'.";
    return "550 MD5 SUM failed : '" + std::string(argument) + "'.";
}

std::string checksum_reply(bool md5_command, std::string_view argument, std::string_view sum)
{
    if (md5_command) return "251 \"" + std::string(argument) + "\" " + std::string(sum);
    return "250 " + std::string(sum);
}

}  // namespace korvel::ftp::engine
