/*
 * Tests fit_on_screen, which turns a saved window frame into one that fits the screen, and
 * ini_int, which reads a profile integer clamped to the 32-bit range. fit_on_screen takes the
 * saved frame, the designed frame, a minimum width and height, and the screen.
 */
#include "common/placement.hpp"

#include <gtest/gtest.h>

#include "common/ini_file.hpp"

namespace korvel::common {
namespace {

TEST(Placement, FitsSavedFramesOntoTheScreen)
{
    // The fields are left, top, width and height, as the cases below show.
    const ScreenRect designed{100, 80, 648, 302};
    const ScreenRect screen{0, 0, 1280, 1024};
    struct Case {
        const char* what;
        SavedPlacement saved;
        ScreenRect expected;
    };
    // Worked numbers: width 700 on a screen 1280 wide allows a left of at most 1280 - 700 = 580,
    // and height 400 allows a top of at most 1024 - 400 = 624. Sizes above the screen clamp to
    // 1280 x 1024 at 0,0. A key that was not saved takes the designed value.
    const Case cases[] = {
        {"nothing saved keeps the design", {}, {100, 80, 648, 302}},
        {"a frame inside the screen stays", {10, 20, 700, 400}, {10, 20, 700, 400}},
        {"negative left and top come to the edge", {-50, -7, 700, 400}, {0, 0, 700, 400}},
        {"a left beyond the screen (second monitor gone)", {2500, 20, 700, 400}, {580, 20, 700, 400}},
        {"a top beyond the screen", {10, 5000, 700, 400}, {10, 624, 700, 400}},
        {"partly off the right edge comes inside", {1000, 20, 700, 400}, {580, 20, 700, 400}},
        {"zero sizes take the designed ones", {10, 20, 0, 0}, {10, 20, 648, 302}},
        {"negative sizes take the designed ones", {10, 20, -5, -300}, {10, 20, 648, 302}},
        {"tiny sizes grow to the minimum", {10, 20, 30, 40}, {10, 20, 520, 268}},
        {"huge sizes shrink to the screen", {10, 20, 99999, 2147483647}, {0, 0, 1280, 1024}},
        {"only some keys saved", {std::nullopt, 30, std::nullopt, 350}, {100, 30, 648, 350}},
    };
    // The minimum size is 520 x 268.
    for (const Case& c : cases) EXPECT_EQ(fit_on_screen(c.saved, designed, 520, 268, screen), c.expected) << c.what;
}

TEST(Placement, ScreensThatDoNotStartAtZeroAndScreensSmallerThanTheMinimum)
{
    // The screen starts at 1280,100, so a left of -10 moves to 1280 and a top of 0 moves to 100.
    EXPECT_EQ(fit_on_screen({-10, 0, 600, 300}, {0, 0, 648, 302}, 520, 268, {1280, 100, 1024, 768}),
              (ScreenRect{1280, 100, 600, 300}));
    // A screen too small for the minimum: the window keeps its minimum and starts at the edge.
    EXPECT_EQ(fit_on_screen({50, 50, 600, 300}, {0, 0, 648, 302}, 520, 268, {0, 0, 400, 200}),
              (ScreenRect{0, 0, 520, 268}));
}

TEST(Placement, ReadsIntegersFromProfileFilesSaturated)
{
    // 99999999999 and its negative do not fit in 32 bits and clamp to the int32 limits. "text" and
    // a missing key give no value, and section and key names match in any case.
    const IniFile file = IniFile::parse("[s]\r\na=12\r\nb=-3\r\nc=text\r\nd=99999999999\r\ne=-99999999999\r\n");
    EXPECT_EQ(ini_int(file, "s", "a"), 12);
    EXPECT_EQ(ini_int(file, "S", "B"), -3);
    EXPECT_EQ(ini_int(file, "s", "c"), std::nullopt);
    EXPECT_EQ(ini_int(file, "s", "d"), 2147483647);
    EXPECT_EQ(ini_int(file, "s", "e"), -2147483647 - 1);
    EXPECT_EQ(ini_int(file, "s", "missing"), std::nullopt);
}

}  // namespace
}  // namespace korvel::common
