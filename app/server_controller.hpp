#pragma once
// The program's controller: creates, loads, saves and frees every shared list in a fixed order,
// runs the 2-second display duties and the 500 ms log drain on a thread of its own (asio timers),
// and carries out what the window, the command interface and the signals ask of the program.
//
// Threads:
//  * create() runs on the thread that calls it (the GUI thread, or main when headless), before
//    the window is shown: a message box that loading shows is then answered on that thread.
//  * start() arms the timers on the controller thread. Start, stop and first activation run
//    there; callers from other threads post them and wait (a call is refused with an exception
//    once the shutdown has begun, so nobody waits on a controller that is going away).
//  * destroy() runs the shutdown on the controller thread and waits for it; call it once the
//    window's loop has ended. Buffered log lines are not written after this point.
//  * close_query() is the window's exit question; it runs on the caller's thread.
// SIGTERM, SIGINT and SIGHUP end the session: the program closes without the question.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/front_end.hpp"
#include "app/start_arguments.hpp"
#include "common/placement.hpp"
#include "remote/control_actions.hpp"

namespace korvel::accounts { class AccountStore; }
namespace korvel::settings { class TSettings; }
namespace korvel::logging { class Statistics; class LogDrain; class TSpecialFile; }
namespace korvel::ftp::policy { class Tftptransferlist; class TChecksumCache; struct SharedLists; }
namespace korvel::protection { class TAutoBanRecord; class TDomainRecord; }

namespace korvel::app {

inline constexpr std::string_view kExitQuestion = "Are you sure to exit Korvel Ftp Server?";
inline constexpr std::uint16_t kCommandPort = 60997;
inline constexpr std::chrono::milliseconds kDisplayTick{2000};
inline constexpr std::chrono::milliseconds kLogTick{500};

// Placement of the main window in "mainftpsettings.lst", section "mainsettings"; a missing
// value keeps the window's designed one. `columns` holds the header widths by their keys:
// "s" + list + column + "w" (list 1 accounts, 2 file monitoring, 3 active clients, 4 transfers;
// columns from 0), e.g. "s10w".
struct WindowPlacement {
    std::optional<int> top, left, width, height, tabindex;
    std::map<std::string, int> columns;
};
inline constexpr std::string_view kPlacementFile = "mainftpsettings.lst";

// A start failure as the user reads it: a socket error's message alone ("Address already in use").
std::string start_failure_reason(const std::exception& error);

class ServerController final : public remote::ControlActions {
public:
    struct Options {
        std::vector<std::string> arguments;  // the command line without the program name
        std::string program_folder;          // empty: the folder of the running program
        std::string default_data_folder;     // empty: the platform's default
        Wait wait;                           // the migration pause; empty: sleep
        std::uint16_t command_port = kCommandPort;
        bool handle_signals = true;          // SIGTERM, SIGINT, SIGHUP end the session
    };

    explicit ServerController(Options options);
    ~ServerController() override;  // destroy() if it has not run, then ends the thread
    ServerController(const ServerController&) = delete;
    ServerController& operator=(const ServerController&) = delete;

    // Null (the default) is headless: minimise and restore do nothing, terminate ends wait_for_end().
    void set_front_end(FrontEnd* front_end);

    void create();            // program start, on the calling thread
    void start();             // timers (and signals) on the controller thread
    // Posted to the controller thread; does not wait. `done` runs there once the first activation
    // has been handled (the start sequence included), or at once when there was none to handle.
    void first_activation(std::function<void()> done = {});
    // The first activation's update offer (unless `disableupdatecheck`): called on the controller
    // thread, it must return at once and do its network work elsewhere. Empty: no offer; once
    // this has returned, a withdrawn offer is not running any more.
    void set_update_offer(std::function<void()> offer);
    bool close_query();       // true: the window may close
    void end_session();       // the session ends: close without the question
    void destroy();           // the shutdown, awaited; idempotent
    void wait_for_end();      // headless: blocks until the program is asked to end

    // remote::ControlActions (and the window's buttons): posted to the controller and awaited.
    bool is_running() override;
    void startftpserver() override;
    void stopftpserver() override;
    void minimize() override;
    void restore() override;
    void request_exit() override;  // sets FShutDownFromCommandClient
    bool get_tftp_enabled() override;
    void set_tftp_enabled(bool enabled) override;

    // The shared lists, valid from create() until destroy() frees them.
    settings::TSettings& settings();
    accounts::AccountStore& accounts();  // the accounts and the active-client list
    protection::TAutoBanRecord& autoban();
    protection::TDomainRecord& domain_aliases();
    logging::Statistics& statistics();
    logging::LogDrain& log_drain();
    // The running transfers (the File Transfers tab: transferrows), the monitored files (the File
    // Monitoring tab: specialfiles_rows, _takeupdated, _add, _remove, _reset, _sort and the two
    // switches) and the checksum cache. Each takes its own lock per operation; any thread.
    ftp::policy::Tftptransferlist& transfers();
    logging::TSpecialFile& monitored_files();
    ftp::policy::TChecksumCache& checksum_cache();
    std::string version_text() const;       // "r1.0.0 (build 1)"
    std::string program_date_text() const;  // the program file's date and time
    bool finitialized() const { return finitialized_; }
    bool shut_down_from_command_client() const { return FShutDownFromCommandClient_; }
    bool shutting_down_windows() const { return FShuttingDownWindows_; }
    WindowPlacement placement() const;                // read at create() from the file
    void set_placement(const WindowPlacement& placement);  // the window's, written at destroy()
    // Another section of "mainftpsettings.lst" with "top", "left", "width" and "height" (the
    // communication window's "communication"), read and written at once (any time after create());
    // a file that exists but cannot be read is not written over.
    common::SavedPlacement load_form_placement(std::string_view section) const;
    bool save_form_placement(std::string_view section, const common::SavedPlacement& placement);

    // For the window's views and buttons.
    double fstarttime() const;                // when the engine last started; 0 while stopped
    std::uint16_t listen_port() const;        // of the plain engine; 0 while stopped
    std::string program_folder() const;       // with separator
    // "Disconnect": closes the plain engine's sessions from the key's address, then removes the
    // key from the active-client list. "Ban": adds the address to the banned list first.
    // "Disconnect All": the stop sequence, then the start sequence (which may throw).
    void disconnect_client(const std::string& key);
    void ban_client(const std::string& key);
    void disconnect_all();

private:
    struct Impl;

    ftp::policy::SharedLists lists();  // the shared lists, valid from create() until destroy()
    void arm_display_timer();
    void arm_log_timer();
    void display_tick();
    void log_tick();
    void handle_first_activation();
    void run_on_controller(std::function<void()> work);  // refused once the shutdown began
    void post_and_wait(std::function<void()> work);
    void save_placement(const std::string& folder);
    void terminate();
    void start_sequence();
    void stop_sequence();
    void shutdown();

    Options options_;
    std::unique_ptr<Impl> impl_;
    std::atomic<FrontEnd*> front_end_ = nullptr;

    // Flags of the main window.
    std::atomic<bool> finitialized_ = false;
    std::atomic<bool> FShuttingDownWindows_ = false;
    std::atomic<bool> FShutDownFromCommandClient_ = false;
    double fstarttime_ = 0;  // when the engine last started; 0 while stopped
    std::uint32_t fbuildinfo_ = 0;

    std::mutex update_offer_lock_;
    std::function<void()> update_offer_;
    std::string version_text_, program_date_text_;
    mutable std::mutex placement_lock_;
    WindowPlacement placement_;
    bool have_window_placement_ = false;
    std::string data_folder_;  // set at create(); kept after destroy() for late placement writes
};

}  // namespace korvel::app
