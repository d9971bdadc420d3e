#pragma once
// The program's command line and the data-folder and migration rules of program start.
// Pure functions over the file system; run before any service starts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvel::app {

// Only the first argument counts, for two independent purposes.
struct StartArguments {
    std::optional<std::string> data_folder;  // an existing folder, absolute, with separator
    bool minimized = false;                  // lower-cased it reads "-minimized"
};
StartArguments parse_arguments(const std::vector<std::string>& arguments);  // without argv[0]

// The command interface's port: KORVEL_COMMAND_PORT when it holds a port number (1..65535), so
// tests and a second user's server can move it off the default; otherwise `default_port`.
std::uint16_t command_port_from_environment(std::uint16_t default_port);

// The diagnostics switch: KORVEL_DIAGNOSTICS set to anything but "" or "0" turns on the trace of
// directory-control decisions, "KorvelFtpServer.debug" in the current folder.
bool diagnostics_from_environment();
inline constexpr const char* kDebugTraceName = "KorvelFtpServer.debug";

// The data folder: the default one (created with its parents, mode 0700, when missing) unless
// the first argument named an existing folder. Always ends with a separator.
std::string choose_data_folder(const std::string& default_folder, const StartArguments& arguments);

// Files moved from the program folder into the data folder, after "FtpSettings.LST".
extern const std::vector<std::string> kMigratedFiles;
inline constexpr std::chrono::milliseconds kMigrationPause{2000};

struct MigrationResult {
    bool copied_ftp_folder = false;
    bool moved_settings = false;  // the other files were moved too and the pause was made
};
using Wait = std::function<void(std::chrono::milliseconds)>;

// Moves the data of an older installation that kept it beside the program. Only when the two
// folders differ (exact text): copies the "ftp" folder when the data folder has none; when
// "FtpSettings.LST" is in the program folder, moves it and then each of kMigratedFiles that is
// there (replacing what the data folder has), then waits kMigrationPause. Reports nothing.
MigrationResult migrate_data_files(const std::string& program_folder, const std::string& data_folder,
                                   const Wait& wait);

// Removes from the data folder the temporary files of saves that a kill cut short (each data file
// and its backup; the files themselves are whole either way). Before the files are read.
void remove_save_leftovers(const std::string& data_folder);

}  // namespace korvel::app
