/*
 * Tests ServiceNotifier, which sends state messages as datagrams to a notify socket, and
 * stream_is_journal, which compares a "device:inode" text with an open descriptor. A fake manager
 * socket receives what is sent so each message can be read back and compared.
 */
#include "platform/service_manager.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace korvel::platform {
namespace {
namespace fs = std::filesystem;

// The manager's side: a datagram socket bound to a path or an abstract name ("@...").
class FakeManager {
public:
    // For a path the address length includes the terminating zero; for "@..." the '@' is replaced
    // by a zero byte, making an abstract Linux socket name whose length covers exactly the given
    // bytes. The name must be non-empty and shorter than sun_path.
    explicit FakeManager(const std::string& name)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (name.front() == '@') address.sun_path[0] = '\0';
        else length += 1;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
        // A two-second receive timeout keeps receive from blocking forever when nothing arrives.
        timeval patience{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    }
    ~FakeManager() { ::close(fd_); }
    // Reads one datagram; on timeout or error it returns "(nothing)", so the test output shows the
    // mismatch.
    std::string receive()
    {
        char buffer[512];
        const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n < 0 ? std::string("(nothing)") : std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    int fd_ = -1;
};

TEST(ServiceNotifier, SendsEachMessageAsOneDatagramToAPathOrAnAbstractName)
{
    const fs::path folder = fs::temp_directory_path() / ("korvel_notify_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    // One path name and one abstract name; the process id keeps runs apart.
    const std::string names[] = {(folder / "notify").string(), "@korvel-notify-" + std::to_string(::getpid())};
    for (const std::string& name : names) {
        FakeManager manager(name);
        const ServiceNotifier notifier(name);
        EXPECT_TRUE(notifier.active());
        EXPECT_TRUE(notifier.notify("READY=1\nSTATUS=FTP service running (Port 21)")) << name;
        EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=FTP service running (Port 21)") << name;
        EXPECT_TRUE(notifier.notify("STOPPING=1"));
        EXPECT_EQ(manager.receive(), "STOPPING=1");
    }
    fs::remove_all(folder);
}

TEST(ServiceNotifier, WithoutAUsableSocketNothingIsSent)
{
    // A default-constructed notifier has no socket, so it is inactive and sends nothing.
    EXPECT_FALSE(ServiceNotifier().active());
    EXPECT_FALSE(ServiceNotifier().notify("READY=1"));
    EXPECT_FALSE(ServiceNotifier("relative/notify").notify("READY=1"));     // neither a path nor abstract
    EXPECT_FALSE(ServiceNotifier("/nonexistent/korvel/notify").notify("READY=1"));  // nobody listens
    EXPECT_FALSE(ServiceNotifier("/" + std::string(200, 'x')).notify("READY=1"));  // longer than a socket name
}

TEST(ServiceNotifier, TakenFromTheEnvironmentSoThatStartedProgramsCannotSpeakForTheServer)
{
    ::setenv("NOTIFY_SOCKET", "@korvel-from-environment", 1);
    const ServiceNotifier notifier = ServiceNotifier::from_environment();
    EXPECT_TRUE(notifier.active());
    // Reading the variable also removes it from the environment, which the second call shows by
    // finding nothing.
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_FALSE(ServiceNotifier::from_environment().active());
}

TEST(JournalStream, MatchesOnlyTheDeviceAndInodeOfTheStream)
{
    // An empty real file supplies a device and inode to compare against.
    const fs::path file = fs::temp_directory_path() / ("korvel_journal_" + std::to_string(::getpid()));
    std::ofstream(file) << "";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info{};
    ASSERT_EQ(::fstat(fd, &info), 0);
    const std::string dev = std::to_string(info.st_dev), ino = std::to_string(info.st_ino);
    struct Case {
        std::optional<std::string> value;
        bool journal;
    };
    // Only the exact text "<st_dev>:<st_ino>" matches; neighbouring numbers, trailing text, a
    // missing colon, an empty part, an empty string or an unset value all fail.
    const Case cases[] = {
        {dev + ":" + ino, true},
        {dev + ":" + std::to_string(info.st_ino + 1), false},
        {std::to_string(info.st_dev + 1) + ":" + ino, false},
        {dev + ":" + ino + "x", false},
        {dev + ino, false},
        {":" + ino, false},
        {dev + ":", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) EXPECT_EQ(stream_is_journal(fd, c.value), c.journal) << c.value.value_or("(unset)");
    ::close(fd);
    fs::remove(file);
}

}  // namespace
}  // namespace korvel::platform
