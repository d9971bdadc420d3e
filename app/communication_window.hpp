#pragma once
// The communication log window `Tf_communicationlog` ("Communication Log", Qt, GUI thread only):
// a read-only view of the FTP command traffic. While it shows, its 250 ms timer takes every
// buffered communication-log line (no time stamp) and keeps the newest 200 lines, scrolled to the
// bottom. Nobody else takes those lines, so after a quiet spell it opens with the newest 32.
// Its placement is the "communication" section of "mainftpsettings.lst"; closing the window
// frees it (the placement is written then).

#include <QWidget>

#include "common/placement.hpp"

class QPlainTextEdit;
class QTimer;

namespace korvel::app {

class ServerController;

class CommunicationWindow final : public QWidget {
public:
    static constexpr int kMaxLines = 200;

    CommunicationWindow(ServerController& controller, QWidget* owner);
    ~CommunicationWindow() override;

    void tick();  // the timer's work, also driven by tests
    QPlainTextEdit* view() const { return view_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    ServerController& controller_;
    QPlainTextEdit* view_ = nullptr;
    QTimer* timer_ = nullptr;
};

}  // namespace korvel::app
