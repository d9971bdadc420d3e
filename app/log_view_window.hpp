#pragma once
// The view of the "System Log" tab (Qt, GUI thread only): the newest line on top, each drawn in
// the coloured pieces the core computed; before a line is inserted the oldest (bottom) lines go
// while the view holds more than the line's limit.

#include <QColor>
#include <QPlainTextEdit>

#include <utility>
#include <vector>

#include "logging/log_drain.hpp"

namespace korvel::app {

QColor log_colour(logging::LogColour colour, const QColor& normal);

class LogView final : public QPlainTextEdit {
public:
    explicit LogView(QWidget* parent);

    void add_line(const logging::LogViewLine& line);
    void clear_log();
    int line_count() const { return lines_; }
    QString line_text(int line) const;                                  // 0 = top (newest)
    std::vector<std::pair<QString, QColor>> line_pieces(int line) const;  // text runs and colours

private:
    void remove_bottom_line();
    int lines_ = 0;
};

}  // namespace korvel::app
