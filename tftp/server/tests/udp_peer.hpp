/*
 * Builds TFTP packets as byte vectors in network byte order, reads their fields back, and wraps
 * one loopback UDP socket that sends and receives them. The accessors give 0 or an empty result
 * for a packet too short to hold the field, so a truncated answer fails a test's check instead of
 * reading past the end. A UdpPeer learns the server's transfer port from every packet it receives.
 * Its first send_to goes to the listening port, and later send calls follow whichever port
 * answered last.
 */
#pragma once
// For tests: a TFTP peer written by hand on a plain UDP socket (127.0.0.1, any free port), so a
// test can send exactly the packets it wants: wrong transfer IDs, repeated ACKs, silence.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::tftp::server::test {

using Packet = std::vector<char>;

inline Packet bytes(std::string_view text) { return Packet(text.begin(), text.end()); }

// Lays out the opcode, then the name, the mode and each option name and value, every string closed
// by a NUL, with options in the order given. For example, rrq("f", {{"blksize", "1000"}}) becomes
// 00 01 'f' 00 "octet" 00 "blksize" 00 "1000" 00.
inline Packet request(std::uint16_t opcode, std::string_view name, std::string_view mode,
                      const std::vector<std::pair<std::string, std::string>>& options = {})
{
    Packet p{static_cast<char>(opcode >> 8), static_cast<char>(opcode & 0xff)};
    auto add = [&](std::string_view s) {
        p.insert(p.end(), s.begin(), s.end());
        p.push_back('\0');
    };
    add(name);
    add(mode);
    for (const auto& [k, v] : options) {
        add(k);
        add(v);
    }
    return p;
}
inline Packet rrq(std::string_view name, const std::vector<std::pair<std::string, std::string>>& options = {},
                  std::string_view mode = "octet")
{
    return request(1, name, mode, options);
}
inline Packet wrq(std::string_view name, const std::vector<std::pair<std::string, std::string>>& options = {},
                  std::string_view mode = "octet")
{
    return request(2, name, mode, options);
}
// Four bytes: the opcode, then a block number or error code, each big-endian, so number 258 is
// sent as 0x01 0x02.
inline Packet header(std::uint16_t opcode, std::uint16_t number)
{
    return {static_cast<char>(opcode >> 8), static_cast<char>(opcode & 0xff), static_cast<char>(number >> 8),
            static_cast<char>(number & 0xff)};
}
inline Packet ack(std::uint16_t block) { return header(4, block); }
inline Packet data(std::uint16_t block, std::string_view payload)
{
    Packet p = header(3, block);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Each byte is cast to unsigned char before the shift, so a byte above 0x7f cannot sign-extend
// into the upper bits.
inline std::uint16_t opcode_of(const Packet& p) { return p.size() < 2 ? 0 : static_cast<std::uint16_t>((static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1])); }
// Holds the block number for DATA and ACK packets and the error code for ERROR packets, which is
// why is_data and is_error both use it.
inline std::uint16_t number_of(const Packet& p) { return p.size() < 4 ? 0 : static_cast<std::uint16_t>((static_cast<unsigned char>(p[2]) << 8) | static_cast<unsigned char>(p[3])); }
inline std::string payload_of(const Packet& p) { return p.size() < 4 ? std::string() : std::string(p.begin() + 4, p.end()); }
inline bool is_data(const Packet& p, std::uint16_t block) { return opcode_of(p) == 3 && number_of(p) == block; }
inline bool is_error(const Packet& p, std::uint16_t code) { return opcode_of(p) == 5 && number_of(p) == code; }
// The error text of an ERROR packet.
inline std::string error_text(const Packet& p) { return p.size() < 5 ? std::string() : std::string(p.data() + 4); }
// The options of an OACK, in order.
inline std::vector<std::pair<std::string, std::string>> oack_options(const Packet& p)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<std::string> parts;
    std::string current;
    // Starts at offset 2 to skip the opcode. Text after the last NUL is dropped, because only a
    // NUL closes a part.
    for (std::size_t i = 2; i < p.size(); ++i) {
        if (p[i] == '\0') {
            parts.push_back(current);
            current.clear();
        } else {
            current += p[i];
        }
    }
    // If the parts come to an odd count, the last name has no value and is left out.
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) out.emplace_back(parts[i], parts[i + 1]);
    return out;
}

class UdpPeer {
public:
    UdpPeer()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding to port 0 lets the kernel pick a free port, so peers in one test never collide.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot bind a UDP test socket");
        // A larger receive buffer keeps room for packets that arrive while the test is not
        // reading, such as a window of blocks.
        int size = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~UdpPeer() { ::close(fd_); }
    // Copies are deleted because the destructor closes fd_, and a copy would close the same
    // descriptor a second time.
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    std::uint16_t port() const
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

    void send_to(std::uint16_t port, const Packet& packet) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // To the port the last packet came from: the server's transfer ID.
    void send(const Packet& packet) const { send_to(server_port, packet); }

    // The next packet within `wait`, or nullopt. Remembers the sender's port in server_port.
    std::optional<Packet> receive(std::chrono::milliseconds wait = std::chrono::milliseconds(10000))
    {
        pollfd p{fd_, POLLIN, 0};
        // poll returns 0 on time-out and a negative value on error; both give nullopt.
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer_.data(), buffer_.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        // Updated by every packet, whoever sent it, so after a reply from a transfer, send()
        // targets that transfer's port.
        server_port = ntohs(from.sin_port);
        return Packet(buffer_.begin(), buffer_.begin() + n);
    }

    std::uint16_t server_port = 0;

private:
    int fd_ = -1;
    // Larger than any UDP payload, so a received datagram is never cut short.
    Packet buffer_ = Packet(70000);
};

}  // namespace korvel::tftp::server::test
