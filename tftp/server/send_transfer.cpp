#include "tftp/server/transfer.hpp"

namespace korvel::tftp::server {

std::optional<std::uint64_t> SendTransfer::size_for_options() const
{
    // A netascii size is only known once the file has been converted: no tsize then.
    if (request_.mode != TransferMode::octet) return std::nullopt;
    return stream_->size();
}

void SendTransfer::begin()
{
    reader_.emplace(*stream_, request_.mode);
    slot_size_ = kHeaderSize + options_.block_size;
    blocks_.resize(slot_size_ * options_.window);
    lengths_.assign(options_.window, 0);
    if (!options_.oack.empty()) {
        // The first DATA waits for the client's ACK 0 of the options.
        awaiting_oack_ack_ = true;
        oack_ = make_oack(options_.oack);
        send(oack_);
        return expect_answer(true);
    }
    if (!fill_window()) return;
    send_from_base();
    expect_answer(true);
}

bool SendTransfer::fill_window()
{
    while (next_ < base_ + options_.window && (last_ == 0 || next_ <= last_)) {
        char* packet = slot(next_);
        put_header(packet, Opcode::data, static_cast<std::uint16_t>(next_ & 0xffff));  // wraps to 0
        const auto n = reader_->fill(std::span<char>(packet + kHeaderSize, options_.block_size));
        if (!n) {
            fail(ErrorCode::not_defined, "Could not read the file.");
            return false;
        }
        lengths_[next_ % options_.window] = kHeaderSize + *n;
        if (*n < options_.block_size) last_ = next_;
        ++next_;
    }
    return true;
}

void SendTransfer::send_from_base()
{
    cursor_ = base_;
    pump();
}

void SendTransfer::pump()
{
    while (cursor_ < next_) {
        const std::span<const char> packet(slot(cursor_), lengths_[cursor_ % options_.window]);
        const SendResult result = send_datagram(socket_, packet, peer_);
        if (result == SendResult::would_block) {
            // A large window filled the socket buffer: go on once there is room again.
            if (!waiting_for_room_) {
                waiting_for_room_ = true;
                socket_.async_wait(udp::socket::wait_write, [self = shared_from_this(), this](boost::system::error_code error) {
                    waiting_for_room_ = false;
                    if (!error && !ended()) pump();
                });
            }
            return;
        }
        ++cursor_;  // a failed send is a lost packet: the time-out sends it again
    }
}

void SendTransfer::on_packet(Opcode opcode, std::span<const char> packet)
{
    if (opcode != Opcode::ack) return fail(ErrorCode::illegal_operation, "Illegal TFTP operation.");
    const auto number = packet_block(packet);
    if (!number) return fail(ErrorCode::illegal_operation, "Illegal TFTP operation.");

    if (awaiting_oack_ack_) {
        if (*number != 0) return;  // not the answer to the options
        awaiting_oack_ack_ = false;
        if (!fill_window()) return;
        send_from_base();
        return expect_answer(true);
    }

    // Which block of the window this ACK names: counted from the block before the window, so a
    // repeated ACK of that block (distance 0) and older ones are recognised and ignored: answering
    // them would double every packet from then on (the sorcerer's apprentice).
    const auto distance = static_cast<std::uint16_t>(*number - static_cast<std::uint16_t>((base_ - 1) & 0xffff));
    if (distance == 0 || distance > next_ - base_) return;
    base_ += distance;
    if (last_ != 0 && base_ > last_) {
        complete(true);
        return close();
    }
    // The whole window acknowledged: the next one. Part of it: the peer missed a block, so the
    // window starts again after the last one it has.
    if (!fill_window()) return;
    send_from_base();
    expect_answer(true);
}

void SendTransfer::on_timeout()
{
    if (awaiting_oack_ack_) return send(oack_);
    send_from_base();
}

}  // namespace korvel::tftp::server
