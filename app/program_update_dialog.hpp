#pragma once
// The update dialog of the windowed program (Qt, GUI thread): made with the main window once
// ServerController::create() has run, with its update client (ProgramUpdate). The client shows it
// after Yes to the first activation's update question; open() is what the "Update" button does.

#include <QPointer>

#include <memory>

#include "app/program_update.hpp"
#include "update/update_dialog.hpp"

class QWidget;

namespace korvel::app {

class ProgramUpdateDialog {
public:
    ProgramUpdateDialog(ServerController& controller, QWidget* main_window);
    ~ProgramUpdateDialog();  // shut_down(); the dialog itself goes with the main window
    ProgramUpdateDialog(const ProgramUpdateDialog&) = delete;
    ProgramUpdateDialog& operator=(const ProgramUpdateDialog&) = delete;

    // Shows the dialog modally, which runs the full check (brings it forward when it is open).
    void open();
    // Ends the client and a check in progress; call it when the window's loop has ended, before
    // the controller's shutdown. Idempotent.
    void shut_down();

    update::TF_Update* dialog() const { return dialog_; }
    ProgramUpdate* update() const { return update_.get(); }

private:
    QPointer<update::TF_Update> dialog_;
    std::unique_ptr<ProgramUpdate> update_;
};

}  // namespace korvel::app
