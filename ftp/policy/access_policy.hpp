#pragma once
// The program's answers to the engine's validation hooks for downloads, uploads, deletions,
// renames, time changes, new directories and directory changes: each lets an operation go ahead
// only when the engine's own home test passed AND the session's account holds the right for it
// (AccountStore's checks, which also apply the account's directory control and upload extension
// list). A refusal leaves `Allowed` false, so the engine answers with its own refusal reply, and
// adds the minor log line "<host>> <client key>, <user>> Not allowed to ... <path>".
//
// The account is found again on every call by the session's `UserName` and `PassWord`; after a
// login these look-ups are answered from the account store's password cache, so the handlers are
// cheap enough for the session's network loop, where the engine calls them.
//
// RNFR has no handler: naming the source of a rename needs no right beyond the engine's home test;
// RNTO checks the rename right on the new name.

#include <string>
#include <string_view>

#include "ftp/engine/ftp_server.hpp"
#include "ftp/policy/path_mapping.hpp"
#include "ftp/policy/shared_lists.hpp"

namespace korvel::ftp::policy {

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
    void OnValidateDele(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& file_path,
                        bool& allowed);
    void OnValidateRmd(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& file_path,
                       bool& allowed);
    void OnValidateRnTo(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& file_path,
                        bool& allowed);
    void OnValidateMfmt(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& file_path,
                        bool& allowed);  // MFMT and MDTM when they set a time
    void OnChangeDirectory(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, const std::string& directory,
                           bool& allowed);  // CWD, CDUP
    void OnMakeDirectory(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, const std::string& directory,
                         bool& allowed);
    // The "perm" fact of MLSD and MLST: what the account may do in its home tree. No log line, no
    // client entry change: listing a folder is no attempt at any of these operations.
    void OnGetFactsRights(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, const std::string& directory,
                          engine::FactsRights& rights);

private:
    using Check = bool (accounts::AccountStore::*)(std::string_view, std::string_view, std::string_view, bool,
                                                   std::string_view);
    // The decision shared by every handler: `touchaccount` records `action` and the path on the
    // session's client entry; a preset refusal stays a refusal; otherwise `check` decides.
    // A refusal adds the minor line "... Not allowed to " + `refusal` + " " + path.
    bool decide(engine::TFtpCtrlSocket& client, const std::string& path, bool preset, std::string_view action,
                Check check, std::string_view refusal, LastLink last = LastLink::follow);

    SharedLists lists_;
};

}  // namespace korvel::ftp::policy
