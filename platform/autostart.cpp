/*
 * Builds, checks, writes and removes the XDG autostart desktop entry. autostart_entry_path finds
 * where the entry goes, autostart_entry_text builds its contents, and write_autostart validates
 * the program and writes that text through common::write_file_replacing. Each function reports
 * failure through its result and never throws.
 */
#include "platform/autostart.hpp"

#include "common/file_replace.hpp"

namespace korvel::platform {
namespace fs = std::filesystem;

fs::path autostart_entry_path(const EnvironmentReader& environment)
{
    fs::path config;
    // XDG_CONFIG_HOME wins when set and not empty; otherwise HOME/.config is used; with neither,
    // the empty path tells the callers there is no entry location.
    if (const auto home = environment("XDG_CONFIG_HOME"); home && !home->empty()) config = *home;
    else if (const auto user = environment("HOME"); user && !user->empty()) config = fs::path(*user) / ".config";
    else return {};
    return config / "autostart" / kAutostartFileName;
}

std::string autostart_entry_text(const fs::path& program)
{
    // Inside the quotes of an Exec argument ", `, $ and \ are escaped with "\"; the value is a
    // string as well, so each "\" is written twice again; "%" starts a field code and is doubled.
    std::string quoted = "\"";
    for (const char c : program.string()) {
        // Worked example: the program "/opt/a$b" becomes Exec="/opt/a\\$b", with two backslashes
        // before the "$".
        if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
        // A single backslash in the path comes out as four: three added here plus the character
        // itself.
        if (c == '\\') quoted += "\\\\\\";
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return "[Desktop Entry]\nType=Application\nName=Korvel Ftp Server\nExec=" + quoted +
           "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

bool autostart_exists(const fs::path& entry)
{
    std::error_code error;
    return !entry.empty() && fs::exists(entry, error);
}

bool write_autostart(const fs::path& program, const fs::path& entry)
{
    std::error_code error;
    if (entry.empty() || !fs::is_regular_file(program, error)) return false;
    // A line break in the path would end the Exec line and start a new key, so such names are
    // refused.
    if (program.string().find_first_of("\r\n") != std::string::npos) return false;
    // Errors here are ignored; if the folder is still missing, the write below fails and reports
    // it.
    fs::create_directories(entry.parent_path(), error);
    return common::write_file_replacing(entry, autostart_entry_text(program));
}

bool remove_autostart(const fs::path& entry)
{
    std::error_code error;
    if (entry.empty()) return true;
    fs::remove(entry, error);
    // Also true when the entry never existed, because the result only checks that nothing is left.
    return !fs::exists(entry, error);
}

fs::path program_file()
{
    std::error_code error;
    return fs::read_symlink("/proc/self/exe", error);
}

}  // namespace korvel::platform
