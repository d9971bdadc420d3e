#pragma once
// The start and stop sequence of the network services: the plain FTP engine (`FtpServer1`) and the
// TLS engine (`SslFtpServer1`, on `ssl_port` when `ssl_enable`) with the session policy assigned to
// their hooks, configured from the settings at every start; the web interface (`IdHTTPServer1`)
// with the program's web handlers, started (again) at every start while an engine listens and
// `webinterfaceenabled` is on; and the TFTP service (`IdTrivialFTPServer1`) with the program's TFTP
// handlers, restarted at every start when `tftp_enabled`. Also the display tick's duties for the
// accounts, the auto-ban records, the domain aliases and the statistics.
//
// Threads: startftpserver, stopftpserver and the tick duties run on the controller thread. The
// engine runs its sessions on loops of its own, the web interface on threads of its own; the shared
// lists (owned by the program, outliving this object) take their own locks. Nothing here needs a
// display.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/datetime.hpp"
#include "ftp/engine/ftp_server.hpp"
#include "ftp/engine/ssl_ftp_server.hpp"
#include "ftp/policy/session_policy.hpp"

namespace korvel::tftp::server { class TftpServer; }
namespace korvel::web::http { class HttpServer; }

namespace korvel::app {

using ServerLists = ftp::policy::SharedLists;

// The engine option set written at every start.
inline constexpr ftp::engine::TFtpsOptions kServerOptions{
    ftp::engine::ftpsCwdCheck,          ftp::engine::ftpsCdupHome,   ftp::engine::ftpsHidePhysicalPath,
    ftp::engine::ftpsSiteXmlsd,         ftp::engine::ftpsThreadRecurDirs, ftp::engine::ftpsEnableUtf8,
    ftp::engine::ftpsAutoDetectCodePage};

// "220-" + line + CR LF for every line of the greeting (lines end at CR, LF or CR LF), then the
// final line ("220 FTP server ready." for the plain engine).
std::string build_banner(std::string_view greeting, std::string_view final_line);

// The FTP listeners' address from the setting `bindaddress`: "" (every address, IPv4 and IPv6)
// when it is empty, else the numeric IPv4 or IPv6 address it holds ("[...]" around an IPv6 one is
// dropped). Anything else throws std::runtime_error: a server meant for one interface must not
// quietly listen on all of them.
std::string listen_address(std::string_view setting);

class ServerSequence {
public:
    explicit ServerSequence(ServerLists lists);
    ~ServerSequence();  // stops whatever runs (its lines are logged)
    ServerSequence(const ServerSequence&) = delete;
    ServerSequence& operator=(const ServerSequence&) = delete;

    // Only when no FTP engine is active: empties the active-client list and the auto-ban records,
    // configures both engines from the settings and starts them: without `ssl_enable` the plain
    // engine alone; with it the plain engine (unless `serverport` is `ssl_port`), then the TLS
    // engine with its context files and kinds. An engine that cannot listen, or a TLS context that
    // cannot load its files, throws (std::system_error / std::runtime_error, the TLS context's
    // message naming the file and the reason) and nothing after it starts; an engine started
    // before it keeps running. Then, while an engine listens and `webinterfaceenabled` is on, the
    // web interface: stopped (its sessions end), configured and started again; and, when
    // `tftp_enabled`, the TFTP service: stopped, set to `tftp_port` and started again. A web
    // interface or TFTP service that cannot listen is logged, never thrown.
    void startftpserver();
    // Web interface, TFTP service, then every running engine: its listener closes and its clients
    // are disconnected. Stopping while stopped does nothing and logs nothing.
    void stopftpserver();
    // The server counts as running while any FTP engine is active: TLS alone on the plain port
    // serves too.
    bool is_running() const;
    // When the engine last started (TDateTime); 0 while stopped.
    double fstarttime() const { return policy_.fstarttime(); }
    // The ports the plain and the TLS engine listen on (0 while stopped).
    std::uint16_t listen_port() const;
    // Closes every session of the plain and the TLS engine whose remote address is `address` (the "Disconnect"
    // and "Ban" buttons), on the sessions' own loops, without waiting for them; errors while doing
    // so are ignored. Returns how many sessions were asked.
    int disconnect_address(std::string_view address);
    std::uint16_t ssl_listen_port() const;

    ftp::engine::TFtpServer& FtpServer1() { return FtpServer1_; }
    ftp::engine::TSslFtpServer& SslFtpServer1() { return SslFtpServer1_; }
    ftp::policy::SessionPolicy& policy() { return policy_; }
    tftp::server::TftpServer& IdTrivialFTPServer1();
    web::http::HttpServer& IdHTTPServer1();

private:
    struct TftpService;
    struct WebService;

    void configure_engines();
    void start_tls_engine();
    void start_web();
    void start_tftp();

    ServerLists lists_;
    ftp::policy::SessionPolicy policy_;
    ftp::engine::TFtpServer FtpServer1_;  // after the policy: its sessions end before the policy goes
    ftp::engine::TSslFtpServer SslFtpServer1_;
    std::unique_ptr<WebService> web_;
    std::unique_ptr<TftpService> tftp_;
};

// The display tick's duties for these lists, in this order: the statistics when their last save is
// more than half an hour old; the accounts when changed and last read or written more than ten
// minutes ago; the auto-ban records older than `autoban_minutes` expire; the domain aliases when
// their first unsaved change is more than ten minutes old. Call it every 2 s on the controller.
void run_display_tick_duties(ServerLists lists, common::TDateTime now = common::now_tdatetime());

}  // namespace korvel::app
