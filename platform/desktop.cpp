/*
 * Detects a graphical session from the environment and opens targets through xdg-open, waiting up
 * to five seconds for its result.
 */
#include "platform/desktop.hpp"

#include "platform/process_start.hpp"

#include <chrono>
#include <cstdlib>
#include <initializer_list>

namespace korvel::platform {

bool has_display()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        // A variable that is set but empty does not count as a display.
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

bool open_with_desktop(const std::string& target, const std::string& working_folder)
{
    return start_and_await_verdict({"xdg-open", target}, working_folder, std::chrono::seconds(5));
}

}  // namespace korvel::platform
