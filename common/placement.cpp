/*
 * Fits a saved window frame onto a screen. The sizes come first, taken from the saved or the
 * designed value and bounded by the screen and the minimum. The start follows, because it needs
 * the fitted size. ini_int reads the saved values from a profile file.
 */
#include "common/placement.hpp"

#include <algorithm>
#include <limits>

#include "common/ini_file.hpp"
#include "common/number_format.hpp"

namespace korvel::common {
namespace {

int fit_size(const std::optional<int>& saved, int designed, int minimum, int screen)
{
    // A saved size of zero or less counts as missing.
    int size = saved && *saved > 0 ? *saved : designed;
    size = std::min(size, screen);
    // Applied after the screen bound, so the minimum wins on a screen that is smaller than it.
    return std::max(size, minimum);
}

int fit_start(const std::optional<int>& saved, int designed, int size, int screen_start, int screen_size)
{
    const long long start = saved.value_or(designed);
    // Computed in long long so that adding the screen's start and size cannot overflow int.
    // Example: for a screen from 0 to 1920, a width of 800 and a saved left of 1500, last is 1120
    // and the window opens at 1120, while a saved -50 becomes 0.
    const long long last = static_cast<long long>(screen_start) + screen_size - size;
    // A window larger than the screen puts last before screen_start, and the window then opens at
    // screen_start.
    return static_cast<int>(std::max<long long>(std::min(start, last), screen_start));
}

}  // namespace

ScreenRect fit_on_screen(const SavedPlacement& saved, ScreenRect designed, int min_width, int min_height,
                         ScreenRect screen)
{
    ScreenRect frame;
    frame.width = fit_size(saved.width, designed.width, min_width, screen.width);
    frame.height = fit_size(saved.height, designed.height, min_height, screen.height);
    frame.left = fit_start(saved.left, designed.left, frame.width, screen.left, screen.width);
    frame.top = fit_start(saved.top, designed.top, frame.height, screen.top, screen.height);
    return frame;
}

std::optional<int> ini_int(const IniFile& file, std::string_view section, std::string_view key)
{
    const auto text = file.get(section, key);
    if (!text) return std::nullopt;
    const auto value = parse_integer(*text);
    if (!value) return std::nullopt;
    // "0x1FFFFFFFF" reads as INT_MAX instead of failing.
    return static_cast<int>(std::clamp<std::int64_t>(*value, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
}

}  // namespace korvel::common
