/*
 * Works out where the program keeps data and where it is installed. Environment lookups go through
 * an EnvironmentReader, so default_data_folder can be tested with a fake environment; the overload
 * without arguments uses the real environment and effective user. create_folder and
 * folder_write_problem check folders without throwing, and with_separator normalises every folder
 * that is returned.
 */
#include "platform/folders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace korvel::platform {
namespace fs = std::filesystem;

std::string with_separator(std::string path)
{
    // An empty path becomes "/".
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

EnvironmentReader process_environment()
{
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

std::string default_data_folder(bool is_root, const EnvironmentReader& environment, std::string_view title)
{
    const auto dot = title.rfind('.');
    // Example: a title "App.v2" becomes "App"; the default title has no "." and stays unchanged.
    if (dot != std::string_view::npos) title = title.substr(0, dot);

    auto non_empty = [&](const char* name) -> std::optional<std::string> {
        auto value = environment(name);
        if (value && !value->empty()) return value;
        return std::nullopt;
    };
    std::string base;
    if (auto override_base = non_empty("KORVEL_DATA_HOME")) {
        base = *override_base;
    } else if (is_root) {
        base = "/var/lib";
    } else if (auto data_home = non_empty("XDG_DATA_HOME")) {
        base = *data_home;
    } else {
        // Without HOME the current folder is the only place left that the user surely owns.
        base = non_empty("HOME").value_or(".") + "/.local/share";
    }
    // Example: with KORVEL_DATA_HOME="/srv/data" the result is "/srv/data/Korvel Ftp Server/"; a
    // base that already ends in "/" gets no second one.
    return with_separator(with_separator(std::move(base)) + std::string(title));
}

std::string default_data_folder()
{
    // "Root" here means an effective user id of 0.
    return default_data_folder(::geteuid() == 0, process_environment());
}

bool create_folder(const fs::path& folder, fs::perms mode)
{
    std::error_code error;
    if (fs::is_directory(folder, error)) return true;
    // The mode is applied only when something was newly created, replacing the umask-reduced bits;
    // a failure to set it is ignored.
    if (fs::create_directories(folder, error))
        fs::permissions(folder, mode, fs::perm_options::replace, error);
    return fs::is_directory(folder, error);
}

std::optional<std::string> folder_write_problem(const fs::path& folder)
{
    std::string probe = (folder / ".korvel-write-test-XXXXXX").string();
    // mkostemp replaces the XXXXXX in place, so `probe` then holds the real name that is unlinked
    // below.
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    // The strerror text of the failure becomes the reported problem.
    if (fd < 0) return std::string(std::strerror(errno));
    ::close(fd);
    ::unlink(probe.c_str());
    return std::nullopt;
}

std::string program_folder()
{
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    // If the link cannot be read, the current folder is used instead; if that fails too, the empty
    // string becomes "/".
    if (error) return with_separator(fs::current_path(error).string());
    return with_separator(program.parent_path().string());
}

}  // namespace korvel::platform
