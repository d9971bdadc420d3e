#pragma once
// Internal to the TFTP server: what the listener shares with its transfers, and one transfer on
// its own socket. Not for the host.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "tftp/server/block_io.hpp"
#include "tftp/server/events.hpp"
#include "tftp/server/options.hpp"
#include "tftp/server/packet.hpp"

namespace korvel::tftp::server {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

class Transfer;

// Taken at Start(): the properties and events, and the table of live transfers.
struct ServerState {
    std::chrono::milliseconds retransmit_timeout{1000};
    int max_retries = 5;
    std::size_t max_transfers = 100;
    OptionLimits limits;
    udp::endpoint local;  // the listener's address, port 0: where transfer sockets bind
    TftpRequestEvent on_read, on_write;
    TftpCompleteEvent on_complete;

    std::mutex lock;
    std::condition_variable all_ended;
    std::unordered_map<const Transfer*, std::weak_ptr<Transfer>> transfers;
    bool stopping = false;

    // False when MaxTransfers are under way or the server stops.
    bool add(const std::shared_ptr<Transfer>& transfer);
    void remove(const Transfer* transfer);
};

// Sends one datagram without waiting. A full socket buffer reports would_block; a caller that does
// not wait for room lets the packet go, as the network might, and the peer's time-out recovers it.
enum class SendResult { sent, would_block, failed };
SendResult send_datagram(udp::socket& socket, std::span<const char> packet, const udp::endpoint& to);

class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    Transfer(asio::io_context& loop, std::shared_ptr<ServerState> state, udp::endpoint peer, Request request);
    virtual ~Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Both on the transfer's loop (post them there).
    void start();  // binds the socket, asks the host, negotiates, sends the first packet
    void abort();  // the server stops: error packet, failure
    asio::io_context& loop() { return loop_; }

protected:
    // Called once access is granted and options are negotiated.
    virtual void begin() = 0;
    virtual void on_packet(Opcode opcode, std::span<const char> packet) = 0;
    virtual void on_timeout() = 0;  // no answer within the time-out: send again
    virtual std::size_t receive_capacity() const = 0;
    // The size announced for tsize of a read, when known up front.
    virtual std::optional<std::uint64_t> size_for_options() const { return std::nullopt; }

    void send(std::span<const char> packet) { send_datagram(socket_, packet, peer_); }
    // The peer has `timeout_` to answer; a call counts one more send without progress.
    void expect_answer(bool progress);
    // Ends with an error packet to the peer (none for ErrorCode::not_defined with empty text).
    void fail(ErrorCode code, std::string_view message);
    // Reports the end to the host (once) and frees the stream; `linger` keeps the socket for a
    // while to answer a repeated last packet (the last ACK of an upload may be lost).
    void complete(bool success, bool linger = false);
    void close();
    bool ended() const { return ended_; }

    asio::io_context& loop_;
    std::shared_ptr<ServerState> state_;
    udp::socket socket_;
    udp::endpoint peer_;
    Request request_;
    Negotiated options_;
    std::unique_ptr<TftpStream> stream_;
    std::chrono::milliseconds timeout_;
    bool lingering_ = false;

private:
    void receive();
    void on_receive(std::size_t size);
    void arm_timer();
    void on_timer();
    bool retries_left();

    asio::steady_timer timer_;
    Clock::time_point deadline_{};
    bool timer_armed_ = false;
    int retries_ = 0;
    std::vector<char> input_;
    udp::endpoint sender_;
    bool ended_ = false;
    bool reported_ = false;
};

// A read request: the file goes to the peer, `window` blocks before each ACK is awaited.
class SendTransfer final : public Transfer {
public:
    using Transfer::Transfer;

private:
    void begin() override;
    void on_packet(Opcode opcode, std::span<const char> packet) override;
    void on_timeout() override;
    std::size_t receive_capacity() const override { return 1024; }
    std::optional<std::uint64_t> size_for_options() const override;

    bool fill_window();        // reads blocks up to a full window; false on a read error
    void send_from_base();     // sends the blocks of the window not yet acknowledged
    void pump();               // sends [cursor_, next_), waiting for socket room when needed
    char* slot(std::uint64_t block) { return blocks_.data() + (block % options_.window) * slot_size_; }

    std::optional<BlockReader> reader_;
    std::vector<char> blocks_;          // the window: header + data of each block
    std::vector<std::size_t> lengths_;  // packet size of each slot
    std::size_t slot_size_ = 0;
    std::uint64_t base_ = 1;     // first block not yet acknowledged
    std::uint64_t next_ = 1;     // next block to read
    std::uint64_t last_ = 0;     // the final (short) block, once read; 0 while unknown
    std::uint64_t cursor_ = 1;   // next block to put on the wire
    bool waiting_for_room_ = false;
    bool awaiting_oack_ack_ = false;
    std::vector<char> oack_;
};

// A write request: the peer's blocks go into the stream; the last one is acknowledged only once
// the stream has made the file permanent.
class ReceiveTransfer final : public Transfer {
public:
    using Transfer::Transfer;

private:
    void begin() override;
    void on_packet(Opcode opcode, std::span<const char> packet) override;
    void on_timeout() override;
    std::size_t receive_capacity() const override { return options_.block_size + kHeaderSize + 1; }

    void acknowledge();

    std::optional<BlockWriter> writer_;
    std::uint64_t received_ = 0;   // blocks received in order
    std::uint64_t acked_ = 0;      // the last block acknowledged
    std::uint64_t gap_reported_ = UINT64_MAX;  // a lost block already reported by an ACK
    bool oack_pending_ = false;    // the OACK is not yet answered by block 1
    std::vector<char> oack_;
    std::uint16_t final_block_ = 0;
};

}  // namespace korvel::tftp::server
