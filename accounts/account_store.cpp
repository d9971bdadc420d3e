/*
 * Implements the AccountStore operations: account list edits, login verification, per-session
 * field look-ups and the active-client list. Each public method takes the recursive `lock_` and
 * may call other locked methods while holding it (for example `gethome` calls `findaccount`). New
 * plain passwords go through `stored_password`, hashed outside the lock where the method allows,
 * and every pair a method verifies or sets is recorded in `cache_` so that `findaccount` can
 * answer from a digest alone. `mark_changed` sets both flags: `changed_` is cleared by
 * `accountschanged`, while `unsaved_` feeds `accounts_save_due`.
 */
#include "accounts/account_store.hpp"

#include <algorithm>
#include <cmath>

#include "common/list_text.hpp"
#include "common/number_format.hpp"
#include "common/password_hash.hpp"

namespace korvel::accounts {

// The Anonymous record starts disabled and sets only download and changedirectory, in both the
// home and the virtual area; every other field keeps the default of TFtpUserData.
TFtpUserData default_anonymous_account()
{
    TFtpUserData a;
    a.user = kAnonymousUser;
    a.enabled = false;
    a.HomeAllos.download = a.HomeAllos.changedirectory = true;
    a.VirtualAllos.download = a.VirtualAllos.changedirectory = true;
    return a;
}

namespace {

bool is_legacy(const std::string& stored)
{
    // An empty stored form means "no password" and is not legacy; only a non-empty value that is
    // not a hash counts as a legacy plain password.
    return !stored.empty() && !common::is_password_hash(stored);
}

// What getaccount hands out instead of a legacy plain password.
std::string legacy_token(std::string_view plain)
{
    // The token is "$legacy$" followed by the redacted form minus its first character;
    // `is_kept_password` rebuilds it from the stored value, so a token read by `getaccount` and
    // handed back unchanged keeps the legacy password.
    return "$legacy$" + PasswordCache::redact(plain).substr(1);
}

}  // namespace

std::optional<std::string> stored_password(std::string_view plain)
{
    // The empty password maps to the empty stored form without any hashing.
    if (plain.empty()) return std::string();
    try {
        return common::hash_password(plain);
    } catch (const std::exception&) {
        return std::nullopt;  // out of memory: the caller reports failure and changes nothing
    }
}

AccountStore::AccountStore()
{
    // `ensureanonymous` marks the list changed, so both flags are cleared afterwards: a fresh
    // store counts as neither changed nor unsaved.
    ensureanonymous();
    changed_ = unsaved_ = false;
}

void AccountStore::mark_changed()
{
    changed_ = true;
    unsaved_ = true;
}

// Empty stored form: only the empty password. Legacy plain: compared as text. Hash: the cache
// only. A pair the cache does not know counts as no match: it was never verified (verify_login,
// on a worker, verifies it), and hashing here would hold the account lock, and every session's
// check with it, for an argon2id run — on a network thread at that.
bool AccountStore::password_matches(const std::string& stored, std::string_view plain)
{
    if (stored.empty()) return plain.empty();
    if (!common::is_password_hash(stored)) return common::verify_password(stored, plain);  // legacy: plain text
    // An unknown pair yields nullopt, which `value_or(false)` turns into no match.
    return cache_.lookup(PasswordCache::pair_digest(stored, plain)).value_or(false);
}

bool AccountStore::is_kept_password(const std::string& stored, std::string_view given) const
{
    // A hash or empty value handed back unchanged matches directly; the token form is accepted
    // only while the stored value is still legacy.
    if (given == stored) return true;
    return is_legacy(stored) && given == legacy_token(stored);
}

void AccountStore::clearaccounts()
{
    std::lock_guard guard(lock_);
    accounts_.clear();
    // The list is never left empty of Anonymous: it is re-added at once and the list is marked
    // changed.
    ensureanonymous();
}

void AccountStore::ensureanonymous()
{
    std::lock_guard guard(lock_);
    // The empty password suffices because `findaccount` accepts any password for Anonymous.
    if (findaccount(kAnonymousUser, "") >= 0) return;
    accounts_.push_back(default_anonymous_account());
    mark_changed();
}

int AccountStore::findaccount(std::string_view user, std::string_view password)
{
    std::lock_guard guard(lock_);
    // Returns the first match in list order. Example: two "bob" accounts hold hashes A and B; with
    // the password of B cached as a match for B only, A's lookup yields false and B's index is
    // returned.
    for (std::size_t i = 0; i < accounts_.size(); ++i) {
        const auto& a = accounts_[i];
        if (a.user != user) continue;
        if (a.user == kAnonymousUser || password_matches(a.pass, password)) return static_cast<int>(i);
    }
    return -1;
}

int AccountStore::findaccountbyname(std::string_view user)
{
    std::lock_guard guard(lock_);
    for (std::size_t i = 0; i < accounts_.size(); ++i)
        if (accounts_[i].user == user) return static_cast<int>(i);
    return -1;
}

bool AccountStore::verify_login(std::string_view user, std::string_view password)
{
    // The stored forms findaccount would consult, in list order; the slow checks run unlocked.
    std::vector<std::string> candidates;
    {
        // Stored forms are copied under the lock so that the slow checks below can run on them
        // after it is released, even if the list changes meanwhile.
        std::lock_guard guard(lock_);
        for (const auto& a : accounts_) {
            if (a.user != user) continue;
            // Returns at once, like `findaccount` does when Anonymous is the first account of that
            // name.
            if (a.user == kAnonymousUser) return true;
            candidates.push_back(a.pass);
        }
    }
    for (const auto& stored : candidates) {
        std::optional<bool> known;
        {
            std::lock_guard guard(lock_);
            // Legacy and empty forms are cheap and compared here; for hashes only the cache is
            // asked.
            if (!common::is_password_hash(stored)) known = password_matches(stored, password);
            else known = cache_.lookup(PasswordCache::pair_digest(stored, password));
        }
        if (!known) {
            // argon2id runs unlocked; both outcomes are remembered, so a wrong password is not
            // hashed again either.
            const bool ok = common::verify_password(stored, password);
            std::lock_guard guard(lock_);
            cache_.remember(PasswordCache::pair_digest(stored, password), ok);
            known = ok;
        }
        if (*known) return true;
    }
    return false;
}

bool AccountStore::getaccount(int index, TFtpUserData& out)
{
    std::lock_guard guard(lock_);
    // Out of range: only user, pass, home and curr are cleared; the caller's other fields keep
    // what they held.
    if (index < 0 || static_cast<std::size_t>(index) >= accounts_.size()) {
        out.user.clear();
        out.pass.clear();
        out.home.clear();
        out.curr.clear();
        return false;
    }
    out = accounts_[index];
    // A legacy plain password is never handed out; the caller receives the token instead.
    if (is_legacy(out.pass)) out.pass = legacy_token(out.pass);
    return true;
}

bool AccountStore::addaccount(const TFtpUserData& record)
{
    // Warm the cache and hash outside the lock: both are slow.
    verify_login(record.user, record.pass);
    const auto hashed = stored_password(record.pass);
    if (!hashed) return false;
    const std::string& stored = *hashed;

    std::lock_guard guard(lock_);
    if (findaccount(record.user, record.pass) >= 0) return false;
    TFtpUserData copy = record;
    copy.pass = stored;
    // Run-time fields from the caller are dropped; a new account starts with none.
    copy.host.clear();
    copy.addr.clear();
    copy.curr.clear();
    copy.action.clear();
    copy.started = 0;
    copy.lastaccess = 0;
    // The new pair is recorded as a match, so the first login with it needs no hashing.
    if (!stored.empty()) cache_.remember(PasswordCache::pair_digest(stored, record.pass), true);
    accounts_.push_back(std::move(copy));
    mark_changed();
    return true;
}

bool AccountStore::modifyaccount(int index, const TFtpUserData& record)
{
    // Two phases: decide under the lock whether the password changes and hash outside it, then
    // relock and check the index and the password again, since the list may have changed in
    // between.
    std::optional<std::string> hashed;  // the new stored form, computed unlocked when needed
    {
        std::lock_guard guard(lock_);
        if (index < 0 || static_cast<std::size_t>(index) >= accounts_.size()) return false;
        if (!is_kept_password(accounts_[index].pass, record.pass)) {
            hashed = stored_password(record.pass);
            if (!hashed) return false;
        }
    }

    std::lock_guard guard(lock_);
    // The index is checked again because the list may have shrunk while it was unlocked.
    if (index < 0 || static_cast<std::size_t>(index) >= accounts_.size()) return false;
    TFtpUserData& target = accounts_[index];
    std::string stored = target.pass;
    if (!is_kept_password(target.pass, record.pass)) {
        // If the first phase saw a kept password but the record changed meanwhile, the hash is
        // computed here, under the lock.
        if (!hashed) hashed = stored_password(record.pass);
        if (!hashed) return false;
        stored = *hashed;
        if (!stored.empty()) cache_.remember(PasswordCache::pair_digest(stored, record.pass), true);
    }
    TFtpUserData copy = record;
    copy.pass = std::move(stored);
    // Run-time fields come from the current record, so an edit does not reset the state of
    // logged-in sessions.
    copy.host = target.host;
    copy.curr = target.curr;
    copy.addr = target.addr;
    copy.started = target.started;
    copy.action = target.action;
    copy.lastaccess = target.lastaccess;
    target = std::move(copy);
    ensureanonymous();  // renaming the Anonymous account must not leave the list without one
    mark_changed();
    return true;
}

bool AccountStore::deleteaccount(int index)
{
    std::lock_guard guard(lock_);
    if (index < 0 || static_cast<std::size_t>(index) >= accounts_.size()) return false;
    // Anonymous is only disabled; the change is marked, yet false reports that nothing was
    // deleted.
    if (accounts_[index].user == kAnonymousUser) {
        accounts_[index].enabled = false;
        mark_changed();
        return false;
    }
    // Erasing shifts every later index down by one.
    accounts_.erase(accounts_.begin() + index);
    mark_changed();
    return true;
}

NamedChange AccountStore::modifyaccountbyname(std::string_view user, std::string_view newpassword,
                                              const std::function<void(TFtpUserData&)>& edit)
{
    std::optional<std::string> hashed;
    // An empty `newpassword` keeps the stored one; hashing happens before the lock is taken.
    if (!newpassword.empty()) {
        hashed = stored_password(newpassword);
        if (!hashed) return NamedChange::failed;
    }
    std::lock_guard guard(lock_);
    const int index = findaccountbyname(user);
    if (index < 0) return NamedChange::not_found;
    TFtpUserData& target = accounts_[index];
    TFtpUserData copy = target;
    // `edit` runs under the account lock on a copy; user, password and run-time fields are then
    // restored, so `edit` cannot change them.
    edit(copy);
    copy.user = target.user;
    copy.pass = hashed ? *hashed : target.pass;
    copy.host = target.host;
    copy.curr = target.curr;
    copy.addr = target.addr;
    copy.started = target.started;
    copy.action = target.action;
    copy.lastaccess = target.lastaccess;
    if (hashed && !hashed->empty()) cache_.remember(PasswordCache::pair_digest(*hashed, newpassword), true);
    target = std::move(copy);
    mark_changed();
    return NamedChange::done;
}

bool AccountStore::deleteaccountbyname(std::string_view user)
{
    std::lock_guard guard(lock_);
    // The recursive lock makes the search and the delete one step; a missing name gives -1, which
    // `deleteaccount` refuses.
    return deleteaccount(findaccountbyname(user));
}

void AccountStore::sortaccounts(AccountColumn column)
{
    std::lock_guard guard(lock_);
    // Builds a less-than comparator from a pointer to a string member; `stable_sort` keeps the
    // list order of equal keys, so an earlier sort stays the tie-breaker.
    auto by = [](auto field) {
        return [field](const TFtpUserData& a, const TFtpUserData& b) { return a.*field < b.*field; };
    };
    switch (column) {
    case AccountColumn::user: std::stable_sort(accounts_.begin(), accounts_.end(), by(&TFtpUserData::user)); break;
    case AccountColumn::pass: std::stable_sort(accounts_.begin(), accounts_.end(), by(&TFtpUserData::pass)); break;
    case AccountColumn::home: std::stable_sort(accounts_.begin(), accounts_.end(), by(&TFtpUserData::home)); break;
    case AccountColumn::addr: std::stable_sort(accounts_.begin(), accounts_.end(), by(&TFtpUserData::addr)); break;
    case AccountColumn::lastaccess:
        std::stable_sort(accounts_.begin(), accounts_.end(),
                         [](const TFtpUserData& a, const TFtpUserData& b) { return a.lastaccess > b.lastaccess; });
        break;
    }
    // The list is marked changed even when the order is unchanged.
    mark_changed();
}

bool AccountStore::accountschanged()
{
    std::lock_guard guard(lock_);
    return std::exchange(changed_, false);
}

common::TDateTime AccountStore::accountslastsaved()
{
    std::lock_guard guard(lock_);
    return lastsaved_;
}

int AccountStore::accountcount()
{
    std::lock_guard guard(lock_);
    return static_cast<int>(accounts_.size());
}

bool AccountStore::accountsunsaved()
{
    std::lock_guard guard(lock_);
    return unsaved_;
}

bool AccountStore::accounts_save_due(common::TDateTime now)
{
    std::lock_guard guard(lock_);
    // Times are in days, and the interval is 10/1440 ≈ 0.00694. Example: lastsaved 0.500 and now
    // 0.507 give 0.007, which exceeds it, so a save is due.
    return unsaved_ && now - lastsaved_ > kSaveIntervalDays;
}

void AccountStore::accountrows(bool withlists, std::string_view separator, std::string_view disabledmark,
                               std::vector<std::string>& lines)
{
    std::lock_guard guard(lock_);
    lines.clear();
    auto dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    for (const auto& a : accounts_) {
        std::string line;
        // The disabled mark prefixes view rows only.
        if (!withlists && !a.enabled) line += disabledmark;
        const std::string last = a.lastaccess == 0 ? std::string("-") : common::format_display_datetime(a.lastaccess);
        // Each column is followed by the separator. Example: separator "|", user bob with a
        // password, home "/h", no address, never accessed: "bob|********|/h|-|-|".
        for (const std::string& column : {a.user, std::string(a.pass.empty() ? "" : kPasswordMask), a.home,
                                          dash(a.addr), last}) {
            line += column;
            line += separator;
        }
        if (withlists) {
            // Web rows add the virtual-directory and file-control lists, with "-" for an empty
            // one.
            line += dash(a.virtualdir);
            line += separator;
            line += dash(a.filecontrol);
            line += separator;
        }
        lines.push_back(std::move(line));
    }
}

// ---- account fields for a session ----

std::string AccountStore::gethome(std::string_view user, std::string_view password)
{
    std::lock_guard guard(lock_);
    const int i = findaccount(user, password);
    // As in the getters below: no account found gives an empty value or zero, which the caller
    // cannot tell apart from an empty field.
    return i < 0 ? std::string() : accounts_[i].home;
}

std::string AccountStore::getvirtualdirs(std::string_view user, std::string_view password)
{
    std::lock_guard guard(lock_);
    const int i = findaccount(user, password);
    return i < 0 ? std::string() : accounts_[i].virtualdir;
}

std::optional<std::string> AccountStore::touchvirtualdirs(std::string_view user, std::string_view password)
{
    std::lock_guard guard(lock_);
    const int i = findaccount(user, password);
    if (i < 0) return std::nullopt;
    // Updates only lastaccess; unlike `touchaccount` it leaves addr, curr and action alone and
    // does not touch the client list.
    accounts_[i].lastaccess = common::now_tdatetime();
    mark_changed();
    return accounts_[i].virtualdir;
}

std::vector<std::string> AccountStore::getvirtualdirlist(std::string_view user, std::string_view password)
{
    return common::split_list(getvirtualdirs(user, password));
}

std::int64_t AccountStore::getdiskquota(std::string_view user, std::string_view password)
{
    std::lock_guard guard(lock_);
    const int i = findaccount(user, password);
    return i < 0 ? 0 : accounts_[i].foldersize;
}

std::int32_t AccountStore::getdownloadspeed(std::string_view user, std::string_view password)
{
    std::lock_guard guard(lock_);
    const int i = findaccount(user, password);
    return i < 0 ? 0 : accounts_[i].downloadspeed;
}

std::int32_t AccountStore::getuploadspeed(std::string_view user, std::string_view password)
{
    std::lock_guard guard(lock_);
    const int i = findaccount(user, password);
    return i < 0 ? 0 : accounts_[i].uploadspeed;
}

bool AccountStore::changepassword(std::string_view user, std::string_view oldpassword,
                                  std::string_view newpassword)
{
    // Verifying first fills the cache, so the `findaccount` call below needs no hashing; the new
    // password is hashed before the lock is taken.
    if (!verify_login(user, oldpassword)) return false;
    const auto hashed = stored_password(newpassword);
    if (!hashed) return false;
    const std::string& stored = *hashed;

    std::lock_guard guard(lock_);
    // The account is looked up again because the list may have changed while it was unlocked; only
    // the first account found is changed.
    const int i = findaccount(user, oldpassword);
    if (i < 0) return false;
    accounts_[i].pass = stored;
    if (!stored.empty()) {
        // The new pair is recorded as a match so the next login need not hash.
        cache_.remember(PasswordCache::pair_digest(stored, newpassword), true);
        // Sessions still holding the old password are refused from now on, without hashing.
        if (oldpassword != newpassword) cache_.remember(PasswordCache::pair_digest(stored, oldpassword), false);
    }
    mark_changed();
    return true;
}

bool AccountStore::touchaccount(std::string_view addr, std::string_view user, std::string_view password,
                                std::string_view action, std::string_view curr)
{
    // The account is updated when found, but the client entry for `addr` is updated in any case,
    // even when no account matches.
    std::lock_guard guard(lock_);
    const int i = findaccount(user, password);
    if (i >= 0) {
        auto& a = accounts_[i];
        if (!addr.empty()) a.addr = addr;
        a.lastaccess = common::now_tdatetime();
        if (!curr.empty()) a.curr = curr;
        if (!action.empty()) a.action = action;
        mark_changed();
    }
    // `updateclient` takes the recursive lock again, which is allowed under this thread's hold.
    updateclient(addr, user, password, curr, action);
    return i >= 0;
}

// ---- active-client list ----

void AccountStore::clearclients()
{
    std::lock_guard guard(lock_);
    clients_.clear();
}

int AccountStore::clientcount()
{
    std::lock_guard guard(lock_);
    return static_cast<int>(clients_.size());
}

void AccountStore::addclient(std::string_view user, std::string_view password, std::string_view addr,
                             std::string_view action, std::string_view host)
{
    std::lock_guard guard(lock_);
    TFtpUserData entry;
    entry.user = user;
    entry.pass = PasswordCache::redact(password);
    entry.addr = addr;
    entry.host = host;
    // A new client starts in "/" and its start and last-access times are equal; only the redacted
    // password is kept.
    entry.curr = "/";
    entry.action = action;
    entry.started = entry.lastaccess = common::now_tdatetime();
    clients_.push_back(std::move(entry));
}

int AccountStore::findclient(std::string_view addr)
{
    std::lock_guard guard(lock_);
    // The search runs from the end, so the newest entry of a duplicated key wins.
    for (std::size_t i = clients_.size(); i-- > 0;)
        if (clients_[i].addr == addr) return static_cast<int>(i);
    return -1;
}

bool AccountStore::removeclient(std::string_view addr)
{
    std::lock_guard guard(lock_);
    // `erase_if` returns how many entries it removed.
    return std::erase_if(clients_, [&](const TFtpUserData& c) { return c.addr == addr; }) > 0;
}

std::string AccountStore::getclienthost(std::string_view addr)
{
    std::lock_guard guard(lock_);
    const int i = findclient(addr);
    return i < 0 ? std::string() : clients_[i].host;
}

void AccountStore::setclienthost(std::string_view addr, std::string_view host)
{
    std::lock_guard guard(lock_);
    const int i = findclient(addr);
    if (i >= 0) clients_[i].host = host;
}

bool AccountStore::setclientlogin(std::string_view addr, std::string_view user, std::string_view password,
                                  std::string_view action)
{
    std::lock_guard guard(lock_);
    const int i = findclient(addr);
    if (i < 0) return false;
    clients_[i].user = user;
    // The plain password is never stored in a client entry, only its redacted form.
    clients_[i].pass = PasswordCache::redact(password);
    if (!action.empty()) clients_[i].action = action;
    return true;
}

bool AccountStore::setclientaction(std::string_view addr, std::string_view action, std::string_view curr)
{
    std::lock_guard guard(lock_);
    const int i = findclient(addr);
    if (i < 0) return false;
    clients_[i].action = action;
    clients_[i].curr = curr;
    return true;
}

void AccountStore::updateclient(std::string_view addr, std::string_view user, std::string_view password,
                                std::string_view curr, std::string_view action)
{
    std::lock_guard guard(lock_);
    const int i = findclient(addr);
    if (i < 0) return;
    auto& c = clients_[i];
    if (!user.empty()) c.user = user;
    // An empty password leaves the earlier redacted value.
    if (!password.empty()) c.pass = PasswordCache::redact(password);
    if (!action.empty()) c.action = action;
    if (!curr.empty()) c.curr = curr;
}

void AccountStore::activeclientrows(std::vector<std::string>& lines, common::TDateTime now)
{
    std::lock_guard guard(lock_);
    lines.clear();
    for (const auto& c : clients_) {
        // Days are turned into seconds; 1e-3 absorbs floating error before the floor, and a start
        // later than `now` gives 0. Example: a difference of 0.99999 s becomes floor(1.00099) = 1.
        const double seconds = std::max(0.0, std::floor((now - c.started) * 86400.0 + 1e-3));
        // Fields are joined with "||", and the last one is followed by it too.
        lines.push_back(c.addr + "||" + c.user + "||" + c.curr + "||" + c.action + "||" +
                        common::formatduration(static_cast<std::int64_t>(seconds)) + "||");
    }
}

std::vector<TFtpUserData> AccountStore::clients()
{
    std::lock_guard guard(lock_);
    // A copy, taken under the lock.
    return clients_;
}

void AccountStore::set_debugtrace(std::filesystem::path file)
{
    std::lock_guard guard(lock_);
    debugtrace_ = std::move(file);
}

}  // namespace korvel::accounts
