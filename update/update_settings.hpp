#pragma once
// What the update client reads from "InternetUpdate.ini" in the data folder: section
// "UpdateSettings", keys Host, Port, Header, Installer, AppNotes and PublicKey. The file is read
// once, when the client is made, and never written; a missing file or key gives the default.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvel::update {

inline constexpr std::string_view kUpdateIniName = "InternetUpdate.ini";
inline constexpr std::string_view kUpdateSection = "UpdateSettings";

// The project's own update server.
inline constexpr std::string_view kDefaultUpdateHost = "updates.korvelftp.org";
inline constexpr std::uint16_t kDefaultUpdatePort = 4995;
inline constexpr std::string_view kDefaultHeaderName = "KorvelFtpServerUpdate";
inline constexpr std::string_view kDefaultInstallerFile = "KorvelFtpServerInstall.exe";
inline constexpr std::string_view kDefaultAppNotesFile = "KorvelFtpServerInstall.txt";

struct UpdateSettings {
    std::string fupdatehost{kDefaultUpdateHost};
    std::uint16_t fupdateport = kDefaultUpdatePort;
    std::string fheadername{kDefaultHeaderName};
    std::string finstallerfile{kDefaultInstallerFile};
    std::string fappnotesfile{kDefaultAppNotesFile};
    // The Ed25519 key that installers are signed with (see installer_signature.hpp for the forms
    // it may take). Empty: no installer is ever started.
    std::string public_key;
};

// Reads the file; a port that is not a number from 1 to 65535 keeps the default. Never throws.
UpdateSettings read_update_settings(const std::filesystem::path& ini_file);

}  // namespace korvel::update
