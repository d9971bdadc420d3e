// loadsettings and savesettings: the "ftpsettings" section of "<mainpath>FtpSettings.LST".
#include "settings/greeting_code.hpp"
#include "settings/settings.hpp"
#include "settings/web_users.hpp"

#include "common/ini_file.hpp"
#include "common/number_format.hpp"
#include "platform/message_box.hpp"

#include <filesystem>
#include <limits>
#include <stdexcept>
#include <variant>

namespace korvel::settings {
namespace {

namespace fs = std::filesystem;
using common::IniFile;

// A key of the file and the field it holds; monostate for allowanonymous, which has none.
using Field = std::variant<std::monostate, bool TSettings::*, std::int32_t TSettings::*, std::string TSettings::*>;
struct StoredKey {
    std::string_view key;
    Field field;
};

// In the order savesettings writes them.
const StoredKey kKeys[] = {
    {"startonstartup", &TSettings::startonstartup},
    {"greetingtext2", &TSettings::greetingtext},
    {"pasvipaddr", &TSettings::pasvipaddr},
    {"pasvrangestart", &TSettings::pasvrangestart},
    {"pasvrangesize", &TSettings::pasvrangesize},
    {"bannedlist", &TSettings::bannedlist},
    {"webinterfaceenabled", &TSettings::webinterfaceenabled},
    {"webinterfaceport", &TSettings::webinterfaceport},
    {"webinterfaceusers", &TSettings::webinterfaceusers},
    {"webinterfacesessiontimeout", &TSettings::webinterfacesessiontimeout},
    {"maxclientcount", &TSettings::maxclientcount},
    {"maxclientcountreply", &TSettings::maxclientcountreply},
    {"servertitle", &TSettings::servertitle},
    {"serverport", &TSettings::serverport},
    {"maxloglines", &TSettings::logmaxlines},
    {"logtofile", &TSettings::logtofile},
    {"logfile", &TSettings::logfile},
    {"startminimized", &TSettings::startminimized},
    {"preventuploads", &TSettings::filecontrol},
    {"filecontrol_allow", &TSettings::filecontrol_allow},
    {"autoban", &TSettings::autoban},
    {"autoban_downloads", &TSettings::autoban_downloads},
    {"autoban_minutes", &TSettings::autoban_minutes},
    {"autoban_logins", &TSettings::autoban_logins},
    {"autoban_mkdir", &TSettings::autoban_mkdir},
    {"confirmexit", &TSettings::confirmexit},
    {"allowanonymous", std::monostate{}},
    {"showtrayicon", &TSettings::showtrayicon},
    {"logfilelines", &TSettings::logfilelines},
    {"ssl_enable", &TSettings::ssl_enable},
    {"ssl_port", &TSettings::ssl_port},
    {"ssl_auth_tls", &TSettings::ssl_auth_tls},
    {"ssl_auth_ssl", &TSettings::ssl_auth_ssl},
    {"ssl_implicit_ssl", &TSettings::ssl_implicit_ssl},
    {"ssl_root", &TSettings::ssl_root},
    {"ssl_cert", &TSettings::ssl_cert},
    {"ssl_key", &TSettings::ssl_key},
    {"ssl_pass", &TSettings::ssl_pass},
    {"log_fileperday", &TSettings::log_fileperday},
    {"log_dontlogdate", &TSettings::log_dontlogdate},
    {"log_onlyimportant", &TSettings::log_onlyimportant},
    {"log_noportinfo", &TSettings::log_noportinfo},
    {"disableupdatecheck", &TSettings::disableupdatecheck},
    {"enable_domainaliases", &TSettings::enable_domainaliases},
    {"timeout_idle", &TSettings::timeout_idle},
    {"timeout_transfer", &TSettings::timeout_transfer},
    {"safefiletransfer", &TSettings::safefiletransfer},
    {"tftp_enabled", &TSettings::tftp_enabled},
    {"tftp_port", &TSettings::tftp_port},
    {"tftp_uploads_dir", &TSettings::tftp_uploads_dir},
    {"tftp_downloads_dir", &TSettings::tftp_downloads_dir},
    {"tftp_allow_overwrite", &TSettings::tftp_allow_overwrite},
    {"tftp_rename_if_exists", &TSettings::tftp_rename_if_exists},
};

// Integers are signed 32-bit: decimal or "0x" hex; anything else, or a value out of range, gives
// the fallback. Booleans are integers, non-zero meaning true.
std::int32_t read_int(const IniFile& ini, std::string_view key, std::int32_t fallback)
{
    const auto text = ini.get(kSettingsSection, key);
    if (!text) return fallback;
    const auto value = common::parse_integer(*text);
    if (!value || *value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())
        return fallback;
    return static_cast<std::int32_t>(*value);
}

bool read_bool(const IniFile& ini, std::string_view key, bool fallback)
{
    const std::int32_t unset = fallback ? 1 : 0;
    return read_int(ini, key, unset) != 0;
}

}  // namespace

void TSettings::loadsettings()
{
    bool from_older_version = false;
    {
        std::lock_guard guard(lock);
        defaultsettings();
        const auto ini = IniFile::load(fs::path(mainpath + std::string(kSettingsFileName)));
        if (!ini) return;  // no file yet: the defaults stay
        for (const StoredKey& stored : kKeys) {
            if (const auto* flag = std::get_if<bool TSettings::*>(&stored.field))
                this->**flag = read_bool(*ini, stored.key, this->**flag);
            else if (const auto* number = std::get_if<std::int32_t TSettings::*>(&stored.field))
                this->**number = read_int(*ini, stored.key, this->**number);
            else if (const auto* text = std::get_if<std::string TSettings::*>(&stored.field);
                     text && stored.key != "greetingtext2")
                this->**text = ini->get_string(kSettingsSection, stored.key, this->**text);
        }
        // The greeting of older files is plain text under greetingtext, read when greetingtext2
        // is missing or empty.
        const std::string encoded = ini->get_string(kSettingsSection, "greetingtext2", "");
        greetingtext = encoded.empty() ? ini->get_string(kSettingsSection, "greetingtext", greetingtext)
                                       : decode_greeting(encoded);
        from_older_version = read_bool(*ini, "allowanonymous", false);
    }
    // Outside the lock: the box waits for the user.
    if (from_older_version) platform::show_information(kAnonymousMovedText);
}

bool TSettings::savesettings()
{
    std::lock_guard guard(lock);
    const fs::path path(mainpath + std::string(kSettingsFileName));
    IniFile ini;
    std::error_code error;
    if (fs::exists(path, error)) {
        auto existing = IniFile::load(path);
        // Writing without it would drop the keys and sections of others (the dialog's placement).
        if (!existing) throw std::runtime_error("Cannot read the settings file " + path.string());
        ini = std::move(*existing);
    }
    const std::string users = hash_plain_passwords(webinterfaceusers);
    for (const StoredKey& stored : kKeys) {
        if (stored.key == "greetingtext2") ini.set(kSettingsSection, stored.key, encode_greeting(greetingtext));
        else if (stored.key == "webinterfaceusers") ini.set(kSettingsSection, stored.key, users);
        else if (std::holds_alternative<std::monostate>(stored.field)) ini.set_bool(kSettingsSection, stored.key, false);
        else if (const auto* flag = std::get_if<bool TSettings::*>(&stored.field))
            ini.set_bool(kSettingsSection, stored.key, this->**flag);
        else if (const auto* number = std::get_if<std::int32_t TSettings::*>(&stored.field))
            ini.set_int(kSettingsSection, stored.key, this->**number);
        else
            ini.set(kSettingsSection, stored.key, this->*std::get<std::string TSettings::*>(stored.field));
    }
    fs::path backup = path;
    backup += ".BAK";
    common::backup_file(path, ".BAK");
    fs::permissions(backup, fs::perms::owner_read | fs::perms::owner_write, error);  // it holds hashes too
    if (!ini.save(path, IniFile::FileAccess::owner_only))
        throw std::runtime_error("Cannot write the settings file " + path.string());
    webinterfaceusers = users;
    return true;
}

}  // namespace korvel::settings
