#pragma once
// The program's answers to SITE EXEC, SITE MSG and SITE PSWD: each records the session's action,
// writes its log line and leaves the reply the engine sends.
//
// SITE EXEC starts a program of the server machine (the account needs `allowsiteexec`): the
// parameters are split into words (quotes keep blanks in a word) and started without a shell,
// not waited for. SITE PSWD changes the session's own account password; no log line carries a
// password.
//
// Threads: every handler runs on the session's network loop. The handlers keep no state.

#include <string>

#include "ftp/engine/ftp_server.hpp"
#include "ftp/policy/shared_lists.hpp"

namespace korvel::ftp::policy {

class SitePolicy {
public:
    explicit SitePolicy(SharedLists lists);
    SitePolicy(const SitePolicy&) = delete;
    SitePolicy& operator=(const SitePolicy&) = delete;

    // Assigns the handlers below (so FEAT lists EXEC, MSG and PSWD; the engine must not be running).
    void assign(engine::TFtpServer& server);

    void OnSiteExec(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& params,
                    std::string& answer);
    void OnSiteMsg(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& params,
                   std::string& answer);
    // "SITE PSWD <old> <new>": both words split at the word separators of tokens.hpp.
    void OnSitePaswd(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& params,
                     std::string& answer);

private:
    void log(const engine::TFtpCtrlSocket& client, const std::string& text);

    SharedLists lists_;
};

// The text without its CR LF pairs, as the log lines show parameters.
std::string without_line_breaks(std::string text);

}  // namespace korvel::ftp::policy
