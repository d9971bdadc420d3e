#include "tftp/handlers/file_streams.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace korvel::tftp::handlers {

namespace fs = std::filesystem;

namespace {

bool exists_as_name(const fs::path& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));  // a dangling link takes the name too
}

// Moves `from` to `to` unless `to` exists; false with errno EEXIST when it does.
bool rename_no_replace(const fs::path& from, const fs::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a hard link fails on an existing name just the same.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

}  // namespace

std::unique_ptr<DownloadFile> DownloadFile::open(const fs::path& path)
{
    // O_NONBLOCK: a FIFO under the downloads folder must not stall the network loop in open().
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<DownloadFile>(new DownloadFile(fd, static_cast<std::uint64_t>(info.st_size)));
}

DownloadFile::~DownloadFile() { ::close(fd_); }

std::optional<std::size_t> DownloadFile::read(std::span<char> data)
{
    for (;;) {
        const ssize_t n = ::read(fd_, data.data(), data.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::nullopt;
    }
}

std::unique_ptr<UploadFile> UploadFile::create(const fs::path& target, Placement placement, const fs::path& unnumbered)
{
    // A hidden name of our own beside the target: the rename at the end stays in one file system.
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".tftp-upload-%016llx", static_cast<unsigned long long>(random()));
        fs::path temporary = target.parent_path() / suffix;
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0)
            return std::unique_ptr<UploadFile>(
                new UploadFile(fd, std::move(temporary), target, placement, unnumbered.empty() ? target : unnumbered));
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

UploadFile::~UploadFile()
{
    if (fd_ >= 0) ::close(fd_);
    if (!placed_) ::unlink(temporary_.c_str());
}

bool UploadFile::write(std::span<const char> data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    written_ += data.size();
    return true;
}

bool UploadFile::finish()
{
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return false;  // a write the file system could not complete
    placed_ = move_into_place();
    return placed_;
}

bool UploadFile::move_into_place()
{
    if (placement_ == Placement::replace) return ::rename(temporary_.c_str(), target_.c_str()) == 0;
    if (rename_no_replace(temporary_, target_)) return true;
    if (errno != EEXIST || placement_ != Placement::number_if_taken) return false;
    // Another upload took the name while this one ran: the next free number, as at the request.
    for (int attempt = 0; attempt < 100; ++attempt) {
        target_ = first_free_numbered(unnumbered_);
        if (rename_no_replace(temporary_, target_)) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

fs::path first_free_numbered(const fs::path& path)
{
    for (std::uint64_t n = 0;; ++n) {
        fs::path candidate = path;
        candidate += "." + std::to_string(n);
        if (!exists_as_name(candidate)) return candidate;
    }
}

}  // namespace korvel::tftp::handlers
