#pragma once
// The graphical session: whether there is one, and its "open" action.

#include <string>

namespace korvel::platform {

// True when DISPLAY or WAYLAND_DISPLAY is set (and not empty).
bool has_display();

// Opens a file or folder with the desktop's open action (xdg-open, started without a shell) in
// `working_folder` (empty: the server's own). True when xdg-open reports success or is still busy
// handing it over after five seconds (see start_and_await_verdict).
bool open_with_desktop(const std::string& target, const std::string& working_folder = {});

}  // namespace korvel::platform
