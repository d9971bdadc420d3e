#pragma once
// Reads text lines from a stream (a TCP socket, or a TLS stream over one) with a bounded buffer
// (see line_buffer.hpp for the line rules and what happens to a line longer than max_line) and
// an optional time-out per line.
//
//     LineReader<tcp::socket> reader(socket_, {.max_line = 1024, .overlong = Overlong::skip});
//     reader.async_read_line([self = shared_from_this()](error_code ec, std::string line) { ... });
//
// The handler gets the line without its CR LF / LF, or an error: error::line_too_long (the
// reader stays usable), error::timed_out (the stream's pending read was cancelled; reading again
// is allowed), boost::asio::error::eof (the peer closed; a partial last line is dropped), or the
// stream's own error. It always runs on the stream's executor, never inside async_read_line()
// itself, even when a line was already buffered.
//
// Threads and ownership: the reader belongs to the stream's loop; one read at a time. It holds a
// reference to the stream, which must outlive it, and the caller keeps both alive until the
// handler has run (capture shared_from_this() in the handler, as above). Include this header only
// in .cpp files: it brings in Asio.

#include "common/net/line_buffer.hpp"
#include "common/net/net_error.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace korvel::common::net {

struct LineLimits {
    std::size_t max_line = 1024;       // bytes of one line without its CR LF / LF
    Overlong overlong = Overlong::fail;
    std::chrono::milliseconds timeout{0};  // per line, from async_read_line to the line; 0 = none
};

template <typename Stream>
class LineReader {
public:
    using error_code = boost::system::error_code;

    LineReader(Stream& stream, LineLimits limits)
        : stream_(stream), limits_(limits), buffer_(limits.max_line, limits.overlong)
    {
    }
    ~LineReader()
    {
        if (!deadline_) return;
        deadline_->stream = nullptr;
        deadline_->timer.cancel();
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // handler(error_code, std::string line)
    template <typename Handler>
    void async_read_line(Handler&& handler)
    {
        if (limits_.timeout.count() > 0) arm_deadline();
        step(std::forward<Handler>(handler), false);
    }

    // Stops a read in progress: its handler gets boost::asio::error::operation_aborted.
    void cancel()
    {
        if (deadline_) deadline_->timer.cancel();
        error_code ignored;
        stream_.lowest_layer().cancel(ignored);
    }

    // Bytes received but not yet handed out as a line.
    std::string_view pending() const { return buffer_.pending(); }
    const LineLimits& limits() const { return limits_; }

private:
    // Hands out a buffered line, or reads more. `after_read` is false on the first call of a
    // read: a buffered line must then reach the handler through post, not inline.
    template <typename Handler>
    void step(Handler&& handler, bool after_read)
    {
        std::string line;
        const auto took = buffer_.take(line);
        if (took != LineBuffer::Take::need_more) {
            error_code ec;
            if (took == LineBuffer::Take::overlong) ec = error::line_too_long;
            finish(std::forward<Handler>(handler), ec, std::move(line), after_read);
            return;
        }
        const auto room = buffer_.space();
        stream_.async_read_some(
            boost::asio::buffer(room.data(), room.size()),
            [this, handler = std::forward<Handler>(handler)](error_code ec, std::size_t n) mutable {
                if (ec) {
                    if (deadline_ && deadline_->timed_out && ec == boost::asio::error::operation_aborted)
                        ec = error::timed_out;
                    return finish(std::move(handler), ec, {}, true);
                }
                buffer_.commit(n);
                step(std::move(handler), true);
            });
    }

    template <typename Handler>
    void finish(Handler&& handler, error_code ec, std::string line, bool after_read)
    {
        if (deadline_) {
            ++deadline_->generation;  // a wait already queued finds itself outdated
            deadline_->timer.cancel();
        }
        if (after_read) return handler(ec, std::move(line));
        boost::asio::post(stream_.get_executor(),
                          [handler = std::forward<Handler>(handler), ec, line = std::move(line)]() mutable {
                              handler(ec, std::move(line));
                          });
    }

    // The time-out's state outlives the reader: a wait that already fired may run after the
    // line came and the reader went.
    struct Deadline {
        explicit Deadline(Stream& s) : stream(&s), timer(s.get_executor()) {}
        Stream* stream;  // null once the reader is gone
        boost::asio::steady_timer timer;
        std::uint64_t generation = 0;
        bool timed_out = false;
    };

    void arm_deadline()
    {
        if (!deadline_) deadline_ = std::make_shared<Deadline>(stream_);
        auto& d = *deadline_;
        ++d.generation;
        d.timed_out = false;
        d.timer.expires_after(limits_.timeout);
        d.timer.async_wait([deadline = deadline_, generation = d.generation](error_code ec) {
            if (ec || generation != deadline->generation || !deadline->stream) return;  // the line came first
            deadline->timed_out = true;
            error_code ignored;
            deadline->stream->lowest_layer().cancel(ignored);
        });
    }

    Stream& stream_;
    LineLimits limits_;
    LineBuffer buffer_;
    std::shared_ptr<Deadline> deadline_;  // made at the first read with a time-out
};

}  // namespace korvel::common::net
