/*
 * Renders system-log lines into a read-only, unwrapped text view with the newest line as block 0
 * at the top, each piece in its own colour. add_line trims bottom blocks against the incoming
 * line's view_limit before it inserts. lines_ is the view's own block count, and line_text and
 * line_pieces check their index against it.
 */
#include "app/log_view_window.hpp"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "platform/dialog_support.hpp"

namespace korvel::app {

// Fixed RGB values for the core's colour names; normal falls through to the caller's colour, so it
// follows the palette's text colour.
QColor log_colour(logging::LogColour colour, const QColor& normal)
{
    switch (colour) {
    case logging::LogColour::blue: return QColor(0, 0, 200);
    case logging::LogColour::teal: return QColor(0, 128, 128);
    case logging::LogColour::green: return QColor(0, 128, 0);
    case logging::LogColour::red: return QColor(200, 0, 0);
    case logging::LogColour::normal: break;
    }
    return normal;
}

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setUndoRedoEnabled(false);
}

void LogView::add_line(const logging::LogViewLine& line)
{
    while (lines_ > std::max(line.view_limit, 0)) remove_bottom_line();
    // Insertion always happens at the document start; once lines exist, a new block is split off
    // there and the cursor steps back to the start, so the text lands in a fresh top block above
    // the previous newest.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::Start);
    // An empty document already has one empty block, which takes the first line, so no empty line
    // is left below it.
    if (lines_ > 0) {
        cursor.insertBlock();
        cursor.movePosition(QTextCursor::Start);
    }
    const QColor normal = palette().color(QPalette::Text);
    for (const logging::ColouredPiece& piece : line.pieces) {
        QString text = platform::qt_text(piece.text);
        text.replace('\r', ' ').replace('\n', ' ');  // one log line stays one view line
        QTextCharFormat format;
        format.setForeground(log_colour(piece.colour, normal));
        cursor.insertText(text, format);
    }
    ++lines_;
    // Value 0 is the top, where the newest line sits.
    verticalScrollBar()->setValue(0);
}

void LogView::remove_bottom_line()
{
    // With one line or none left, the whole document is cleared instead of stepping back over a
    // line break that does not exist.
    if (lines_ <= 1) {
        clear_log();
        return;
    }
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    // Selects the last block from its end back to its start; the next step widens the selection
    // over the preceding break, so no empty block remains.
    cursor.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
    cursor.movePosition(QTextCursor::PreviousCharacter, QTextCursor::KeepAnchor);  // the line break before it
    cursor.removeSelectedText();
    --lines_;
}

void LogView::clear_log()
{
    clear();
    lines_ = 0;
}

QString LogView::line_text(int line) const
{
    // An index outside 0..lines_-1 gives an empty string rather than reading a block that does not
    // exist.
    if (line < 0 || line >= lines_) return {};
    return document()->findBlockByNumber(line).text();
}

std::vector<std::pair<QString, QColor>> LogView::line_pieces(int line) const
{
    std::vector<std::pair<QString, QColor>> pieces;
    if (line < 0 || line >= lines_) return pieces;
    const QTextBlock block = document()->findBlockByNumber(line);
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (fragment.isValid()) pieces.emplace_back(fragment.text(), fragment.charFormat().foreground().color());
    }
    return pieces;
}

}  // namespace korvel::app
