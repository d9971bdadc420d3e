// The main window's tabs: their button panels, lists and the buttons' actions.

#include "app/main_window.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "accounts/account_editing.hpp"
#include "accounts/account_editor_dialog.hpp"
#include "accounts/account_store.hpp"
#include "app/admin_actions.hpp"
#include "app/log_view_window.hpp"
#include "app/window_column_list.hpp"
#include "common/text.hpp"
#include "logging/log_buffer.hpp"
#include "logging/monitored_files.hpp"
#include "logging/statistics.hpp"
#include "platform/dialog_support.hpp"
#include "platform/message_box.hpp"
#include "settings/settings.hpp"
#include "settings/settings_dialog.hpp"

#ifndef KORVEL_HOME_PAGE
#define KORVEL_HOME_PAGE "www.korvel-ftp-server.example"
#endif

namespace korvel::app {

using platform::qt_text;
using platform::std_text;

namespace {
// Starting fixed width of every tab's button panel; fit_button_panels can widen all of them
// together.
constexpr int kButtonPanelWidth = 105;
// Rows of three labels on the About tab, so statistics_labels_ ends up holding 6 × 3 = 18 labels.
constexpr int kStatisticsRows = 6;
}  // namespace

// Builds a tab page with a fixed-width button panel on the left and the content to its right,
// taking all spare width. It returns the panel's layout so add_button and the spacers can fill it.
// Null content gives a tab with only the panel.
QVBoxLayout* MainWindow::add_tab(const char* name, QWidget* content)
{
    auto* page = new QWidget(tabs_);
    auto* row = new QHBoxLayout(page);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(4);
    auto* panel = new QWidget(page);
    // fit_button_panels finds the panels by this object name, so renaming it stops the width
    // fitting.
    panel->setObjectName("button_panel");
    panel->setFixedWidth(kButtonPanelWidth);
    auto* buttons = new QVBoxLayout(panel);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(3);
    row->addWidget(panel);
    if (content) row->addWidget(content, 1);
    tabs_->addTab(page, name);
    return buttons;
}

// The button is parented to the panel widget. A null hint leaves it without a tooltip. It is
// returned so a caller can keep it, as build_about_tab does with update_button_.
QPushButton* MainWindow::add_button(QVBoxLayout* panel, const char* caption, const char* hint, void (MainWindow::*action)())
{
    auto* button = new QPushButton(caption, panel->parentWidget());
    if (hint) button->setToolTip(hint);
    // The member pointer is called on this window; with this as the context object, the connection
    // ends when the window is destroyed.
    connect(button, &QPushButton::clicked, this, [this, action] { (this->*action)(); });
    panel->addWidget(button);
    return button;
}

void MainWindow::build_log_tab()
{
    log_view_ = new LogView(tabs_);
    QVBoxLayout* panel = add_tab("System Log", log_view_);
    add_button(panel, "Clear Log", "Clear Visible Log", &MainWindow::clear_log);
    add_button(panel, "Copy to CB", "Copy visible log book to Clipboard", &MainWindow::copy_log);
    add_button(panel, "Communication", "Server / Client Discussion Details", &MainWindow::open_communication);
    panel->addStretch();
}

void MainWindow::build_accounts_tab()
{
    accounts_view_ = new ColumnList(
        {{"Username", 100}, {"Password", 100}, {"Home directory", 200}, {"Address", 115}, {"Last time", 90}}, tabs_);
    // The clicked column index is cast directly to AccountColumn, so the column order above must
    // match that enum's order.
    accounts_view_->on_header_click([this](int column) {
        controller_.accounts().sortaccounts(static_cast<accounts::AccountColumn>(column));
        redraw_accounts();
    });
    // A double-click acts on the selected row, the same as the Modify button.
    connect(accounts_view_, &QTreeWidget::itemDoubleClicked, this, [this] { modify_account(); });
    QVBoxLayout* panel = add_tab("Ftp Server", accounts_view_);
    add_button(panel, "New account", "Add New Account", &MainWindow::new_account);
    add_button(panel, "Modify account", "Modify Selected Account", &MainWindow::modify_account);
    add_button(panel, "Delete account", "Delete Selected Account", &MainWindow::delete_account);
    panel->addSpacing(6);
    add_button(panel, "Settings", "Ftp Server Settings", &MainWindow::open_settings);
    panel->addSpacing(6);
    add_button(panel, "Start Server", "Start Ftp Server", &MainWindow::start_server);
    add_button(panel, "Stop Server", "Stop Ftp Server", &MainWindow::stop_server);
    panel->addStretch();
}

void MainWindow::build_clients_tab()
{
    // Column 0 (Address) is the key that disconnect_selected and ban_selected send to the
    // controller.
    clients_view_ = new ColumnList(
        {{"Address", 115}, {"Username", 100}, {"Current Directory", 190}, {"Action", 100}, {"Connected", 90}}, tabs_);
    QVBoxLayout* panel = add_tab("Active Clients", clients_view_);
    add_button(panel, "Disconnect All", nullptr, &MainWindow::disconnect_all);
    panel->addSpacing(6);
    add_button(panel, "Disconnect", "Disconnect Selected", &MainWindow::disconnect_selected);
    add_button(panel, "Ban", "Ban Selected", &MainWindow::ban_selected);
    panel->addStretch();
}

void MainWindow::build_monitoring_tab()
{
    monitoring_view_ = new ColumnList(
        {{"File", 200}, {"Count", 50}, {"Time", 90}, {"Ip", 115}, {"Avg/Day", 76}, {"Today", 50}}, tabs_);
    // "File", "Count", "Time" and "Ip" sort the list; "Avg/Day" and "Today" do nothing.
    monitoring_view_->on_header_click([this](int column) {
        // Relies on SpecialFileColumn following this list's column order, with lastip as the last
        // sortable column.
        if (column > static_cast<int>(logging::SpecialFileColumn::lastip)) return;
        controller_.monitored_files().specialfiles_sort(static_cast<logging::SpecialFileColumn>(column));
        redraw_monitoring();
    });
    QVBoxLayout* panel = add_tab("File Monitoring", monitoring_view_);
    add_button(panel, "Add File", "Add New Item", &MainWindow::add_monitored_file);
    add_button(panel, "Remove File", "Remove Selected Item", &MainWindow::remove_monitored_file);
    add_button(panel, "Reset Data", "Reset Selected Item", &MainWindow::reset_monitored_file);
    panel->addSpacing(6);
    count_all_ = new QCheckBox("Disable filtering", panel->parentWidget());
    add_missing_ = new QCheckBox("Auto add files", panel->parentWidget());
    // Each toggle writes straight into the monitored files list. setChecked also emits toggled
    // when the state changes, so setting the boxes from code updates the list too.
    connect(count_all_, &QCheckBox::toggled, this, [this](bool on) { controller_.monitored_files().setcountall(on); });
    connect(add_missing_, &QCheckBox::toggled, this,
            [this](bool on) { controller_.monitored_files().setaddmissingfiles(on); });
    panel->addWidget(count_all_);
    panel->addWidget(add_missing_);
    panel->addStretch();
}

void MainWindow::build_transfers_tab()
{
    transfers_view_ = new ColumnList(
        {{"User", 125}, {"Filename", 200}, {"Pos", 90}, {"Size", 90}, {"Speed", 90}, {"Time Left", 90}}, tabs_);
    // The stretch alone keeps an empty panel, so this tab lines up with the others.
    QVBoxLayout* panel = add_tab("File Transfers", transfers_view_);
    panel->addStretch();
}

// Builds the About page as a grid. Rows 0–2 hold the product, version and date, each spanning
// three columns. Row 3 is an 8-pixel gap. Rows 4–9 hold the statistics. The stretch on column 2
// and row 10 pushes everything to the top left.
void MainWindow::build_about_tab()
{
    auto* content = new QWidget(tabs_);
    auto* grid = new QGridLayout(content);
    grid->setContentsMargins(8, 4, 8, 4);
    grid->setVerticalSpacing(2);
    auto* product = new QLabel("KORVEL FTP SERVER", content);
    QFont big = product->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 2);
    product->setFont(big);
    version_label_ = new QLabel(content);
    date_label_ = new QLabel(content);
    grid->addWidget(product, 0, 0, 1, 3);
    grid->addWidget(version_label_, 1, 0, 1, 3);
    grid->addWidget(date_label_, 2, 0, 1, 3);
    grid->setRowMinimumHeight(3, 8);
    for (int row = 0; row < kStatisticsRows; ++row) {
        for (int column = 0; column < 3; ++column) {
            auto* label = new QLabel(content);
            if (column == 0) {
                QFont bold = label->font();
                bold.setBold(true);
                label->setFont(bold);
            }
            // The labels are stored row by row, so index = row * 3 + column. For example, row 2,
            // column 1 sits in grid row 6 at index 7; refresh_about depends on this layout.
            grid->addWidget(label, 4 + row, column);
            statistics_labels_.push_back(label);
        }
    }
    grid->setColumnStretch(2, 1);
    grid->setRowStretch(4 + kStatisticsRows, 1);

    QVBoxLayout* panel = add_tab("About..", content);
    add_button(panel, "Clear Stats", "Clear All-Time-Statistics", &MainWindow::clear_stats);
    panel->addSpacing(6);
    add_button(panel, "Data folder", "Browse application's data folder", &MainWindow::open_data_folder);
    add_button(panel, "Home Page", "Open Home Page", &MainWindow::open_home_page);
    update_button_ = add_button(panel, "Update", "Check for Updates", &MainWindow::open_update);
    update_button_->setEnabled(false);  // until set_update_dialog() hands it the dialog
    panel->addStretch();
}

void MainWindow::refresh_about()
{
    // fstarttime is 0 while the controller has no sequence. The loop stops at the shorter of the
    // returned rows and six. With 4 rows, labels 12–17 keep their old text; rows beyond six are
    // dropped.
    const auto rows = controller_.statistics().stats_rows(controller_.fstarttime());
    for (std::size_t row = 0; row < rows.size() && row < kStatisticsRows; ++row) {
        statistics_labels_[row * 3]->setText(qt_text(rows[row].label));
        statistics_labels_[row * 3 + 1]->setText(qt_text(rows[row].since_start));
        statistics_labels_[row * 3 + 2]->setText(qt_text(rows[row].since_reset));
    }
}

// Takes the larger of 105 and each panel's size hint, then gives every panel that one width. If
// one caption needs 120 pixels, all the panels become 120, so the tabs stay aligned.
void MainWindow::fit_button_panels()
{
    // About 105 pixels; wider only when the desktop's font needs more for a caption.
    int width = kButtonPanelWidth;
    const QList<QWidget*> panels = tabs_->findChildren<QWidget*>("button_panel");
    for (const QWidget* panel : panels) width = std::max(width, panel->sizeHint().width());
    for (QWidget* panel : panels) panel->setFixedWidth(width);
}

// ---- System Log ----

void MainWindow::clear_log() { log_view_->clear_log(); }

void MainWindow::copy_log()
{
    // Copies by selecting everything, so the whole log stays selected afterwards. Success is
    // judged by comparing the clipboard's text with the view's plain text; an empty log compares
    // equal and reports success.
    log_view_->selectAll();
    log_view_->copy();
    const QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard && clipboard->text() == log_view_->toPlainText())
        platform::show_information("Log view copied to clipboard.");
    else
        platform::show_error("Failed to copy log to clipboard.");
}

void MainWindow::open_communication()
{
    // Created once with this window as parent and reused afterwards. show, raise and
    // activateWindow also bring an already open window to the front.
    if (!communication_) communication_ = new CommunicationWindow(controller_, this);
    communication_->show();
    communication_->raise();
    communication_->activateWindow();
}

// ---- Ftp Server ----

void MainWindow::new_account()
{
    accounts::AccountEditorDialog editor(controller_.settings().getmainpath(), this);
    // The editor starts from a new record built from the program folder. The record is stored only
    // when the dialog sets execute; the list is redrawn either way.
    editor.data = accounts::new_account_record(controller_.program_folder());
    editor.exec();
    if (editor.execute) add_account_logged(controller_.accounts(), editor.data, controller_.settings().getmainpath());
    redraw_accounts();
}

void MainWindow::modify_account()
{
    const int row = accounts_view_->selected_row();
    if (row < 0) return;
    accounts::TFtpUserData record;
    // locate_account fills the record from the store using the row and the username in column 0.
    // When it reports false, no editor opens.
    if (!locate_account(controller_.accounts(), row, std_text(accounts_view_->cell(row, 0)), record)) return;
    accounts::AccountEditorDialog editor(controller_.settings().getmainpath(), this);
    editor.data = record;
    editor.exec();
    if (editor.execute)
        modify_account_logged(controller_.accounts(), row, editor.data, controller_.settings().getmainpath());
    redraw_accounts();
}

void MainWindow::delete_account()
{
    const int row = accounts_view_->selected_row();
    if (row < 0) return;
    // Deletes the selected row at once, passing its username; no confirmation is asked here.
    delete_account_logged(controller_.accounts(), row, std_text(accounts_view_->cell(row, 0)),
                          controller_.settings().getmainpath());
    redraw_accounts();
}

void MainWindow::open_settings()
{
    // The dialog works directly on the controller's settings and domain aliases; nothing is
    // redrawn afterwards.
    settings::SettingsDialog dialog(controller_.settings(), controller_.domain_aliases(), this);
    dialog.exec();
}

// ---- File Monitoring ----

void MainWindow::add_monitored_file()
{
    // An empty result means nothing was chosen. Only the file name is stored, so "/pub/a.zip"
    // becomes "a.zip". The app:: qualifier reaches the free function rather than this member of
    // the same name.
    const QString chosen = choose_file_(this);
    if (chosen.isEmpty()) return;
    app::add_monitored_file(controller_.monitored_files(), std_text(QFileInfo(chosen).fileName()));
    redraw_monitoring();
}

void MainWindow::remove_monitored_file()
{
    const int row = monitoring_view_->selected_row();
    if (row < 0) return;
    // Column 0 holds the file name that identifies the entry.
    app::remove_monitored_file(controller_.monitored_files(), std_text(monitoring_view_->cell(row, 0)));
    redraw_monitoring();
}

void MainWindow::reset_monitored_file()
{
    const int row = monitoring_view_->selected_row();
    if (row < 0) return;
    app::reset_monitored_file(controller_.monitored_files(), std_text(monitoring_view_->cell(row, 0)));
    redraw_monitoring();
}

void MainWindow::start_server()
{
    try {
        controller_.startftpserver();
    } catch (const std::exception& error) {
        // run_on_controller passes on what the start threw. start_failure_reason drops Boost's
        // source location, and the reason is both logged with the port and shown to the user.
        const std::string reason = start_failure_reason(error);
        logging::addsystemlog("- Failed to start server (Port " + std::to_string(controller_.settings().getserverport()) +
                              "): " + reason);
        platform::show_error(reason);
    }
    display_tick();
}

void MainWindow::stop_server()
{
    try {
        // Once the controller is closing, run_on_controller throws "The program is ending." from
        // this thread; it is ignored here.
        controller_.stopftpserver();
    } catch (const std::exception&) {
        // The program is ending.
    }
    display_tick();
}

// ---- Active Clients ----

void MainWindow::disconnect_all()
{
    try {
        // The controller's disconnect_all stops and restarts the server. A failure is therefore a
        // start failure: it is shown but not logged.
        controller_.disconnect_all();
    } catch (const std::exception& error) {
        platform::show_error(start_failure_reason(error));
    }
    display_tick();
}

void MainWindow::disconnect_selected()
{
    const int row = clients_view_->selected_row();
    // Returns the void result of show_error, so the method ends right after the message.
    if (row < 0) return platform::show_error("No client selected!");
    try {
        controller_.disconnect_client(std_text(clients_view_->cell(row, 0)));
    } catch (const std::exception&) {
        // The program is ending.
    }
    redraw_clients();
}

void MainWindow::ban_selected()
{
    const int row = clients_view_->selected_row();
    if (row < 0) return platform::show_error("No client selected");
    try {
        // The controller bans the address with a reason, drops its connections and removes the
        // client from the list.
        controller_.ban_client(std_text(clients_view_->cell(row, 0)));
    } catch (const std::exception&) {
        // The program is ending.
    }
    redraw_clients();
}

// ---- About.. ----

void MainWindow::clear_stats()
{
    // The question defaults to No. The answer decides whether the online percentage is cleared as
    // well as the other statistics.
    clear_statistics(controller_.statistics(), platform::ask_question("Reset Online % too?", false));
    refresh_about();
}

// Opens the settings' data folder as a local file URL; unlike open_home_page, a failure is not
// reported.
void MainWindow::open_data_folder() { open_url_(QUrl::fromLocalFile(qt_text(controller_.settings().getmainpath()))); }

void MainWindow::open_home_page()
{
    if (!open_url_(QUrl(QStringLiteral("http://") + KORVEL_HOME_PAGE))) platform::show_error("Failed to open URL");
}

void MainWindow::open_update()
{
    // Does nothing until set_update_dialog provides the callable; the Update button stays disabled
    // until then.
    if (open_update_) open_update_(this);
}

}  // namespace korvel::app
