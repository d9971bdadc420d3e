/*
 * Tests the format of the version line, that the program file time can be read, and that
 * tick_count is the steady millisecond count cut to 32 bits.
 */
#include "platform/version.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace korvel::platform {
namespace {

TEST(Version, LineHasMajorMinorReleaseAndBuild)
{
    EXPECT_EQ(version_line({2, 5, 13, 107}), "r2.5.13 (build 107)");
    EXPECT_TRUE(std::regex_match(version_line(), std::regex(R"(r\d+\.\d+\.\d+ \(build \d+\))")));
    EXPECT_TRUE(program_file_time().has_value());
}

TEST(Version, TickCountIsTheLow32BitsOfTheSteadyClock)
{
    const auto full = steady_milliseconds();
    const auto tick = tick_count();
    // tick_count is read after the full count, so its value is equal or later, and here within a
    // second.
    EXPECT_LE(static_cast<std::uint32_t>(full), tick);
    EXPECT_LT(tick - static_cast<std::uint32_t>(full), 1000u);
}

}  // namespace
}  // namespace korvel::platform
