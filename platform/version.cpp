/*
 * Builds the version from numbers the build defines, formats them as one line, reads the running
 * program file's modification time, and gives steady-clock milliseconds in full and cut to 32
 * bits.
 */
#include "platform/version.hpp"

#include <sys/stat.h>

#include <chrono>

#ifndef KORVEL_VERSION_MAJOR
#error "KORVEL_VERSION_MAJOR, _MINOR, _RELEASE and KORVEL_BUILD_NUMBER come from the build"
#endif

namespace korvel::platform {

VersionInfo version_info()
{
    return {KORVEL_VERSION_MAJOR, KORVEL_VERSION_MINOR, KORVEL_VERSION_RELEASE, KORVEL_BUILD_NUMBER};
}

std::string version_line(const VersionInfo& version)
{
    // Example: {2, 5, 13, 107} gives "r2.5.13 (build 107)".
    return "r" + std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.release) + " (build " + std::to_string(version.build) + ")";
}

std::string version_line() { return version_line(version_info()); }

std::optional<common::TDateTime> program_file_time()
{
    struct stat info{};
    // /proc/self/exe is the Linux link to the running executable; stat follows the link, so the
    // time is that of the program file itself.
    if (::stat("/proc/self/exe", &info) != 0) return std::nullopt;
    // Only whole seconds are used, from st_mtime.
    return common::to_tdatetime(std::chrono::system_clock::from_time_t(info.st_mtime));
}

std::int64_t steady_milliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Keeps the low 32 bits, so the value wraps to 0 after 2^32 milliseconds.
std::uint32_t tick_count() { return static_cast<std::uint32_t>(steady_milliseconds()); }

}  // namespace korvel::platform
