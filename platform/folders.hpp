#pragma once
// Where the program keeps its data and where it is installed.
//
// The default data folder is the machine-wide folder "/var/lib/Korvel Ftp Server" when the
// program runs as root, else the user's "$XDG_DATA_HOME/Korvel Ftp Server" (XDG_DATA_HOME
// defaulting to "~/.local/share"). KORVEL_DATA_HOME, when set and not empty, replaces the base
// folder in both cases (tests and packaged services use it). Folders handed out end with "/".

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::platform {

inline constexpr std::string_view kApplicationTitle = "Korvel Ftp Server";

// path + "/" unless it already ends with one.
std::string with_separator(std::string path);

// Reads one environment variable; nullopt when unset.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;
EnvironmentReader process_environment();

// The default data folder (with separator) for the given user and environment; pure, for tests.
// The application title loses any text from its last "." on.
std::string default_data_folder(bool is_root, const EnvironmentReader& environment,
                                std::string_view title = kApplicationTitle);
// The default data folder of this process.
std::string default_data_folder();

// Creates the folder with all missing parents; the last folder (only when newly created) gets
// `mode`. True when the folder exists afterwards. Never throws.
bool create_folder(const std::filesystem::path& folder, std::filesystem::perms mode);

// Why the program could not create a file in `folder` ("Permission denied", "Read-only file
// system", "No such file or directory"); nullopt when it can. Tries it: creates and removes a
// uniquely named empty file, since permissions alone do not tell (read-only mounts, ACLs).
std::optional<std::string> folder_write_problem(const std::filesystem::path& folder);

// The folder of the running program file (/proc/self/exe), with separator.
std::string program_folder();

}  // namespace korvel::platform
