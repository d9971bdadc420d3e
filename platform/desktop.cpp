#include "platform/desktop.hpp"

#include <cstdlib>
#include <initializer_list>

namespace korvel::platform {

bool has_display()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

}  // namespace korvel::platform
