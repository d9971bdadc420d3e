// loadsettings and savesettings: the "ftpsettings" section of "<mainpath>FtpSettings.LST".
#include "settings/greeting_code.hpp"
#include "settings/settings.hpp"
#include "settings/web_users.hpp"

#include "common/file_replace.hpp"
#include "common/ini_file.hpp"
#include "common/number_format.hpp"
#include "logging/log_buffer.hpp"
#include "platform/message_box.hpp"

#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>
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
    {"bindaddress", &TSettings::bindaddress},  // beyond the original file: appended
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

// The keys that hold port numbers. A port has 16 bits: the system would take 70000 as 4464 and
// listen there without a word, so a value out of range takes the key's default, with a log line.
const std::pair<std::string_view, std::int32_t TSettings::*> kPortKeys[] = {
    {"serverport", &TSettings::serverport},         {"ssl_port", &TSettings::ssl_port},
    {"webinterfaceport", &TSettings::webinterfaceport}, {"tftp_port", &TSettings::tftp_port},
    {"pasvrangestart", &TSettings::pasvrangestart}, {"pasvrangesize", &TSettings::pasvrangesize},
};

}  // namespace

void TSettings::loadsettings()
{
    bool from_older_version = false;
    std::vector<std::string> port_lines;
    {
        std::lock_guard guard(lock);
        defaultsettings();
        std::int32_t port_defaults[std::size(kPortKeys)];
        for (std::size_t i = 0; i < std::size(kPortKeys); ++i) port_defaults[i] = this->*kPortKeys[i].second;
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
        for (std::size_t i = 0; i < std::size(kPortKeys); ++i) {
            const auto& [key, field] = kPortKeys[i];
            const std::int32_t value = this->*field;
            if (value >= 0 && value <= 65535) continue;
            this->*field = port_defaults[i];
            port_lines.push_back("- " + std::string(key) + "=" + std::to_string(value) + " is not a port number, " +
                                 std::to_string(port_defaults[i]) + " is used");
        }
    }
    for (const auto& line : port_lines) logging::addsystemlog(line);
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
    // The backup is the file as it was, but a web password it holds in the clear is hashed there
    // too: the save that hashes the passwords must not leave them readable beside it.
    std::optional<IniFile> hashed_backup;
    if (const auto old_users = ini.get(kSettingsSection, "webinterfaceusers")) {
        const std::string old_hashed = *old_users == webinterfaceusers ? users : hash_plain_passwords(*old_users);
        if (old_hashed != *old_users) {
            hashed_backup = ini;
            hashed_backup->set(kSettingsSection, "webinterfaceusers", old_hashed);
        }
    }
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
    if (hashed_backup) {
        common::write_file_replacing(backup, hashed_backup->text(), common::FileAccess::owner_only);
    } else {
        common::backup_file(path, ".BAK");
        fs::permissions(backup, fs::perms::owner_read | fs::perms::owner_write, error);  // it holds hashes too
    }
    if (!ini.save(path, IniFile::FileAccess::owner_only))
        throw std::runtime_error("Cannot write the settings file " + path.string());
    webinterfaceusers = users;
    return true;
}

}  // namespace korvel::settings
