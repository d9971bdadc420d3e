#pragma once
// The program's answers to the engine's path and directory hooks: every path a client names is
// mapped here (home tree and virtual directories, see path_mapping.hpp), and a path outside both
// is left unmapped, so the engine's home test refuses it.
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
    // directories. The engine's home test asks with the file name "?" and `directory` the path
    // to test: both must then be reachable.
    void OnBuildFilePath(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, const std::string& directory,
                         const std::string& file_name, std::string& new_file_name);

private:
    SharedLists lists_;
};

}  // namespace korvel::ftp::policy
