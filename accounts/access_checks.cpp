// The per-operation access decisions: the account's right for the area, narrowed by directory
// control and, for uploads, the refused-extension list.
#include "accounts/account_store.hpp"
#include "accounts/directory_access.hpp"
#include "common/list_text.hpp"

namespace korvel::accounts {

namespace {

// The extension of the path's file name, dot included; empty when the name has none.
std::string_view extension_of(std::string_view path)
{
    // Only the part after the last '/' is searched, so a dot in a directory name is ignored:
    // "/pub/a.tar.gz" gives ".gz", "/pub/v1.2/readme" gives empty, and ".profile" gives the whole
    // name.
    const auto slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Equal when only the case of the letters a to z differs.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    // Different lengths fail at once; every other byte, including non-ASCII ones, must match
    // exactly, so ".EXE" equals ".exe" but no accented letter is folded.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// Returns the flag letters that directory control gives the account for path; callers test single
// letters such as 'd' or 's' with find.
std::string AccountStore::directory_flags(const TFtpUserData& account, std::string_view path)
{
    return directoryaccess(account.directorycontrol, path, debugtrace_);
}

// Shared by the seven can* checks. Under lock_, the matched account's right is read from the home
// or virtual area through the member pointer; for example, &TFtpAllos::upload with invirtual true
// reads VirtualAllos.upload. When directory control is on, the right is kept only if the path's
// flags contain letter. A matched account gets lastaccess stamped, word recorded as its action and
// the store marked changed. updateclient runs even when user and password match no account, and
// that case returns false.
bool AccountStore::operation_check(std::string_view key, std::string_view user, std::string_view password,
                                   bool invirtual, std::string_view path, Right right, char letter,
                                   std::string_view word)
{
    std::lock_guard guard(lock_);
    const int i = findaccount(user, password);
    bool result = false;
    if (i >= 0) {
        TFtpUserData& a = accounts_[i];
        result = (invirtual ? a.VirtualAllos : a.HomeAllos).*right;
        if (result && a.directorycontrol_enabled)
            result = directory_flags(a, path).find(letter) != std::string::npos;
        a.lastaccess = common::now_tdatetime();
        a.action = word;
        mark_changed();
    }
    updateclient(key, user, password, {}, word);
    return result;
}

bool AccountStore::candownload(std::string_view key, std::string_view user, std::string_view password,
                               bool invirtual, std::string_view path)
{
    return operation_check(key, user, password, invirtual, path, &TFtpAllos::download, 'd', "GET");
}

// Uploads get one extra rule before the shared check: a file whose extension equals any non-empty
// filecontrol entry, ignoring ASCII case, is refused at once, without recording access or calling
// updateclient. Example: list ".exe;" and path "/in/Setup.EXE" give false.
bool AccountStore::canupload(std::string_view key, std::string_view user, std::string_view password,
                             bool invirtual, std::string_view path)
{
    std::lock_guard guard(lock_);
    if (const int i = findaccount(user, password); i >= 0) {
        const std::string_view extension = extension_of(path);
        // Empty entries are skipped because an empty entry would equal the empty extension of
        // every file without a dot.
        for (const std::string& refused : common::split_list(accounts_[i].filecontrol))
            if (!refused.empty() && same_ignoring_ascii_case(refused, extension)) return false;
    }
    return operation_check(key, user, password, invirtual, path, &TFtpAllos::upload, 'u', "PUT");
}

bool AccountStore::canrename(std::string_view key, std::string_view user, std::string_view password,
                             bool invirtual, std::string_view path)
{
    return operation_check(key, user, password, invirtual, path, &TFtpAllos::rename, 'n', "RENAME");
}

bool AccountStore::canchangedirectory(std::string_view key, std::string_view user, std::string_view password,
                                      bool invirtual, std::string_view path)
{
    return operation_check(key, user, password, invirtual, path, &TFtpAllos::changedirectory, 'c', "CHDIR");
}

bool AccountStore::canmakedirectory(std::string_view key, std::string_view user, std::string_view password,
                                    bool invirtual, std::string_view path)
{
    return operation_check(key, user, password, invirtual, path, &TFtpAllos::makedirectory, 'm', "MKDIR");
}

bool AccountStore::candeletefile(std::string_view key, std::string_view user, std::string_view password,
                                 bool invirtual, std::string_view path)
{
    return operation_check(key, user, password, invirtual, path, &TFtpAllos::deletefile, 'e', "DELETE");
}

bool AccountStore::candeletedirectory(std::string_view key, std::string_view user, std::string_view password,
                                      bool invirtual, std::string_view path)
{
    return operation_check(key, user, password, invirtual, path, &TFtpAllos::deletedirectory, 'r', "RMDIR");
}

// SITE EXEC depends only on the account's allowsiteexec flag; no area right or directory control
// is consulted, but access is recorded as in operation_check.
bool AccountStore::cansiteexec(std::string_view key, std::string_view user, std::string_view password)
{
    std::lock_guard guard(lock_);
    const int i = findaccount(user, password);
    bool result = false;
    if (i >= 0) {
        result = accounts_[i].allowsiteexec;
        accounts_[i].lastaccess = common::now_tdatetime();
        accounts_[i].action = "EXEC";
        mark_changed();
    }
    updateclient(key, user, password, {}, "EXEC");
    return result;
}

// updateclient runs before the result is known, so unknown credentials are reported too; only a
// matched account marks the store changed, and its enabled flag is returned.
bool AccountStore::accountenabled(std::string_view key, std::string_view user, std::string_view password)
{
    std::lock_guard guard(lock_);
    const int i = findaccount(user, password);
    updateclient(key, user, password, {}, "LOGIN");
    if (i < 0) return false;
    mark_changed();
    return accounts_[i].enabled;
}

// Inverse sense: true hides. Unknown credentials hide everything and an account without directory
// control hides nothing; otherwise the 's' letter of the directory's flags decides. The hidefiles
// right is not consulted and no access is recorded.
bool AccountStore::hidelisting(std::string_view, std::string_view user, std::string_view password,
                               std::string_view directory)
{
    std::lock_guard guard(lock_);
    const int i = findaccount(user, password);
    if (i < 0) return true;
    const TFtpUserData& a = accounts_[i];
    if (!a.directorycontrol_enabled) return false;
    return directory_flags(a, directory).find('s') != std::string::npos;
}

// Read-only counterpart of operation_check for all seven rights at once. It uses the same area
// choice and the same letter per right, but stamps no access and calls no updateclient. Unknown
// credentials give an all-false TFtpAllos; hidefiles and belowhome are returned as stored.
TFtpAllos AccountStore::rightsfor(std::string_view user, std::string_view password, bool invirtual,
                                  std::string_view directory)
{
    std::lock_guard guard(lock_);
    const int i = findaccount(user, password);
    if (i < 0) return {};
    const TFtpUserData& a = accounts_[i];
    TFtpAllos rights = invirtual ? a.VirtualAllos : a.HomeAllos;
    if (!a.directorycontrol_enabled) return rights;
    const std::string letters = directoryaccess(a.directorycontrol, directory);
    const auto has = [&](char letter) { return letters.find(letter) != std::string::npos; };
    rights.download = rights.download && has('d');
    rights.upload = rights.upload && has('u');
    rights.rename = rights.rename && has('n');
    rights.changedirectory = rights.changedirectory && has('c');
    rights.makedirectory = rights.makedirectory && has('m');
    rights.deletefile = rights.deletefile && has('e');
    rights.deletedirectory = rights.deletedirectory && has('r');
    return rights;
}

}  // namespace korvel::accounts
