// The session's side of its data connection: passive mode and its port, the passive accept, the
// active connect, the handlers of a transfer's connection, close and abort.

#include <array>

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
    close_data_socket();
    // A transfer still waiting for (or swallowing) the old connection is abandoned with it: its
    // stream must not become the next transfer's.
    if (handlers_ != DataHandlers::none) close_file_streams(true, [] {});
    handlers_ = DataHandlers::none;
    reset_data_session_state();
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
    if (c_.PassiveStart) run_connected_handler();
}






// ---------------------------------------------------------------- data socket

void Session::reset_data_session_state()
{
    c_.DataSessionActive = c_.PassiveStart = c_.PassiveConnected = false;
}

void Session::close_data_socket()
{
    data_.close();
    pace_timer_.cancel();
}

void Session::abort_transfer()
{
    const bool had_connection = data_.open() || data_.connecting();
    if (c_.PassiveMode) release_passive_port();
    close_pasv_listener();
    close_data_socket();
    if (had_connection && handlers_ != DataHandlers::none) {
        data_closed({});
    } else {
        handlers_ = DataHandlers::none;
        reset_data_session_state();
        close_file_streams(false, [] {});
    }
}

void Session::data_closed(error_code ec)
{
    const DataHandlers h = handlers_;
    handlers_ = DataHandlers::none;
    if (h == DataHandlers::upload) upload_closed(ec);
    else if (h == DataHandlers::download) download_closed(ec);
    // The transfer is over: an abort must not reach into what the session does next (a
    // checksum that stops "when the transfer is aborting", say).
    if (h != DataHandlers::none) c_.SetAbortingTransfer(false);
}

void Session::drain_data()
{
    // Wait for the client to close its side; bytes that still come are dropped into a sink of
    // the read's own.
    auto sink = std::make_shared<std::array<char, 4096>>();
    data_.read_some(asio::buffer(*sink),
                    [self = shared_from_this(), gen = data_.generation(), sink](error_code ec, std::size_t) {
                              if (self->closed_ || gen != self->data_.generation()) return;
                              if (!ec) return self->drain_data();
                              self->close_data_socket();
                              self->data_closed(ec == asio::error::eof ? error_code{} : ec);
                          });
}

void Session::retire_data_ops()
{
    // A failed transfer's placeholder may still be reading the connection the client opened for
    // it. That read ends here, before the new transfer reads or writes: it must not take the new
    // transfer's bytes, and its completion must not act on the new transfer.
    data_.retire();
    pace_timer_.cancel();
}

void Session::new_transfer_buffer(std::size_t size)
{
    // A fresh buffer: one a cancelled read may still hold stays with that read.
    xfer_buf_ = std::make_shared<std::vector<char>>(size);
}

void Session::run_connected_handler()
{
    if (handlers_ == DataHandlers::upload) upload_connected();
    else if (handlers_ == DataHandlers::download) download_connected({});
}

void Session::connect_active(DataHandlers kind)
{
    close_data_socket();
    handlers_ = kind;
    auto connected = [self = shared_from_this()](error_code ec) {
        if (self->closed_) return;
        if (ec) {
            self->Display("Client data socket connection Error - " + ec.message() + " - " + self->c_.DataAddr + ":" +
                          self->c_.DataPort);
            return self->data_closed(ec);
        }
        self->run_connected_handler();
    };
    error_code ec;
    const auto addr = asio::ip::make_address(c_.DataAddr, ec);
    int port = 0;
    try {
        port = std::stoi(c_.DataPort);
    } catch (...) {
        port = -1;
    }
    if (ec || port <= 0 || port > 65535) {
        const error_code bad = asio::error::make_error_code(asio::error::invalid_argument);
        // The failure is reported by the closed handler, from the loop.
        return data_.fail_connect(bad, [self = shared_from_this(), bad](error_code) {
            if (!self->closed_) self->data_closed(bad);
        });
    }
    error_code bec;
    const auto from = asio::ip::make_address(c_.FLocalAddr, bec);
    data_.connect(tcp::endpoint(addr, static_cast<std::uint16_t>(port)), from, std::move(connected));
}

}  // namespace korvel::ftp::engine
