#pragma once
// The program's update client, made once the data folder is known (after ServerController::create())
// and gone before the controller's shutdown. It reads InternetUpdate.ini from the data folder, shows
// what it does in the given view (the update dialog, or the system log when headless) and ends the
// program through the controller once an installer has started.
//
// First activation: unless `disableupdatecheck`, the controller calls the offer registered here.
// UpdateAvailable then runs on the update client's own thread, so the program's start goes on at
// once; when a newer build exists the user is asked "Update available. Download it now?" and on Yes
// the update dialog is shown (headless, where the question answers No, the full check would run
// with its lines in the system log).

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "update/update_client.hpp"

namespace korvel::app {

class ServerController;

inline constexpr std::string_view kUpdateQuestion = "Update available. Download it now?";

class ProgramUpdate {
public:
    // `show_dialog` shows the update dialog modally (on the GUI thread, without waiting for it);
    // empty: headless, the full check runs on the client's thread. `options` replace the program's
    // own (tests); their view and end_program are set here.
    ProgramUpdate(ServerController& controller, update::UpdateView* view, std::function<void()> show_dialog,
                  std::optional<update::UpdateClientOptions> options = std::nullopt);
    ~ProgramUpdate();  // withdraws the offer, ends a check in progress
    ProgramUpdate(const ProgramUpdate&) = delete;
    ProgramUpdate& operator=(const ProgramUpdate&) = delete;

    update::UpdateClient& client() { return *client_; }
    void offer_update();  // the first activation's step; returns at once

private:
    ServerController& controller_;
    std::function<void()> show_dialog_;
    std::unique_ptr<update::UpdateClient> client_;
};

}  // namespace korvel::app
