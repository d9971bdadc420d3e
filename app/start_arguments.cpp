/*
 * Turns the first command-line argument into a data folder and a minimized flag, reads the command
 * port and the diagnostics switch from the environment, picks the data folder, moves an older
 * installation's files into it and removes the temporary files of interrupted saves. The migration
 * and the cleanup both walk kMigratedFiles. The settings file is handled beside that list in each
 * of them, not inside it.
 */
#include "app/start_arguments.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/file_replace.hpp"
#include "common/number_format.hpp"
#include "common/text.hpp"
#include "platform/file_ops.hpp"
#include "platform/folders.hpp"

namespace korvel::app {
namespace fs = std::filesystem;

// The settings file is not in this list. Migration moves it first and checks it first; the cleanup
// adds it on its own.
const std::vector<std::string> kMigratedFiles = {
    "Checksum.CACHE", "FtpDomainAliases.LST", "FtpSpecialFiles.LST",
    "KorvelFtpServer.STAT", "FtpMembers.LST", "ClientEditor.ini"};

StartArguments parse_arguments(const std::vector<std::string>& arguments)
{
    StartArguments result;
    // No arguments: no data folder, and not minimized.
    if (arguments.empty()) return result;
    const std::string& first = arguments.front();
    std::error_code error;
    // The error_code overload makes a path that cannot be examined count as "not a folder" instead
    // of throwing. An empty argument is skipped before any lookup.
    if (!first.empty() && fs::is_directory(first, error)) {
        // Absolute, so a service started from another working folder finds the same data.
        result.data_folder = platform::with_separator(fs::absolute(first, error).string());
    }
    // This test is separate from the folder test above, so an existing folder named "-minimized"
    // would set both fields.
    result.minimized = common::lowertext(first) == "-minimized";
    return result;
}

std::uint16_t command_port_from_environment(std::uint16_t default_port)
{
    const char* value = std::getenv("KORVEL_COMMAND_PORT");
    if (value == nullptr) return default_port;
    const auto port = common::parse_integer(value);
    // "8021" gives 8021. "0", "70000" or text that does not parse all fall back to the default.
    if (!port || *port < 1 || *port > 65535) return default_port;
    return static_cast<std::uint16_t>(*port);
}

bool diagnostics_from_environment()
{
    const char* value = std::getenv("KORVEL_DIAGNOSTICS");
    // Unset, "" and "0" turn it off; any other value, even "false", turns it on.
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

std::string choose_data_folder(const std::string& default_folder, const StartArguments& arguments)
{
    // Created even when an argument replaces it, as every start has always done; failure is
    // not fatal: later file operations fail and report it themselves.
    platform::create_folder(default_folder, fs::perms::owner_all);
    // An argument's folder already ends with a separator; the call makes the default folder end
    // with one too.
    return platform::with_separator(arguments.data_folder.value_or(default_folder));
}

MigrationResult migrate_data_files(const std::string& program_folder, const std::string& data_folder,
                                   const Wait& wait)
{
    MigrationResult result;
    // Same folder: nothing is copied or moved, and both result flags stay false.
    if (program_folder == data_folder) return result;
    const fs::path from = program_folder, to = data_folder;
    std::error_code error;
    // This is independent of the settings file: the ftp folder is copied, and so stays in the
    // program folder, even when nothing else moves.
    if (!fs::is_directory(to / "ftp", error) && fs::is_directory(from / "ftp", error))
        result.copied_ftp_folder = platform::copy_silently(from / "ftp", to / "ftp");
    // Without a settings file in the program folder, no other file moves and no pause is made.
    if (!fs::exists(from / "FtpSettings.LST", error)) return result;
    platform::move_silently(from / "FtpSettings.LST", to / "FtpSettings.LST");
    for (const auto& name : kMigratedFiles)
        if (fs::exists(from / name, error)) platform::move_silently(from / name, to / name);
    result.moved_settings = true;
    // An empty Wait skips the pause.
    if (wait) wait(kMigrationPause);
    return result;
}

void remove_save_leftovers(const std::string& data_folder)
{
    // Eight names times three suffixes make 24 paths. For "FtpMembers.LST" they are
    // FtpMembers.LST, FtpMembers.LST.BAK and FtpMembers.LST.bak, each passed to
    // remove_replacement_leftovers.
    std::vector<std::string> names = kMigratedFiles;
    names.insert(names.end(), {"FtpSettings.LST", "mainftpsettings.lst"});
    for (const auto& name : names)
        for (const char* suffix : {"", ".BAK", ".bak"})
            common::remove_replacement_leftovers(fs::path(data_folder) / (name + suffix));
}

}  // namespace korvel::app
