/*
 * Builds and drives the main window: the constructor assembles the tabs, status bar and tray,
 * hooks the log drain and starts two timers whose ticks copy the controller's lists and the
 * pending log lines into the views. Log lines cross threads through pending_lines_ under
 * pending_lock_: the drain appends on the controller thread and log_tick swaps them out on the GUI
 * thread. Calls from other threads, such as message boxes and the FrontEnd minimize and restore,
 * go through call_on_gui. That function queues the work on qApp and polls a future while
 * gui_loop_running is true. run_windowed fixes the order: the controller is created, its saved
 * state applied and started, the loop runs, then the placement is saved and the window shut down
 * before the controller is destroyed.
 */
#include "app/main_window.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSessionManager>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "accounts/account_store.hpp"
#include "app/log_view_window.hpp"
#include "app/program_update_dialog.hpp"
#include "app/start_arguments.hpp"
#include "app/status_display.hpp"
#include "app/window_column_list.hpp"
#include "ftp/policy/transfer_list.hpp"
#include "logging/monitored_files.hpp"
#include "platform/dialog_support.hpp"
#include "platform/message_box.hpp"
#include "platform/single_instance.hpp"
#include "settings/settings.hpp"

namespace korvel::app {
namespace {

using platform::qt_text;

// Status-field backgrounds: red while stopped, green while running.
constexpr const char* kLightRed = "#ffc8c8";
constexpr const char* kLightGreen = "#c8ffc8";
// Bounds the FrontEnd calls' wait through run_on_gui; message boxes use call_on_gui's default
// limit of a day.
constexpr auto kGuiWaitLimit = std::chrono::seconds(2);
// The starting size, kept unless a saved placement is applied later.
constexpr int kDesignedWidth = 648;
constexpr int kDesignedHeight = 302;
// The header keys of the four lists: "s1" accounts, "s2" file monitoring, "s3" active clients,
// "s4" file transfers.
constexpr char kAccountsKey = '1', kMonitoringKey = '2', kClientsKey = '3', kTransfersKey = '4';

// True while the window's event loop runs: a thread that waits for the GUI thread gives up
// once it has ended.
std::atomic<bool> gui_loop_running = false;

// Compares the calling thread with the application object's thread, so qApp must already exist.
bool on_gui_thread() { return QThread::currentThread() == qApp->thread(); }

// Runs work on the GUI thread and waits for it, at most `limit` and only while the loop runs.
template <typename Result>
Result call_on_gui(std::function<Result()> work, Result fallback,
                   std::chrono::steady_clock::duration limit = std::chrono::hours(24))
{
    // On the GUI thread the work runs directly; queuing it and waiting would block the very loop
    // that has to run it.
    if (on_gui_thread()) return work();
    // Shared, so the queued lambda can still set the value after a caller that gave up has
    // returned its fallback.
    auto promise = std::make_shared<std::promise<Result>>();
    auto done = promise->get_future();
    // Queued on qApp, the lambda runs in the GUI thread's event loop and never on the caller's
    // thread.
    QMetaObject::invokeMethod(qApp, [promise, work = std::move(work)] { promise->set_value(work()); },
                              Qt::QueuedConnection);
    const auto give_up = std::chrono::steady_clock::now() + limit;
    // Polls every 100 ms so that an ended loop or the time limit is noticed; with kGuiWaitLimit of
    // 2 s an unanswered call returns the fallback after about 20 polls.
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (!gui_loop_running || std::chrono::steady_clock::now() >= give_up) return fallback;
    }
    return done.get();
}

QString box_text(std::string_view text)
{
    QString result = qt_text(text);
    // CRLF is replaced before lone CR, so "a\r\nb" becomes "a\nb" and not two line breaks.
    result.replace("\r\n", "\n");
    result.replace('\r', '\n');
    return result;
}

// Information and error boxes always report true; a question reports whether Yes was chosen, and
// default_answer picks the preselected button. The parent is whatever window is active and may be
// none.
bool show_box(platform::MessageKind kind, const QString& text, bool default_answer)
{
    const QString title = QStringLiteral("Korvel Ftp Server");
    QWidget* parent = QApplication::activeWindow();
    switch (kind) {
    case platform::MessageKind::information:
        QMessageBox::information(parent, title, text);
        return true;
    case platform::MessageKind::error:
        QMessageBox::critical(parent, title, text);
        return true;
    case platform::MessageKind::question:
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                     default_answer ? QMessageBox::Yes : QMessageBox::No) == QMessageBox::Yes;
    }
    // Reached only for a kind value outside the listed enumerators.
    return default_answer;
}

void install_window_presenter()
{
    platform::set_message_presenter([](platform::MessageKind kind, std::string_view text, bool default_answer) {
        // The text is converted on the calling thread and copied into the queued lambda.
        const QString qtext = box_text(text);
        // Before the loop runs only the GUI thread itself may show a box (it is modal there).
        if (!on_gui_thread() && !gui_loop_running) return kind == platform::MessageKind::question ? default_answer : true;
        // No short limit here: the caller waits until the user answers or the loop ends.
        return call_on_gui<bool>([=] { return show_box(kind, qtext, default_answer); }, default_answer);
    });
}

// The tray images by index: a lamp, green while running (1 and 5 alternate, 3 with clients, 4 with
// transfers), red when stopped (2).
QIcon tray_image(int index)
{
    // A 32x32 transparent picture; the lamp is red for 2, light green for 5 and dark green
    // otherwise, with a white figure for 3, arrows for 4 and a bar for 2.
    QPixmap image(32, 32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor lamp = index == 2 ? QColor(200, 30, 30) : index == 5 ? QColor(120, 220, 120) : QColor(20, 160, 40);
    painter.setPen(QPen(Qt::black, 1.5));
    painter.setBrush(lamp);
    painter.drawEllipse(QRectF(3, 3, 26, 26));
    painter.setPen(QPen(Qt::white, 3));
    if (index == 3) {  // a client: a head and shoulders
        painter.drawEllipse(QRectF(12, 8, 8, 8));
        // Qt arcs are measured in sixteenths of a degree: 180 * 16 spans 0 to 180 degrees, the
        // upper half of the ellipse.
        painter.drawArc(QRectF(9, 17, 14, 12), 0, 180 * 16);
    } else if (index == 4) {  // transfers: arrows both ways
        painter.drawLine(10, 11, 22, 11);
        painter.drawLine(18, 7, 22, 11);
        painter.drawLine(10, 21, 22, 21);
        painter.drawLine(10, 21, 14, 25);
    } else if (index == 2) {
        painter.drawLine(11, 16, 21, 16);
    }
    return QIcon(image);
}

}  // namespace

// The tab build order follows MainTab: log 0, accounts 1, clients 2, monitoring 3, transfers 4,
// about 5, so the enum indexes the tabs.
MainWindow::MainWindow(ServerController& controller) : controller_(controller)
{
    setObjectName("TFKorvelFtpServer");
    setWindowTitle("Korvel Ftp Server");
    setWindowIcon(tray_image(2));
    setMinimumSize(520, 268);
    resize(kDesignedWidth, kDesignedHeight);
    // The desktop handler and a file dialog are the defaults; set_url_opener and set_file_chooser
    // replace them.
    open_url_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    choose_file_ = [](QWidget* parent) {
        return QFileDialog::getOpenFileName(parent, QString(), QString(), "All files (*.*)");
    };

    tabs_ = new QTabWidget(this);
    tabs_->setTabPosition(QTabWidget::South);
    tabs_->setUsesScrollButtons(true);
    build_log_tab();
    build_accounts_tab();
    build_clients_tab();
    build_monitoring_tab();
    build_transfers_tab();
    build_about_tab();
    // Runs after every tab exists, since it sizes all the button panels.
    fit_button_panels();
    tabs_->setCurrentIndex(kAboutTab);  // until a placement was saved
    setCentralWidget(tabs_);

    state_field_ = new QLabel(this);
    client_field_ = new QLabel(this);
    message_field_ = new QLabel(this);
    state_field_->setMinimumWidth(80);
    client_field_->setMinimumWidth(80);
    // Shows the stopped state until a display tick reports otherwise.
    set_field(state_field_, "Ftp Stopped", kLightRed, nullptr);
    set_field(client_field_, "-", nullptr, nullptr);
    set_field(message_field_, "-", nullptr, nullptr);
    statusBar()->addWidget(state_field_);
    statusBar()->addWidget(client_field_);
    statusBar()->addWidget(message_field_, 1);

    // Needs tabs_ to exist, because the tray menu is also attached to the tab widget.
    build_tray();

    // The sink runs on the controller thread, so it touches only the buffer, under the lock, and
    // never a widget.
    controller_.log_drain().set_view_sink([this](const logging::LogViewLine& line) {
        std::lock_guard guard(pending_lock_);
        pending_lines_.push_back(line);
        // Lines beyond the view's limit would leave the view at once; the newest one is kept for
        // the status bar.
        const std::size_t keep = static_cast<std::size_t>(std::max(line.view_limit, 1)) + 1;
        // With view_limit 200, keep is 201; when 403 lines wait, the oldest 202 go and 201 remain.
        // A limit of 0 or below counts as 1, so keep is 2.
        if (pending_lines_.size() > 2 * keep)
            pending_lines_.erase(pending_lines_.begin(), pending_lines_.end() - static_cast<std::ptrdiff_t>(keep));
    });

    // Both timers belong to the window and fire on the GUI thread; their intervals come from
    // kDisplayTick and kLogTick.
    display_timer_ = new QTimer(this);
    display_timer_->setInterval(static_cast<int>(kDisplayTick.count()));
    connect(display_timer_, &QTimer::timeout, this, [this] { display_tick(); });
    display_timer_->start();
    log_timer_ = new QTimer(this);
    log_timer_->setInterval(static_cast<int>(kLogTick.count()));
    connect(log_timer_, &QTimer::timeout, this, [this] { log_tick(); });
    log_timer_->start();
}

// run_windowed has already called before_shutdown; repeating it is harmless, because stopped
// timers stay stopped and a closed communication window leaves its pointer null.
MainWindow::~MainWindow() { before_shutdown(); }

void MainWindow::before_shutdown()
{
    // The sink is cleared first, so the controller thread stops filling the buffer of a window
    // being torn down.
    controller_.log_drain().set_view_sink({});
    display_timer_->stop();
    log_timer_->stop();
    // The QPointer is null once the window has closed itself, so only a window that is still open
    // is deleted here.
    if (communication_) delete communication_.data();
    if (tray_) tray_->hide();
}

// The style sheet is rebuilt on every call, so a colour from an earlier call does not linger; a
// null background or colour leaves that property out.
void MainWindow::set_field(QLabel* field, const QString& text, const char* background, const char* colour)
{
    QString style = "padding: 0 4px;";
    if (background) style += QString("background-color: %1;").arg(background);
    if (colour) style += QString("color: %1;").arg(colour);
    field->setStyleSheet(style);
    field->setText(text);
}

void MainWindow::build_tray()
{
    tray_menu_ = new QMenu(this);
    tray_menu_->addAction("Restore Window", this, [this] { restore_application(); });
    tray_menu_->addAction("Minimize to Tray", this, [this] { minimize_application(); });
    tray_menu_->addSeparator();
    tray_menu_->addAction("Start Server", this, [this] { start_server(); });
    tray_menu_->addAction("Stop Server", this, [this] { stop_server(); });
    tray_menu_->addAction("Exit Application", this, [this] { close(); });
    tray_menu_->addSeparator();
    // Only closes the menu; nothing else happens.
    tray_menu_->addAction("Cancel / No action", tray_menu_, &QMenu::close);

    // The page control shows the same menu.
    tabs_->setContextMenuPolicy(Qt::CustomContextMenu);
    // A right-click on the tab widget opens the same menu, at the click point mapped to screen
    // coordinates.
    connect(tabs_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { tray_menu_->popup(tabs_->mapToGlobal(at)); });

    tray_ = new QSystemTrayIcon(tray_image(2), this);
    tray_->setContextMenu(tray_menu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Single and double clicks restore the window; the context menu comes through
        // setContextMenu.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) restore_application();
    });
}

bool MainWindow::tray_in_use() const
{
    // Both the setting and a tray on the desktop are required.
    return controller_.settings().getshowtrayicon() && QSystemTrayIcon::isSystemTrayAvailable();
}

void MainWindow::minimize_application()
{
    if (tray_in_use()) {
        hide();
        tray_->show();
    } else if (controller_.settings().getshowtrayicon()) {
        showMinimized();  // no tray on this desktop: the taskbar keeps the program reachable
    } else {
        hide();  // reached again by starting the program once more or by the command interface
    }
}

void MainWindow::restore_application()
{
    // Once the window is back, the tray icon goes, whichever way the window was hidden.
    tray_->hide();
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    // The window's own minimise button: to the tray when there is one (hidden after the state
    // change has settled).
    if (event->type() == QEvent::WindowStateChange && isMinimized() && tray_in_use())
        QTimer::singleShot(0, this, [this] {
            if (isMinimized()) minimize_application();
        });
}

void MainWindow::show_status(int icon, const QString& hint, const QString& state, bool running)
{
    // Kept so that next_status receives the icon currently shown on the next tick.
    ficonindex_ = icon;
    tray_hint_ = hint;
    tray_->setIcon(tray_image(icon));
    QString tooltip = hint;
    // CRs become line breaks in the tooltip only; tray_hint_ keeps the text as given.
    tray_->setToolTip(tooltip.replace('\r', '\n'));
    set_field(state_field_, state, running ? kLightGreen : kLightRed, nullptr);
}

void MainWindow::display_tick()
{
    // 1. The command interface's exit request is the controller's own tick.
    // 2.-4. Tray, state field and client count.
    auto& accounts = controller_.accounts();
    const int clients = accounts.clientcount();
    const bool transfers = controller_.transfers().count() > 0;
    if (const auto view = next_status(ficonindex_, controller_.is_running(), clients, transfers))
        show_status(view->icon, qt_text(view->hint), qt_text(view->state), view->running);
    // The client count is drawn green with at least one client and red with none.
    set_field(client_field_, qt_text(client_count_text(clients)), nullptr, clients < 1 ? "red" : "green");
    // 5. About tab values (6. the statistics file is the controller's).
    refresh_about();
    // 7. Active clients, then the transfers, each keeping its selection.
    redraw_clients();
    redraw_transfers();
    // 8. File monitoring, when its list changed.
    if (controller_.monitored_files().specialfiles_takeupdated() || first_tick_) redraw_monitoring();
    // 9. The accounts, when the list changed (saving is the controller's).
    if (accounts.accountschanged() || first_tick_) redraw_accounts();
    first_tick_ = false;
}

void MainWindow::redraw_accounts()
{
    std::vector<std::string> lines;
    controller_.accounts().accountrows(false, "||", kDisabledMark, lines);
    accounts_view_->set_rows(lines);
}

void MainWindow::redraw_clients()
{
    std::vector<std::string> lines;
    controller_.accounts().activeclientrows(lines);
    clients_view_->set_rows(lines);
}

void MainWindow::redraw_transfers()
{
    std::vector<std::string> lines;
    controller_.transfers().transferrows(lines);
    transfers_view_->set_rows(lines);
}

void MainWindow::redraw_monitoring()
{
    std::vector<std::string> lines;
    controller_.monitored_files().specialfiles_rows(lines);
    monitoring_view_->set_rows(lines);
}

void MainWindow::log_tick()
{
    std::vector<logging::LogViewLine> lines;
    {
        std::lock_guard guard(pending_lock_);
        // Swapping holds the lock only briefly; the drain can refill the buffer while the view is
        // updated.
        lines.swap(pending_lines_);
    }
    // Lines go in arrival order, so the last one ends up on top of the view and stays in the
    // message field.
    for (const logging::LogViewLine& line : lines) {
        log_view_->add_line(line);
        message_field_->setText(qt_text(line.text));
    }
}

void MainWindow::apply_program_state()
{
    version_label_->setText(qt_text(controller_.version_text()));
    date_label_->setText(qt_text(controller_.program_date_text()));
    count_all_->setChecked(controller_.monitored_files().getcountall());
    add_missing_->setChecked(controller_.monitored_files().getaddmissingfiles());
    const WindowPlacement saved = controller_.placement();
    // A placement with all four values zero counts as none saved, and the constructor's size
    // stays.
    if (saved.top || saved.left || saved.width || saved.height)
        platform::place_on_screen(this, {saved.left, saved.top, saved.width, saved.height});
    // A saved tab index is used only when it lies within the tabs; otherwise the About tab chosen
    // by the constructor remains.
    if (saved.tabindex && *saved.tabindex >= 0 && *saved.tabindex < tabs_->count())
        tabs_->setCurrentIndex(*saved.tabindex);
    const std::pair<char, ColumnList*> lists[] = {{kAccountsKey, accounts_view_},
                                                  {kMonitoringKey, monitoring_view_},
                                                  {kClientsKey, clients_view_},
                                                  {kTransfersKey, transfers_view_}};
    for (const auto& [key, list] : lists) {
        for (int i = 0; i < list->columnCount(); ++i) {
            // Keys are "s", the list key, the column index and "w": "s30w" is the first column of
            // the active clients. current_placement writes the same format, so the two must change
            // together.
            const auto width = saved.columns.find(std::string("s") + key + std::to_string(i) + "w");
            if (width != saved.columns.end()) list->set_column_width(i, width->second);
        }
    }
}

WindowPlacement MainWindow::current_placement() const
{
    const common::SavedPlacement frame = platform::placement_of(this);
    // Frame and current tab are taken here; the column widths are added below.
    WindowPlacement placement{frame.top, frame.left, frame.width, frame.height, tabs_->currentIndex(), {}};
    const std::pair<char, ColumnList*> lists[] = {{kAccountsKey, accounts_view_},
                                                  {kMonitoringKey, monitoring_view_},
                                                  {kClientsKey, clients_view_},
                                                  {kTransfersKey, transfers_view_}};
    for (const auto& [key, list] : lists)
        for (int i = 0; i < list->columnCount(); ++i)
            placement.columns[std::string("s") + key + std::to_string(i) + "w"] = list->columnWidth(i);
    return placement;
}

void MainWindow::run_on_gui(std::function<void()> work)
{
    // The result is dropped; if the GUI thread does not answer within kGuiWaitLimit the caller
    // goes on, and the queued work may still run later.
    call_on_gui<bool>([work = std::move(work)] { work(); return true; }, false, kGuiWaitLimit);
}

void MainWindow::minimize()
{
    run_on_gui([this] { minimize_application(); });
}

void MainWindow::restore()
{
    run_on_gui([this] { restore_application(); });
}

void MainWindow::terminate()
{
    // Queued, so the loop quits from the GUI thread and the calling thread does not wait.
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // The window is brought forward first, so anything close_query shows appears in front of a
    // visible window.
    restore_application();
    if (!controller_.close_query()) {
        // When the controller refuses, the window stays and the program runs on.
        event->ignore();
        return;
    }
    event->accept();
    // The quit is queued: exec returns and run_windowed's shutdown sequence runs.
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

void MainWindow::set_update_dialog(UpdateDialogOpener open)
{
    open_update_ = std::move(open);
    // The button follows whether an opener is set; an empty function disables it again.
    update_button_->setEnabled(static_cast<bool>(open_update_));
}

void MainWindow::set_url_opener(UrlOpener open) { open_url_ = std::move(open); }

void MainWindow::set_file_chooser(FileChooser choose) { choose_file_ = std::move(choose); }

QPushButton* MainWindow::button(const QString& caption) const
{
    // Searches every descendant push button, on any tab, for an exact caption match; gives nullptr
    // when none matches.
    for (QPushButton* candidate : findChildren<QPushButton*>())
        if (candidate->text() == caption) return candidate;
    return nullptr;
}

int run_windowed(int argc, char** argv, const std::vector<std::string>& arguments,
                 platform::SingleInstance& instance)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName("Korvel Ftp Server");
    QApplication::setQuitOnLastWindowClosed(false);  // minimised means hidden, not ended
    // Installed before the controller exists, so boxes raised during create already go through Qt.
    install_window_presenter();

    ServerController::Options options;
    options.arguments = arguments;
    options.command_port = command_port_from_environment(kCommandPort);
    ServerController controller(std::move(options));
    int status = 0;
    {
        // The inner scope destroys the window and the update dialog before the application object.
        MainWindow window(controller);
        controller.set_front_end(&window);
        instance.serve([&controller] { controller.restore(); });
        controller.create();
        // Runs after create, since it reads what create loaded: version, date, placement and
        // column widths.
        window.apply_program_state();
        // The update dialog, made with the main window (it needs the data folder).
        ProgramUpdateDialog update(controller, &window);
        window.set_update_dialog([&update](QWidget*) { update.open(); });
        // The desktop session ends: close without the exit question, everything saved.
        QObject::connect(&application, &QGuiApplication::commitDataRequest, &window,
                         [&controller](QSessionManager&) { controller.end_session(); });
        controller.start();
        window.show();
        // A zero timer runs first_activation once the event loop has started, after the window is
        // shown.
        QTimer::singleShot(0, &window, [&controller] { controller.first_activation(); });
        // Set just before the loop, so other threads wait for it from here on.
        gui_loop_running = true;
        status = QApplication::exec();
        // From here on, threads waiting in call_on_gui return their fallback instead of waiting
        // for a loop that no longer runs.
        gui_loop_running = false;
        // Teardown order: the dialog hook goes, the update is shut down, the placement is read
        // while the widgets still live, and the window stops its timers and log sink. After that
        // the presenter is removed and only then is the controller destroyed.
        window.set_update_dialog({});
        update.shut_down();
        controller.set_placement(window.current_placement());
        window.before_shutdown();
        platform::set_message_presenter({});
        controller.destroy();
        controller.set_front_end(nullptr);
    }
    return status;
}

}  // namespace korvel::app
