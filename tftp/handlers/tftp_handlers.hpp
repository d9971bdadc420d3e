#pragma once
// The program's answers to the TFTP server: anonymous reads from the downloads folder and writes
// into the uploads folder (`tftp_downloads_dir`, `tftp_uploads_dir`), refused for banned peers,
// with the rename and overwrite rules of `tftp_rename_if_exists` and `tftp_allow_overwrite`, and a
// system-log line for every request and every end of a transfer. TFTP stays outside the
// statistics, the file monitoring and the transfer list.
//
// Threads: the events run on the transfers' network loops, several at once; they read the
// settings through their getters and add log lines, each of which takes its own lock.

#include <string>
#include <string_view>

#include "tftp/server/tftp_server.hpp"

namespace korvel::settings { class TSettings; }

namespace korvel::tftp::handlers {

// The requested name reduced to its last component: the text after the last "\", "/" or ":".
std::string reduce_file_name(std::string_view requested);

class TftpHandlers {
public:
    explicit TftpHandlers(const settings::TSettings& settings) : settings_(settings) {}

    // Assigns the three events of `server` to this object, which must outlive its transfers.
    void assign(server::TftpServer& server);

    void on_read_request(const server::TftpRequestInfo& request, server::TftpAccess& access);
    void on_write_request(const server::TftpRequestInfo& request, server::TftpAccess& access);
    void on_transfer_complete(const server::TftpTransferEnd& end);

private:
    bool refuse_banned(const server::TftpRequestInfo& request, server::TftpAccess& access);

    const settings::TSettings& settings_;
};

}  // namespace korvel::tftp::handlers
