#pragma once
// What the display tick shows of the server's state: the tray image and hint, the state field of
// the status bar and the client-count field. Pure functions, any thread.
//
// Tray images by index: 1 and 5 running without clients (they alternate), 3 running with clients
// and no transfers, 4 running with transfers, 2 stopped; 0 before the first tick.

#include <optional>
#include <string>

namespace korvel::app {

struct StatusView {
    int icon = 0;
    std::string hint;   // lines separated by "\r"
    std::string state;  // "Running" (light green) or "Stopped" (light red)
    bool running = false;
};

// The next state from the current tray image, the running test, the number of active clients and
// whether the transfer list holds anything. Nothing (nullopt) changes while stopped once image 2
// shows.
std::optional<StatusView> next_status(int icon, bool running, int clients, bool transfers);

// "No Clients" (red) below one client, else "<n> Client(s)" (green).
std::string client_count_text(int clients);

}  // namespace korvel::app
