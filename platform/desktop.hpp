#pragma once
// Whether a graphical session is there to show windows in.

namespace korvel::platform {

// True when DISPLAY or WAYLAND_DISPLAY is set (and not empty).
bool has_display();

}  // namespace korvel::platform
