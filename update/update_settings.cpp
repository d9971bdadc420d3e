/*
 * Builds UpdateSettings from the ini file, starting from the defaults so that a missing file, or
 * any key it lacks, leaves that field unchanged.
 */
#include "update/update_settings.hpp"

#include "common/ini_file.hpp"

namespace korvel::update {

UpdateSettings read_update_settings(const std::filesystem::path& ini_file)
{
    UpdateSettings settings;
    const auto ini = common::IniFile::load(ini_file);
    if (!ini) return settings;
    settings.fupdatehost = ini->get_string(kUpdateSection, "Host", settings.fupdatehost);
    const long long port = ini->get_int(kUpdateSection, "Port", settings.fupdateport);
    // The value is checked as a long long before narrowing, so 70000 or -1 cannot wrap into some
    // other port.
    if (port >= 1 && port <= 65535) settings.fupdateport = static_cast<std::uint16_t>(port);
    settings.fheadername = ini->get_string(kUpdateSection, "Header", settings.fheadername);
    settings.finstallerfile = ini->get_string(kUpdateSection, "Installer", settings.finstallerfile);
    settings.fappnotesfile = ini->get_string(kUpdateSection, "AppNotes", settings.fappnotesfile);
    // PublicKey has no built-in default: without the key it stays empty.
    settings.public_key = ini->get_string(kUpdateSection, "PublicKey", "");
    return settings;
}

}  // namespace korvel::update
