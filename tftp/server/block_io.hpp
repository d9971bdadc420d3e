#pragma once
// Cuts a stream into blocks for a read transfer, and puts the blocks of a write transfer into a
// stream, converting netascii on the way: on the wire a line ends with CR LF and a lone CR is
// CR NUL; in the file a line ends with LF. A conversion that spans two blocks carries over.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tftp/server/packet.hpp"
#include "tftp/server/stream.hpp"

namespace korvel::tftp::server {

class BlockReader {
public:
    BlockReader(TftpStream& stream, TransferMode mode);
    // Fills `block` as far as the stream goes: fewer bytes than block.size() means this is the
    // last block (possibly empty). nullopt on a read error.
    std::optional<std::size_t> fill(std::span<char> block);

private:
    std::optional<std::size_t> read_full(std::span<char> out);  // loops over short reads
    bool refill();  // the next piece of the file into input_; false on a read error

    TftpStream& stream_;
    TransferMode mode_;
    std::vector<char> input_;     // file bytes read ahead, not yet in a block
    std::size_t input_pos_ = 0, input_end_ = 0;
    bool input_done_ = false;
    int carried_ = -1;            // the second byte of a pair that did not fit the last block
};

class BlockWriter {
public:
    BlockWriter(TftpStream& stream, TransferMode mode);
    bool write(std::span<const char> block);  // false on a write error
    bool finish();                             // the last block arrived: flush, then stream.finish()

private:
    TftpStream& stream_;
    TransferMode mode_;
    std::vector<char> output_;    // netascii: converted bytes of one block
    bool carriage_return_ = false;  // the last block ended in CR
};

}  // namespace korvel::tftp::server
