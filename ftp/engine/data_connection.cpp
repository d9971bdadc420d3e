// Data connections: PORT, PASV and the passive-port table, TYPE, STRU, MODE, REST, ABOR, and the
// session's data socket (options, active connect, passive accept, close and abort).

#include <arpa/inet.h>
#include <array>
#include <filesystem>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/statvfs.h>

#include "ftp/engine/session.hpp"

namespace korvel::ftp::engine {

namespace fs = std::filesystem;

namespace {
// True when the address lies in the subnet of one of the machine's IPv4 interfaces.
bool in_local_subnet(std::uint32_t addr)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
        const std::uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        const std::uint32_t m = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        found = (a & m) == (addr & m);
    }
    ::freeifaddrs(list);
    return found;
}

bool is_private_v4(const asio::ip::address_v4& a)
{
    const auto b = a.to_bytes();
    return b[0] == 10 || (b[0] == 172 && b[1] == 16) || (b[0] == 192 && b[1] == 168);
}

bool is_ipv6_connection(const ControlChannel& s)
{
    error_code ec;
    const auto local = s.local_endpoint(ec);
    return !ec && unmapped(local.address()).is_v6();
}

constexpr const char* kOnlyEpsv = "503 Only EPSV may follow EPSV ALL.";

}  // namespace

// ---------------------------------------------------------------- commands

void Session::cmd_port(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::PORT;
    if (epsv_all_) {
        answer = kOnlyEpsv;
        return;
    }
    std::string addr;
    int port = 0;
    // Data connections go only to the client's own address (no third-party transfers) and never
    // to one of its privileged ports, where its system services listen.
    if (!parse_port_params(params, addr, port) || addr != c_.FPeerAddr || port < kLowestActiveDataPort) {
        answer = "501 Invalid PORT command.";
        return;
    }
    c_.DataAddr = addr;
    c_.DataPort = std::to_string(port);
    answer = "200 Port command successful.";
}

void Session::cmd_eprt(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::EPRT;
    if (epsv_all_) {
        answer = kOnlyEpsv;
        return;
    }
    int family = 0, port = 0;
    std::string text;
    if (!parse_eprt_params(params, family, text, port)) {
        answer = "501 Invalid EPRT command.";
        return;
    }
    if (family != 1 && family != 2) {
        answer = "522 Network protocol not supported, use (1,2)";
        return;
    }
    error_code ec, pec;
    const auto addr = asio::ip::make_address(text, ec);
    const auto peer = asio::ip::make_address(c_.FPeerAddr, pec);
    // As PORT: only to the client's own address, never to one of its privileged ports.
    if (ec || pec || addr.is_v4() != (family == 1) || unmapped(addr) != peer || port < kLowestActiveDataPort) {
        answer = "501 Invalid EPRT command.";
        return;
    }
    c_.DataAddr = unmapped(addr).to_string();
    c_.DataPort = std::to_string(port);
    answer = "200 EPRT command successful.";
}

void Session::close_pasv_listener() { data_.close_listener(); }

void Session::release_passive_port()
{
    data_.release_port(srv_);
    c_.PassiveMode = false;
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

void Session::cmd_pasv(std::string& answer)
{
    if (epsv_all_) {
        answer = kOnlyEpsv;
        return;
    }
    leave_passive_mode();
    try {
        // The reply has room for an IPv4 address only.
        if (is_ipv6_connection(control_)) throw std::runtime_error("IPv6 connection, use EPSV");
        if (const std::string reason = listen_passive(); !reason.empty()) throw std::runtime_error(reason);
        const int p1 = data_.listening_port() >> 8, p2 = data_.listening_port() & 0xFF;
        std::string announce;
        if (c_.FPeerAddr == "127.0.0.1") {
            announce = "127.0.0.1";
        } else {
            auto& S = this->S();
            bool use = !S.PasvIpAddr.empty();
            error_code aec;
            const auto peer = asio::ip::make_address(c_.FPeerAddr, aec);
            if (use && S.Options.has(ftpsNoPasvIpAddrInLan) && !aec && peer.is_v4() && is_private_v4(peer.to_v4())) use = false;
            if (use && S.Options.has(ftpsNoPasvIpAddrSameSubnet) && !aec && peer.is_v4() &&
                in_local_subnet(peer.to_v4().to_uint()))
                use = false;
            std::string addr = S.PasvIpAddr;
            if (S.OnPasvIpAddr) S.OnPasvIpAddr(S, c_, addr, use);
            if (use && !addr.empty()) {
                error_code pec;
                const auto a = asio::ip::make_address_v4(addr, pec);
                if (pec || a.to_uint() == 0 || a.to_uint() == 0xFFFFFFFFu) throw std::runtime_error("Invalid PASV IP Address");
                announce = a.to_string();
            } else {
                announce = c_.FLocalAddr;
            }
        }
        std::string commas = announce;
        for (char& ch : commas)
            if (ch == '.') ch = ',';
        if (commas.find(':') != std::string::npos) throw std::runtime_error("Invalid PASV IP Address");
        answer = "227 Entering Passive Mode (" + commas + "," + std::to_string(p1) + "," + std::to_string(p2) + ").";
        c_.PassiveMode = true;
        c_.PassiveStart = false;
        c_.PassiveConnected = false;
        accept_passive();
    } catch (const std::exception& e) {
        answer = std::string("500 PASV exception: '") + e.what() + "'.";
        close_pasv_listener();
        c_.PassiveMode = true;  // so that the port goes back to the table
        release_passive_port();
    }
}

void Session::cmd_epsv(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::EPSV;
    const std::string argument = upper_ascii(trim(params));
    if (argument == "ALL") {
        epsv_all_ = true;
        answer = "200 EPSV ALL command successful.";
        return;
    }
    // The passive port listens on the control connection's address, so only its family works.
    const std::string family = is_ipv6_connection(control_) ? "2" : "1";
    if (!argument.empty() && argument.find_first_not_of("0123456789") != std::string::npos) {
        answer = "501 Syntax error in parameter.";
        return;
    }
    if (!argument.empty() && argument != family) {
        answer = "522 Network protocol not supported, use (" + family + ")";
        return;
    }
    leave_passive_mode();
    if (const std::string reason = listen_passive(); !reason.empty()) {
        answer = "500 EPSV exception: '" + reason + "'.";
        close_pasv_listener();
        c_.PassiveMode = true;  // so that the port goes back to the table
        release_passive_port();
        return;
    }
    answer = "229 Entering Extended Passive Mode (|||" + std::to_string(data_.listening_port()) + "|)";
    c_.PassiveMode = true;
    c_.PassiveStart = false;
    c_.PassiveConnected = false;
    accept_passive();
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

void Session::cmd_type(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::TYPE;
    const std::string t = upper_ascii(trim(params));
    if (t == "A" || t == "A N" || t == "I") {
        c_.BinaryMode = t == "I";
        answer = "200 Type set to " + params + ".";
    } else {
        answer = "500 'TYPE " + params + "': command not understood.";
    }
}

void Session::cmd_stru(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::STRU;
    answer = "200 Ok. STRU parameter '" + params + "' ignored.";
}

void Session::cmd_mode(std::string& params, std::string& answer)
{
    const std::string m = upper_ascii(trim(params));
    if (m.empty()) {
        answer = "501 Missing argument for MODE";
    } else if (m == "S") {
        c_.CurrTransMode = TFtpTransMode::ftpTransModeStream;
        answer = "200 MODE S Ok";
    } else if (m == "Z" && c_.FOptions.has(ftpModeZCompress)) {
        // The work folder is made and its free space asked on the worker pool: mkdir and statvfs
        // may wait on the disk. The reply waits for the answer.
        auto enough = std::make_shared<bool>(false);
        AwaitWork(
            [enough, folder = S().ZlibWorkDir, needed = S().ZlibMinSpace] {
                std::error_code ec;
                fs::create_directories(folder, ec);
                struct statvfs st {};
                *enough = ::statvfs(folder.c_str(), &st) == 0 &&
                          static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize) >= needed;
            },
            [this, enough](std::string& answer) {
                c_.CurrTransMode = *enough ? TFtpTransMode::ftpTransModeZDeflate : TFtpTransMode::ftpTransModeStream;
                answer = *enough ? "200 MODE Z Ok" : "502 MODE Z not supported";
            },
            answer);
    } else {
        answer = "502 MODE " + params + " not supported";
    }
}

void Session::cmd_rest(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::REST;
    std::size_t i = 0;
    while (i < params.size() && params[i] == ' ') ++i;
    std::int64_t v = 0;
    bool overflow = false;
    while (i < params.size() && params[i] >= '0' && params[i] <= '9') {
        if (v > (INT64_MAX - 9) / 10) overflow = true;
        else v = v * 10 + (params[i] - '0');
        ++i;
    }
    if (overflow) {
        c_.RestartPos = 0;
        answer = "501 Required byte offset parameter bad or missing.";
        return;
    }
    if (S().Options.has(ftpsModeZNoResume) && c_.CurrTransMode == TFtpTransMode::ftpTransModeZDeflate) {
        c_.RestartPos = 0;  // a refused offset must not apply to the next transfer
        answer = "501 REST not supported while using Mode Z";
        return;
    }
    c_.RestartPos = v;
    answer = "350 REST supported. Ready to resume at byte offset " + std::to_string(v) + ".";
}

void Session::cmd_abor(std::string& answer)
{
    if (data_.open()) {
        c_.TransferError = "ABORT requested by client";
        c_.SetAbortingTransfer(true);
        abort_transfer();
    }
    answer = "225 ABOR command successful.";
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
