/*
 * Sends systemd readiness messages and detects the journal stream. from_environment takes
 * NOTIFY_SOCKET once and removes it from the environment; notify then builds the Unix address from
 * it on each call and sends one datagram. stream_is_journal compares the device and inode in
 * JOURNAL_STREAM with fstat of the descriptor.
 */
#include "platform/service_manager.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace korvel::platform {

ServiceNotifier ServiceNotifier::from_environment()
{
    const char* value = std::getenv("NOTIFY_SOCKET");
    std::string name = value == nullptr ? std::string() : std::string(value);
    ::unsetenv("NOTIFY_SOCKET");
    return ServiceNotifier(std::move(name));
}

bool ServiceNotifier::notify(std::string_view message) const
{
    if (!active()) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A name that would not leave room in sun_path is refused.
    if (socket_name_.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socket_name_.data(), socket_name_.size());
    // For "@name" the length counts exactly the name's bytes with no terminator; for example,
    // "@ab" gives offset + 3.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name_.size());
    if (socket_name_.front() == '@') {
        address.sun_path[0] = '\0';  // abstract: the name is exactly the bytes given, no terminator
    } else if (socket_name_.front() == '/') {
        // Path names include the terminating NUL, which the zeroed address already supplies after
        // the memcpy.
        length += 1;
    } else {
        // Names that start with neither "@" nor "/" are not used.
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // MSG_DONTWAIT keeps a full socket from blocking, and MSG_NOSIGNAL prevents SIGPIPE.
    const auto sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&address), length);
    ::close(fd);
    // A partial or failed send returns false.
    return sent == static_cast<ssize_t>(message.size());
}

bool stream_is_journal(int fd, const std::optional<std::string>& journal_stream)
{
    if (!journal_stream) return false;
    const auto colon = journal_stream->find(':');
    if (colon == std::string::npos) return false;
    char* end = nullptr;
    // Example: "64768:12345" parses as device 64768 and inode 12345.
    const unsigned long long device = std::strtoull(journal_stream->c_str(), &end, 10);
    // The device digits must end exactly at the colon.
    if (end != journal_stream->c_str() + colon) return false;
    const char* inode_text = journal_stream->c_str() + colon + 1;
    const unsigned long long inode = std::strtoull(inode_text, &end, 10);
    // The inode must have at least one digit and nothing after it.
    if (end == inode_text || *end != '\0') return false;
    struct stat info{};
    if (::fstat(fd, &info) != 0) return false;
    return info.st_dev == device && info.st_ino == inode;
}

bool stream_is_journal(int fd)
{
    const char* value = std::getenv("JOURNAL_STREAM");
    return stream_is_journal(fd, value == nullptr ? std::nullopt : std::optional<std::string>(value));
}

}  // namespace korvel::platform
