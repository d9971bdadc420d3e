/*
 * Qt helpers shared by the program's dialogs: numeric line edits and reading their values,
 * restoring and saving window frames through common::fit_on_screen, and a folder chooser.
 * number_value is built on long_number_value, and place_on_screen and placement_of form a pair:
 * the frame saved by one is restored by the other.
 */
#include "platform/dialog_support.hpp"

#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <limits>

namespace korvel::platform {

QLineEdit* make_number_edit(QWidget* parent, int width)
{
    auto* edit = new QLineEdit(parent);
    // The pattern also accepts an empty text and a lone "-"; long_number_value reads both as 0.
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression("-?[0-9]{0,10}"), edit));
    edit->setFixedWidth(width);
    return edit;
}

std::int64_t long_number_value(const QLineEdit* edit)
{
    bool ok = false;
    // Surrounding spaces are ignored; any text that does not parse as a number counts as 0. Ten
    // digits always fit in a qlonglong.
    const qlonglong value = edit->text().trimmed().toLongLong(&ok);
    return ok ? value : 0;
}

std::int32_t number_value(const QLineEdit* edit)
{
    // Example: "9999999999" reads as 9999999999 and is clamped to 2147483647; "-9999999999"
    // becomes -2147483648.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        long_number_value(edit), std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

void set_number(QLineEdit* edit, std::int64_t value) { edit->setText(QString::number(value)); }

void place_on_screen(QWidget* window, const common::SavedPlacement& saved)
{
    // A window not yet shown may have no screen, so the primary screen is used instead; with no
    // screen at all nothing changes.
    const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableVirtualGeometry();
    const QSize minimum = window->minimumSize();
    const common::ScreenRect frame =
        common::fit_on_screen(saved, {window->x(), window->y(), window->width(), window->height()}, minimum.width(),
                              minimum.height(), {area.x(), area.y(), area.width(), area.height()});
    window->resize(frame.width, frame.height);
    // Without a saved place the window system places the window (a dialog over its owner).
    if (saved.left || saved.top) window->move(frame.left, frame.top);
}

common::SavedPlacement placement_of(const QWidget* window)
{
    // While the window is maximized or minimized, its restored geometry is saved, so it reopens at
    // its normal size.
    const QRect normal = window->isMaximized() || window->isMinimized() ? window->normalGeometry() : window->geometry();
    // pos() is the frame's corner, while geometry() gives the client area's size; this matches
    // what place_on_screen expects.
    const QPoint corner = window->isMaximized() || window->isMinimized() ? normal.topLeft() : window->pos();
    return {corner.x(), corner.y(), normal.width(), normal.height()};
}

QString choose_folder(QWidget* parent, const QString& title, const QString& start, bool with_separator)
{
    QString folder = QFileDialog::getExistingDirectory(parent, title, start);
    if (folder.isEmpty()) return folder;
    // Normalises the chosen path to an absolute one before the optional separator is added.
    folder = QDir(folder).absolutePath();
    if (with_separator && !folder.endsWith('/')) folder += '/';
    return folder;
}

}  // namespace korvel::platform
