#include "ftp/policy/directory_policy.hpp"

#include <sys/stat.h>

#include <chrono>
#include <ctime>

#include "accounts/account_store.hpp"
#include "ftp/engine/dir_listing.hpp"
#include "ftp/engine/file_stream.hpp"
#include "ftp/engine/hook_deferral.hpp"
#include "ftp/policy/path_mapping.hpp"
#include "logging/log_buffer.hpp"

namespace korvel::ftp::policy {

using engine::HookRefusal;
using engine::TFtpCtrlSocket;
using engine::TFtpServer;
using logging::addsystemlog;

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

bool is_directory(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The directory a listing of `path` shows, ending with "/": the path itself when it names a
// directory, else the directory its file name or mask lies in.
std::string listed_directory(const std::string& path)
{
    if (path.ends_with('/')) return path;
    if (is_directory(path)) return path + "/";
    return path.substr(0, path.rfind('/') + 1);
}

}  // namespace

std::string virtual_directory_line(const std::string& name, engine::TListType type, long long now)
{
    engine::TSearchRec rec;
    rec.name = name;
    rec.directory = true;
    rec.read_only = true;
    rec.modify_time = rec.create_time = static_cast<std::time_t>(now);
    const std::string safe = engine::listing_safe_name(name);
    if (type == engine::TListType::ListTypeFacts) return engine::FormatFactsDirEntry(rec, safe) + "\r\n";
    std::tm local{};
    const std::time_t when = rec.modify_time;
    localtime_r(&when, &local);
    return engine::FormatUnixDirEntry(rec, safe, local.tm_year + 1900);
}

DirectoryPolicy::DirectoryPolicy(SharedLists lists) : lists_(lists) {}

void DirectoryPolicy::assign(TFtpServer& server)
{
    server.OnBuildFilePath = [this](TFtpServer& s, TFtpCtrlSocket& c, const std::string& d, const std::string& f,
                                    std::string& n) { OnBuildFilePath(s, c, d, f, n); };
    server.OnChangeDirectory = [this](TFtpServer& s, TFtpCtrlSocket& c, const std::string& d, bool& a) {
        OnChangeDirectory(s, c, d, a);
    };
    server.OnBuildDirectory = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& d, bool detailed) {
        OnBuildDirectory(s, c, d, detailed);
    };
    server.OnAlterDirectory = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& d, bool detailed) {
        OnAlterDirectory(s, c, d, detailed);
    };
    server.OnGetFactsRights = [this](TFtpServer& s, TFtpCtrlSocket& c, const std::string& d,
                                     engine::FactsRights& r) { OnGetFactsRights(s, c, d, r); };
    // OnAddVirtFiles stays unassigned: the program adds no entries to a scan (the virtual
    // directories come as lines of their own, OnAlterDirectory).
}

void DirectoryPolicy::OnBuildFilePath(TFtpServer&, TFtpCtrlSocket& client, const std::string& directory,
                                      const std::string& file_name, std::string& new_file_name)
{
    // The engine's home test of a resolved path asks with the name "?" beside it: the path itself
    // is tested, since a link in its last component may lead out. (A real file named "?" is
    // mapped all the same, and its own home test then tests it.)
    const bool home_test = file_name == "?";
    const ResolvedPath resolved =
        check_session_path(lists_.accounts, client,
                           join_session_path(directory, home_test ? "" : file_name, client.HomeDir()),
                           last_link_rule(client.CurCmdType));
    if (!resolved.reachable()) return;
    new_file_name = resolved.path;
    if (home_test) new_file_name += directory.ends_with('/') && !resolved.path.ends_with('/') ? "/?" : "?";
}

void DirectoryPolicy::OnChangeDirectory(TFtpServer&, TFtpCtrlSocket& client, const std::string& directory,
                                        bool& allowed)
{
    auto& accounts = lists_.accounts;
    const std::string key = client.ClientKey();
    const std::string& user = client.UserName();
    const std::string& password = client.PassWord();
    const ResolvedPath resolved = check_session_path(accounts, client, directory);
    bool may = false;
    if (accounts.touchaccount(key, user, password, "CHDIR", directory) && allowed && resolved.reachable())
        may = accounts.canchangedirectory(key, user, password, resolved.invirtual(), resolved.path);
    const bool minor = minor_lines(lists_.settings);
    if (!may) {
        if (minor) addsystemlog(user_prefix(accounts, key, user) + "Not allowed to change directory " + directory);
        throw HookRefusal("Not allowed to change directory");
    }
    // The answer, once the directory is there or the wait is over (on the session's loop).
    const auto finish = [this, resolved, minor](bool exists, TFtpCtrlSocket& session, bool& result) {
        const std::string prefix = user_prefix(lists_.accounts, session.ClientKey(), session.UserName());
        if (!exists) {
            if (minor)
                addsystemlog(prefix + (resolved.invirtual() ? "Virtual directory doesn't exist " : "Directory doesn't exist ") +
                             resolved.path);
            if (directory_autoban(lists_, session.PeerAddr(), "autoban (chdir)")) {
                if (minor) addsystemlog(prefix + "AutoBan (make or change directory)");
                throw HookRefusal("Banned");
            }
            throw HookRefusal("Directory does not exist");
        }
        result = true;
        if (minor)
            addsystemlog(prefix + (resolved.invirtual() ? "Change virtual directory " : "Change directory ") +
                         resolved.path);
    };
    if (is_directory(resolved.path)) return finish(true, client, allowed);
    // A directory that is not there yet may still be arriving (a client that made it on another
    // connection): look again every 10 ms for 5 s, while this session alone waits.
    client.Defer().wait_for([path = resolved.path] { return is_directory(path); }, std::chrono::milliseconds(5000),
                            std::chrono::milliseconds(10),
                            [finish](bool exists, TFtpCtrlSocket& session, engine::HookOutcome& outcome) {
                                finish(exists, session, outcome.allowed);
                            });
}

void DirectoryPolicy::OnBuildDirectory(TFtpServer&, TFtpCtrlSocket& client, std::string& directory, bool detailed)
{
    auto& accounts = lists_.accounts;
    const std::string& home = client.HomeDir();
    const ResolvedPath resolved =
        check_session_path(accounts, client, join_session_path(client.Directory(), directory, home));
    // The directory control entries name physical folders: they are matched with the listed one.
    if (!resolved.reachable() ||
        (detailed && accounts.hidelisting(client.ClientKey(), client.UserName(), client.PassWord(),
                                          listed_directory(resolved.path))))
        client.DataStream = std::make_unique<engine::TMemoryStream>();
}

void DirectoryPolicy::OnAlterDirectory(TFtpServer&, TFtpCtrlSocket& client, std::string&, bool detailed)
{
    // The lines depend on where the session stands, not on the directory listed.
    if (!detailed || client.Directory() != client.HomeDir()) return;
    auto& accounts = lists_.accounts;
    if (!accounts.touchaccount(client.ClientKey(), client.UserName(), client.PassWord(), {}, {})) return;
    const auto dirs = parse_virtual_dirs(accounts.getvirtualdirs(client.UserName(), client.PassWord()));
    if (dirs.empty()) return;
    // SITE CMLSD sends its facts on the control connection, each line in its reply frame.
    const bool framed = client.CurCmdType == engine::cmd::SITE_CMLSD || client.CurCmdType == engine::cmd::XCMLSD;
    const long long now = static_cast<long long>(std::time(nullptr));
    std::string lines;
    for (const VirtualDir& dir : dirs) {
        if (framed) lines += "250-";
        lines += virtual_directory_line(dir.name, client.DirListType, now);
    }
    engine::DataStreamWriteString(client, lines, client.CurrentCodePage());
}

void DirectoryPolicy::OnGetFactsRights(TFtpServer&, TFtpCtrlSocket& client, const std::string& directory,
                                       engine::FactsRights& rights)
{
    auto& accounts = lists_.accounts;
    const ResolvedPath resolved = check_session_path(accounts, client, directory);
    accounts::TFtpAllos allos;  // nothing, unless the folder is reachable and the account found
    if (resolved.reachable())
        allos = accounts.rightsfor(client.UserName(), client.PassWord(), resolved.invirtual(), directory);
    rights.download = allos.download;
    rights.upload = allos.upload;
    rights.rename = allos.rename;
    rights.delete_file = allos.deletefile;
    rights.delete_directory = allos.deletedirectory;
    rights.make_directory = allos.makedirectory;
    rights.change_directory = allos.changedirectory;
}

}  // namespace korvel::ftp::policy
