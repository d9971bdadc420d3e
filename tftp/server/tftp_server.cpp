/*
 * Runs the server's control side. A Listener on the listener loop reads requests and answers
 * malformed ones with an error packet. Otherwise it builds a SendTransfer or ReceiveTransfer,
 * registers it in the shared ServerState, and posts its start to the loop chosen by the picker.
 * Start copies the properties into a fresh ServerState, so property changes made afterwards do not
 * reach a running server. Stop closes the listener on its own loop and marks the state stopping so
 * add refuses newcomers. It then posts abort to each live transfer and waits on all_ended until
 * the registry is empty, for at most kStopWait.
 */
#include "tftp/server/tftp_server.hpp"

#include <boost/asio/post.hpp>

#include <future>
#include <system_error>
#include <vector>

#include "common/unexpected_error.hpp"
#include "tftp/server/transfer.hpp"

namespace korvel::tftp::server {

namespace {

// How long Stop() waits for the loops to end the transfers; they only need to run one handler each.
constexpr std::chrono::seconds kStopWait{10};
constexpr std::size_t kListenBuffer = 65536;  // the largest datagram: longer requests are seen whole

// The listening socket: reads requests and hands each to a new transfer on a loop of the pool.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(asio::io_context& loop, std::shared_ptr<ServerState> state, TftpServer::LoopPicker picker)
        : loop_(loop), socket_(loop), state_(std::move(state)), picker_(std::move(picker)), buffer_(kListenBuffer)
    {
    }

    void open(const udp::endpoint& endpoint)
    {
        socket_.open(endpoint.protocol());
        socket_.bind(endpoint);
        // In non-blocking mode a synchronous send from refuse cannot stall the loop; send_datagram
        // reports a full buffer as would_block instead.
        socket_.non_blocking(true);
        // Port 0 is kept on purpose: each transfer binds this address with port 0 and so gets a
        // kernel-chosen port of its own, which is its transfer ID.
        state_->local = udp::endpoint(socket_.local_endpoint().address(), 0);
    }
    std::uint16_t port() const { return socket_.local_endpoint().port(); }
    void start() { receive(); }
    void close()
    {
        boost::system::error_code ignored;
        // The handler checks closed_ first, so it stops re-arming even when the pending receive
        // completes with something other than operation_aborted.
        closed_ = true;
        socket_.close(ignored);
    }
    asio::io_context& loop() { return loop_; }

private:
    void receive()
    {
        // buffer_ and sender_ are shared, but only one receive is ever pending: the next one is
        // armed after on_request has finished with them. The captured self keeps the Listener
        // alive while a receive is outstanding.
        socket_.async_receive_from(asio::buffer(buffer_), sender_,
                                   [self = shared_from_this()](boost::system::error_code error, std::size_t size) {
                                       if (self->closed_ || error == asio::error::operation_aborted) return;
                                       if (!error) self->on_request(std::span<const char>(self->buffer_.data(), size));
                                       // Re-armed after any error other than an abort, so one
                                       // failed receive does not end listening.
                                       self->receive();
                                   });
    }

    void refuse(ErrorCode code, std::string_view message)
    {
        // Answers from the listening socket to sender_, the source of the request being handled.
        send_datagram(socket_, make_error(code, message), sender_);
    }

    void on_request(std::span<const char> packet)
    {
        const auto opcode = packet_opcode(packet);
        // A datagram too short to hold an opcode, or an ERROR packet, gets no reply, so two
        // confused ends cannot keep answering each other.
        if (!opcode || *opcode == Opcode::error) return;  // nothing to answer
        ParsedRequest parsed = parse_request(packet);
        if (parsed.fault != RequestFault::none) {
            // A packet that parses as an opcode but is not a request, at or below oack, belongs to
            // some transfer, not to the listener, so it gets code 5. For example, ack(1) gets 5,
            // while opcode 0x11 or a bad mode gets 4.
            const ErrorCode code = parsed.fault == RequestFault::not_a_request && *opcode != Opcode::rrq &&
                                           *opcode != Opcode::wrq && *opcode <= Opcode::oack
                                       ? ErrorCode::unknown_transfer_id  // DATA or ACK of no transfer
                                       : ErrorCode::illegal_operation;
            return refuse(code, code == ErrorCode::unknown_transfer_id ? "Unknown transfer ID." : fault_text(parsed.fault));
        }
        // Without a picker, every transfer runs on the listener's loop.
        asio::io_context& loop = picker_ ? picker_() : loop_;
        std::shared_ptr<Transfer> transfer;
        if (parsed.request.write)
            transfer = std::make_shared<ReceiveTransfer>(loop, state_, sender_, std::move(parsed.request));
        else
            transfer = std::make_shared<SendTransfer>(loop, state_, sender_, std::move(parsed.request));
        // add fails when the registry is full or the server is stopping. The transfer is then
        // dropped without start, so it never opened a socket or asked the host.
        if (!state_->add(transfer)) return refuse(ErrorCode::not_defined, "Too many transfers, try again later.");
        // start runs on the transfer's own loop. The registry holds only weak pointers, so until
        // then this lambda is what keeps the transfer alive.
        asio::post(loop, [transfer] { transfer->start(); });
    }

    asio::io_context& loop_;
    udp::socket socket_;
    std::shared_ptr<ServerState> state_;
    TftpServer::LoopPicker picker_;
    std::vector<char> buffer_;
    udp::endpoint sender_;
    bool closed_ = false;
};

// Runs `work` on `loop` and waits for it; at once when this thread already runs that loop. When the
// loop does not run any more (it was stopped first), nothing runs on it either: `work` runs here.
// `work` must be harmless to run twice.
void run_on(asio::io_context& loop, const std::function<void()>& work)
{
    // Posting and then waiting from a thread that runs this loop would deadlock it, so the work
    // runs here at once.
    if (loop.get_executor().running_in_this_thread()) return work();
    // The promise is shared with the handler, so a handler that runs after the time-out still sets
    // a live promise.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(loop, [work, done] {
        work();
        done->set_value();
    });
    // If the loop has not run the work within kStopWait, it is taken as stopped and the work runs
    // on this thread; the posted copy may still run later.
    if (finished.wait_for(kStopWait) != std::future_status::ready) work();
}

}  // namespace

// A null listener means inactive. state stays reachable so TransferCount can read the registry.
struct TftpServer::Impl {
    asio::io_context& loop;
    LoopPicker picker;
    std::shared_ptr<ServerState> state;
    std::shared_ptr<Listener> listener;
    std::uint16_t port = 0;
};

TftpServer::TftpServer(asio::io_context& listener_loop, LoopPicker transfer_loops)
    : impl_(std::make_unique<Impl>(Impl{listener_loop, std::move(transfer_loops), nullptr, nullptr, 0}))
{
}

TftpServer::~TftpServer() { Stop(); }

void TftpServer::Start()
{
    if (impl_->listener) return;
    auto state = std::make_shared<ServerState>();
    state->retransmit_timeout = RetransmitTimeout;
    state->max_retries = MaxRetries;
    state->max_transfers = MaxTransfers;
    state->limits = Limits;
    state->on_read = OnReadFile;
    state->on_write = OnWriteFile;
    state->on_complete = OnTransferComplete;

    boost::system::error_code error;
    const auto address = asio::ip::make_address(Addr, error);
    if (error) throw std::system_error(error, "Invalid listen address " + Addr);
    auto listener = std::make_shared<Listener>(impl_->loop, state, impl_->picker);
    // The listener is stored in impl_ only after open succeeds, so a throw leaves the server
    // inactive and a later Stop does nothing.
    listener->open(udp::endpoint(address, Port));  // throws on a taken port or a missing right
    impl_->port = listener->port();
    impl_->state = std::move(state);
    impl_->listener = listener;
    // Posted so that the first receive, like all later ones, is started on the listener's loop.
    asio::post(impl_->loop, [listener] { listener->start(); });
}

void TftpServer::Stop()
{
    if (!impl_->listener) return;
    // Moving the listener out makes Active() false at once, and a second Stop returns at the check
    // above.
    auto listener = std::move(impl_->listener);
    auto state = std::move(impl_->state);
    impl_->port = 0;
    try {
        // Closing on the listener's loop avoids racing a handler that is using socket_ and
        // buffer_.
        run_on(listener->loop(), [&] { listener->close(); });
        std::vector<std::shared_ptr<Transfer>> live;
        {
            std::lock_guard guard(state->lock);
            // stopping is set under the same lock that add takes, so a request being handled right
            // now is either already in the registry or refused by add.
            state->stopping = true;
            for (const auto& [key, weak] : state->transfers)
                if (auto transfer = weak.lock()) live.push_back(std::move(transfer));
        }
        // Each abort runs on its transfer's own loop: it sends an error, reports failure and
        // closes, which removes the transfer and signals all_ended when the registry empties.
        // Clearing live drops the strong references held here.
        for (auto& transfer : live) asio::post(transfer->loop(), [transfer] { transfer->abort(); });
        live.clear();
        std::unique_lock guard(state->lock);
        // The predicate also covers spurious wake-ups and a registry that was already empty.
        state->all_ended.wait_for(guard, kStopWait, [&] { return state->transfers.empty(); });
    } catch (...) {
        // Stop never throws: what could not be waited for ends with its loop.
        common::report_unexpected_error("the TFTP server's stop");
    }
}

bool TftpServer::Active() const { return impl_->listener != nullptr; }

std::uint16_t TftpServer::ListenPort() const { return impl_->port; }

std::size_t TftpServer::TransferCount() const
{
    const auto state = impl_->state;
    // Stop moves the state out, so this is 0 both before Start and after Stop.
    if (!state) return 0;
    std::lock_guard guard(state->lock);
    return state->transfers.size();
}

}  // namespace korvel::tftp::server
