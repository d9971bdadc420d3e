// DownloadFile: GETFILE into a file of the target folder. The bytes go to a temporary name next to
// the target, which takes the target's name only once exactly the announced size has arrived, so
// a lost connection or a silent server leaves nothing that looks like the file.

#include "update/update_client.hpp"

#include "common/number_format.hpp"
#include "update/update_protocol.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace korvel::update {
namespace {

// Bytes read and written per step. The last read asks only for what is still announced, so no read
// goes past the file's size.
constexpr std::size_t kBlock = 64 * 1024;

// Loops until every byte is written and retries a write cut short by a signal; a failed or
// zero-length write gives false.
bool write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// The modification time, a local TDateTime.
void set_modification_time(const std::filesystem::path& file, common::TDateTime when)
{
    // Splits the time into whole seconds and the remaining nanoseconds for timespec. The access
    // time entry is UTIME_OMIT, so only the modification time changes.
    const auto since_epoch = common::from_tdatetime(when).time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

}  // namespace

// True only when the file arrived whole and took the target's name. AResultFilename is set as soon
// as the request data is usable, even if the download then fails. NoComments silences the messages
// written through log_unless, but not the folder message below.
bool UpdateClient::DownloadFile(const std::string& Filename, const std::string& ToPath, std::string& AResultFilename,
                                bool NoComments, bool DoNotCombinePaths, common::TDateTime NewDateForFile)
{
    // A name that gives no file inside the target folder ("..", "../x", "/x") is no usable request.
    const auto target = ToPath.empty() ? std::nullopt : download_target(ToPath, Filename, DoNotCombinePaths);
    if (Filename.empty() || settings_.fheadername.empty() || !target) {
        log_unless(NoComments, "Insufficient request data");
        return false;
    }
    AResultFilename = target->string();
    const std::string name = target->filename().string();

    // A failed ConnectServer returns before fdownloading is set, so neither the flag nor
    // DisConnect below is touched.
    if (!ConnectServer(NoComments)) return false;
    fdownloading = true;
    // Every step in the lambda returns false on failure instead of leaving the function, so the
    // flag reset and DisConnect after it run on every path.
    const bool done = [&] {
        std::string line;
        if (!request(kGetFile, Filename, NoComments) || !read_reply_line(line, NoComments) ||
            !YesResponse(line, NoComments)) {
            log_unless(NoComments, "Failed to download " + name);
            return false;
        }
        // The size line is read only after YES; "ERR" or any line that is not all digits gives
        // nullopt and ends the download.
        const auto size = read_reply_line(line, NoComments) ? parse_size_line(line) : std::nullopt;
        if (!size) {
            log_unless(NoComments, "Failed to read " + name + " filesize");
            return false;
        }
        log_unless(NoComments, "Downloading " + name + "..");
        const auto folder = target->parent_path();
        std::error_code error;
        // The error_code overloads keep failures from throwing; the is_directory check decides, so
        // a folder that already exists passes.
        std::filesystem::create_directories(folder, error);
        if (!std::filesystem::is_directory(folder, error)) {
            AddToUpdateLog("Cannot create target folder " + folder.string() + "/.");
            return false;
        }

        // mkostemps replaces the six X's and keeps the 5-character ".part" suffix, so "setup.exe"
        // is received as something like "setup.exe.k3Zq9w.part" beside the target.
        std::string temporary = target->string() + ".XXXXXX.part";
        const int fd = ::mkostemps(temporary.data(), 5, O_CLOEXEC);
        if (fd < 0) {
            log_unless(NoComments, "Error downloading " + name);
            return false;
        }
        progress(0, *size);
        std::array<char, kBlock> block;
        std::int64_t received = 0;
        bool written = true;
        while (received < *size && written) {
            const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(kBlock, *size - received));
            std::size_t got = 0;
            // Example: a size of 150,000 asks for 65,536, 65,536, then 18,928 bytes. A read may
            // return fewer bytes, and the loop then simply asks again for the rest.
            const NetStatus status = connection_->read_some(std::span<char>(block.data(), wanted), got);
            if (status != NetStatus::ok) {
                if (status == NetStatus::timed_out) log_unless(NoComments, silence_text());
                break;
            }
            written = write_all(fd, block.data(), got);
            // Bytes are counted even when their write failed; written then ends the loop and the
            // check below rejects the file.
            received += static_cast<std::int64_t>(got);
            progress(received, *size);
            caption(common::formatsize(received) + " of " + common::formatsize(*size));
        }
        struct stat info {};
        // The file is accepted only if every write succeeded, the count matches the announced
        // size, and fstat confirms that size on disk.
        const bool whole = written && received == *size && ::fstat(fd, &info) == 0 && info.st_size == *size;
        const bool closed = ::close(fd) == 0;
        // On any failure the temporary file is removed, so the target name never holds a short
        // file; a successful rename replaces any file already there.
        if (!whole || !closed || std::rename(temporary.c_str(), target->c_str()) != 0) {
            ::unlink(temporary.c_str());
            log_unless(NoComments, "Error downloading " + name);
            return false;
        }
        log_unless(NoComments, name + " completed (" + common::formatsize(*size) + ")");
        // A NewDateForFile of 0 keeps the time of writing.
        if (NewDateForFile != 0) set_modification_time(*target, NewDateForFile);
        return true;
    }();
    fdownloading = false;
    DisConnect();
    return done;
}

}  // namespace korvel::update
