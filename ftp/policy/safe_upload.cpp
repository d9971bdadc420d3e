#include "ftp/policy/safe_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace korvel::ftp::policy {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, int error)
{
    throw std::runtime_error(what + ": " + std::strerror(error));
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the error a delayed write may bring.
    int close()
    {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// `length` bytes (all of them when negative) of `from` onto `to` from their current offsets: in
// the kernel where it can, else through a buffer (file systems without copy_file_range between
// them).
void copy_descriptor(int from, int to, std::int64_t length = -1)
{
    auto left = [&length] { return length < 0 ? std::size_t{1} << 30 : static_cast<std::size_t>(std::min<std::int64_t>(length, 1 << 30)); };
    while (length != 0) {
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, left(), 0);
        if (n > 0) {
            if (length > 0) length -= n;
            continue;
        }
        if (n == 0) return;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) fail("Copy error", errno);
        break;
    }
    std::vector<char> buffer(1 << 20);
    while (length != 0) {
        const ssize_t got = ::read(from, buffer.data(), std::min(buffer.size(), left()));
        if (got == 0) return;
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("Read error", errno);
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                fail("Write error", errno);
            }
            done += put;
        }
        if (length > 0) length -= got;
    }
}

}  // namespace

std::string safe_upload_target(const std::string& path)
{
    const auto refuse = [&path](int error) { fail("Cannot open file \"" + path + "\"", error); };
    // Links are followed by hand: a link to a file that does not exist yet names where the
    // upload goes, as it does for a plain upload that creates the file through it.
    std::string target = path;
    struct stat st {};
    for (int links = 0;; ++links) {
        if (::lstat(target.c_str(), &st) != 0) {
            if (errno != ENOENT) refuse(errno);
            st = {};
            break;
        }
        if (!S_ISLNK(st.st_mode)) break;
        if (links >= 40) refuse(ELOOP);
        std::string to(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
        const ssize_t n = ::readlink(target.c_str(), to.data(), to.size());
        if (n < 0) refuse(errno);
        to.resize(static_cast<std::size_t>(n));
        target = to.starts_with('/') ? to : (fs::path(target).parent_path() / to).string();
    }
    // The rename needs the folder; an existing file must be one this process may write.
    if (st.st_mode != 0) {
        if (!S_ISREG(st.st_mode)) refuse(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) refuse(errno);
    }
    std::string folder = fs::path(target).parent_path().string();
    if (folder.empty()) folder = ".";
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) refuse(errno);
    return target;
}

std::string create_safe_upload_file(const std::string& temp_folder, const std::string& target)
{
    const std::string base =
        (temp_folder.empty() ? target : temp_folder + fs::path(target).filename().string()) + kSafeUploadMarker;
    // Created exclusively: two uploads of one name at once get two files.
    for (long n = -1; n < 100000; ++n) {
        const std::string name = n < 0 ? base : base + std::to_string(n);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        if (errno != EEXIST) fail("Cannot create file \"" + name + "\"", errno);
    }
    throw std::runtime_error("Cannot create a temporary file for \"" + target + "\"");
}

void fill_from_original(const std::string& original, const std::string& temp, std::int64_t start, std::int64_t end)
{
    Descriptor source(::open(original.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) fail("Cannot open file \"" + original + "\"", errno);
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) fail("Cannot read file \"" + original + "\"", errno);
    Descriptor target(::open(temp.c_str(), O_WRONLY | O_CLOEXEC));
    if (target.get() < 0) fail("Cannot open file \"" + temp + "\"", errno);
    const std::int64_t size = st.st_size;
    // Before the written bytes, then after them.
    const std::pair<std::int64_t, std::int64_t> pieces[] = {{0, std::min(start, size)}, {end, size}};
    for (const auto& [from, to] : pieces) {
        if (from >= to) continue;
        if (::lseek(source.get(), from, SEEK_SET) < 0 || ::lseek(target.get(), from, SEEK_SET) < 0)
            fail("Seek error", errno);
        copy_descriptor(source.get(), target.get(), to - from);
    }
    if (target.close() != 0) fail("Write error", errno);
}

void replace_file_atomically(const std::string& temp, const std::string& target)
{
    struct stat old {};
    const bool existed = ::stat(target.c_str(), &old) == 0;
    // The new file takes the old one's permission bits before it takes its place.
    if (existed) ::chmod(temp.c_str(), old.st_mode & 07777);
    if (::rename(temp.c_str(), target.c_str()) == 0) return;
    if (errno != EXDEV) fail("Cannot replace \"" + target + "\"", errno);

    // Another file system: first a whole copy beside the target, then the rename over it.
    const fs::path folder = fs::path(target).parent_path();
    std::string beside = (folder / ("." + fs::path(target).filename().string() + kSafeUploadMarker + "XXXXXX")).string();
    Descriptor copy(::mkstemp(beside.data()));
    if (copy.get() < 0) fail("Cannot create a file beside \"" + target + "\"", errno);
    try {
        Descriptor source(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
        if (source.get() < 0) fail("Cannot open file \"" + temp + "\"", errno);
        copy_descriptor(source.get(), copy.get());
        if (::fchmod(copy.get(), existed ? old.st_mode & 07777 : 0644) != 0) fail("Cannot set the file mode", errno);
        if (copy.close() != 0) fail("Write error", errno);
        if (::rename(beside.c_str(), target.c_str()) != 0) fail("Cannot replace \"" + target + "\"", errno);
    } catch (...) {
        ::unlink(beside.c_str());
        throw;
    }
    ::unlink(temp.c_str());
}

void remove_stale_safe_uploads(const std::string& temp_folder)
{
    if (temp_folder.empty()) return;
    std::error_code error;
    for (fs::directory_iterator it(temp_folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->path().filename().string().find(kSafeUploadMarker) != std::string::npos && it->is_regular_file(ignored))
            fs::remove(it->path(), ignored);
    }
}

}  // namespace korvel::ftp::policy
