#pragma once
// The access decision every checked operation shares, and the program's answers to the engine's
// validation hooks for downloads and uploads: each lets a transfer go ahead only when the path
// is reachable (home tree or virtual directory, see path_mapping.hpp) AND the session's account
// holds the right for it in that area (AccountStore's checks, which also apply the account's
// directory control and upload extension list). A refusal leaves `Allowed` false, so the engine
// answers with its own refusal reply, and adds the minor log line
// "<host>> <client key>, <user>> Not allowed to ... <path>".
//
// The account is found again on every call by the session's `UserName` and `PassWord`; after a
// login these look-ups are answered from the account store's password cache, so the handlers are
// cheap enough for the session's network loop, where the engine calls them.

#include <string>
#include <string_view>

#include "ftp/engine/ftp_server.hpp"
#include "ftp/policy/path_mapping.hpp"
#include "ftp/policy/shared_lists.hpp"

namespace korvel::ftp::policy {

using AccessCheck = bool (accounts::AccountStore::*)(std::string_view key, std::string_view user,
                                                     std::string_view password, bool invirtual,
                                                     std::string_view path);

// `touchaccount` records `action` and the path on the session's client entry; a path the engine's
// home test refused (`preset` false), or one outside the tree, stays refused without asking
// `check`; otherwise `check` decides with the rights of the path's area.
bool operation_allowed(accounts::AccountStore& accounts, engine::TFtpCtrlSocket& client, const std::string& path,
                       bool preset, std::string_view action, AccessCheck check, LastLink last);

class AccessPolicy {
public:
    explicit AccessPolicy(SharedLists lists);
    AccessPolicy(const AccessPolicy&) = delete;
    AccessPolicy& operator=(const AccessPolicy&) = delete;

    // Assigns the handlers below to the engine's hooks (the engine must not be running).
    void assign(engine::TFtpServer& server);

    // ---- handlers, one per hook; `allowed` arrives as the engine's home test ----
    void OnValidateGet(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& file_path,
                       bool& allowed);  // RETR
    void OnValidatePut(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& file_path,
                       bool& allowed);  // STOR, APPE, STOU

private:
    // operation_allowed, and on a refusal the minor line "... Not allowed to " + `refusal` + " " + path.
    bool decide(engine::TFtpCtrlSocket& client, const std::string& path, bool preset, std::string_view action,
                AccessCheck check, std::string_view refusal);

    SharedLists lists_;
};

}  // namespace korvel::ftp::policy
