#pragma once
// The bounded buffer behind LineReader, without any I/O: bytes go in through space() and
// commit(), complete lines come out of take(). It never holds more than max_line plus its line
// end and one read's worth of bytes, whatever the peer sends. One thread at a time.
//
// A line ends with LF; one CR right before the LF is removed too (CR LF and LF lines both work).
// Its length is counted without that end. A line longer than max_line is "overlong":
//   Overlong::fail  reported as soon as max_line + 2 bytes have come without an LF (the earliest
//                   moment it is certain); the bytes of that line held so far are dropped and the
//                   buffer goes on with whatever follows them, the rest of that line included.
//   Overlong::skip  the rest of the line up to its LF is read and dropped, and the overlong line is
//                   reported in its place, in order with the lines around it.
// Any other byte (NUL, a lone CR, bytes that are not UTF-8) is kept in the line as it came.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace korvel::common::net {

enum class Overlong { fail, skip };

class LineBuffer {
public:
    // Reads of at least this many bytes are offered, so that pipelined short lines come in one read.
    static constexpr std::size_t kMinRead = 4096;

    LineBuffer(std::size_t max_line, Overlong overlong);

    enum class Take { need_more, line, overlong };
    // The next complete line (without its end) into `line`, or overlong, or need_more.
    Take take(std::string& line);
    // Free room for the next read; never empty after take() returned need_more.
    std::span<char> space();
    void commit(std::size_t bytes);

    // Bytes received and not yet handed out as a line (a protocol switch takes them over).
    std::string_view pending() const { return {data_.data() + begin_, end_ - begin_}; }
    std::size_t max_line() const { return max_line_; }

private:
    std::size_t max_line_;
    Overlong overlong_;
    std::vector<char> data_;
    std::size_t begin_ = 0;  // first byte not yet handed out
    std::size_t end_ = 0;    // one past the last byte received
    bool skipping_ = false;  // Overlong::skip: dropping the rest of an overlong line
};

}  // namespace korvel::common::net
