#include "logging/log_stream.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

#include "common/text.hpp"
#include "logging/log_file_writer.hpp"

namespace korvel::logging {
namespace {

constexpr int kError = 3, kWarning = 4, kInformation = 6;

bool contains_any(std::string_view lowered, std::initializer_list<std::string_view> words)
{
    for (std::string_view word : words)
        if (lowered.find(word) != std::string_view::npos) return true;
    return false;
}

// One write that cannot end the process: SIGPIPE is blocked on this thread for the call, and
// one it raised is taken back before the old mask returns.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size)
{
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    ssize_t written;
    do {
        written = ::write(fd, data, size);
    } while (written < 0 && errno == EINTR);
    const int error = errno;
    if (written < 0 && error == EPIPE && !sigismember(&old, SIGPIPE)) {
        const timespec none{};
        while (::sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {}
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return written;
}

}  // namespace

int log_line_priority(std::string_view text)
{
    const std::string lowered = common::lowertext(text);
    const bool server_line = text.starts_with("- ");
    if (server_line && contains_any(lowered, {"fail", "exception", "error", "cannot", "could not"})) return kError;
    if (!server_line && contains_any(lowered, {"fail", "exception", "error", "not allowed", "refused", "autoban", "banned"}))
        return kWarning;
    return kInformation;
}

std::string LogStreamWriter::format(int priority, std::string_view stamp, std::string_view text) const
{
    const std::string escaped = escape_control_characters(text);
    if (journal_) return "<" + std::to_string(priority) + ">" + escaped + "\n";
    return std::string(stamp) + " " + escaped + "\n";
}

void LogStreamWriter::write(const LogViewLine& line)
{
    if (broken_) return;
    if (pending_.size() >= kBacklogLines) {
        // The oldest waiting line goes, unless part of it is out already (it must end first).
        pending_.erase(pending_.begin() + (written_of_front_ > 0 ? 1 : 0));
        ++dropped_;
    }
    last_stamp_ = line.stamp;
    pending_.push_back(format(log_line_priority(line.text), line.stamp, line.text));
    send_pending(0);
}

void LogStreamWriter::flush(int milliseconds)
{
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (!broken_ && !pending_.empty()) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spent >= milliseconds) return;
        if (!send_pending(static_cast<int>(milliseconds - spent))) return;
    }
}

// True when it made progress or nothing waits.
bool LogStreamWriter::send_pending(int wait_milliseconds)
{
    bool progressed = false;
    while (!broken_ && !pending_.empty()) {
        pollfd ready{fd_, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, progressed ? 0 : wait_milliseconds);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return progressed;
        if ((ready.revents & (POLLERR | POLLNVAL)) != 0) {
            broken_ = true;
            break;
        }
        // At most PIPE_BUF at once: a pipe that polls writable has room for that much, so the
        // write cannot block (a longer one would wait until all of it fits).
        const std::string& front = pending_.front();
        const std::size_t size = std::min<std::size_t>(front.size() - written_of_front_, PIPE_BUF);
        const ssize_t written = write_without_sigpipe(fd_, front.data() + written_of_front_, size);
        if (written < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return progressed;
            broken_ = true;  // EPIPE, EBADF, EIO: nobody reads this stream any more
            break;
        }
        progressed = true;
        written_of_front_ += static_cast<std::size_t>(written);
        if (written_of_front_ == front.size()) {
            pending_.pop_front();
            written_of_front_ = 0;
            // Caught up after a loss: say so, once, where the gap shows.
            if (pending_.empty() && dropped_ > dropped_reported_) {
                const std::size_t lost = dropped_ - dropped_reported_;
                dropped_reported_ = dropped_;
                pending_.push_back(format(kWarning, last_stamp_, "- " + std::to_string(lost) +
                                                                     " log lines could not be written here"));
            }
        }
    }
    if (broken_) pending_.clear();
    return true;
}

}  // namespace korvel::logging
