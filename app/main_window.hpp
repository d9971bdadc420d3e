#pragma once
// The main window (Qt, GUI thread only): caption, the six tabs, the status bar and the timers
// that render copies of the shared lists. It never waits for network work: buttons and the
// first activation hand work to the controller thread.

#include <QMainWindow>

#include <mutex>
#include <string>
#include <vector>

#include "app/front_end.hpp"
#include "app/server_controller.hpp"

class QLabel;
class QTabWidget;
class QTimer;

namespace korvel::platform { class SingleInstance; }

namespace korvel::app {

class MainWindow final : public QMainWindow, public FrontEnd {
public:
    explicit MainWindow(ServerController& controller);
    ~MainWindow() override;

    // After ServerController::create(): version, date and the saved placement.
    void apply_program_state();
    WindowPlacement current_placement() const;

    // FrontEnd, from any thread (handed to the GUI thread; waits at most a short time).
    void minimize() override;
    void restore() override;
    void terminate() override;

    // Rendering steps, also driven by tests.
    void display_tick();
    void log_tick();

    QTabWidget* tabs() const { return tabs_; }
    QLabel* state_field() const { return state_field_; }
    QLabel* client_field() const { return client_field_; }
    QLabel* message_field() const { return message_field_; }
    QLabel* version_label() const { return version_label_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void run_on_gui(std::function<void()> work);
    static void set_field(QLabel* field, const QString& text, const char* background, const char* colour);

    ServerController& controller_;
    QTabWidget* tabs_ = nullptr;
    QLabel* state_field_ = nullptr;
    QLabel* client_field_ = nullptr;
    QLabel* message_field_ = nullptr;
    QLabel* version_label_ = nullptr;
    QLabel* date_label_ = nullptr;
    QTimer* display_timer_ = nullptr;
    QTimer* log_timer_ = nullptr;
    int ficonindex_ = 0;

    // Filled by the log drain on the controller thread, shown by log_tick().
    std::mutex pending_lock_;
    std::vector<std::string> pending_lines_;
};

// Runs the program with its window: returns the exit status.
int run_windowed(int argc, char** argv, const std::vector<std::string>& arguments,
                 platform::SingleInstance& instance);

}  // namespace korvel::app
