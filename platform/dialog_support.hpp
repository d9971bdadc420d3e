#pragma once
// Small pieces every window and dialog of the program shares (Qt, GUI thread only): text
// conversion, numeric edits, placement on the screen, folder and file choosers.

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/placement.hpp"

class QLineEdit;
class QWidget;

namespace korvel::platform {

inline QString qt_text(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::string std_text(const QString& text) { return text.toStdString(); }

// A numeric edit: only an optional "-" and up to ten digits can be typed or pasted into it.
QLineEdit* make_number_edit(QWidget* parent, int width = 70);
// The edit's whole number; text that does not read as one counts as 0; values beyond the range
// are kept at its ends.
std::int32_t number_value(const QLineEdit* edit);
std::int64_t long_number_value(const QLineEdit* edit);
void set_number(QLineEdit* edit, std::int64_t value);

// The frame a top-level window or dialog opens with (common::fit_on_screen against the screen it
// would appear on; without a saved left or top only the size is set), and the frame to save:
// position of the frame, size of the client area.
void place_on_screen(QWidget* window, const common::SavedPlacement& saved);
common::SavedPlacement placement_of(const QWidget* window);

// A folder chooser with that title, starting at `start`; empty when cancelled. The chosen folder
// is an absolute path, with a trailing "/" when `with_separator`.
QString choose_folder(QWidget* parent, const QString& title, const QString& start, bool with_separator);

}  // namespace korvel::platform
