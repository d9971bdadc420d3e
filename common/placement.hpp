#pragma once
// The saved place and size of a window or dialog, and fitting it onto the screen when it opens:
// a window saved on a screen that is gone, or with a hand-edited size, comes back whole, on the
// screen and at a usable size. Pure functions, any thread.

#include <optional>
#include <string_view>

namespace korvel::common {

class IniFile;

struct ScreenRect {
    int left = 0, top = 0, width = 0, height = 0;
    bool operator==(const ScreenRect&) const = default;
};

// A value that was not saved (or did not read as a number) is empty and keeps the designed one.
struct SavedPlacement {
    std::optional<int> left, top, width, height;
};

// The frame a window opens with. Sizes: the saved one, or the designed one when missing or not
// above zero, then kept between the minimum and the screen's size. Place: a left or top before
// the screen comes to its edge, and one so far right or down that the window would leave the
// screen is pulled back so the window ends at the screen's edge.
ScreenRect fit_on_screen(const SavedPlacement& saved, ScreenRect designed, int min_width, int min_height,
                         ScreenRect screen);

// An integer value of a profile file, saturated to the range of int; empty when the key is
// missing or its value is not a number.
std::optional<int> ini_int(const IniFile& file, std::string_view section, std::string_view key);

}  // namespace korvel::common
