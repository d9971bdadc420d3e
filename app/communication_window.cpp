/*
 * A top-level window that shows communication log lines. A 250 ms timer drains the shared log
 * queue while the window is visible and keeps only the newest kMaxLines lines. Placement is read
 * from the controller under one section name when the window is built. Because of
 * WA_DeleteOnClose, closing the window destroys it, and the destructor saves the placement back.
 */
#include "app/communication_window.hpp"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include "app/server_controller.hpp"
#include "logging/log_buffer.hpp"
#include "platform/dialog_support.hpp"

namespace korvel::app {

namespace {
// The key under which the controller stores this window's position and size.
constexpr std::string_view kSection = "communication";
}

CommunicationWindow::CommunicationWindow(ServerController& controller, QWidget* owner)
    : QWidget(owner, Qt::Window), controller_(controller)
{
    setObjectName("Tf_communicationlog");
    setWindowTitle("Communication Log");
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumSize(200, 100);
    resize(560, 320);
    view_ = new QPlainTextEdit(this);
    view_->setReadOnly(true);
    view_->setUndoRedoEnabled(false);
    view_->setLineWrapMode(QPlainTextEdit::NoWrap);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    platform::place_on_screen(this, controller_.load_form_placement(kSection));

    timer_ = new QTimer(this);
    timer_->setInterval(250);
    connect(timer_, &QTimer::timeout, this, [this] { tick(); });
    timer_->start();
}

CommunicationWindow::~CommunicationWindow() { controller_.save_form_placement(kSection, platform::placement_of(this)); }

void CommunicationWindow::showEvent(QShowEvent* event)
{
    // Each show starts empty, so text from an earlier showing is dropped while queued lines still
    // arrive on the next tick.
    view_->clear();
    QWidget::showEvent(event);
}

void CommunicationWindow::tick()
{
    // While hidden, the queue is left undrained and its entries stay for a later tick.
    if (!isVisible()) return;
    std::string text;
    common::TDateTime time = 0;
    bool added = false;
    while (logging::takecommlog(text, time)) {
        QString line = platform::qt_text(text);
        // CR and LF become spaces so that each entry is exactly one text block. This keeps the
        // block count equal to the line count used for trimming.
        line.replace('\r', ' ').replace('\n', ' ');
        view_->appendPlainText(line);
        added = true;
    }
    if (!added) return;
    QTextDocument* document = view_->document();
    // With excess 5, the cursor moves five blocks forward from the start, selecting the five
    // oldest lines with their separators, and removes them.
    const int excess = document->blockCount() - kMaxLines;
    if (excess > 0) {
        QTextCursor cursor(document);
        cursor.movePosition(QTextCursor::Start);
        cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, excess);
        cursor.removeSelectedText();
    }
    // The view scrolls to the end only after new lines arrive; a tick with nothing taken returns
    // earlier and leaves the scroll position alone.
    view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
}

}  // namespace korvel::app
