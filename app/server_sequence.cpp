#include "app/server_sequence.hpp"

#include <arpa/inet.h>

#include <filesystem>
#include <stdexcept>

#include "accounts/account_store.hpp"
#include "common/net/io_pool.hpp"
#include "common/unexpected_error.hpp"
#include "logging/log_buffer.hpp"
#include "logging/statistics.hpp"
#include "protection/autoban.hpp"
#include "protection/domain_aliases.hpp"
#include "settings/settings.hpp"
#include "tftp/handlers/tftp_handlers.hpp"
#include "tftp/server/tftp_server.hpp"
#include "web/http/http_server.hpp"
#include "web/web_interface.hpp"

namespace korvel::app {

using logging::addsystemlog;

std::string build_banner(std::string_view greeting, std::string_view final_line)
{
    std::string banner;
    std::size_t i = 0;
    while (i < greeting.size()) {
        const std::size_t end = std::min(greeting.find_first_of("\r\n", i), greeting.size());
        banner += "220-";
        banner += greeting.substr(i, end - i);
        banner += "\r\n";
        i = end;
        if (i < greeting.size() && greeting[i] == '\r') ++i;
        if (i < greeting.size() && greeting[i] == '\n') ++i;
    }
    return banner += final_line;
}

// The TFTP service on a pool of network loops of its own (one per core): the listener on the first,
// each transfer on the next loop in turn. The loops start with the first TFTP start.
struct ServerSequence::TftpService {
    explicit TftpService(const settings::TSettings& settings) : handlers(settings) { handlers.assign(server); }
    ~TftpService()
    {
        server.Stop();
        pool.stop();
    }

    common::net::IoPool pool{0, "tftp"};
    tftp::handlers::TftpHandlers handlers;
    tftp::server::TftpServer server{pool.loop(0), [this]() -> boost::asio::io_context& { return pool.next(); }};
};

// The web interface: the listener (threads of its own while it runs) and the program's handlers.
struct ServerSequence::WebService {
    explicit WebService(const ServerLists& lists) : handlers(lists.settings, lists.accounts, lists.statistics)
    {
        handlers.assign(server);
    }

    web::WebInterface handlers;
    web::http::HttpServer server;  // after the handlers: it stops before they go
};

ServerSequence::ServerSequence(ServerLists lists)
    : lists_(lists),
      policy_(lists),
      web_(std::make_unique<WebService>(lists)),
      tftp_(std::make_unique<TftpService>(lists.settings))
{
    policy_.assign(FtpServer1_);
    policy_.assign(SslFtpServer1_);
    policy_.assign_tls(SslFtpServer1_);
}

ServerSequence::~ServerSequence()
{
    try {
        stopftpserver();
    } catch (...) {
        common::report_unexpected_error("the server's stop");
    }
}

tftp::server::TftpServer& ServerSequence::IdTrivialFTPServer1() { return tftp_->server; }

web::http::HttpServer& ServerSequence::IdHTTPServer1() { return web_->server; }

bool ServerSequence::is_running() const { return FtpServer1_.Active() || SslFtpServer1_.Active(); }

std::uint16_t ServerSequence::listen_port() const { return FtpServer1_.ListenPort(); }

std::uint16_t ServerSequence::ssl_listen_port() const { return SslFtpServer1_.ListenPort(); }

std::string listen_address(std::string_view setting)
{
    std::string_view text = setting;
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (text.empty()) return {};
    const std::string address(text);
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, address.c_str(), &v4) != 1 && inet_pton(AF_INET6, address.c_str(), &v6) != 1)
        throw std::runtime_error("Invalid bind address '" + std::string(setting) + "': an IPv4 or IPv6 address is needed.");
    return address;
}

int ServerSequence::disconnect_address(std::string_view address)
{
    // Each session looks at its own address on its loop and closes itself; a session that ends
    // meanwhile simply drops the request.
    int asked = 0;
    for (ftp::engine::TFtpServer* engine : {static_cast<ftp::engine::TFtpServer*>(&FtpServer1_),
                                            static_cast<ftp::engine::TFtpServer*>(&SslFtpServer1_)}) {
        for (const int id : engine->ClientIds()) {
            const bool posted = engine->PostToClient(id, [address = std::string(address)](ftp::engine::TFtpCtrlSocket& client) {
                if (client.PeerAddr() == address) client.Close();
            });
            if (posted) ++asked;
        }
    }
    return asked;
}

void ServerSequence::configure_engines()
{
    auto& s = lists_.settings;
    const std::string greeting = s.getgreetingtext();
    FtpServer1_.Banner = build_banner(greeting, "220 FTP server ready.");
    SslFtpServer1_.Banner = build_banner(greeting, "220 FTPS server ready.");
    FtpServer1_.Port = std::to_string(s.getserverport());
    SslFtpServer1_.Port = std::to_string(s.getssl_port());
    const std::string address = listen_address(s.getbindaddress());
    if (!address.empty()) addsystemlog("- Bind address set to " + address);
    const int first = s.getpasvrangestart();
    const int last = s.getpasvrangesize();  // the stored value is the last port of the range
    const bool range = first > 0 && first < last;
    for (ftp::engine::TFtpServer* e : {static_cast<ftp::engine::TFtpServer*>(&FtpServer1_),
                                       static_cast<ftp::engine::TFtpServer*>(&SslFtpServer1_)}) {
        e->Addr = address;
        e->MaxClients = s.getmaxclientcount();
        e->TimeoutSecsIdle = s.gettimeout_idle();
        e->TimeoutSecsXfer = s.gettimeout_transfer();
        e->PasvIpAddr = s.getpasvipaddr();
        if (range) {
            // A configured passive address is announced only when no valid port range is set.
            e->PasvIpAddr.clear();
            e->SetPasvPortRangeSize(0);
            e->SetPasvPortRangeStart(first);
            e->SetPasvPortRangeSize(last - first);
        } else {
            e->SetPasvPortRangeStart(0);
            e->SetPasvPortRangeSize(0);
        }
        e->Options = kServerOptions;
    }
    if (range) addsystemlog("- Passive ports range set to [" + std::to_string(first) + ".." + std::to_string(last) + "]");
}

void ServerSequence::start_tls_engine()
{
    auto& s = lists_.settings;
    auto& context = SslFtpServer1_.SslContext;
    context.SslCAFile = s.getssl_root();
    context.SslCertFile = s.getssl_cert();
    context.SslPrivKeyFile = s.getssl_key();
    context.SslPassPhrase = s.getssl_pass();
    ftp::engine::TFtpSslTypes types;
    if (s.getssl_auth_tls()) types.add(ftp::engine::ftpAuthTls);
    if (s.getssl_auth_ssl()) types.add(ftp::engine::ftpAuthSsl);
    if (s.getssl_implicit_ssl()) types.add(ftp::engine::ftpImplicitSsl);
    SslFtpServer1_.SetFtpSslTypes(types);  // implicit TLS with AUTH kinds throws
    SslFtpServer1_.Start();                // the context's files load here
}

void ServerSequence::startftpserver()
{
    // The FTP engines, only when none is listening.
    if (!is_running()) {
        lists_.accounts.clearclients();
        lists_.autoban.clearrecords();
        configure_engines();
        // Each engine that starts logs "- Server started (Port n)" (OnStart); a failure throws.
        auto& s = lists_.settings;
        if (s.getssl_enable()) {
            // With TLS on the plain port only the TLS engine listens there.
            if (s.getserverport() != s.getssl_port()) FtpServer1_.Start();
            start_tls_engine();
        } else {
            FtpServer1_.Start();
        }
    }
    // The web interface, only while an engine listens (TLS alone serves too); started again at
    // every start.
    if (lists_.settings.getwebinterfaceenabled() && is_running()) start_web();
    // The TFTP service, restarted at every start so that a changed port takes effect.
    if (lists_.settings.gettftp_enabled()) start_tftp();
}

void ServerSequence::start_web()
{
    auto& server = web_->server;
    server.Stop();
    try {
        web_->handlers.configure(server);
        server.Start();
        addsystemlog("- Web interface started (Port " + std::to_string(server.ListenPort()) + ", Timeout " +
                     std::to_string(server.SessionTimeout.count()) + ")");
    } catch (const std::exception&) {
        // A taken port, or one below 1024 without the right to bind it: the FTP service runs on.
        addsystemlog("- Failed to start Web interface");
    }
}

void ServerSequence::start_tftp()
{
    auto& server = tftp_->server;
    server.Stop();
    tftp_->pool.start();  // does nothing once running
    try {
        const std::int32_t port = lists_.settings.gettftp_port();
        if (port < 0 || port > 65535) throw std::out_of_range("tftp_port");
        server.Port = static_cast<std::uint16_t>(port);
        server.Start();
        addsystemlog("- Trivial FTP server started at port " + std::to_string(server.ListenPort()));
    } catch (const std::exception&) {
        // A taken port, or one below 1024 without the right to bind it: the FTP service runs on.
        addsystemlog("- Failed to start Trivial FTP server.");
    }
}

void ServerSequence::stopftpserver()
{
    // The web interface first: its connections and sessions end with it.
    if (web_->server.Active()) {
        web_->server.Stop();
        addsystemlog("- Web interface stopped");
    }
    // The TFTP service: its transfers end with it.
    if (tftp_->server.Active()) {
        tftp_->server.Stop();
        addsystemlog("- Trivial FTP server stopped.");
    }
    // Every running engine last: the listener closes (OnStop logs "- Server stopped"), then its
    // clients are disconnected.
    for (ftp::engine::TFtpServer* engine : {static_cast<ftp::engine::TFtpServer*>(&FtpServer1_),
                                            static_cast<ftp::engine::TFtpServer*>(&SslFtpServer1_)}) {
        if (!engine->Active()) continue;
        engine->Stop();
        engine->DisconnectAll();
    }
}

void run_display_tick_duties(ServerLists lists, common::TDateTime now)
{
    const std::string folder = lists.settings.getmainpath();
    lists.statistics.stats_saveifdue(folder);
    if (lists.accounts.accounts_save_due(now)) lists.accounts.saveaccounts(folder);
    lists.autoban.purgerecords(lists.settings.getautoban_minutes(), now);
    lists.aliases.domainalias_saveifdue(folder, now);
}

}  // namespace korvel::app
