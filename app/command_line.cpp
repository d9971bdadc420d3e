/*
 * Decides from argv whether the program runs, prints help or version, or stops with a misuse
 * message, and builds the help and version texts. check_command_line scans for help and version
 * before anything else, so those requests win even beside arguments that would otherwise be
 * rejected. Only after that does it enforce the one-argument limit and the folder or option check.
 * usage_text asks the platform helpers for two default data folders, the current user's and
 * root's. It reads the environment for this but creates nothing.
 */
#include "app/command_line.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "common/text.hpp"
#include "platform/folders.hpp"
#include "platform/version.hpp"

namespace korvel::app {
namespace {

// Packs a one-line message into a misuse result, so each rejection below is a single return.
CommandLineCheck misuse(std::string message)
{
    return {CommandLineCheck::Action::misuse, std::move(message)};
}

}  // namespace

CommandLineCheck check_command_line(const std::vector<std::string>& arguments)
{
    // Every argument is scanned before the count check. So "a b --version" prints the version
    // instead of a misuse, and "--version -h" prints the version because it is found first.
    for (const std::string& argument : arguments) {
        if (argument == "--help" || argument == "-h") return {CommandLineCheck::Action::help, {}};
        if (argument == "--version") return {CommandLineCheck::Action::version, {}};
    }
    // No arguments gives a default-constructed result: action run and an empty message.
    if (arguments.empty()) return {};
    // For example, "a b" gives "one argument at most (a data folder or -minimized), not 2".
    if (arguments.size() > 1)
        return misuse("one argument at most (a data folder or -minimized), not " + std::to_string(arguments.size()));
    const std::string& argument = arguments.front();
    // The error_code overload keeps is_directory from throwing. A path that cannot be examined
    // counts as no folder and falls through to the option checks.
    std::error_code error;
    // A folder first: an existing folder may well be called "-something".
    if (!argument.empty() && std::filesystem::is_directory(argument, error)) return {};
    // lowertext makes "-MINIMIZED" or "-Minimized" acceptable too. The result is plain run, with
    // no flag set here.
    if (common::lowertext(argument) == "-minimized") return {};
    // Anything else that starts with "-" and is not a folder, such as "-v", is reported as an
    // unknown option rather than as a missing folder.
    if (argument.starts_with("-")) return misuse("unknown option '" + argument + "'");
    return misuse("'" + argument + "' is not an existing folder (a data folder must exist already)");
}

std::string usage_text()
{
    const auto environment = platform::process_environment();
    // The first line uses the effective user ID, so a root process prints the same path on both
    // lines. The second line always asks for the root form.
    const std::string mine = platform::default_data_folder(::geteuid() == 0, environment);
    const std::string roots = platform::default_data_folder(true, environment);
    return "Usage: KorvelFtpServer [DATA-FOLDER | -minimized]\n"
           "       KorvelFtpServer --help | --version\n"
           "\n"
           "Korvel Ftp Server serves local folders to named accounts over FTP and FTPS, with a TFTP\n"
           "service, web administration and a command interface for KRVLControl. One instance runs\n"
           "per user; a second start asks the first to show its window and ends.\n"
           "\n"
           "Arguments:\n"
           "  DATA-FOLDER   an existing folder that holds the data files (settings, accounts,\n"
           "                statistics, logs) instead of the default data folder\n"
           "  -minimized    start with no visible window and no tray icon (kept in the settings)\n"
           "  -h, --help    print this help and exit\n"
           "  --version     print the version and exit\n"
           "\n"
           "Default data folder (created when missing):\n"
           "  " + mine + "\n"
           "  as root: " + roots + "\n"
           "  otherwise: $XDG_DATA_HOME/Korvel Ftp Server/ (XDG_DATA_HOME defaults to ~/.local/share)\n"
           "\n"
           "With neither DISPLAY nor WAYLAND_DISPLAY set the program runs headless: no windows,\n"
           "every system-log line also goes to standard error, message boxes are logged and\n"
           "answered with their default. SIGTERM, SIGINT and SIGHUP end it, saving everything.\n"
           "\n"
           "Environment:\n"
           "  KORVEL_DATA_HOME     replaces the base of the default data folder (/var/lib or\n"
           "                       $XDG_DATA_HOME)\n"
           "  XDG_DATA_HOME, HOME  the base of a user's default data folder\n"
           "  KORVEL_COMMAND_PORT  TCP port of the command interface on 127.0.0.1 (default 60997)\n"
           "  KORVEL_DIAGNOSTICS   1: trace directory-control decisions to KorvelFtpServer.debug in\n"
           "                       the current folder\n"
           "  XDG_RUNTIME_DIR      folder of the single-instance lock (else /tmp/korvel-ftp-server-<uid>)\n"
           "  DISPLAY, WAYLAND_DISPLAY  either one set: the main window opens\n"
           "  XDG_CONFIG_HOME      holds autostart/KorvelFtpServer.desktop, the start-at-log-on entry\n"
           "                       of the settings dialog (default ~/.config)\n"
           "  NOTIFY_SOCKET        set by systemd (Type=notify): readiness is reported there once the\n"
           "                       start has run, and a data folder that cannot be written ends the\n"
           "                       start with an error (exit status 78)\n"
           "  JOURNAL_STREAM       set by systemd: log lines on standard error carry their priority\n"
           "                       for the journal instead of a time stamp\n";
}

// The program name is prefixed here; the release and build part comes entirely from
// platform::version_line.
std::string version_text() { return "Korvel Ftp Server " + platform::version_line(); }

}  // namespace korvel::app
