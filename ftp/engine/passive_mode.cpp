// The session's passive mode: the listener on its port and the accepted connection, which the
// transfer waiting for it then uses.

#include "ftp/engine/session.hpp"

namespace korvel::ftp::engine {

void Session::close_pasv_listener() { data_.close_listener(); }

void Session::release_passive_port()
{
    data_.release_port(srv_);
    c_.PassiveMode = false;
}

void Session::DropPassiveListener()
{
    close_pasv_listener();
    release_passive_port();
}

void Session::leave_passive_mode()
{
    if (c_.PassiveMode) release_passive_port();
    close_pasv_listener();
    transfer_.abandon();
}

std::string Session::listen_passive()
{
    error_code ec;
    const auto local = control_.local_endpoint(ec);
    if (ec) return ec.message();
    // On the address the client reached us at, not on every address of the machine.
    return data_.listen(srv_, unmapped(local.address()), S().PasvPortRangeSize());
}

void Session::accept_passive()
{
    data_.accept([self = shared_from_this()](error_code ec, tcp::socket s) {
        if (self->closed_) return;
        self->on_passive_accept(ec, std::move(s));
    });
}

void Session::on_passive_accept(error_code ec, tcp::socket socket)
{
    if (ec) return;
    error_code pec;
    const auto peer = socket.remote_endpoint(pec);
    std::string peer_addr;
    if (!pec) peer_addr = unmapped(peer.address()).to_string();
    if (pec || peer_addr != c_.FPeerAddr) {
        // Only the client itself may use its passive port; a stranger's connection is closed unused.
        error_code ignored;
        socket.close(ignored);
        Display("Passive connection from " + peer_addr + " refused for " + c_.SessIdInfo);
        return accept_passive();
    }
    close_pasv_listener();
    data_.adopt(std::move(socket));
    c_.PassiveConnected = true;
    // With PROT P the handshake starts at once; a transfer command that comes later finds it
    // under way or done.
    const bool placeholder = c_.AbortingTransfer() && c_.TransferError.empty();
    if (c_.ProtP && ssl_server() && !placeholder) {
        data_handler_waits_ = false;
        if (!start_data_handshake()) {
            SendAnswer("431 Could not initialize SSL connection");
            transfer_.abort();
            return;
        }
    }
    if (c_.PassiveStart) transfer_.run_connected_handler();
}

}  // namespace korvel::ftp::engine
