#include "app/program_update_dialog.hpp"

#include <QMetaObject>
#include <QWidget>

namespace korvel::app {

ProgramUpdateDialog::ProgramUpdateDialog(ServerController& controller, QWidget* main_window)
    : dialog_(new update::TF_Update(main_window))
{
    // The client's thread asks for the dialog; it opens on the GUI thread, and that thread never waits.
    update_ = std::make_unique<ProgramUpdate>(controller, dialog_.data(), [this] {
        QMetaObject::invokeMethod(dialog_.data(), [this] { open(); }, Qt::QueuedConnection);
    });
    dialog_->set_client(&update_->client());
}

ProgramUpdateDialog::~ProgramUpdateDialog() { shut_down(); }

void ProgramUpdateDialog::open()
{
    if (!dialog_) return;
    if (dialog_->isVisible()) {
        dialog_->raise();
        dialog_->activateWindow();
        return;
    }
    dialog_->exec();
}

void ProgramUpdateDialog::shut_down()
{
    if (dialog_) dialog_->set_client(nullptr);
    update_.reset();
}

}  // namespace korvel::app
