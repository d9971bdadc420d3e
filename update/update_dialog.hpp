#pragma once
// The "Internet Update" dialog (Qt; form "F_Update"): the update client's log memo, its progress
// bar with a caption, and a "Close" button. Showing the dialog runs the full update check on the
// client's own thread; the client reaches the dialog only through queued calls, so the window
// never waits for the network.
//
// Threads: the dialog belongs to the GUI thread; its UpdateView functions may be called from any
// thread. The client must go before the dialog (make the dialog first).

#include <QDialog>
#include <QProgressBar>

#include <atomic>
#include <mutex>

#include "update/update_client.hpp"

class QPlainTextEdit;
class QPushButton;

namespace korvel::update {

// A progress bar whose caption is any text, shown as it stands.
class CaptionedProgressBar final : public QProgressBar {
public:
    using QProgressBar::QProgressBar;
    QString text() const override { return caption_; }
    void set_caption(const QString& caption)
    {
        caption_ = caption;
        update();
    }

private:
    QString caption_;
};

class TF_Update final : public QDialog, public UpdateView {
public:
    static constexpr const char* kCaption = "Internet Update";
    static constexpr const char* kCaptionSuffix = " [24092010]";

    explicit TF_Update(QWidget* parent = nullptr);

    // The client whose check the dialog runs when it is shown (null: none).
    void set_client(UpdateClient* client) { client_ = client; }

    // UpdateView, from any thread.
    void clear_log() override;
    void add_log(std::string_view time_of_day, std::string_view text) override;
    void set_caption(std::string_view text) override;
    void set_progress(std::int64_t position, std::int64_t maximum) override;

    QPlainTextEdit* memo() const { return memo_; }
    CaptionedProgressBar* progress_bar() const { return progress_bar_; }
    QPushButton* close_button() const { return close_button_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void show_progress();  // the newest caption and position, on the GUI thread

    UpdateClient* client_ = nullptr;
    QPlainTextEdit* memo_ = nullptr;
    CaptionedProgressBar* progress_bar_ = nullptr;
    QPushButton* close_button_ = nullptr;

    // A download reports every block; the bar shows the newest report, one queued call at a time.
    std::mutex progress_lock_;
    QString caption_;
    std::int64_t position_ = 0, maximum_ = 100;
    bool progress_queued_ = false;
};

}  // namespace korvel::update
