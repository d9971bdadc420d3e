/*
 * Implements the column list. Row texts are split on "||" into cells. Rows that start with the
 * disabled mark are drawn italic in the disabled text colour and flagged in item data. set_rows
 * keeps lines_ as the last texts shown, which lets it skip identical updates and restore the
 * selection by text. The other accessors read the tree items by top-level index.
 */
#include "app/window_column_list.hpp"

#include <QHeaderView>
#include <QScrollBar>

#include "platform/dialog_support.hpp"

namespace korvel::app {

using platform::qt_text;

namespace {
// These are the bounds for set_column_width; a width outside them is ignored and the current width
// stays.
constexpr int kNarrowest = 8;
constexpr int kWidest = 4096;
}  // namespace

std::vector<std::string> split_row(std::string_view line)
{
    std::vector<std::string> columns;
    // Examples: "a||b||" gives {"a","b"} because the loop stops once start reaches the end, "||a"
    // gives {"", "a"}, and an empty line gives no columns.
    std::size_t start = 0;
    while (start < line.size()) {
        const std::size_t end = line.find("||", start);
        if (end == std::string_view::npos) {
            columns.emplace_back(line.substr(start));
            break;
        }
        columns.emplace_back(line.substr(start, end - start));
        start = end + 2;
    }
    return columns;
}

ColumnList::ColumnList(const std::vector<ColumnSpec>& columns, QWidget* parent) : QTreeWidget(parent)
{
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSortingEnabled(false);
    QStringList captions;
    for (const ColumnSpec& column : columns) {
        captions << column.caption;
        // Designed widths keep the order of the specs, so index i matches header section i.
        designed_.push_back(column.width);
    }
    setHeaderLabels(captions);
    header()->setStretchLastSection(false);
    header()->setSectionsClickable(true);
    header()->setSectionsMovable(false);
    for (int i = 0; i < static_cast<int>(designed_.size()); ++i) header()->resizeSection(i, designed_[i]);
}

void ColumnList::set_rows(const std::vector<std::string>& lines)
{
    // Identical texts skip the rebuild, which leaves the items, the selection and the scroll
    // position untouched.
    if (lines == lines_) return;
    const int selected = selected_row();
    // The selected text is read from lines_ before it is replaced, since the row index is only
    // valid against the old list.
    const std::string selected_text = selected >= 0 ? lines_[selected] : std::string();
    // The scroll position is saved because clear() resets it; it is set back after the new items
    // are added.
    const int scrolled = verticalScrollBar()->value();
    lines_ = lines;
    clear();
    QTreeWidgetItem* reselect = nullptr;
    QList<QTreeWidgetItem*> items;
    for (const std::string& line : lines_) {
        const bool disabled = line.starts_with(kDisabledMark);
        QStringList cells;
        for (const std::string& column : split_row(disabled ? std::string_view(line).substr(kDisabledMark.size()) : line))
            cells << qt_text(column);
        auto* item = new QTreeWidgetItem(cells);
        if (disabled) {
            QFont font = item->font(0);
            font.setItalic(true);
            for (int c = 0; c < columnCount(); ++c) {
                item->setFont(c, font);
                item->setForeground(c, palette().brush(QPalette::Disabled, QPalette::Text));
            }
            // The flag is stored in UserRole of column 0 for row_disabled, because the mark itself
            // is stripped from the cells.
            item->setData(0, Qt::UserRole, true);
        }
        // Only the first row with the old selected text is reselected. If no row matches, the
        // selection is cleared below.
        if (selected >= 0 && !reselect && line == selected_text) reselect = item;
        items << item;
    }
    addTopLevelItems(items);
    if (reselect) setCurrentItem(reselect);
    else clearSelection();
    verticalScrollBar()->setValue(scrolled);
}

int ColumnList::selected_row() const
{
    const QList<QTreeWidgetItem*> chosen = selectedItems();
    if (chosen.isEmpty()) return -1;
    // In single-selection mode the first selected item is the only one.
    return indexOfTopLevelItem(chosen.front());
}

QString ColumnList::cell(int row, int column) const
{
    const QTreeWidgetItem* item = topLevelItem(row);
    return item ? item->text(column) : QString();
}

bool ColumnList::row_disabled(int row) const
{
    const QTreeWidgetItem* item = topLevelItem(row);
    return item && item->data(0, Qt::UserRole).toBool();
}

void ColumnList::select_row(int row)
{
    if (QTreeWidgetItem* item = topLevelItem(row)) setCurrentItem(item);
}

void ColumnList::on_header_click(std::function<void(int)> handler)
{
    // The handler is moved into the lambda; because this widget is given as the context, the
    // connection ends when the widget is destroyed.
    connect(header(), &QHeaderView::sectionClicked, this, [handler = std::move(handler)](int column) { handler(column); });
}

void ColumnList::set_column_width(int column, int width)
{
    // An out-of-range column, or a width outside 8..4096, leaves the section as it is.
    if (column < 0 || column >= columnCount() || width < kNarrowest || width > kWidest) return;
    header()->resizeSection(column, width);
}

}  // namespace korvel::app
