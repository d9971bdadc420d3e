#include "tftp/server/transfer.hpp"

#include <boost/asio/post.hpp>

#include <exception>

#include "common/unexpected_error.hpp"

namespace korvel::tftp::server {

bool ServerState::add(const std::shared_ptr<Transfer>& transfer)
{
    std::lock_guard guard(lock);
    if (stopping || transfers.size() >= max_transfers) return false;
    transfers.emplace(transfer.get(), transfer);
    return true;
}

void ServerState::remove(const Transfer* transfer)
{
    std::lock_guard guard(lock);
    if (transfers.erase(transfer) && transfers.empty()) all_ended.notify_all();
}

SendResult send_datagram(udp::socket& socket, std::span<const char> packet, const udp::endpoint& to)
{
    boost::system::error_code error;
    socket.send_to(asio::buffer(packet.data(), packet.size()), to, 0, error);
    if (!error) return SendResult::sent;
    if (error == asio::error::would_block || error == asio::error::try_again) return SendResult::would_block;
    return SendResult::failed;
}

Transfer::Transfer(asio::io_context& loop, std::shared_ptr<ServerState> state, udp::endpoint peer, Request request)
    : loop_(loop),
      state_(std::move(state)),
      socket_(loop),
      peer_(std::move(peer)),
      request_(std::move(request)),
      timeout_(state_->retransmit_timeout),
      timer_(loop)
{
}

void Transfer::start()
{
    if (ended_) return;  // the server stopped before this transfer began
    boost::system::error_code error;
    socket_.open(state_->local.protocol(), error);
    if (!error) socket_.bind(udp::endpoint(state_->local.address(), 0), error);
    if (!error) socket_.non_blocking(true, error);
    if (error) return close();

    const TftpRequestInfo info{{peer_.address().to_string(), peer_.port()}, request_.filename, request_.mode, request_.write};
    TftpAccess access;
    const auto& event = request_.write ? state_->on_write : state_->on_read;
    try {
        if (event) event(info, access);
    } catch (const std::exception&) {
        access.refuse(ErrorCode::not_defined, "Internal error.");
    }
    if (!access.granted) {
        send(make_error(access.error, access.message));
        return close();
    }
    stream_ = std::move(access.stream);

    options_ = negotiate(request_, state_->limits, size_for_options());
    if (options_.timeout) timeout_ = *options_.timeout;
    input_.resize(receive_capacity());
    receive();
    begin();
}

void Transfer::abort()
{
    if (ended_) return;
    if (!lingering_) send(make_error(ErrorCode::not_defined, "Server is shutting down."));
    complete(false);
    close();
}

void Transfer::receive()
{
    socket_.async_receive_from(asio::buffer(input_), sender_,
                               [self = shared_from_this()](boost::system::error_code error, std::size_t size) {
                                   if (self->ended_) return;
                                   if (error == asio::error::operation_aborted) return;
                                   // An ICMP "port unreachable" from an earlier send shows up here on
                                   // Linux; the peer's time-out handling covers it.
                                   if (!error) self->on_receive(size);
                                   if (!self->ended_) self->receive();
                               });
}

void Transfer::on_receive(std::size_t size)
{
    const std::span<const char> packet(input_.data(), size);
    const auto opcode = packet_opcode(packet);
    if (sender_ != peer_) {
        // Another port (or host) than this transfer's peer: tell it so and carry on. Never answer
        // an error packet, so two confused ends cannot keep each other busy.
        if (opcode && *opcode != Opcode::error)
            send_datagram(socket_, make_error(ErrorCode::unknown_transfer_id, "Unknown transfer ID."), sender_);
        return;
    }
    if (!opcode) return;  // a stray byte: the time-out covers a peer that really lost something
    if (*opcode == Opcode::error) {
        complete(false);  // the peer gave up; it expects no answer
        return close();
    }
    if (lingering_ && *opcode != Opcode::data) return;
    on_packet(*opcode, packet);
}

void Transfer::expect_answer(bool progress)
{
    if (progress) retries_ = 0;
    deadline_ = Clock::now() + timeout_;
    if (!timer_armed_) arm_timer();
}

bool Transfer::retries_left() { return ++retries_ <= state_->max_retries; }

void Transfer::arm_timer()
{
    // Armed once per time-out, not per packet: traffic only moves deadline_, and the timer sleeps
    // again for what is left when it finds the deadline moved.
    timer_armed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code error) {
        self->timer_armed_ = false;
        if (error || self->ended_) return;
        self->on_timer();
    });
}

void Transfer::on_timer()
{
    if (Clock::now() < deadline_) return arm_timer();
    if (lingering_) return close();
    if (!retries_left()) return fail(ErrorCode::not_defined, "Transfer timed out.");
    on_timeout();
    expect_answer(false);
}

void Transfer::fail(ErrorCode code, std::string_view message)
{
    send(make_error(code, message));
    complete(false);
    close();
}

void Transfer::complete(bool success, bool linger)
{
    if (!reported_ && stream_) {
        reported_ = true;
        if (state_->on_complete) {
            const TftpTransferEnd end{{peer_.address().to_string(), peer_.port()}, request_.filename, request_.write,
                                      success, *stream_};
            try {
                state_->on_complete(end);
            } catch (...) {
                common::report_unexpected_error("the TFTP transfer report");
            }
        }
    }
    stream_.reset();  // an upload not finished removes what it wrote
    if (linger) {
        lingering_ = true;
        expect_answer(true);
    }
}

void Transfer::close()
{
    if (ended_) return;
    ended_ = true;
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
    stream_.reset();
    state_->remove(this);
}

}  // namespace korvel::tftp::server
