#pragma once
// A TFTP server: one UDP socket listening for read and write requests, and every transfer on a
// socket of its own (its own transfer ID), all asynchronous on the network loops handed in; no
// thread of its own. It speaks the protocol with the option extension (blksize, timeout, tsize,
// windowsize) and asks the host for every file through its events (events.hpp); it knows nothing
// of folders, bans or logs.
//
// Threads: the listener runs on `listener_loop`; each transfer on the loop that `transfer_loops`
// hands out when its request arrives (all on the listener's loop when none is given). Properties
// are written before Start(). Start() and Stop() are called from a thread that runs none of these
// loops (the loops keep running meanwhile: Stop() waits for them to end the transfers).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tftp/server/events.hpp"
#include "tftp/server/options.hpp"

namespace boost::asio { class io_context; }

namespace korvel::tftp::server {

class TftpServer {
public:
    using LoopPicker = std::function<boost::asio::io_context&()>;

    explicit TftpServer(boost::asio::io_context& listener_loop, LoopPicker transfer_loops = {});
    ~TftpServer();  // Stop()
    TftpServer(const TftpServer&) = delete;
    TftpServer& operator=(const TftpServer&) = delete;

    // ---- properties ----
    std::string Addr = "0.0.0.0";  // numeric address to listen on
    std::uint16_t Port = 69;       // 0: any free port (see ListenPort)
    // Transfers at once; a request beyond them is refused with an error packet.
    std::size_t MaxTransfers = 100;
    // Wait for the peer's next packet before sending ours again, unless the peer asked for its own
    // time-out; after MaxRetries sends without an answer the transfer fails.
    std::chrono::milliseconds RetransmitTimeout{1000};
    int MaxRetries = 5;
    OptionLimits Limits;

    // ---- events ----
    TftpRequestEvent OnReadFile;   // unassigned: every read is refused
    TftpRequestEvent OnWriteFile;  // unassigned: every write is refused
    TftpCompleteEvent OnTransferComplete;

    // ---- operations ----
    // Opens the listening socket; throws std::system_error when it cannot (port in use, a port
    // below 1024 without the right to bind it). Calling it while active does nothing.
    void Start();
    // Closes the listening socket, ends every transfer (the peer gets an error packet, the host a
    // completion event with failure) and returns once they are gone. Idempotent; never throws.
    void Stop();
    bool Active() const;
    std::uint16_t ListenPort() const;  // the bound port; 0 while inactive
    std::size_t TransferCount() const;  // transfers under way (tests)

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::tftp::server
