#pragma once
// The program's answers to the engine's session hooks: who may connect, how a user name and
// password become a logged-in account with a home directory, and what the system log, the
// communication log, the active-client list, the auto-ban records, the domain aliases and the
// statistics record about every session.
//
// One object for the program; it holds references to the shared lists, which the program creates
// before it and frees after it (and after the engine it is assigned to has stopped).
//
// Threads: every handler runs where the engine calls it, on the session's network loop.
// `OnAuthenticate` hands its password check (it may cost an argon2id run, which must never hold up
// a network loop) to the engine's worker pool through the session's deferral and finishes the
// login on the loop; the session's further command lines wait meanwhile. The handlers take no
// lock of their own; each list operation they call takes its list's lock.
//
// Log lines of a session start with "<host>> <client key>> " (the host the client announced,
// empty when none); lines marked minor in the .cpp are left out while `log_onlyimportant` is on.

#include <atomic>
#include <string>

#include "ftp/engine/ftp_server.hpp"
#include "ftp/engine/ssl_ftp_server.hpp"
#include "ftp/policy/access_policy.hpp"
#include "ftp/policy/directory_policy.hpp"
#include "ftp/policy/checksum_policy.hpp"
#include "ftp/policy/file_operations.hpp"
#include "ftp/policy/shared_lists.hpp"
#include "ftp/policy/site_policy.hpp"
#include "ftp/policy/transfer_policy.hpp"

namespace korvel::ftp::policy {

// The mask that replaces passwords in the communication log.
inline constexpr const char* kPasswordMask = "********";

class SessionPolicy {
public:
    explicit SessionPolicy(SharedLists lists);
    SessionPolicy(const SessionPolicy&) = delete;
    SessionPolicy& operator=(const SessionPolicy&) = delete;

    // Assigns every session handler below, the path handlers (DirectoryPolicy), the transfer
    // handlers (TransferPolicy), the file operations (FileOperations), the SITE commands
    // (SitePolicy) and the checksum handlers (ChecksumPolicy) to the engine's hooks (the engine
    // must not be running).
    void assign(engine::TFtpServer& server);
    // The TLS engine's own hooks on top (OnSslHandshakeDone, OnSslVerifyPeer): log lines only.
    void assign_tls(engine::TSslFtpServer& server);

    // When the engine last started (TDateTime, for the main window); 0 while stopped.
    double fstarttime() const { return fstarttime_.load(); }

    // ---- handlers, one per hook ----
    void OnClientConnect(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, int error);
    void OnClientDisconnect(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, int error);
    // Refuses with HookRefusal("Banned") when the address is banned or this failure bans it.
    // Always defers: the verdict comes from finish_login once the password check has run.
    void OnAuthenticate(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, const std::string& user_name,
                        const std::string& password, bool& authenticated);
    void OnOtpGetPassword(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, const std::string& user_name,
                          std::string& user_password);
    void OnHost(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, const std::string& host, bool& allowed);
    void OnRein(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, bool& allowed);
    void OnTimeout(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::uint32_t duration, bool& abort);
    void OnLang(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, const std::string& lang, bool& allowed);
    void OnClientCommand(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& keyword,
                         std::string& params, std::string& answer);
    void OnAnswerToClient(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& answer);
    void OnStart(engine::TFtpServer& sender);
    void OnStop(engine::TFtpServer& sender);
    // The lines name the connection that did the handshake: for a data connection its own
    // address and port, without a host.
    void OnSslHandshakeDone(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client,
                            const engine::TSslSocketInfo& socket, std::uint16_t error_code, x509_st* peer_cert,
                            bool& disconnect);
    void OnSslVerifyPeer(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client,
                         const engine::TSslSocketInfo& socket, int& ok, x509_st* cert);

private:
    bool minor_lines() const;  // false while log_onlyimportant is on
    std::string prefix(const std::string& key);  // "<host>> <key>"
    // The login once the password check has run: the account, its home, the log lines. True when
    // the session is logged in.
    bool finish_login(engine::TFtpCtrlSocket& client, const std::string& key, std::string user,
                      const std::string& pass);
    void login_failed_autoban(const engine::TFtpCtrlSocket& client, const std::string& key, const std::string& user);

    SharedLists lists_;
    DirectoryPolicy directories_;
    TransferPolicy transfers_;
    FileOperations files_;
    SitePolicy site_;
    ChecksumPolicy checksums_;
    std::atomic<double> fstarttime_{0};
};

// The communication-log text of a received command: "<keyword> <params>" with the password of
// PASS and every word after PSWD of SITE PSWD replaced by the mask.
std::string masked_command(const std::string& keyword, const std::string& params);

}  // namespace korvel::ftp::policy
