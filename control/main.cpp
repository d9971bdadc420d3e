// KRVLControl: sends one command to the running server's command interface on 127.0.0.1:60997 (or
// the port in KORVEL_COMMAND_PORT) and prints what happens. A program of its own: it shares no
// code with the server, only the protocol.
// The process always ends with exit code 0.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

constexpr unsigned short kDefaultServerPort = 60997;

// KORVEL_COMMAND_PORT moves the port (as it does for the server); anything but 1..65535 is ignored.
unsigned short server_port()
{
    const char* value = std::getenv("KORVEL_COMMAND_PORT");
    if (value == nullptr || *value == '\0') return kDefaultServerPort;
    char* end = nullptr;
    errno = 0;
    const long port = std::strtol(value, &end, 10);
    if (errno != 0 || *end != '\0' || port < 1 || port > 65535) return kDefaultServerPort;
    return static_cast<unsigned short>(port);
}
constexpr std::size_t kMaxReplyLength = 64 * 1024;  // the server's replies are one short line

// The errors that can escape the exchange; their names are printed with their message.
struct SocketError : std::runtime_error {
    using std::runtime_error::runtime_error;
    static constexpr const char* kName = "SocketError";
};
struct ConnectionClosedError : std::runtime_error {
    using std::runtime_error::runtime_error;
    static constexpr const char* kName = "ConnectionClosedError";
};

struct UnexpectedError : std::runtime_error {
    using std::runtime_error::runtime_error;
    static constexpr const char* kName = "Error";
};

// A blocking TCP client: connect, write a line, read a line. No time-outs of its own.
class LineClient {
public:
    ~LineClient() { disconnect(); }

    bool connect(const char* address, unsigned short port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return false;
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &server.sin_addr);
        int result;
        do {
            result = ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        return true;
    }

    bool connected() const { return fd_ >= 0; }

    void disconnect()
    {
        if (fd_ < 0) return;
        ::close(fd_);
        fd_ = -1;
    }

    void write_line(std::string_view text)
    {
        const std::string line = std::string(text) + "\r\n";
        std::string_view rest = line;
        while (!rest.empty()) {
            const auto n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw SocketError(std::strerror(errno));
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // One line up to LF; a CR before the LF is dropped.
    std::string read_line()
    {
        for (;;) {
            const auto end = input_.find('\n');
            if (end != std::string::npos) {
                std::string line = input_.substr(0, end);
                input_.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            if (input_.size() > kMaxReplyLength) throw SocketError("Reply line too long.");
            char buffer[1024];
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw SocketError(std::strerror(errno));
            if (n == 0) throw ConnectionClosedError("Connection closed by the server.");
            input_.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string input_;
};

bool refused(const std::string& reply) { return reply.empty() || reply.front() == '-'; }

// The exchange: header, then the command. True when both were accepted.
bool exchange(LineClient& client, const std::string& command)
{
    if (!client.connect("127.0.0.1", server_port())) {
        std::cout << "Failed to connect to server." << std::endl;
        return false;
    }
    std::cout << "Connected." << std::endl;
    client.write_line("#KRVL");
    std::string reply = client.read_line();
    std::cout << "Received: " << reply << std::endl;
    if (refused(reply)) return false;
    client.write_line(command);
    reply = client.read_line();
    std::cout << "Received: " << reply << std::endl;
    if (refused(reply)) return false;
    std::cout << "Ok." << std::endl;
    return true;
}

void print_usage()
{
    std::cout << "Usage:\n"
                 "  KRVLControl.exe [command]\n"
                 "\n"
                 "Commands:\n"
                 "\n"
                 "  START        Start server\n"
                 "  STOP         Stop server\n"
                 "  EXIT         Exit Ftp Server\n"
                 "  MINIMIZE     Minimize to Tray\n"
                 "  RESTORE      Restore from Tray\n"
                 "\n"
                 "  TFTP_ENABLE  Enable starting TFTP\n"
                 "  TFTP_DISABLE Disable starting TFTP\n";
}

template <typename Error>
void report_error(LineClient& client, const Error& error)
{
    if (client.connected()) {
        client.disconnect();
        std::cout << "Disconnected." << std::endl;
    }
    std::cout << Error::kName << ": " << error.what() << std::endl;
}

}  // namespace

int main(int argc, char** argv)
{
    std::cout << "Korvel FTP Server Control\n"
                 "-----------------------\n"
                 "\n";
    if (argc < 2) {
        print_usage();
        return 0;
    }
    LineClient client;
    try {
        const bool succeeded = exchange(client, argv[1]);
        if (client.connected()) {
            client.disconnect();
            std::cout << "Disconnected." << std::endl;
        }
        std::cout << "\n" << (succeeded ? "Command completed succesfully." : "Failed to complete command.") << std::endl;
    } catch (const SocketError& error) {
        report_error(client, error);
    } catch (const ConnectionClosedError& error) {
        report_error(client, error);
    } catch (const std::exception& error) {
        report_error(client, UnexpectedError(error.what()));
    }
    return 0;
}
