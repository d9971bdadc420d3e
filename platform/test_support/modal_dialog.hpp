#pragma once
// For Qt tests: acts on the next modal dialog once it shows (a dialog's exec() returns only when it
// closes, so the test's work is queued before the call that opens it). Gives up after a few
// seconds so a dialog that never comes cannot hang the test. Header only; link Qt6::Widgets.

#include <QApplication>
#include <QDialog>
#include <QTimer>

#include <functional>
#include <memory>

namespace korvel::platform::test_support {

inline void when_dialog_shows(std::function<void(QDialog*)> act, int attempts = 200)
{
    auto left = std::make_shared<int>(attempts);
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [act = std::move(act), left, poll]() {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()); dialog && dialog->isVisible()) {
            act(dialog);
            *poll = nullptr;  // breaks the cycle
            return;
        }
        if (--*left > 0) QTimer::singleShot(20, *poll);
        else *poll = nullptr;
    };
    QTimer::singleShot(0, *poll);
}

}  // namespace korvel::platform::test_support
