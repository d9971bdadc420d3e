/*
 * Wires the update client to the controller. The constructor completes the options, gives them to
 * a new UpdateClient and registers offer_update as the controller's offer. The destructor
 * withdraws that offer before freeing the client. offer_update asks whether an update exists and,
 * after a Yes, shows the dialog or runs the full check.
 */
#include "app/program_update.hpp"

#include "app/server_controller.hpp"
#include "platform/message_box.hpp"
#include "settings/settings.hpp"

namespace korvel::app {

ProgramUpdate::ProgramUpdate(ServerController& controller, update::UpdateView* view, std::function<void()> show_dialog,
                             std::optional<update::UpdateClientOptions> options)
    : controller_(controller), show_dialog_(std::move(show_dialog))
{
    if (!options) options = update::program_update_options(controller.settings().getmainpath());
    options->view = view;
    // The installer replaces the program: end it in order, everything saved, no question.
    options->actions.end_program = [&controller] { controller.request_exit(); };
    client_ = std::make_unique<update::UpdateClient>(std::move(*options));
    controller_.set_update_offer([this] { offer_update(); });
}

ProgramUpdate::~ProgramUpdate()
{
    // Withdrawn first: set_update_offer takes the controller's lock, so an offer in progress
    // finishes before the client goes.
    controller_.set_update_offer({});
    client_.reset();
}

void ProgramUpdate::offer_update()
{
    client_->start_update_available([this](bool available) {
        if (!available || !platform::ask_question(kUpdateQuestion, false)) return;
        if (show_dialog_) show_dialog_();
        else client_->start_check();
    });
}

}  // namespace korvel::app
