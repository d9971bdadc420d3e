#pragma once
// Starting the program at log-on: an XDG autostart entry "KorvelFtpServer.desktop" in
// "$XDG_CONFIG_HOME/autostart" ("~/.config/autostart" by default) that runs the program file
// with no arguments. The settings dialog's "Start in Windows Startup" box writes and removes it.

#include <filesystem>
#include <string>

#include "platform/folders.hpp"

namespace korvel::platform {

inline constexpr std::string_view kAutostartFileName = "KorvelFtpServer.desktop";

// The entry's path for that environment (empty when neither XDG_CONFIG_HOME nor HOME is set).
std::filesystem::path autostart_entry_path(const EnvironmentReader& environment = process_environment());

// The entry's text: Exec holds the program file, quoted and escaped as desktop entries require.
std::string autostart_entry_text(const std::filesystem::path& program);

bool autostart_exists(const std::filesystem::path& entry = autostart_entry_path());
// False (and nothing written) when the program file does not exist, its name cannot stand in an
// entry (a line break), or the entry cannot be written.
bool write_autostart(const std::filesystem::path& program, const std::filesystem::path& entry = autostart_entry_path());
// True when no entry is left afterwards.
bool remove_autostart(const std::filesystem::path& entry = autostart_entry_path());

// The running program file (/proc/self/exe).
std::filesystem::path program_file();

}  // namespace korvel::platform
