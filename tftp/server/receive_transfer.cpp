#include "tftp/server/transfer.hpp"

namespace korvel::tftp::server {

void ReceiveTransfer::begin()
{
    writer_.emplace(*stream_, request_.mode);
    if (!options_.oack.empty()) {
        oack_pending_ = true;
        oack_ = make_oack(options_.oack);
        send(oack_);
    } else {
        send(make_ack(0));
    }
    expect_answer(true);
}

void ReceiveTransfer::acknowledge()
{
    acked_ = received_;
    send(make_ack(static_cast<std::uint16_t>(received_ & 0xffff)));
}

void ReceiveTransfer::on_packet(Opcode opcode, std::span<const char> packet)
{
    if (opcode != Opcode::data) return fail(ErrorCode::illegal_operation, "Illegal TFTP operation.");
    const auto number = packet_block(packet);
    if (!number) return fail(ErrorCode::illegal_operation, "Illegal TFTP operation.");
    if (lingering_) {
        // Our last ACK was lost: the peer sends its last block again.
        if (*number == final_block_) send(make_ack(final_block_));
        return;
    }
    const std::size_t length = packet.size() - kHeaderSize;
    if (length > options_.block_size) return fail(ErrorCode::illegal_operation, "Block larger than the block size.");

    const auto distance = static_cast<std::uint16_t>(*number - static_cast<std::uint16_t>((received_ + 1) & 0xffff));
    if (distance != 0) {
        // A repeated block (our ACK was lost) or one after a lost block: the peer learns what we have.
        // A gap is reported once, not once for every block of the window that follows it.
        const bool repeated = distance >= 0x8000;
        if (repeated || gap_reported_ != received_) {
            if (!repeated) gap_reported_ = received_;
            acknowledge();
        }
        return;
    }
    oack_pending_ = false;
    if (!writer_->write(packet.subspan(kHeaderSize)))
        return fail(ErrorCode::disk_full, "Disk full or allocation exceeded.");
    ++received_;
    if (length < options_.block_size) {
        // The last block: the file is made permanent before the peer hears that all went well.
        if (!writer_->finish()) return fail(ErrorCode::disk_full, "Could not store the file.");
        final_block_ = *number;
        acknowledge();
        return complete(true, true);
    }
    if (received_ - acked_ >= options_.window) acknowledge();
    expect_answer(true);
}

void ReceiveTransfer::on_timeout()
{
    if (oack_pending_) return send(oack_);
    acknowledge();
}

}  // namespace korvel::tftp::server
