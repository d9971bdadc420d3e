#include "app/main_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QSessionManager>
#include <QStatusBar>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "accounts/account_store.hpp"
#include "app/program_update_dialog.hpp"
#include "app/start_arguments.hpp"
#include "logging/log_drain.hpp"
#include "platform/message_box.hpp"
#include "platform/single_instance.hpp"

namespace korvel::app {
namespace {

constexpr const char* kLightRed = "#ffc8c8";
constexpr const char* kLightGreen = "#c8ffc8";
constexpr auto kGuiWaitLimit = std::chrono::seconds(2);
const char* const kTabNames[] = {"System Log", "Ftp Server", "Active Clients", "File Monitoring",
                                 "File Transfers", "About.."};
constexpr int kAboutTab = 5;

// True while the window's event loop runs: a thread that waits for the GUI thread gives up
// once it has ended.
std::atomic<bool> gui_loop_running = false;

bool on_gui_thread() { return QThread::currentThread() == qApp->thread(); }

// Runs work on the GUI thread and waits for it, at most `limit` and only while the loop runs.
template <typename Result>
Result call_on_gui(std::function<Result()> work, Result fallback,
                   std::chrono::steady_clock::duration limit = std::chrono::hours(24))
{
    if (on_gui_thread()) return work();
    auto promise = std::make_shared<std::promise<Result>>();
    auto done = promise->get_future();
    QMetaObject::invokeMethod(qApp, [promise, work = std::move(work)] { promise->set_value(work()); },
                              Qt::QueuedConnection);
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (!gui_loop_running || std::chrono::steady_clock::now() >= give_up) return fallback;
    }
    return done.get();
}

QString box_text(std::string_view text)
{
    QString result = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    result.replace("\r\n", "\n");
    result.replace('\r', '\n');
    return result;
}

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
    return default_answer;
}

void install_window_presenter()
{
    platform::set_message_presenter([](platform::MessageKind kind, std::string_view text, bool default_answer) {
        const QString qtext = box_text(text);
        // Before the loop runs only the GUI thread itself may show a box (it is modal there).
        if (!on_gui_thread() && !gui_loop_running) return kind == platform::MessageKind::question ? default_answer : true;
        return call_on_gui<bool>([=] { return show_box(kind, qtext, default_answer); }, default_answer);
    });
}

}  // namespace

MainWindow::MainWindow(ServerController& controller) : controller_(controller)
{
    setObjectName("TFKorvelFtpServer");
    setWindowTitle("Korvel Ftp Server");
    setMinimumSize(520, 268);
    resize(648, 302);

    tabs_ = new QTabWidget(this);
    tabs_->setTabPosition(QTabWidget::South);
    for (const char* name : kTabNames) tabs_->addTab(new QWidget(tabs_), name);

    auto* about = tabs_->widget(kAboutTab);
    auto* layout = new QVBoxLayout(about);
    auto* product = new QLabel("KORVEL FTP SERVER", about);
    QFont big = product->font();
    big.setBold(true);
    big.setPointSize(big.pointSize() * 2);
    product->setFont(big);
    version_label_ = new QLabel(about);
    date_label_ = new QLabel(about);
    layout->addWidget(product);
    layout->addWidget(version_label_);
    layout->addWidget(date_label_);
    layout->addStretch();
    // The statistics, the buttons and the other tabs' lists come with their lists.
    tabs_->setCurrentIndex(kAboutTab);
    setCentralWidget(tabs_);

    state_field_ = new QLabel(this);
    client_field_ = new QLabel(this);
    message_field_ = new QLabel(this);
    set_field(state_field_, "Ftp Stopped", kLightRed, nullptr);
    set_field(client_field_, "-", nullptr, nullptr);
    set_field(message_field_, "-", nullptr, nullptr);
    statusBar()->addWidget(state_field_);
    statusBar()->addWidget(client_field_);
    statusBar()->addWidget(message_field_, 1);

    controller_.log_drain().set_view_sink([this](const logging::LogViewLine& line) {
        std::lock_guard guard(pending_lock_);
        pending_lines_.push_back(line.text);
    });

    display_timer_ = new QTimer(this);
    display_timer_->setInterval(2000);
    connect(display_timer_, &QTimer::timeout, this, [this] { display_tick(); });
    display_timer_->start();
    log_timer_ = new QTimer(this);
    log_timer_->setInterval(500);
    connect(log_timer_, &QTimer::timeout, this, [this] { log_tick(); });
    log_timer_->start();
}

MainWindow::~MainWindow() { controller_.log_drain().set_view_sink({}); }

void MainWindow::set_field(QLabel* field, const QString& text, const char* background, const char* colour)
{
    QString style;
    if (background) style += QString("background-color: %1;").arg(background);
    if (colour) style += QString("color: %1;").arg(colour);
    field->setStyleSheet(style);
    field->setText(text);
}

void MainWindow::apply_program_state()
{
    version_label_->setText(QString::fromStdString(controller_.version_text()));
    date_label_->setText(QString::fromStdString(controller_.program_date_text()));
    const WindowPlacement saved = controller_.placement();
    QRect frame = geometry();
    if (saved.width) frame.setWidth(*saved.width);
    if (saved.height) frame.setHeight(*saved.height);
    int left = saved.left.value_or(frame.left()), top = saved.top.value_or(frame.top());
    // A window saved on a screen that is gone comes back inside the present one.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        if (left > area.width()) left = area.width() - frame.width();
        if (top > area.height()) top = area.height() - frame.height();
    }
    frame.moveTo(std::max(left, 0), std::max(top, 0));
    setGeometry(frame);
    if (saved.tabindex && *saved.tabindex >= 0 && *saved.tabindex < tabs_->count())
        tabs_->setCurrentIndex(*saved.tabindex);
}

WindowPlacement MainWindow::current_placement() const
{
    const QRect frame = geometry();
    return {frame.top(), frame.left(), frame.width(), frame.height(), tabs_->currentIndex()};
}

void MainWindow::display_tick()
{
    // The exit request of the command interface is the controller's own tick; this one renders.
    if (controller_.is_running()) {
        // The tray image alternates between 1 and 5 (3 and 4 with clients) once the tray comes.
        ficonindex_ = ficonindex_ == 1 ? 5 : 1;
        set_field(state_field_, "Running", kLightGreen, nullptr);
    } else if (ficonindex_ != 2) {
        ficonindex_ = 2;
        set_field(state_field_, "Stopped", kLightRed, nullptr);
    }
    const int clients = controller_.accounts().clientcount();
    if (clients < 1)
        set_field(client_field_, "No Clients", nullptr, "red");
    else
        set_field(client_field_, QString("%1 Client(s)").arg(clients), nullptr, "green");
}

void MainWindow::log_tick()
{
    std::vector<std::string> lines;
    {
        std::lock_guard guard(pending_lock_);
        lines.swap(pending_lines_);
    }
    // The view of the System Log tab comes with it; the status bar shows the newest line.
    if (!lines.empty()) message_field_->setText(QString::fromStdString(lines.back()));
}

void MainWindow::run_on_gui(std::function<void()> work)
{
    call_on_gui<bool>([work = std::move(work)] { work(); return true; }, false, kGuiWaitLimit);
}

void MainWindow::minimize()
{
    run_on_gui([this] { hide(); });
}

void MainWindow::restore()
{
    run_on_gui([this] {
        showNormal();
        raise();
        activateWindow();
    });
}

void MainWindow::terminate()
{
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    showNormal();
    raise();
    activateWindow();
    if (!controller_.close_query()) {
        event->ignore();
        return;
    }
    event->accept();
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

int run_windowed(int argc, char** argv, const std::vector<std::string>& arguments,
                 platform::SingleInstance& instance)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName("Korvel Ftp Server");
    QApplication::setQuitOnLastWindowClosed(false);  // minimised means hidden, not ended
    install_window_presenter();

    ServerController::Options options;
    options.arguments = arguments;
    options.command_port = command_port_from_environment(kCommandPort);
    ServerController controller(std::move(options));
    int status = 0;
    {
        MainWindow window(controller);
        controller.set_front_end(&window);
        instance.serve([&controller] { controller.restore(); });
        controller.create();
        window.apply_program_state();
        // The update dialog, made with the main window (it needs the data folder).
        ProgramUpdateDialog update(controller, &window);
        // The desktop session ends: close without the exit question, everything saved.
        QObject::connect(&application, &QGuiApplication::commitDataRequest, &window,
                         [&controller](QSessionManager&) { controller.end_session(); });
        controller.start();
        window.show();
        QTimer::singleShot(0, &window, [&controller] { controller.first_activation(); });
        gui_loop_running = true;
        status = QApplication::exec();
        gui_loop_running = false;
        update.shut_down();
        controller.set_placement(window.current_placement());
        platform::set_message_presenter({});
        controller.destroy();
        controller.set_front_end(nullptr);
    }
    return status;
}

}  // namespace korvel::app
