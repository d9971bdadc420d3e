/*
 * Reads requests, opcodes and block numbers from raw datagrams and builds ACK, ERROR and OACK
 * packets, with every 16-bit field big-endian. parse_request gets the opcode from packet_opcode
 * and checks the size. It then walks the NUL-terminated strings after the two opcode bytes with
 * next_string, which moves a shared position forward. The builders share put_header for the
 * four-byte opcode and number prefix. No function keeps state between calls.
 */
#include "tftp/server/packet.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace korvel::tftp::server {

namespace {

std::uint16_t read_u16(const char* p)
{
    // Each byte goes through unsigned char first, so a byte of 0x80 or more is not sign-extended
    // before the shift; bytes 0x01 0x02 give 258.
    return static_cast<std::uint16_t>((static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]));
}

// The NUL-terminated string at `pos`; nullopt when no NUL follows before the end.
std::optional<std::string_view> next_string(std::string_view body, std::size_t& pos)
{
    // Searching from pos lets the caller read strings one after another: for a body of a.bin, NUL,
    // octet, NUL, the first call returns a.bin and leaves pos at 6, and the second returns octet
    // and leaves pos at 12.
    const std::size_t end = body.find('\0', pos);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view text = body.substr(pos, end - pos);
    pos = end + 1;
    return text;
}

}  // namespace

ParsedRequest parse_request(std::span<const char> packet)
{
    ParsedRequest parsed;
    const auto opcode = packet_opcode(packet);
    // The opcode is checked before the length, so an over-long packet that is no RRQ or WRQ is
    // reported as not_a_request.
    if (!opcode || (*opcode != Opcode::rrq && *opcode != Opcode::wrq)) {
        parsed.fault = RequestFault::not_a_request;
        return parsed;
    }
    if (packet.size() > kMaxRequestSize) {
        parsed.fault = RequestFault::too_long;
        return parsed;
    }
    parsed.request.write = *opcode == Opcode::wrq;
    const std::string_view body(packet.data() + 2, packet.size() - 2);
    std::size_t pos = 0;
    const auto filename = next_string(body, pos);
    // The mode is looked for only when the name ended with a NUL; either one missing makes the
    // request malformed.
    const auto mode = filename ? next_string(body, pos) : std::nullopt;
    if (!filename || !mode) {
        parsed.fault = RequestFault::malformed;
        return parsed;
    }
    parsed.request.filename = std::string(*filename);
    const std::string mode_name = common::ascii_lower(*mode);
    if (mode_name == "octet") {
        parsed.request.mode = TransferMode::octet;
    } else if (mode_name == "netascii") {
        parsed.request.mode = TransferMode::netascii;
    } else {
        // The comparison uses the lower-cased copy, so NetASCII and OCTET are accepted.
        parsed.fault = mode_name == "mail" ? RequestFault::mail_mode : RequestFault::unknown_mode;
        return parsed;
    }
    auto& options = parsed.request.options;
    while (pos < body.size()) {
        const auto name = next_string(body, pos);
        const auto value = name ? next_string(body, pos) : std::nullopt;
        if (!value) break;  // a last option without its NUL is ignored
        std::string key = common::ascii_lower(*name);
        // An empty name is skipped with its value already consumed, so parsing goes on at the next
        // pair.
        if (key.empty()) continue;
        // Names are compared after lower-casing, so a later blksize after BLKSIZE counts as a
        // repeat and the first value is kept.
        const bool repeated = std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.first == key; });
        if (!repeated) options.emplace_back(std::move(key), std::string(*value));
    }
    return parsed;
}

std::string_view fault_text(RequestFault fault)
{
    switch (fault) {
    case RequestFault::none: return {};
    case RequestFault::not_a_request: return "Illegal TFTP operation.";
    case RequestFault::too_long: return "Request too long.";
    case RequestFault::malformed: return "Malformed request.";
    case RequestFault::mail_mode: return "Mail mode is not supported.";
    case RequestFault::unknown_mode: return "Unknown transfer mode.";
    }
    return {};
}

std::optional<Opcode> packet_opcode(std::span<const char> packet)
{
    if (packet.size() < 2) return std::nullopt;
    // Any 16-bit value is returned, even one with no enumerator such as 9; callers compare it with
    // the ones they accept.
    return static_cast<Opcode>(read_u16(packet.data()));
}

std::optional<std::uint16_t> packet_block(std::span<const char> packet)
{
    if (packet.size() < kHeaderSize) return std::nullopt;
    return read_u16(packet.data() + 2);
}

void put_header(char* out, Opcode opcode, std::uint16_t number)
{
    const auto op = static_cast<std::uint16_t>(opcode);
    out[0] = static_cast<char>(op >> 8);
    out[1] = static_cast<char>(op & 0xff);
    out[2] = static_cast<char>(number >> 8);
    out[3] = static_cast<char>(number & 0xff);
}

std::vector<char> make_ack(std::uint16_t block)
{
    std::vector<char> packet(kHeaderSize);
    put_header(packet.data(), Opcode::ack, block);
    return packet;
}

std::vector<char> make_error(ErrorCode code, std::string_view message)
{
    message = message.substr(0, message.find('\0'));
    // The vector is zero-filled, so the byte after the copied text is already the terminator:
    // message gone with code 1 gives 4 + 4 + 1 = 9 bytes.
    std::vector<char> packet(kHeaderSize + message.size() + 1, '\0');  // sized once: the text and its NUL
    put_header(packet.data(), Opcode::error, static_cast<std::uint16_t>(code));
    std::copy(message.begin(), message.end(), packet.begin() + kHeaderSize);
    return packet;
}

std::vector<char> make_oack(const std::vector<std::pair<std::string, std::string>>& options)
{
    // The opcode is written by hand because an OACK has no block number; the high byte is 0 since
    // oack is 6. With no options the packet is just these two bytes.
    std::vector<char> packet(2);
    packet[0] = 0;
    packet[1] = static_cast<char>(Opcode::oack);
    for (const auto& [name, value] : options) {
        packet.insert(packet.end(), name.begin(), name.end());
        packet.push_back('\0');
        packet.insert(packet.end(), value.begin(), value.end());
        packet.push_back('\0');
    }
    return packet;
}

}  // namespace korvel::tftp::server
