#pragma once
// The program's version numbers (compiled in from the build) and the program file's time stamp.

#include <cstdint>
#include <optional>
#include <string>

#include "common/datetime.hpp"

namespace korvel::platform {

struct VersionInfo {
    std::uint16_t major = 0, minor = 0, release = 0;
    std::uint32_t build = 0;
};

VersionInfo version_info();
// "r<major>.<minor>.<release> (build <build>)".
std::string version_line(const VersionInfo& version);
std::string version_line();

// Modification time of the running program file; nullopt when it cannot be read.
std::optional<common::TDateTime> program_file_time();

// Milliseconds of a steady clock: the full count, and the 32-bit count that wraps after about
// 49.7 days (for code that counts on the wrap-around of a millisecond tick).
std::int64_t steady_milliseconds();
std::uint32_t tick_count();

}  // namespace korvel::platform
