#pragma once
// Option negotiation for today's clients: blksize (8 to 65464 bytes), timeout (1 to 255 s), tsize
// and windowsize (blocks sent before an ACK is awaited). An option the server does not know, or
// one with a value it cannot use, is left out of the answer, so the client falls back to the plain
// protocol for it; a request without any usable option gets no OACK at all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tftp/server/packet.hpp"

namespace korvel::tftp::server {

inline constexpr std::size_t kDefaultBlockSize = 512;
inline constexpr std::size_t kMinBlockSize = 8;
inline constexpr std::size_t kMaxBlockSize = 65464;  // the largest that fits an IPv4 UDP datagram

struct OptionLimits {
    std::size_t max_block_size = kMaxBlockSize;  // a larger request gets this size
    unsigned max_window = 64;                     // a larger windowsize gets this one
    std::size_t max_window_bytes = 1024 * 1024;   // block size x window held for retransmission
};

struct Negotiated {
    std::size_t block_size = kDefaultBlockSize;
    unsigned window = 1;
    std::optional<std::chrono::seconds> timeout;   // the client's retransmission time-out
    std::optional<std::uint64_t> announced_size;    // tsize of a write request
    std::vector<std::pair<std::string, std::string>> oack;  // empty: no OACK is sent
};

// `read_size` is the size a read request will send (tsize), when known up front (octet mode).
Negotiated negotiate(const Request& request, const OptionLimits& limits, std::optional<std::uint64_t> read_size);

}  // namespace korvel::tftp::server
