// FtpMembers.LST: section "ftpmembers" with the count, then one section "ftpmember<i>" per account.
#include <algorithm>
#include <limits>
#include <map>
#include <set>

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

}  // namespace

bool AccountStore::loadaccounts(const std::filesystem::path& folder)
{
    const auto path = folder / kFileName;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;

    std::lock_guard guard(lock_);
    const auto ini = common::IniFile::load(path);
    if (!ini) return false;
    const long long count = std::clamp(ini->get_int(kCountSection, kCountKey, 0), 0LL, kMaxAccounts);
    std::vector<TFtpUserData> loaded;
    loaded.reserve(static_cast<std::size_t>(count));
    bool legacy = false;
    for (long long i = 0; i < count; ++i) {
        loaded.push_back(read_account(*ini, static_cast<std::size_t>(i)));
        legacy = legacy || (!loaded.back().pass.empty() && !common::is_password_hash(loaded.back().pass));
    }
    accounts_ = std::move(loaded);
    ensureanonymous();
    changed_ = true;
    unsaved_ = legacy;  // plain passwords reach the file hashed at the next due save
    lastsaved_ = common::now_tdatetime();
    return true;
}

bool AccountStore::saveaccounts(const std::filesystem::path& folder)
{
    // Hash legacy plain passwords first, without the lock: argon2id takes tens of milliseconds
    // each. Each distinct text is hashed once, so a damaged file full of "readfailed" entries
    // costs one hash, not one per entry.
    std::set<std::string> plains;
    {
        std::lock_guard guard(lock_);
        for (const auto& a : accounts_)
            if (!a.pass.empty() && !common::is_password_hash(a.pass)) plains.insert(a.pass);
    }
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

    const auto path = folder / kFileName;
    std::error_code ec;
    common::IniFile ini;
    if (std::filesystem::exists(path, ec)) {
        auto existing = common::IniFile::load(path);
        if (existing) ini = std::move(*existing);
        common::backup_file(path, ".BAK");
        const auto backup = std::filesystem::path(path.string() + ".BAK");
        if (std::filesystem::exists(backup, ec))
            std::filesystem::permissions(backup, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::replace, ec);
    }
    ini.set_int(kCountSection, kCountKey, static_cast<long long>(accounts_.size()));
    for (std::size_t i = 0; i < accounts_.size(); ++i) write_account(ini, i, accounts_[i]);
    if (!common::write_file_replacing(path, ini.text(), common::FileAccess::owner_only)) return false;
    lastsaved_ = common::now_tdatetime();
    unsaved_ = false;
    return true;
}

}  // namespace korvel::accounts
