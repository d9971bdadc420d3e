/*
 * Ensures only one instance runs per user. The first process takes an exclusive flock on a lock
 * file in a runtime folder owned by the user. A later start fails to get the lock and connects to
 * a Unix socket beside it, sending "show\n". The first process, after calling serve, answers on a
 * background thread: it accepts each connection, reads one short request and calls on_show_ when
 * the request matches. The destructor wakes that thread through a pipe, joins it, then closes the
 * socket, pipe and lock descriptors and removes the socket file; the lock file is left behind.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace korvel::platform {
namespace fs = std::filesystem;
namespace {

// A request must match these exact bytes, newline included.
constexpr std::string_view kShowRequest = "show\n";
// A second start may come while the first holds the lock but does not listen yet.
constexpr auto kConnectPatience = std::chrono::milliseconds(3000);
// How long the server waits for a connected peer to send its request.
constexpr int kRequestReadMs = 1000;

bool fill_address(const fs::path& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return false;
    // Copies the terminator as well; paths that do not fit are refused rather than cut short.
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

bool owned_private_folder(const fs::path& folder)
{
    struct stat info{};
    // lstat does not follow a symlink, so a link to a folder fails the check; the folder must
    // belong to the effective user.
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

}  // namespace

fs::path instance_runtime_folder()
{
    // XDG_RUNTIME_DIR is used only when it is set, not empty, and an owned folder.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && owned_private_folder(runtime))
        return runtime;
    fs::path folder = "/tmp/korvel-ftp-server-" + std::to_string(::geteuid());
    ::mkdir(folder.c_str(), 0700);  // an existing one is checked below
    return folder;
}

SingleInstance::SingleInstance(fs::path runtime_folder, std::string name)
    : lock_path_(runtime_folder / (name + ".lock")), socket_path_(runtime_folder / (name + ".sock"))
{
    // Another user's folder of the same name in /tmp must not decide for us.
    if (!owned_private_folder(runtime_folder)) return;
    // O_NOFOLLOW makes the open fail when the lock file is a symlink.
    lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) return;
    // The non-blocking exclusive lock is held for as long as lock_fd_ stays open, and the kernel
    // releases it if the process dies.
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
        state_ = State::first;
        return;
    }
    ::close(lock_fd_);
    lock_fd_ = -1;
    state_ = State::another_running;
    // The result is not used; the state alone reports another_running.
    ask_running_instance_to_show();
}

SingleInstance::~SingleInstance()
{
    if (server_.joinable()) {
        const char byte = 0;
        // Any byte in the wake pipe makes serve_loop return, so join cannot hang.
        [[maybe_unused]] auto written = ::write(wake_pipe_[1], &byte, 1);
        // Joined before the descriptors below are closed, so the thread never polls a closed
        // descriptor.
        server_.join();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(socket_path_.c_str());
    }
    for (int fd : wake_pipe_)
        if (fd >= 0) ::close(fd);
    if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock; the lock file itself stays
}

bool SingleInstance::ask_running_instance_to_show() const
{
    sockaddr_un address{};
    if (!fill_address(socket_path_, address)) return false;
    // Retries every 50 ms for up to three seconds while the first instance has not yet started
    // listening.
    const auto give_up = std::chrono::steady_clock::now() + kConnectPatience;
    while (true) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            const bool sent = ::send(fd, kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(kShowRequest.size());
            ::close(fd);
            return sent;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool SingleInstance::serve(std::function<void()> on_show)
{
    // Only the lock holder can serve, and only once.
    if (state_ != State::first || server_.joinable()) return false;
    sockaddr_un address{};
    if (!fill_address(socket_path_, address)) return false;
    // Holding the lock, any socket file here was left by a process that died without cleaning up.
    ::unlink(socket_path_.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    // On any failure the listening socket is closed and serve returns false.
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 8) != 0 || ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    ::chmod(socket_path_.c_str(), 0600);
    on_show_ = std::move(on_show);
    // The thread uses `this`; the destructor joins it before any member it touches is destroyed.
    server_ = std::thread([this] { serve_loop(); });
    return true;
}

void SingleInstance::serve_loop()
{
    while (true) {
        pollfd waits[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        // Waits without a timeout; only the wake pipe, a connection or an error ends the wait.
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A byte (or hang-up) on the wake pipe ends the loop.
        if (waits[1].revents != 0) return;
        if ((waits[0].revents & POLLIN) == 0) continue;
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // One short request; a peer that sends nothing is dropped after a second.
        char buffer[16] = {};
        pollfd readable{client, POLLIN, 0};
        ssize_t received = 0;
        // At most 15 bytes are read in one recv; a request split across several sends does not
        // match.
        if (::poll(&readable, 1, kRequestReadMs) > 0) received = ::recv(client, buffer, sizeof buffer - 1, 0);
        ::close(client);
        // on_show_ runs on this server thread, not on the thread that called serve.
        if (received > 0 && std::string_view(buffer, static_cast<std::size_t>(received)) == kShowRequest && on_show_)
            on_show_();
    }
}

}  // namespace korvel::platform
