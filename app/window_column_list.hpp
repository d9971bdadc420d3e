#pragma once
// A column list of the main window (Qt, GUI thread only): rows come as the core's row texts,
// columns separated by "||"; a row that begins with the disabled mark "<!--" is drawn in the
// disabled style. Redrawing keeps the selected row selected while its text is unchanged.

#include <QTreeWidget>

#include <functional>
#include <string>
#include <vector>

namespace korvel::app {

inline constexpr std::string_view kDisabledMark = "<!--";

struct ColumnSpec {
    const char* caption;
    int width;
};

class ColumnList final : public QTreeWidget {
public:
    ColumnList(const std::vector<ColumnSpec>& columns, QWidget* parent);

    // Rebuilds every row unless the texts are the same; the row whose text equals the selected
    // one before stays selected.
    void set_rows(const std::vector<std::string>& lines);
    const std::vector<std::string>& rows() const { return lines_; }

    int selected_row() const;                // -1 when none
    QString cell(int row, int column) const;
    bool row_disabled(int row) const;
    void select_row(int row);

    // Clicks on a header section (the column number); the list itself never sorts.
    void on_header_click(std::function<void(int column)> handler);

    std::vector<int> designed_widths() const { return designed_; }
    // Sets the widths that read sanely (other values keep the designed width).
    void set_column_width(int column, int width);

private:
    std::vector<int> designed_;
    std::vector<std::string> lines_;
};

// The columns of one row text: "a||b||" gives {"a", "b"}; text after the last "||" is a column too.
std::vector<std::string> split_row(std::string_view line);

}  // namespace korvel::app
