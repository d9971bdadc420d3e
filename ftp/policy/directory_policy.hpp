#pragma once
// The program's answers to the engine's path and directory hooks: every path a client names is
// mapped here (home tree and virtual directories, see path_mapping.hpp), and a path outside both
// is left unmapped, so the engine's home test refuses it; the change-directory decision with its
// log lines and auto-ban; the listing hooks, which hide what the account may not see and add the
// virtual directories to the detailed listing of the home root.
//
// Threads: every handler runs on the session's network loop. The handlers keep no state; the
// shared lists take their own locks.

#include <string>

#include "ftp/engine/ftp_server.hpp"
#include "ftp/policy/shared_lists.hpp"

namespace korvel::ftp::policy {

class DirectoryPolicy {
public:
    explicit DirectoryPolicy(SharedLists lists);
    DirectoryPolicy(const DirectoryPolicy&) = delete;
    DirectoryPolicy& operator=(const DirectoryPolicy&) = delete;

    // Assigns the handlers below to the engine's hooks (the engine must not be running).
    void assign(engine::TFtpServer& server);

    // The physical path of `file_name` seen from `directory` (the session's form: home directory,
    // virtual names, folders), or nothing when it lies outside the home tree and the virtual
    // directories. The engine's home test asks with the file name "?" and `directory` the
    // resolved path to test: the answer then says whether that path itself is reachable.
    void OnBuildFilePath(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, const std::string& directory,
                         const std::string& file_name, std::string& new_file_name);

    // CWD and CDUP to `directory` (the new current directory in the session's form). Refuses with
    // "Not allowed to change directory" (outside, or no right), "Directory does not exist", or
    // "Banned" when missing directories have banned the address.
    void OnChangeDirectory(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, const std::string& directory,
                           bool& allowed);

    // Before a listing of `directory` (the command's path argument): an empty listing for a path
    // outside the tree, and for a detailed listing whose directory control hides the contents.
    void OnBuildDirectory(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& directory,
                          bool detailed);
    // After a detailed listing made while the session stands in its home root: one folder line per
    // virtual directory, in the listing's format.
    void OnAlterDirectory(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& directory,
                          bool detailed);

    // The "perm" fact of MLSD and MLST: what the account may do in `directory` (the listed folder),
    // with the rights of its area and its directory control; nothing outside the tree. No log line
    // and no client entry change: listing a folder is no attempt at any of these operations.
    void OnGetFactsRights(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, const std::string& directory,
                          engine::FactsRights& rights);

private:
    SharedLists lists_;
};

// The listing line of a virtual directory `name` (a read-only folder with the time `now`, in seconds
// since the epoch) in the format of `type`, with CR LF.
std::string virtual_directory_line(const std::string& name, engine::TListType type, long long now);

}  // namespace korvel::ftp::policy
