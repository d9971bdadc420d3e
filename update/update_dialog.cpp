/*
 * Builds the update dialog's widgets and implements its UpdateView side, which turns each call
 * from the client's thread into a queued call that runs on the GUI thread. Log lines queue one
 * call each. Caption and progress share one set of newest values under a mutex, with at most one
 * show_progress call pending, so a burst of block reports ends in one update of the newest values.
 * Showing the dialog starts the client's check.
 */
#include "update/update_dialog.hpp"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <utility>

namespace korvel::update {
namespace {

// Converts by length rather than up to a terminating zero, since a string_view need not end in
// one.
QString qt_text(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

TF_Update::TF_Update(QWidget* parent) : QDialog(parent)
{
    setObjectName("F_Update");
    setWindowTitle(QString(kCaption) + kCaptionSuffix);
    resize(460, 300);

    memo_ = new QPlainTextEdit(this);
    memo_->setReadOnly(true);
    progress_bar_ = new CaptionedProgressBar(this);
    progress_bar_->setRange(0, 100);
    progress_bar_->setValue(0);
    progress_bar_->setTextVisible(true);
    close_button_ = new QPushButton("Close", this);
    connect(close_button_, &QPushButton::clicked, this, &QDialog::close);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(close_button_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(memo_);
    layout->addWidget(progress_bar_);
    layout->addLayout(buttons);
}

void TF_Update::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Showing the dialog runs the full check, unless one is running already.
    if (!event->spontaneous() && client_ != nullptr) client_->start_check();
}

// Each call hands its work to the GUI thread; a call that arrives after the dialog is gone is dropped.
void TF_Update::clear_log()
{
    QMetaObject::invokeMethod(this, [this] { memo_->clear(); }, Qt::QueuedConnection);
}

void TF_Update::add_log(std::string_view time_of_day, std::string_view text)
{
    // The line is built on the calling thread and copied into the lambda, because the views passed
    // in may not outlive this call.
    QString line = qt_text(time_of_day) + "> " + qt_text(text);
    QMetaObject::invokeMethod(
        this,
        [this, line] {
            memo_->appendPlainText(line);
            // After each appended line the memo scrolls to its end.
            memo_->verticalScrollBar()->setValue(memo_->verticalScrollBar()->maximum());
        },
        Qt::QueuedConnection);
}

void TF_Update::set_caption(std::string_view text)
{
    std::lock_guard guard(progress_lock_);
    caption_ = qt_text(text);
    // Only the first report since the last show_progress queues a call; later ones overwrite the
    // values, and that pending call then reads them.
    if (!std::exchange(progress_queued_, true))
        QMetaObject::invokeMethod(this, [this] { show_progress(); }, Qt::QueuedConnection);
}

void TF_Update::set_progress(std::int64_t position, std::int64_t maximum)
{
    std::lock_guard guard(progress_lock_);
    position_ = position;
    maximum_ = maximum;
    if (!std::exchange(progress_queued_, true))
        QMetaObject::invokeMethod(this, [this] { show_progress(); }, Qt::QueuedConnection);
}

void TF_Update::show_progress()
{
    QString caption;
    std::int64_t position = 0, maximum = 0;
    {
        std::lock_guard guard(progress_lock_);
        // The flag is cleared under the same lock that copies the values, so a report that comes
        // after the copy queues a fresh call and its value is not lost.
        progress_queued_ = false;
        caption = caption_;
        position = position_;
        maximum = maximum_;
    }
    // The bar counts in int: sizes beyond its range are scaled down together.
    const std::int64_t scale = maximum > INT_MAX ? maximum / INT_MAX + 1 : 1;
    // Example: a maximum of 5,000,000,000 gives scale 5e9 / 2147483647 + 1 = 3, a top of
    // 1,666,666,666, and position 2,500,000,000 shows as 833,333,333. A maximum of 0 or less still
    // gives a range of 0 to 1.
    const int top = static_cast<int>(std::max<std::int64_t>(maximum / scale, 1));
    // A negative position shows as 0, and one past the maximum shows as full.
    const int value = static_cast<int>(std::clamp<std::int64_t>(position / scale, 0, top));
    progress_bar_->setRange(0, top);
    progress_bar_->setValue(value);
    progress_bar_->set_caption(caption);
}

}  // namespace korvel::update
