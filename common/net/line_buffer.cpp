#include "common/net/line_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace korvel::common::net {

LineBuffer::LineBuffer(std::size_t max_line, Overlong overlong)
    : max_line_(max_line), overlong_(overlong), data_(std::max(max_line + 2, kMinRead))
{
}

LineBuffer::Take LineBuffer::take(std::string& line)
{
    const char* first = data_.data() + begin_;
    const std::size_t held = end_ - begin_;
    const auto* lf = static_cast<const char*>(std::memchr(first, '\n', held));
    if (skipping_) {
        if (!lf) {
            begin_ = end_ = 0;  // still inside the overlong line: drop what came
            return Take::need_more;
        }
        begin_ += static_cast<std::size_t>(lf - first) + 1;
        skipping_ = false;
        return Take::overlong;
    }
    if (lf) {
        std::size_t length = static_cast<std::size_t>(lf - first);
        const std::size_t consumed = length + 1;
        if (length > 0 && first[length - 1] == '\r') --length;
        if (length > max_line_) {
            begin_ += consumed;
            return Take::overlong;
        }
        line.assign(first, length);
        begin_ += consumed;
        if (begin_ == end_) begin_ = end_ = 0;
        return Take::line;
    }
    // No LF yet: max_line bytes, a CR and the LF fit; one byte more cannot be a line within the limit.
    if (held < max_line_ + 2) return Take::need_more;
    begin_ = end_ = 0;
    if (overlong_ == Overlong::skip) {
        skipping_ = true;
        return Take::need_more;
    }
    return Take::overlong;
}

std::span<char> LineBuffer::space()
{
    if (begin_ > 0 && (end_ == data_.size() || begin_ == end_)) {
        // Move the partial line to the front; at most max_line + 1 bytes.
        std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    return {data_.data() + end_, data_.size() - end_};
}

void LineBuffer::commit(std::size_t bytes) { end_ = std::min(end_ + bytes, data_.size()); }

}  // namespace korvel::common::net
