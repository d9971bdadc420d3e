// FtpMembers.LST: section "ftpmembers" with the count, then one section "ftpmember<i>" per account.
#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "accounts/account_store.hpp"
#include "common/file_replace.hpp"
#include "common/ini_file.hpp"
#include "common/number_format.hpp"
#include "common/password_hash.hpp"

namespace korvel::accounts {

namespace {

constexpr const char* kCountSection = "ftpmembers";
constexpr const char* kCountKey = "ftpmembers";
constexpr const char* kReadFailed = "readfailed";

std::string section_name(std::size_t i) { return "ftpmember" + std::to_string(i); }

// Values longer than the profile reader's buffer are cut to kValueLimit characters (code points,
// so a cut never splits a UTF-8 sequence).
std::string cut_value(std::string value)
{
    std::size_t characters = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if ((static_cast<unsigned char>(value[i]) & 0xC0) == 0x80) continue;
        if (characters++ == AccountStore::kValueLimit) {
            value.resize(i);
            break;
        }
    }
    return value;
}

struct SectionReader {
    const common::IniFile& ini;
    std::string section;

    std::optional<std::string> raw(const char* key) const
    {
        auto v = ini.get(section, key);
        if (v) *v = cut_value(std::move(*v));
        return v;
    }
    std::string text(const char* key, const char* fallback) const { return raw(key).value_or(fallback); }
    std::optional<std::int64_t> number(const char* key) const
    {
        auto v = raw(key);
        return v ? common::parse_integer(*v) : std::nullopt;
    }
    bool flag(const char* key, bool fallback) const
    {
        auto n = number(key);
        return n ? *n != 0 : fallback;
    }
    std::int32_t int32(const char* key) const
    {
        auto n = number(key);
        if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())
            return 0;
        return static_cast<std::int32_t>(*n);
    }
};

// Keys in the order the file holds them.
template <typename Visit>
void visit_allos_keys(const char* prefix, TFtpAllos& allos, Visit&& visit)
{
    const std::string p = prefix;
    visit(p + "download", allos.download, false);
    visit(p + "upload", allos.upload, false);
    visit(p + "rename", allos.rename, false);
    visit(p + "changedirectory", allos.changedirectory, true);
    visit(p + "makedirectory", allos.makedirectory, false);
    visit(p + "deletefile", allos.deletefile, false);
    visit(p + "deletedirectory", allos.deletedirectory, false);
    visit(p + "belowhome", allos.belowhome, false);
}

TFtpUserData read_account(const common::IniFile& ini, std::size_t i)
{
    const SectionReader r{ini, section_name(i)};
    TFtpUserData a;
    a.user = r.text("user", kReadFailed);
    const auto pass = r.raw("pass");
    a.pass = pass.value_or(kReadFailed);
    // Without a stored password the default "readfailed" would be a password anyone could guess.
    a.enabled = pass ? r.flag("enabled", true) : false;
    a.home = r.text("home", kReadFailed);
    a.addr = r.text("addr", kReadFailed);
    auto read_flag = [&](const std::string& key, bool& field, bool fallback) { field = r.flag(key.c_str(), fallback); };
    visit_allos_keys("allow_", a.HomeAllos, read_flag);
    a.HomeAllos.hidefiles = r.flag("allow_hidefiles", false);
    a.virtualdir = r.text("virtualdir", "");
    a.filecontrol = r.text("filecontrol", "");
    a.filecontrol_allow = r.flag("filecontrol_allow", false);
    a.downloadspeed = r.int32("download");
    a.uploadspeed = r.int32("upload");
    const auto last = r.raw("lastaccess");
    a.lastaccess = last ? common::parse_data_datetime(*last).value_or(0) : 0;
    visit_allos_keys("vllow_", a.VirtualAllos, read_flag);
    a.allowsiteexec = r.flag("allowsiteexec", false);
    a.VirtualAllos.hidefiles = r.flag("vllow_hidefiles", false);
    a.foldersize = r.number("foldersize").value_or(0);
    a.directorycontrol_enabled = r.flag("directorycontrol_enabled", false);
    a.directorycontrol = r.text("directorycontrol", "");
    return a;
}

void write_account(common::IniFile& ini, std::size_t i, TFtpUserData a)
{
    const std::string s = section_name(i);
    ini.set(s, "user", a.user);
    ini.set(s, "pass", a.pass);
    ini.set_bool(s, "enabled", a.enabled);
    ini.set(s, "home", a.home);
    ini.set(s, "addr", a.addr);
    auto write_flag = [&](const std::string& key, bool& field, bool) { ini.set_bool(s, key, field); };
    visit_allos_keys("allow_", a.HomeAllos, write_flag);
    ini.set_bool(s, "allow_hidefiles", a.HomeAllos.hidefiles);
    ini.set(s, "virtualdir", a.virtualdir);
    ini.set(s, "filecontrol", a.filecontrol);
    ini.set_bool(s, "filecontrol_allow", a.filecontrol_allow);
    ini.set_int(s, "download", a.downloadspeed);
    ini.set_int(s, "upload", a.uploadspeed);
    ini.set(s, "lastaccess", common::format_data_datetime(a.lastaccess));
    visit_allos_keys("vllow_", a.VirtualAllos, write_flag);
    ini.set_bool(s, "allowsiteexec", a.allowsiteexec);
    ini.set_bool(s, "vllow_hidefiles", a.VirtualAllos.hidefiles);
    ini.set(s, "foldersize", std::to_string(a.foldersize));
    ini.set_bool(s, "directorycontrol_enabled", a.directorycontrol_enabled);
    ini.set(s, "directorycontrol", a.directorycontrol);
}

bool is_account_section(std::string_view name, std::size_t& index)
{
    constexpr std::string_view prefix = "ftpmember";
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 9) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if ((name[i] | 0x20) != prefix[i]) return false;
    index = 0;
    for (const char c : name.substr(prefix.size())) {
        if (c < '0' || c > '9') return false;
        index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    return true;
}

// How many accounts the file holds. The stored count is a hint that a damaged file may get wrong
// either way: bounded by the account sections there are, so it never invents thousands of
// "readfailed" accounts; when it cannot be read at all (missing, not a number, negative, or 0,
// which no save writes: the Anonymous account always exists) the sections from "ftpmember0" up
// to the first gap are the list, rather than none (whose save would write the Anonymous account
// over the first of them).
std::size_t stored_account_count(const common::IniFile& ini)
{
    std::vector<bool> present;
    for (const auto& name : ini.sections()) {
        std::size_t index = 0;
        if (!is_account_section(name, index) || index >= static_cast<std::size_t>(AccountStore::kMaxAccounts)) continue;
        if (present.size() <= index) present.resize(index + 1, false);
        present[index] = true;
    }
    const auto hint = ini.get(kCountSection, kCountKey);
    const auto count = hint ? common::parse_integer(*hint) : std::nullopt;
    if (!count || *count <= 0) {
        std::size_t run = 0;
        while (run < present.size() && present[run]) ++run;
        return run;
    }
    return static_cast<std::size_t>(std::min<long long>(*count, static_cast<long long>(present.size())));
}

// The plain (legacy) passwords in the account sections of a file.
std::set<std::string> plain_passwords(const common::IniFile& ini)
{
    std::set<std::string> plains;
    for (const auto& name : ini.sections()) {
        std::size_t index = 0;
        if (!is_account_section(name, index)) continue;
        const auto pass = ini.get(name, "pass");
        if (pass && !pass->empty() && !common::is_password_hash(*pass)) plains.insert(*pass);
    }
    return plains;
}

// Replaces the plain passwords of the file's account sections by their hashes; true when any was.
bool hash_plain_passwords(common::IniFile& ini, const std::map<std::string, std::string>& hashed)
{
    bool any = false;
    for (const auto& name : ini.sections()) {
        std::size_t index = 0;
        if (!is_account_section(name, index)) continue;
        const auto pass = ini.get(name, "pass");
        if (!pass) continue;
        if (const auto it = hashed.find(*pass); it != hashed.end()) {
            ini.set(name, "pass", it->second);
            any = true;
        }
    }
    return any;
}

}  // namespace

bool AccountStore::loadaccounts(const std::filesystem::path& folder)
{
    const auto path = folder / kFileName;
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found) return false;  // a first start

    std::lock_guard guard(lock_);
    const auto ini = std::filesystem::is_regular_file(status) ? common::IniFile::load(path) : std::nullopt;
    if (!ini) {
        // There but unreadable: never saved over, or every account in it would be lost.
        load_failed_ = true;
        return false;
    }
    const std::size_t count = stored_account_count(*ini);
    std::vector<TFtpUserData> loaded;
    loaded.reserve(count);
    bool legacy = false;
    for (std::size_t i = 0; i < count; ++i) {
        loaded.push_back(read_account(*ini, i));
        legacy = legacy || (!loaded.back().pass.empty() && !common::is_password_hash(loaded.back().pass));
    }
    accounts_ = std::move(loaded);
    load_failed_ = false;
    ensureanonymous();
    changed_ = true;
    unsaved_ = legacy;  // plain passwords reach the file hashed at the next due save
    lastsaved_ = common::now_tdatetime();
    return true;
}

bool AccountStore::saveaccounts(const std::filesystem::path& folder)
{
    const auto path = folder / kFileName;
    std::error_code ec;
    // The file as it is now, which the save rewrites in place and keeps as the backup.
    std::optional<common::IniFile> old;
    {
        std::lock_guard guard(lock_);
        if (load_failed_) return false;
    }
    if (std::filesystem::exists(path, ec)) {
        old = common::IniFile::load(path);
        if (!old) return false;  // unreadable now: writing would drop what it holds
    }

    // Hash plain passwords first, without the lock: argon2id takes tens of milliseconds each.
    // Those of the list and those still in the old file (its backup must not keep them either).
    // Each distinct text is hashed once, so a damaged file full of "readfailed" entries costs one
    // hash, not one per entry.
    std::set<std::string> plains;
    {
        std::lock_guard guard(lock_);
        for (const auto& a : accounts_)
            if (!a.pass.empty() && !common::is_password_hash(a.pass)) plains.insert(a.pass);
    }
    if (old)
        for (const auto& pass : plain_passwords(*old)) plains.insert(pass);
    std::map<std::string, std::string> hashed;
    for (const auto& plain : plains) {
        auto stored = stored_password(plain);
        if (!stored) return false;
        hashed.emplace(plain, std::move(*stored));
    }

    std::lock_guard guard(lock_);
    for (auto& a : accounts_) {
        if (a.pass.empty() || common::is_password_hash(a.pass)) continue;
        std::string stored;
        if (auto it = hashed.find(a.pass); it != hashed.end()) {
            stored = it->second;
        } else if (auto late = stored_password(a.pass)) {
            stored = std::move(*late);  // loaded meanwhile: rare, done under the lock
        } else {
            return false;
        }
        cache_.remember(PasswordCache::pair_digest(stored, a.pass), true);
        a.pass = std::move(stored);
    }

    common::IniFile ini;
    const auto backup = std::filesystem::path(path.string() + ".BAK");
    if (old) {
        if (hash_plain_passwords(*old, hashed)) {
            // The backup holds the old file with its passwords hashed.
            common::write_file_replacing(backup, old->text(), common::FileAccess::owner_only);
        } else {
            common::backup_file(path, ".BAK");
            std::filesystem::permissions(backup, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::replace, ec);
        }
        ini = std::move(*old);
    }
    ini.set_int(kCountSection, kCountKey, static_cast<long long>(accounts_.size()));
    for (std::size_t i = 0; i < accounts_.size(); ++i) write_account(ini, i, accounts_[i]);
    if (!common::write_file_replacing(path, ini.text(), common::FileAccess::owner_only)) return false;
    lastsaved_ = common::now_tdatetime();
    unsaved_ = false;
    return true;
}

}  // namespace korvel::accounts
