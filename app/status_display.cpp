/*
 * Maps the running test, the client count and the transfer flag to the tray image, hint and state
 * text.
 */
#include "app/status_display.hpp"

namespace korvel::app {

std::optional<StatusView> next_status(int icon, bool running, int clients, bool transfers)
{
    if (!running) {
        if (icon == 2) return std::nullopt;
        return StatusView{2, "FTP Server\rStopped", "Stopped", false};
    }
    // When idle, image 1 becomes 5 and any other image becomes 1, so the icon alternates on each
    // tick.
    if (clients < 1) return StatusView{icon == 1 ? 5 : 1, "FTP Server\rRunning\rNo Clients.", "Running", true};
    return StatusView{transfers ? 4 : 3, "FTP Server\rRunning\r" + std::to_string(clients) + " Client(s).", "Running",
                      true};
}

std::string client_count_text(int clients)
{
    return clients < 1 ? "No Clients" : std::to_string(clients) + " Client(s)";
}

}  // namespace korvel::app
