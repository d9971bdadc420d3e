#include "ftp/policy/site_policy.hpp"

#include <memory>

#include "accounts/account_store.hpp"
#include "ftp/engine/dir_listing.hpp"
#include "ftp/engine/hook_deferral.hpp"
#include "ftp/policy/tokens.hpp"
#include "logging/log_buffer.hpp"
#include "platform/process_start.hpp"

namespace korvel::ftp::policy {

using engine::TFtpCtrlSocket;
using engine::TFtpServer;

std::string without_line_breaks(std::string text)
{
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 2);
    return text;
}

SitePolicy::SitePolicy(SharedLists lists) : lists_(lists) {}

void SitePolicy::assign(TFtpServer& server)
{
    server.OnSiteExec = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& p, std::string& a) {
        OnSiteExec(s, c, p, a);
    };
    server.OnSiteMsg = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& p, std::string& a) {
        OnSiteMsg(s, c, p, a);
    };
    server.OnSitePaswd = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& p, std::string& a) {
        OnSitePaswd(s, c, p, a);
    };
}

void SitePolicy::log(const TFtpCtrlSocket& client, const std::string& text)
{
    logging::addsystemlog(user_prefix(lists_.accounts, client.ClientKey(), client.UserName()) + text);
}

void SitePolicy::OnSiteExec(TFtpServer&, TFtpCtrlSocket& client, std::string& params, std::string& answer)
{
    auto& accounts = lists_.accounts;
    const std::string key = client.ClientKey();
    accounts.setclientaction(key, "EXEC", params);
    const std::string command = without_line_breaks(params);
    if (!accounts.cansiteexec(key, client.UserName(), client.PassWord())) {
        log(client, "Not allowed to run " + command);
        answer = "501 Not allowed to run program";
        return;
    }
    // Words, never a shell: no character of the parameters can start another command. The start
    // (a fork and an exec) runs on the worker pool.
    auto started = std::make_shared<bool>(false);
    client.Defer().after_work(
        [words = engine::split_quoted_words(params), started] { *started = platform::start_program(words); },
        [this, command, started](TFtpCtrlSocket& session, engine::HookOutcome& outcome) {
            if (!*started) {
                log(session, "Failed to run " + command);
                outcome.answer = "501 Failed to run program";
                return;
            }
            log(session, "Command executed: " + command);
            outcome.answer = "200 Command executed succesfully.";
        });
}

void SitePolicy::OnSiteMsg(TFtpServer&, TFtpCtrlSocket& client, std::string& params, std::string& answer)
{
    lists_.accounts.setclientaction(client.ClientKey(), "MSG", params);
    log(client, "Site message: \"" + without_line_breaks(params) + "\"");
    answer = "200 Noted OK";
}

void SitePolicy::OnSitePaswd(TFtpServer&, TFtpCtrlSocket& client, std::string& params, std::string&)
{
    auto& accounts = lists_.accounts;
    // The action only: the parameters never reach the "Active Clients" view.
    accounts.updateclient(client.ClientKey(), {}, {}, {}, "PASWD");
    const Token old_password = nexttoken(params, kWordSeparators);
    const Token new_password = nexttoken(old_password.rest, kWordSeparators);
    // A password cannot hold a separator: text after the second word means the new password was
    // cut in two, and setting its first piece would leave the user a password they never chose.
    const bool whole = !new_password.token.empty() && new_password.rest.empty();
    // Verifying the old password and hashing the new one cost tens of milliseconds: the worker
    // pool does it, the answer comes on the session's loop.
    auto changed = std::make_shared<bool>(false);
    client.Defer().after_work(
        [&accounts, whole, user = client.UserName(), old_word = old_password.token, new_word = new_password.token,
         changed] { *changed = whole && accounts.changepassword(user, old_word, new_word); },
        [this, changed](TFtpCtrlSocket& session, engine::HookOutcome& outcome) {
            log(session, *changed ? "Password changed" : "Failed to change password");
            outcome.answer = *changed ? "200 Password changed" : "501 Failed to change password";
        });
}

}  // namespace korvel::ftp::policy
