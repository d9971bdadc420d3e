// Figures for the command interface, not a test: exchanges per second on one connection (a reply
// from the network thread alone and one that passes through the action thread), and what idle
// connections cost (memory, threads) while a new connection is still answered.
//   remote_bench [exchanges]   (default 20000; run from a Release build)

#include "remote/command_interface.hpp"
#include "remote/control_actions.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Every action does nothing and is_running reports false, so the figures measure the interface
// alone.
class NullActions : public korvel::remote::ControlActions {
public:
    bool is_running() override { return false; }
    void startftpserver() override {}
    void stopftpserver() override {}
    void minimize() override {}
    void restore() override {}
    void request_exit() override {}
    bool get_tftp_enabled() override { return false; }
    void set_tftp_enabled(bool) override {}
};

// Any failure to connect aborts the bench rather than skewing the figures.
int connect_to(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    return fd;
}

// Sends one request of two lines and reads the two reply lines.
void exchange(int fd, const std::string& request)
{
    // A short send aborts. Received bytes are scanned for '\n' until two arrive, one for the
    // header's reply and one for the command's.
    if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) std::abort();
    int lines = 0;
    char buffer[256];
    while (lines < 2) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) std::abort();
        for (ssize_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
    }
}

// Reads a field name, then either its number or skips the rest of that line (up to 1024
// characters); -1 when the key never appears.
long status_value(const char* key)  // from /proc/self/status (kB for memory)
{
    std::ifstream status("/proc/self/status");
    std::string name;
    long value = 0;
    while (status >> name) {
        if (name == key) {
            status >> value;
            return value;
        }
        status.ignore(1 << 10, '\n');
    }
    return -1;
}

double exchanges_per_second(int fd, const std::string& request, int count)
{
    const auto began = Clock::now();
    for (int i = 0; i < count; ++i) exchange(fd, request);
    return count / std::chrono::duration<double>(Clock::now() - began).count();
}

}  // namespace

int main(int argc, char** argv)
{
    // An argument that does not read as a number gives 0 exchanges.
    const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    NullActions actions;
    // Port 0 lets the system choose a free port; local_port reports it.
    korvel::remote::CommandInterface server(actions, 0);
    server.start();
    const auto port = server.local_port();

    const int fd = connect_to(port);
    std::printf("unknown command (network thread only): %.0f exchanges/s\n",
                exchanges_per_second(fd, "#KRVL\r\nhello\r\n", count));
    std::printf("restore (through the action thread):   %.0f exchanges/s\n",
                exchanges_per_second(fd, "#KRVL\r\nrestore\r\n", count));
    ::close(fd);

    const long threads_before = status_value("Threads:");
    const long rss_before = status_value("VmRSS:");
    std::vector<int> idle;
    // kMaxConnections − 1 idle connections, so the fresh one below brings the count to
    // kMaxConnections.
    for (std::size_t i = 0; i + 1 < korvel::remote::CommandInterface::kMaxConnections; ++i)
        idle.push_back(connect_to(port));
    exchange(idle.back(), "#KRVL\r\nhello\r\n");  // all accepted
    const long rss_after = status_value("VmRSS:");
    const auto began = Clock::now();
    // The timing covers both the connect and the first full exchange of the fresh connection.
    const int fresh = connect_to(port);
    exchange(fresh, "#KRVL\r\nhello\r\n");
    const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    std::printf("%zu idle connections: %+ld kB resident (client and server side together), threads %ld -> %ld\n",
                idle.size(), rss_after - rss_before, threads_before, status_value("Threads:"));
    std::printf("new connection's first exchange beside them: %.2f ms\n", first_ms);
    ::close(fresh);
    for (const int f : idle) ::close(f);
    // The clients are closed first, then the server is stopped.
    server.stop();
}
