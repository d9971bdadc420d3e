#pragma once
// What the TFTP server asks its host: a read request and a write request (may this peer have this
// file, and through which stream), and the end of every granted transfer. No Asio here.
//
// Threads: the events of one transfer run on that transfer's network loop, one at a time; events
// of different transfers may run at once. An event must return quickly and never block.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tftp/server/packet.hpp"
#include "tftp/server/stream.hpp"

namespace korvel::tftp::server {

struct TftpPeer {
    std::string address;     // IP address of the peer, e.g. "192.168.1.20"
    std::uint16_t port = 0;  // its UDP port (its transfer ID)
};

struct TftpRequestInfo {
    TftpPeer peer;
    std::string filename;  // as the peer sent it: any folder parts are the host's to judge
    TransferMode mode = TransferMode::octet;
    bool write = false;
};

// The host's answer to a request. Refused unless grant() is called; a refusal sends the error
// packet given here (the default says "Access violation.").
struct TftpAccess {
    bool granted = false;
    std::unique_ptr<TftpStream> stream;
    ErrorCode error = ErrorCode::access_violation;
    std::string message = "Access violation.";

    void grant(std::unique_ptr<TftpStream> s)
    {
        stream = std::move(s);
        granted = stream != nullptr;
    }
    void refuse(ErrorCode code, std::string text)
    {
        granted = false;
        stream.reset();
        error = code;
        message = std::move(text);
    }
};

// The end of a granted transfer. `stream` is the one the host handed over; the server destroys it
// right after this event.
struct TftpTransferEnd {
    TftpPeer peer;
    std::string filename;
    bool write = false;
    bool success = false;
    TftpStream& stream;
};

using TftpRequestEvent = std::function<void(const TftpRequestInfo&, TftpAccess&)>;
using TftpCompleteEvent = std::function<void(const TftpTransferEnd&)>;

}  // namespace korvel::tftp::server
