#pragma once
// The accounts list, the active-client list and the access checks, under ONE re-entrant lock (the
// account lock). One object, created by the program and passed by reference to its users.
// Every public operation takes the lock for its whole run and hands out copies; operations call
// one another while holding it. Callable from any thread.
//
// Accounts are identified by user name AND password: two accounts may share a name when their
// passwords differ. "Anonymous" always exists, matches any password and cannot be deleted.
//
// Passwords and threads
// ---------------------
// `pass` is kept in stored form: an argon2id hash (common/password_hash), a legacy plain value
// read from an old file (compared as plain text; hashed by the next `saveaccounts`), or empty
// ("no password": only the empty password matches). Verifying a hash costs tens of milliseconds,
// so the store remembers every verified (stored form, plain password) pair in a PasswordCache as
// a keyed digest (never the password). The flow for a login:
//
//   1. the session policy calls `verify_login(user, password)` on a WORKER thread; it runs the
//      slow verifications (outside the account lock) for the accounts `findaccount` would consult
//      and records their outcome;
//   2. back on the network thread, `touchaccount`, `accountenabled`, `gethome` and every later
//      check of the session call `findaccount`, which now only computes one keyed BLAKE2b digest
//      per same-named account and finds the outcome in the cache.
//
// `findaccount` never hashes: a (stored hash, password) pair the cache does not know counts as no
// match, so argon2id never runs under the account lock nor on a network thread. A pair is unknown
// only when nobody verified it: a password an administrator replaced while a session of it was
// logged in (that session's checks then fail, as they must), or a pair the cache evicted after
// long disuse (the session logs in again). Whoever meets a pair for the first time calls
// `verify_login` first, off the network threads. Operations that hash a NEW password
// (`addaccount`, `modifyaccount` with a new password, `changepassword`, `saveaccounts` of legacy
// values) are slow too: call them off the network threads. They hash outside the lock, so other
// sessions are not held up meanwhile.
//
// Lock order: a caller holding the checksum-cache lock may call in (getclienthost); this object
// never calls out to another locked list while holding its lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_data.hpp"
#include "accounts/password_cache.hpp"
#include "common/datetime.hpp"

namespace korvel::accounts {

// Outcome of a change to the account found by its name.
enum class NamedChange { not_found, failed, done };

// Columns of `sortaccounts`, in the order of the main window's accounts view.
enum class AccountColumn : int { user = 0, pass = 1, home = 2, addr = 3, lastaccess = 4 };

// The stored form of a new plain password: its hash, or empty for no password; nullopt when hashing
// failed (out of memory). Slow.
std::optional<std::string> stored_password(std::string_view plain);

class AccountStore {
public:
    static constexpr const char* kFileName = "FtpMembers.LST";
    static constexpr std::size_t kValueLimit = 2047;      // longer values are cut when read
    static constexpr long long kMaxAccounts = 100000;     // a larger count in a damaged file is cut
    static constexpr const char* kPasswordMask = "********";
    static constexpr double kSaveIntervalDays = 10.0 / (24 * 60);

    AccountStore();  // the list holds only the Anonymous account

    // ---- accounts file and list ----
    // folder + "FtpMembers.LST"; false (list unchanged) when the file does not exist or cannot be
    // read. Sections with a missing `pass` key (including whole missing sections, which become
    // "readfailed" accounts) are loaded DISABLED: the default password would be a built-in one.
    // The stored count is bounded by the account sections the file holds (see the .cpp).
    bool loadaccounts(const std::filesystem::path& folder);
    // Copies the file to ".BAK", hashes legacy plain passwords (in the backup too), rewrites the
    // file in place (mode 0600, temporary file + rename). False when the file cannot be written
    // (nothing half-written), and, without writing anything, when it is there but cannot be read
    // or could not be read by the last `loadaccounts`: a file that was not loaded is never
    // saved over.
    bool saveaccounts(const std::filesystem::path& folder);
    void clearaccounts();
    void ensureanonymous();
    int findaccount(std::string_view user, std::string_view password);
    int findaccountbyname(std::string_view user);
    // The stored form is handed out: a hash, empty, or for a legacy plain value an opaque token
    // (never the plain password). Handing `pass` back unchanged to `modifyaccount` keeps it.
    bool getaccount(int index, TFtpUserData& out);
    bool addaccount(const TFtpUserData& record);                 // record.pass: plain password
    bool modifyaccount(int index, const TFtpUserData& record);
    bool deleteaccount(int index);
    // Changes made by name in ONE step under the account lock (an index found earlier could name
    // another account by then). `modifyaccountbyname`: the first account named `user` gets the
    // fields `edit` sets on a copy of its record (user, password and run-time fields stay); a
    // non-empty `newpassword` replaces the password (hashed before, outside the lock: slow).
    // failed: hashing failed. `deleteaccountbyname`: as deleteaccount on the first account named
    // `user` (Anonymous is disabled and refused).
    NamedChange modifyaccountbyname(std::string_view user, std::string_view newpassword,
                                    const std::function<void(TFtpUserData&)>& edit);
    bool deleteaccountbyname(std::string_view user);
    void sortaccounts(AccountColumn column);
    bool accountschanged();                                      // returns and clears the flag
    common::TDateTime accountslastsaved();
    int accountcount();
    // Lines for the accounts view (withlists false) or the web pages (true); see the .cpp.
    void accountrows(bool withlists, std::string_view separator, std::string_view disabledmark,
                     std::vector<std::string>& lines);

    // For the controller's periodic save: true while a change has not reached the file (unlike the
    // view's change flag, reading it does not clear it) and the last load or save is older than
    // ten minutes. Saving clears it.
    bool accountsunsaved();
    bool accounts_save_due(common::TDateTime now);

    // ---- login ----
    // Slow (argon2id): run on a worker thread. True when `findaccount(user, password)` finds an
    // account; afterwards the same pair is answered from the cache.
    bool verify_login(std::string_view user, std::string_view password);

    // ---- account fields for a session (found with findaccount) ----
    std::string gethome(std::string_view user, std::string_view password);
    std::string getvirtualdirs(std::string_view user, std::string_view password);
    // touchaccount (no key, action or directory) and getvirtualdirs in one look-up; nullopt when
    // no account is found.
    std::optional<std::string> touchvirtualdirs(std::string_view user, std::string_view password);
    std::vector<std::string> getvirtualdirlist(std::string_view user, std::string_view password);
    std::int64_t getdiskquota(std::string_view user, std::string_view password);
    std::int32_t getdownloadspeed(std::string_view user, std::string_view password);
    std::int32_t getuploadspeed(std::string_view user, std::string_view password);
    bool changepassword(std::string_view user, std::string_view oldpassword, std::string_view newpassword);
    // Empty addr, action or curr means "not given".
    bool touchaccount(std::string_view addr, std::string_view user, std::string_view password,
                      std::string_view action, std::string_view curr);

    // ---- active-client list ----
    void clearclients();
    int clientcount();
    void addclient(std::string_view user, std::string_view password, std::string_view addr,
                   std::string_view action, std::string_view host);
    int findclient(std::string_view addr);                       // the LAST entry of the key
    bool removeclient(std::string_view addr);                    // every entry of the key
    std::string getclienthost(std::string_view addr);
    void setclienthost(std::string_view addr, std::string_view host);
    bool setclientlogin(std::string_view addr, std::string_view user, std::string_view password,
                        std::string_view action);
    bool setclientaction(std::string_view addr, std::string_view action, std::string_view curr);
    // Empty values are "not given" and leave the field as it is.
    void updateclient(std::string_view addr, std::string_view user, std::string_view password,
                      std::string_view curr, std::string_view action);
    void activeclientrows(std::vector<std::string>& lines, common::TDateTime now = common::now_tdatetime());
    std::vector<TFtpUserData> clients();                         // copies, for views and tests

    // ---- access checks (key = client key, in-virtual from the path mapping) ----
    bool candownload(std::string_view key, std::string_view user, std::string_view password,
                     bool invirtual, std::string_view path);
    bool canupload(std::string_view key, std::string_view user, std::string_view password,
                   bool invirtual, std::string_view path);
    bool canrename(std::string_view key, std::string_view user, std::string_view password,
                   bool invirtual, std::string_view path);
    bool canchangedirectory(std::string_view key, std::string_view user, std::string_view password,
                            bool invirtual, std::string_view path);
    bool canmakedirectory(std::string_view key, std::string_view user, std::string_view password,
                          bool invirtual, std::string_view path);
    bool candeletefile(std::string_view key, std::string_view user, std::string_view password,
                       bool invirtual, std::string_view path);
    bool candeletedirectory(std::string_view key, std::string_view user, std::string_view password,
                            bool invirtual, std::string_view path);
    bool cansiteexec(std::string_view key, std::string_view user, std::string_view password);
    // Records the action word LOGIN on the session's client entry (it is part of the login).
    bool accountenabled(std::string_view key, std::string_view user, std::string_view password);
    bool hidelisting(std::string_view key, std::string_view user, std::string_view password,
                     std::string_view directory);
    // The rights the operation checks would grant in `directory` (the area's rights narrowed by
    // directory control; the trace is not written), recording nothing: what a listing may offer.
    // None when no account is found.
    TFtpAllos rightsfor(std::string_view user, std::string_view password, bool invirtual,
                        std::string_view directory);

    // The diagnostic trace of directory-control decisions ("KorvelFtpServer.debug"): off unless a
    // file is set here (the program passes the name in its current folder when diagnostics are on).
    void set_debugtrace(std::filesystem::path file);

private:
    using Right = bool TFtpAllos::*;
    bool operation_check(std::string_view key, std::string_view user, std::string_view password,
                         bool invirtual, std::string_view path, Right right, char letter,
                         std::string_view word);
    std::string directory_flags(const TFtpUserData& account, std::string_view path);
    bool password_matches(const std::string& stored, std::string_view plain);
    bool is_kept_password(const std::string& stored, std::string_view given) const;
    void mark_changed();

    std::recursive_mutex lock_;
    std::vector<TFtpUserData> accounts_;
    std::vector<TFtpUserData> clients_;
    bool changed_ = false;
    bool unsaved_ = false;
    bool load_failed_ = false;  // the file is there but could not be read: saves are refused
    common::TDateTime lastsaved_ = 0;
    PasswordCache cache_;
    std::filesystem::path debugtrace_;
};

}  // namespace korvel::accounts
