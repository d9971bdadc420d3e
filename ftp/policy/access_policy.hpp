#pragma once
// The access decision every checked operation shares: an operation goes ahead only when the path
// is reachable (home tree or virtual directory, see path_mapping.hpp) AND the session's account
// holds the right for it in that area (AccountStore's checks, which also apply the account's
// directory control and upload extension list). Downloads and uploads decide with it in
// TransferPolicy, the file and directory operations in FileOperations and DirectoryPolicy.
//
// The account is found again on every call by the session's `UserName` and `PassWord`; after a
// login these look-ups are answered from the account store's password cache, so the decision is
// cheap enough for the session's network loop, where the engine calls the handlers.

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

}  // namespace korvel::ftp::policy
