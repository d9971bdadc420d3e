#pragma once
// The main window `TFKorvelFtpServer` (Qt, GUI thread only): six tabs with their button panels,
// the status bar, the tray icon with its menu, and the timers that render copies of the shared
// lists (display every 2 s, system log every 500 ms). The controller thread does the display
// tick's other duties; buttons that start or stop services hand the work to it and wait.

#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/communication_window.hpp"
#include "app/front_end.hpp"
#include "app/server_controller.hpp"
#include "logging/log_drain.hpp"

class QCheckBox;
class QLabel;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;
class QUrl;
class QVBoxLayout;

namespace korvel::platform { class SingleInstance; }

namespace korvel::app {

class ColumnList;
class LogView;

// The tabs in their order.
enum MainTab : int { kLogTab = 0, kAccountsTab, kClientsTab, kMonitoringTab, kTransfersTab, kAboutTab };

class MainWindow final : public QMainWindow, public FrontEnd {
public:
    explicit MainWindow(ServerController& controller);
    ~MainWindow() override;

    // After ServerController::create(): version, date, the saved placement and column widths.
    void apply_program_state();
    WindowPlacement current_placement() const;
    // Before the controller's shutdown: timers stop, the communication window closes (writing its
    // placement) and the log view no longer receives lines.
    void before_shutdown();

    // FrontEnd, from any thread (handed to the GUI thread; waits at most a short time).
    void minimize() override;
    void restore() override;
    void terminate() override;

    // The timers' work, also driven by tests.
    void display_tick();
    void log_tick();

    // The About tab's "Update" button opens what is set here (the update dialog, modally); until
    // then the button stays disabled.
    using UpdateDialogOpener = std::function<void(QWidget* parent)>;
    void set_update_dialog(UpdateDialogOpener open);
    // How "Data folder" and "Home Page" open their address (default: the desktop's handler).
    using UrlOpener = std::function<bool(const QUrl&)>;
    void set_url_opener(UrlOpener open);

    // Buttons and menu entries.
    void clear_log();
    void copy_log();
    void open_communication();
    void new_account();
    void modify_account();
    void delete_account();
    void open_settings();
    void add_monitored_file();
    void remove_monitored_file();
    void reset_monitored_file();
    void start_server();
    void stop_server();
    void disconnect_all();
    void disconnect_selected();
    void ban_selected();
    void clear_stats();
    void open_data_folder();
    void open_home_page();
    void open_update();
    void minimize_application();
    void restore_application();

    // Views, for tests.
    QTabWidget* tabs() const { return tabs_; }
    QLabel* state_field() const { return state_field_; }
    QLabel* client_field() const { return client_field_; }
    QLabel* message_field() const { return message_field_; }
    QLabel* version_label() const { return version_label_; }
    QLabel* date_label() const { return date_label_; }
    LogView* log_view() const { return log_view_; }
    ColumnList* accounts_view() const { return accounts_view_; }
    ColumnList* clients_view() const { return clients_view_; }
    ColumnList* monitoring_view() const { return monitoring_view_; }
    ColumnList* transfers_view() const { return transfers_view_; }
    CommunicationWindow* communication_window() const { return communication_; }
    QPushButton* button(const QString& caption) const;  // on any tab
    QCheckBox* count_all_box() const { return count_all_; }
    QCheckBox* add_missing_box() const { return add_missing_; }
    // "Add File" asks for the file with this (default: a file-open dialog); empty = cancelled.
    using FileChooser = std::function<QString(QWidget* parent)>;
    void set_file_chooser(FileChooser choose);
    QMenu* tray_menu() const { return tray_menu_; }
    QSystemTrayIcon* tray() const { return tray_; }
    QString tray_hint() const { return tray_hint_; }
    int ficonindex() const { return ficonindex_; }
    const std::vector<QLabel*>& statistics_labels() const { return statistics_labels_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QVBoxLayout* add_tab(const char* name, QWidget* content);
    QPushButton* add_button(QVBoxLayout* panel, const char* caption, const char* hint, void (MainWindow::*action)());
    void build_log_tab();
    void build_accounts_tab();
    void build_clients_tab();
    void build_monitoring_tab();
    void build_transfers_tab();
    void build_about_tab();
    void build_tray();
    void fit_button_panels();
    void show_status(int icon, const QString& hint, const QString& state, bool running);
    void redraw_accounts();
    void redraw_clients();
    void redraw_transfers();
    void redraw_monitoring();
    void refresh_about();
    void run_on_gui(std::function<void()> work);
    bool tray_in_use() const;
    static void set_field(QLabel* field, const QString& text, const char* background, const char* colour);

    ServerController& controller_;
    QTabWidget* tabs_ = nullptr;
    QLabel* state_field_ = nullptr;
    QLabel* client_field_ = nullptr;
    QLabel* message_field_ = nullptr;
    QLabel* version_label_ = nullptr;
    QLabel* date_label_ = nullptr;
    std::vector<QLabel*> statistics_labels_;  // per row: label, since start, since reset
    LogView* log_view_ = nullptr;
    ColumnList* accounts_view_ = nullptr;
    ColumnList* clients_view_ = nullptr;
    ColumnList* monitoring_view_ = nullptr;
    ColumnList* transfers_view_ = nullptr;
    QPushButton* update_button_ = nullptr;
    QCheckBox* count_all_ = nullptr;    // "Disable filtering"
    QCheckBox* add_missing_ = nullptr;  // "Auto add files"
    FileChooser choose_file_;
    QMenu* tray_menu_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QString tray_hint_;
    QTimer* display_timer_ = nullptr;
    QTimer* log_timer_ = nullptr;
    QPointer<CommunicationWindow> communication_;  // it frees itself when closed
    int ficonindex_ = 0;
    bool first_tick_ = true;
    UpdateDialogOpener open_update_;
    UrlOpener open_url_;

    // Filled by the log drain on the controller thread, shown by log_tick(); bounded by the view's
    // limit (older lines would be trimmed from the view at once anyway).
    std::mutex pending_lock_;
    std::vector<logging::LogViewLine> pending_lines_;
};

// Runs the program with its window: returns the exit status.
int run_windowed(int argc, char** argv, const std::vector<std::string>& arguments,
                 platform::SingleInstance& instance);

}  // namespace korvel::app
