/*
 * Turns a TftpStream into transfer blocks, and transfer blocks back into a stream. BlockReader
 * reads the stream ahead into a 64 KiB buffer and copies bytes from it into each block. In
 * netascii mode it turns LF into CR LF and CR into CR NUL, carrying the second byte of a pair into
 * the next block when the current one is full. BlockWriter undoes that conversion one block at a
 * time and remembers a CR that ended a block. Its finish() writes that pending CR before calling
 * the stream's finish().
 */
#include "tftp/server/block_io.hpp"

#include <algorithm>
#include <cstring>

namespace korvel::tftp::server {

namespace {
// The file is read ahead in pieces of this size: one read serves dozens of blocks.
constexpr std::size_t kReadAhead = 64 * 1024;
}

BlockReader::BlockReader(TftpStream& stream, TransferMode mode) : stream_(stream), mode_(mode)
{
    input_.resize(kReadAhead);
}

std::optional<std::size_t> BlockReader::read_full(std::span<char> out)
{
    std::size_t filled = 0;
    // Keeps reading until `out` is full or a read returns 0. Only end of file can therefore make
    // the result shorter than `out`.
    while (filled < out.size()) {
        const auto n = stream_.read(out.subspan(filled));
        if (!n) return std::nullopt;
        if (*n == 0) break;
        filled += *n;
    }
    return filled;
}

bool BlockReader::refill()
{
    const auto n = read_full(input_);
    if (!n) return false;
    input_pos_ = 0;
    input_end_ = *n;
    // A short read ahead means end of file, so later calls do not read again. A file of exactly 64
    // KiB needs one more refill, which returns 0 and ends the block.
    input_done_ = *n < input_.size();
    return true;
}

std::optional<std::size_t> BlockReader::fill(std::span<char> block)
{
    if (mode_ == TransferMode::octet) {
        std::size_t filled = 0;
        while (filled < block.size()) {
            if (input_pos_ == input_end_) {
                if (input_done_) break;
                if (!refill()) return std::nullopt;
                if (input_end_ == 0) break;
            }
            const std::size_t n = std::min(block.size() - filled, input_end_ - input_pos_);
            std::memcpy(block.data() + filled, input_.data() + input_pos_, n);
            filled += n;
            input_pos_ += n;
        }
        return filled;
    }

    std::size_t filled = 0;
    // A byte carried over from the previous block always comes first.
    if (carried_ >= 0 && !block.empty()) {
        block[filled++] = static_cast<char>(carried_);
        carried_ = -1;
    }
    while (filled < block.size()) {
        if (input_pos_ == input_end_) {
            if (input_done_) break;
            if (!refill()) return std::nullopt;
            if (input_end_ == 0) break;
        }
        const char c = input_[input_pos_++];
        char second = 0;
        bool pair = true;
        if (c == '\n') {
            block[filled++] = '\r';
            second = '\n';
        } else if (c == '\r') {
            block[filled++] = '\r';
            second = '\0';
        } else {
            block[filled++] = c;
            pair = false;
        }
        if (pair) {
            // Example: an LF falls on the 512th place of a 512-byte block. The CR fills that
            // place, and the LF waits in carried_ to open the next block, so a block never exceeds
            // its size.
            if (filled < block.size()) block[filled++] = second;
            else carried_ = static_cast<unsigned char>(second);
        }
    }
    return filled;
}

BlockWriter::BlockWriter(TftpStream& stream, TransferMode mode) : stream_(stream), mode_(mode) {}

bool BlockWriter::write(std::span<const char> block)
{
    if (mode_ == TransferMode::octet) return block.empty() || stream_.write(block);
    output_.clear();
    for (const char c : block) {
        // CR LF becomes LF and CR NUL becomes CR. A CR followed by any other byte is kept, and
        // that byte is then handled normally, including a further CR.
        if (carriage_return_) {
            carriage_return_ = false;
            if (c == '\n') {
                output_.push_back('\n');
                continue;
            }
            output_.push_back('\r');  // CR NUL, or a bare CR from a lax client
            if (c == '\0') continue;
        }
        if (c == '\r') carriage_return_ = true;
        else output_.push_back(c);
    }
    return output_.empty() || stream_.write(output_);
}

bool BlockWriter::finish()
{
    // A transfer whose last byte was CR writes that CR as a bare CR.
    if (carriage_return_) {
        carriage_return_ = false;
        const char cr = '\r';
        if (!stream_.write(std::span<const char>(&cr, 1))) return false;
    }
    return stream_.finish();
}

}  // namespace korvel::tftp::server
