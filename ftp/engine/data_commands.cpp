// Data connection commands: PORT, EPRT, PASV, EPSV, TYPE, STRU, MODE, REST and ABOR.

#include <arpa/inet.h>
#include <filesystem>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/statvfs.h>

#include "common/text.hpp"
#include "ftp/engine/commands.hpp"
#include "ftp/engine/control_channel.hpp"
#include "ftp/engine/data_channel.hpp"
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
    // The loop stops at the first match; the list is freed before returning either way.
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
        const std::uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        const std::uint32_t m = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        found = (a & m) == (addr & m);
    }
    ::freeifaddrs(list);
    return found;
}

// Tests only the leading bytes 10, 172.16 and 192.168 of the address.
bool is_private_v4(const asio::ip::address_v4& a)
{
    const auto b = a.to_bytes();
    return b[0] == 10 || (b[0] == 172 && b[1] == 16) || (b[0] == 192 && b[1] == 168);
}

// The address is unmapped first, so an IPv4 client on a dual-stack listener counts as IPv4. A
// failed local_endpoint also gives false.
bool is_ipv6_connection(const ControlChannel& s)
{
    error_code ec;
    const auto local = s.local_endpoint(ec);
    return !ec && unmapped(local.address()).is_v6();
}

// Shared by PORT, EPRT and PASV, which are all refused once EPSV ALL has been accepted on this
// session.
constexpr const char* kOnlyEpsv = "503 Only EPSV may follow EPSV ALL.";

}  // namespace

void cmd_port(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::PORT;
    if (s.Data().epsv_all()) {
        answer = kOnlyEpsv;
        return;
    }
    std::string addr;
    int port = 0;
    // Data connections go only to the client's own address (no third-party transfers) and never
    // to one of its privileged ports, where its system services listen.
    if (!parse_port_params(params, addr, port) || addr != c.FPeerAddr || port < kLowestActiveDataPort) {
        answer = "501 Invalid PORT command.";
        return;
    }
    // Kept as text; a later active connect uses this address and port.
    c.DataAddr = addr;
    c.DataPort = std::to_string(port);
    answer = "200 Port command successful.";
}

void cmd_eprt(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::EPRT;
    if (s.Data().epsv_all()) {
        answer = kOnlyEpsv;
        return;
    }
    int family = 0, port = 0;
    std::string text;
    if (!parse_eprt_params(params, family, text, port)) {
        answer = "501 Invalid EPRT command.";
        return;
    }
    // In this check family 1 must be an IPv4 address and family 2 an IPv6 one; any other number
    // gets 522 rather than 501.
    if (family != 1 && family != 2) {
        answer = "522 Network protocol not supported, use (1,2)";
        return;
    }
    error_code ec, pec;
    const auto addr = asio::ip::make_address(text, ec);
    const auto peer = asio::ip::make_address(c.FPeerAddr, pec);
    // As PORT: only to the client's own address, never to one of its privileged ports.
    if (ec || pec || addr.is_v4() != (family == 1) || unmapped(addr) != peer || port < kLowestActiveDataPort) {
        answer = "501 Invalid EPRT command.";
        return;
    }
    // Stored unmapped, so a mapped form of the peer's IPv4 address is kept as plain IPv4.
    c.DataAddr = unmapped(addr).to_string();
    c.DataPort = std::to_string(port);
    answer = "200 EPRT command successful.";
}

void cmd_pasv(SessionServices& s, std::string& answer)
{
    auto& c = s.Client();
    if (s.Data().epsv_all()) {
        answer = kOnlyEpsv;
        return;
    }
    s.LeavePassiveMode();
    try {
        // The reply has room for an IPv4 address only.
        if (is_ipv6_connection(s.Control())) throw std::runtime_error("IPv6 connection, use EPSV");
        if (const std::string reason = s.ListenPassive(); !reason.empty()) throw std::runtime_error(reason);
        // The port is split into high and low bytes for the reply, e.g. 50000 gives 195 and 80
        // (195*256+80 = 50000).
        const int p1 = s.Data().listening_port() >> 8, p2 = s.Data().listening_port() & 0xFF;
        std::string announce;
        // A loopback client is told the loopback address, whatever the configured PASV address is.
        if (c.FPeerAddr == "127.0.0.1") {
            announce = "127.0.0.1";
        } else {
            auto& S = s.Server();
            bool use = !S.PasvIpAddr.empty();
            error_code aec;
            const auto peer = asio::ip::make_address(c.FPeerAddr, aec);
            // The two LAN options only turn the configured address off; the host's OnPasvIpAddr
            // callback then gets the last word on both the address and whether to use it.
            if (use && S.Options.has(ftpsNoPasvIpAddrInLan) && !aec && peer.is_v4() && is_private_v4(peer.to_v4())) use = false;
            if (use && S.Options.has(ftpsNoPasvIpAddrSameSubnet) && !aec && peer.is_v4() &&
                in_local_subnet(peer.to_v4().to_uint()))
                use = false;
            std::string addr = S.PasvIpAddr;
            if (S.OnPasvIpAddr) S.OnPasvIpAddr(S, c, addr, use);
            if (use && !addr.empty()) {
                error_code pec;
                const auto a = asio::ip::make_address_v4(addr, pec);
                if (pec || a.to_uint() == 0 || a.to_uint() == 0xFFFFFFFFu) throw std::runtime_error("Invalid PASV IP Address");
                announce = a.to_string();
            } else {
                announce = c.FLocalAddr;
            }
        }
        std::string commas = announce;
        for (char& ch : commas)
            if (ch == '.') ch = ',';
        if (commas.find(':') != std::string::npos) throw std::runtime_error("Invalid PASV IP Address");
        answer = "227 Entering Passive Mode (" + commas + "," + std::to_string(p1) + "," + std::to_string(p2) + ").";
        // The passive flags are set only once the reply has been built, so a thrown error leaves
        // them unset.
        c.PassiveMode = true;
        c.PassiveStart = false;
        c.PassiveConnected = false;
        s.AcceptPassive();
    } catch (const std::exception& e) {
        answer = std::string("500 PASV exception: '") + e.what() + "'.";
        // The listener that ListenPassive may already have opened is dropped, so a failed PASV
        // leaves no port listening.
        s.DropPassiveListener();
    }
}

void cmd_epsv(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::EPSV;
    const std::string argument = common::ascii_upper(trim(params));
    if (argument == "ALL") {
        // From now on PORT, EPRT and PASV answer 503 on this session.
        s.Data().set_epsv_all();
        answer = "200 EPSV ALL command successful.";
        return;
    }
    // The passive port listens on the control connection's address, so only its family works.
    const std::string family = is_ipv6_connection(s.Control()) ? "2" : "1";
    if (!argument.empty() && argument.find_first_not_of("0123456789") != std::string::npos) {
        answer = "501 Syntax error in parameter.";
        return;
    }
    // For example, on an IPv4 control connection "EPSV 2" gets "522 ... use (1)", while "EPSV"
    // with no argument or "EPSV 1" goes on.
    if (!argument.empty() && argument != family) {
        answer = "522 Network protocol not supported, use (" + family + ")";
        return;
    }
    s.LeavePassiveMode();
    if (const std::string reason = s.ListenPassive(); !reason.empty()) {
        answer = "500 EPSV exception: '" + reason + "'.";
        s.DropPassiveListener();
        return;
    }
    // Only the port is sent; the client connects to the address it already uses for the control
    // connection.
    answer = "229 Entering Extended Passive Mode (|||" + std::to_string(s.Data().listening_port()) + "|)";
    c.PassiveMode = true;
    c.PassiveStart = false;
    c.PassiveConnected = false;
    s.AcceptPassive();
}

void cmd_type(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::TYPE;
    const std::string t = common::ascii_upper(trim(params));
    // Only ASCII (with or without N) and image are accepted; the reply echoes params exactly as
    // the client sent them.
    if (t == "A" || t == "A N" || t == "I") {
        c.BinaryMode = t == "I";
        answer = "200 Type set to " + params + ".";
    } else {
        answer = "500 'TYPE " + params + "': command not understood.";
    }
}

void cmd_stru(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::STRU;
    // Any structure is accepted and nothing is changed.
    answer = "200 Ok. STRU parameter '" + params + "' ignored.";
}

void cmd_mode(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    const std::string m = common::ascii_upper(trim(params));
    if (m.empty()) {
        answer = "501 Missing argument for MODE";
    } else if (m == "S") {
        c.CurrTransMode = TFtpTransMode::ftpTransModeStream;
        answer = "200 MODE S Ok";
    } else if (m == "Z" && c.FOptions.has(ftpModeZCompress)) {
        // The work folder is made and its free space asked on the worker pool: mkdir and statvfs
        // may wait on the disk. The reply waits for the answer.
        auto enough = std::make_shared<bool>(false);
        s.AwaitWork(
            [enough, folder = s.Server().ZlibWorkDir, needed = s.Server().ZlibMinSpace] {
                std::error_code ec;
                fs::create_directories(folder, ec);
                struct statvfs st {};
                *enough = ::statvfs(folder.c_str(), &st) == 0 &&
                          static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize) >= needed;
            },
            [&s, enough](std::string& reply) {
                // Without enough space the mode falls back to stream, so no earlier Z setting
                // remains.
                s.Client().CurrTransMode = *enough ? TFtpTransMode::ftpTransModeZDeflate : TFtpTransMode::ftpTransModeStream;
                reply = *enough ? "200 MODE Z Ok" : "502 MODE Z not supported";
            },
            answer);
    } else {
        answer = "502 MODE " + params + " not supported";
    }
}

void cmd_rest(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::REST;
    // Leading spaces are skipped and digits are read up to the first non-digit. An empty or
    // non-numeric argument leaves v at 0 and is accepted as offset 0.
    std::size_t i = 0;
    while (i < params.size() && params[i] == ' ') ++i;
    std::int64_t v = 0;
    bool overflow = false;
    while (i < params.size() && params[i] >= '0' && params[i] <= '9') {
        // Checks that v*10+9 still fits in int64 before multiplying; after an overflow the
        // remaining digits are still consumed, and the command gets 501.
        if (v > (INT64_MAX - 9) / 10) overflow = true;
        else v = v * 10 + (params[i] - '0');
        ++i;
    }
    if (overflow) {
        c.RestartPos = 0;
        answer = "501 Required byte offset parameter bad or missing.";
        return;
    }
    if (s.Server().Options.has(ftpsModeZNoResume) && c.CurrTransMode == TFtpTransMode::ftpTransModeZDeflate) {
        c.RestartPos = 0;  // a refused offset must not apply to the next transfer
        answer = "501 REST not supported while using Mode Z";
        return;
    }
    c.RestartPos = v;
    answer = "350 REST supported. Ready to resume at byte offset " + std::to_string(v) + ".";
}

void cmd_abor(SessionServices& s, std::string& answer)
{
    auto& c = s.Client();
    // Only an open data connection is aborted; the 225 reply is sent either way.
    if (s.Data().open()) {
        c.TransferError = "ABORT requested by client";
        c.SetAbortingTransfer(true);
        s.AbortTransfer();
    }
    answer = "225 ABOR command successful.";
}

}  // namespace korvel::ftp::engine
