#pragma once
// The five TFTP packets on the wire: reading what a peer sent (never trusting its lengths) and
// building what the server sends. Pure functions over bytes; callable from any thread.
//
//   RRQ/WRQ  | 01/02 | filename | 0 | mode | 0 | [ option | 0 | value | 0 ]...
//   DATA     | 03 | block | data (0 to blksize bytes)
//   ACK      | 04 | block
//   ERROR    | 05 | code | message | 0
//   OACK     | 06 | [ option | 0 | value | 0 ]...

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::tftp::server {

enum class Opcode : std::uint16_t { rrq = 1, wrq = 2, data = 3, ack = 4, error = 5, oack = 6 };

// The error codes a TFTP error packet carries.
enum class ErrorCode : std::uint16_t {
    not_defined = 0,
    file_not_found = 1,
    access_violation = 2,
    disk_full = 3,
    illegal_operation = 4,
    unknown_transfer_id = 5,
    file_exists = 6,
    no_such_user = 7,
    option_refused = 8,
};

enum class TransferMode { octet, netascii };

// A request longer than this is refused: a name and a few options fit many times over.
inline constexpr std::size_t kMaxRequestSize = 2048;
inline constexpr std::size_t kHeaderSize = 4;  // opcode + block number (DATA, ACK)

struct Request {
    bool write = false;  // WRQ
    std::string filename;
    TransferMode mode = TransferMode::octet;
    // Options as sent (names lower-cased, values untouched), in order; a repeated name is dropped.
    std::vector<std::pair<std::string, std::string>> options;
};

// Why a request could not be read; each becomes the text of the error packet sent back.
enum class RequestFault { none, not_a_request, too_long, malformed, mail_mode, unknown_mode };

struct ParsedRequest {
    Request request;
    RequestFault fault = RequestFault::none;
};

// Reads an RRQ or WRQ. The file name and the mode must each end with a NUL; an option whose value
// lacks its NUL is dropped. Modes are compared ignoring case; "mail" is refused like an unknown one.
ParsedRequest parse_request(std::span<const char> packet);
// The error text sent back for a fault (empty for none).
std::string_view fault_text(RequestFault fault);

// The opcode of a packet, or nullopt when it is shorter than one.
std::optional<Opcode> packet_opcode(std::span<const char> packet);
// The block number of a DATA or ACK packet (at least kHeaderSize bytes), else nullopt.
std::optional<std::uint16_t> packet_block(std::span<const char> packet);

// Builders. The message of an error is cut at its first NUL.
void put_header(char* out, Opcode opcode, std::uint16_t number);
std::vector<char> make_ack(std::uint16_t block);
std::vector<char> make_error(ErrorCode code, std::string_view message);
std::vector<char> make_oack(const std::vector<std::pair<std::string, std::string>>& options);

}  // namespace korvel::tftp::server
