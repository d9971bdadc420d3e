#include "ftp/policy/access_policy.hpp"

#include "accounts/account_store.hpp"
#include "ftp/policy/path_mapping.hpp"
#include "logging/log_buffer.hpp"

namespace korvel::ftp::policy {

using accounts::AccountStore;
using engine::TFtpCtrlSocket;
using engine::TFtpServer;

AccessPolicy::AccessPolicy(SharedLists lists) : lists_(lists) {}

void AccessPolicy::assign(TFtpServer& server)
{
    server.OnValidateGet = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& p, bool& a) {
        OnValidateGet(s, c, p, a);
    };
    server.OnValidatePut = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& p, bool& a) {
        OnValidatePut(s, c, p, a);
    };
    server.OnValidateDele = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& p, bool& a) {
        OnValidateDele(s, c, p, a);
    };
    server.OnValidateRmd = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& p, bool& a) {
        OnValidateRmd(s, c, p, a);
    };
    server.OnValidateRnTo = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& p, bool& a) {
        OnValidateRnTo(s, c, p, a);
    };
    server.OnValidateMfmt = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& p, bool& a) {
        OnValidateMfmt(s, c, p, a);
    };
    server.OnChangeDirectory = [this](TFtpServer& s, TFtpCtrlSocket& c, const std::string& d, bool& a) {
        OnChangeDirectory(s, c, d, a);
    };
    server.OnMakeDirectory = [this](TFtpServer& s, TFtpCtrlSocket& c, const std::string& d, bool& a) {
        OnMakeDirectory(s, c, d, a);
    };
    server.OnGetFactsRights = [this](TFtpServer& s, TFtpCtrlSocket& c, const std::string& d, engine::FactsRights& r) {
        OnGetFactsRights(s, c, d, r);
    };
}

bool AccessPolicy::decide(TFtpCtrlSocket& client, const std::string& path, bool preset, std::string_view action,
                          Check check, std::string_view refusal, LastLink last)
{
    auto& accounts = lists_.accounts;
    const std::string key = client.ClientKey();
    const std::string& user = client.UserName();
    const std::string& password = client.PassWord();
    bool allowed = false;
    // The engine hands over the mapped path; its area picks the home or the virtual rights, and a
    // path outside both is refused without asking the check.
    if (accounts.touchaccount(key, user, password, action, path) && preset) {
        const ResolvedPath resolved = CheckForVirtualDirs(accounts, user, password, path, client.HomeDir(), last);
        if (resolved.reachable()) allowed = (accounts.*check)(key, user, password, resolved.invirtual(), path);
    }
    if (!allowed && minor_lines(lists_.settings))
        logging::addsystemlog(session_prefix(accounts, key) + ", " + user + "> Not allowed to " + std::string(refusal) +
                              " " + path);
    return allowed;
}

void AccessPolicy::OnValidateGet(TFtpServer&, TFtpCtrlSocket& client, std::string& file_path, bool& allowed)
{
    // Not handled here yet: the download auto-ban, the wait for a missing file and the download
    // log line.
    allowed = decide(client, file_path, allowed, "GET", &AccountStore::candownload, "download file");
}

void AccessPolicy::OnValidatePut(TFtpServer&, TFtpCtrlSocket& client, std::string& file_path, bool& allowed)
{
    // Not handled here yet: the disk quota of the home tree and the upload log line.
    allowed = decide(client, file_path, allowed, "PUT", &AccountStore::canupload, "upload file");
}

void AccessPolicy::OnValidateDele(TFtpServer&, TFtpCtrlSocket& client, std::string& file_path, bool& allowed)
{
    // Not handled here yet: the wait for a missing file and the delete log line.
    allowed = decide(client, file_path, allowed, "DELETE", &AccountStore::candeletefile, "delete file", LastLink::entry);
}

void AccessPolicy::OnValidateRmd(TFtpServer&, TFtpCtrlSocket& client, std::string& file_path, bool& allowed)
{
    // Not handled here yet: the directory auto-ban and the removal log line.
    allowed = decide(client, file_path, allowed, "RMDIR", &AccountStore::candeletedirectory, "remove directory", LastLink::entry);
}

void AccessPolicy::OnValidateRnTo(TFtpServer&, TFtpCtrlSocket& client, std::string& file_path, bool& allowed)
{
    allowed = decide(client, file_path, allowed, "RENAME", &AccountStore::canrename, "rename", LastLink::entry);
}

void AccessPolicy::OnValidateMfmt(TFtpServer&, TFtpCtrlSocket& client, std::string& file_path, bool& allowed)
{
    // Changing a file's time needs the rename right; the client entry shows MFMT, then the
    // check's RENAME.
    allowed = decide(client, file_path, allowed, "MFMT", &AccountStore::canrename, "modify");
}

void AccessPolicy::OnChangeDirectory(TFtpServer&, TFtpCtrlSocket& client, const std::string& directory, bool& allowed)
{
    // Not handled here yet: the wait for a missing directory, its auto-ban and the change log line
    // (the engine's own existence check answers a missing directory meanwhile).
    allowed = decide(client, directory, allowed, "CHDIR", &AccountStore::canchangedirectory, "change directory");
}

void AccessPolicy::OnMakeDirectory(TFtpServer&, TFtpCtrlSocket& client, const std::string& directory, bool& allowed)
{
    // Not handled here yet: the directory auto-ban and its records, and the creation log line.
    allowed = decide(client, directory, allowed, "MKDIR", &AccountStore::canmakedirectory, "make directory", LastLink::entry);
}

void AccessPolicy::OnGetFactsRights(TFtpServer&, TFtpCtrlSocket& client, const std::string&,
                                    engine::FactsRights& rights)
{
    // Not handled here yet: directory control and virtual directories (the home rights apply).
    const accounts::TFtpAllos allos = lists_.accounts.gethomeallos(client.UserName(), client.PassWord());
    rights.download = allos.download;
    rights.upload = allos.upload;
    rights.rename = allos.rename;
    rights.delete_file = allos.deletefile;
    rights.delete_directory = allos.deletedirectory;
    rights.make_directory = allos.makedirectory;
    rights.change_directory = allos.changedirectory;
}

}  // namespace korvel::ftp::policy
