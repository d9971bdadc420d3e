#include "ftp/policy/directory_policy.hpp"

#include "accounts/account_store.hpp"
#include "ftp/policy/path_mapping.hpp"

namespace korvel::ftp::policy {

using engine::TFtpCtrlSocket;
using engine::TFtpServer;

namespace {

// Commands that work on a directory entry itself: a link there is not followed.
LastLink last_link_rule(std::uint8_t command)
{
    switch (command) {
    case engine::cmd::DELE:
    case engine::cmd::RMD:
    case engine::cmd::RNFR:
    case engine::cmd::RNTO:
    case engine::cmd::MKD: return LastLink::entry;
    default: return LastLink::follow;
    }
}

}  // namespace

DirectoryPolicy::DirectoryPolicy(SharedLists lists) : lists_(lists) {}

void DirectoryPolicy::assign(TFtpServer& server)
{
    server.OnBuildFilePath = [this](TFtpServer& s, TFtpCtrlSocket& c, const std::string& d, const std::string& f,
                                    std::string& n) { OnBuildFilePath(s, c, d, f, n); };
}

void DirectoryPolicy::OnBuildFilePath(TFtpServer&, TFtpCtrlSocket& client, const std::string& directory,
                                      const std::string& file_name, std::string& new_file_name)
{
    const std::string& home = client.HomeDir();
    const LastLink last = last_link_rule(client.CurCmdType);
    auto& accounts = lists_.accounts;
    if (file_name == "?") {
        // The home test of a resolved path: the path itself must be reachable, not only a name
        // beside it (a link in its last component may lead out).
        const ResolvedPath self = CheckForVirtualDirs(accounts, client.UserName(), client.PassWord(),
                                                      join_session_path(directory, "", home), home, last);
        if (!self.reachable()) return;
    }
    const ResolvedPath resolved = CheckForVirtualDirs(accounts, client.UserName(), client.PassWord(),
                                                      join_session_path(directory, file_name, home), home, last);
    if (resolved.reachable()) new_file_name = resolved.path;
}

}  // namespace korvel::ftp::policy
