#pragma once
// The stream a request handler hands to the server: where a read transfer takes its bytes from
// and a write transfer puts them. The server owns it from the moment access is granted and
// destroys it when the transfer has ended (after the completion event). A write stream destroyed
// without a successful finish() is an upload that failed: it must leave nothing behind.
//
// Threads: every call comes from the transfer's network loop, one at a time; calls must not
// block for long (page-cache file I/O of one block is fine, waiting on a lock or a peer is not).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace korvel::tftp::server {

class TftpStream {
public:
    virtual ~TftpStream() = default;

    // Reads up to data.size() bytes; 0 at the end; nullopt on a read error.
    virtual std::optional<std::size_t> read(std::span<char> data) = 0;
    // Writes all of data; false on a write error (the upload then fails).
    virtual bool write(std::span<const char> data) = 0;
    // A write transfer received its last block: make the data permanent. False: the upload failed
    // after all (the peer is told so instead of getting its last ACK).
    virtual bool finish() { return true; }
    // Reads: the size that will be sent, when known up front (answers tsize). Writes: the bytes
    // written so far.
    virtual std::optional<std::uint64_t> size() const = 0;
};

}  // namespace korvel::tftp::server
