// KorvelFtpServer: one instance per user; with a display the main window, without one headless
// (the same controller and services, message boxes logged and answered with their default, every
// system-log line also on standard error).

#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "app/program_update.hpp"
#include "app/server_controller.hpp"
#include "app/start_arguments.hpp"
#include "logging/log_stream.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/desktop.hpp"
#include "platform/folders.hpp"
#include "platform/service_manager.hpp"
#include "platform/single_instance.hpp"
#include "settings/settings.hpp"
#include "update/system_log_view.hpp"

#ifdef KORVEL_WITH_QT
#include "app/main_window.hpp"
#endif

namespace {

// Exit status of a start that cannot run as configured (sysexits' EX_CONFIG): the unit does not
// restart on it, since a new try would fail the same way.
constexpr int kConfigurationStatus = 78;
constexpr int kLogFlushMilliseconds = 1000;

// An error before the log runs: on standard error (as an error for the journal) and, under a
// service manager, as the unit's status.
void report_start_error(const korvel::platform::ServiceNotifier& notifier, const std::string& text)
{
    const bool journal = korvel::platform::stream_is_journal(STDERR_FILENO);
    std::cerr << (journal ? "<3>" : "") << "KorvelFtpServer: " << text << std::endl;
    notifier.notify("STATUS=" + text);
}

// Under a service manager the start is either whole or fails: a data folder the service cannot
// write would be a server that loses every change. (Started by hand the program runs on, and the
// file operations report their own failures.)
bool data_folder_is_usable(const std::vector<std::string>& arguments, const korvel::platform::ServiceNotifier& notifier)
{
    if (!notifier.active()) return true;
    const std::string folder = korvel::app::choose_data_folder(korvel::platform::default_data_folder(),
                                                               korvel::app::parse_arguments(arguments));
    const auto problem = korvel::platform::folder_write_problem(folder);
    if (!problem) return true;
    report_start_error(notifier, "cannot write the data folder " + folder + ": " + *problem);
    return false;
}

std::string service_status(korvel::app::ServerController& controller)
{
    if (!controller.is_running()) return "FTP service stopped (start it with KRVLControl start)";
    return "FTP service running (Port " + std::to_string(controller.settings().getserverport()) + ")";
}

int run_headless(const std::vector<std::string>& arguments, korvel::platform::SingleInstance& instance,
                 const korvel::platform::ServiceNotifier& notifier)
{
    korvel::logging::LogStreamWriter log_output(STDERR_FILENO, korvel::platform::stream_is_journal(STDERR_FILENO));
    korvel::app::ServerController::Options options;
    options.arguments = arguments;
    options.command_port = korvel::app::command_port_from_environment(korvel::app::kCommandPort);
    korvel::app::ServerController controller(std::move(options));
    // What the log window would show; the drain calls this on the controller thread only.
    controller.log_drain().set_view_sink([&log_output](const korvel::logging::LogViewLine& line) { log_output.write(line); });
    // A later start only asks to be shown (with no window there is nothing to show); answered
    // from the beginning, so it ends at once even while this one is still loading.
    instance.serve([&controller] { controller.restore(); });
    controller.create();
    // Without a window the update client's lines go to the system log.
    korvel::update::SystemLogView update_log;
    auto update = std::make_unique<korvel::app::ProgramUpdate>(controller, &update_log, nullptr);
    controller.start();
    controller.first_activation([&] { notifier.notify("READY=1\nSTATUS=" + service_status(controller)); });
    controller.wait_for_end();
    notifier.notify("STOPPING=1\nSTATUS=Saving and ending");
    update.reset();
    controller.destroy();
    controller.log_drain().set_view_sink({});
    log_output.flush(kLogFlushMilliseconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Before anything is touched: --help and --version change nothing, a wrong argument nothing.
    const korvel::app::CommandLineCheck check = korvel::app::check_command_line(arguments);
    switch (check.action) {
    case korvel::app::CommandLineCheck::Action::help:
        std::cout << korvel::app::usage_text();
        return std::cout.flush() ? 0 : 1;
    case korvel::app::CommandLineCheck::Action::version:
        std::cout << korvel::app::version_text() << '\n';
        return std::cout.flush() ? 0 : 1;
    case korvel::app::CommandLineCheck::Action::misuse:
        std::cerr << "KorvelFtpServer: " << check.message << "\n\n" << korvel::app::usage_text();
        return korvel::app::kMisuseStatus;
    case korvel::app::CommandLineCheck::Action::run:
        break;
    }
    const auto notifier = korvel::platform::ServiceNotifier::from_environment();
    // Every client holds a descriptor, two or three while it transfers: the soft limit (often
    // 1024) would stop new clients long before the machine's own limit.
    korvel::platform::raise_descriptor_limit();
    // Held until everything is saved, so a new start never reads half-written files.
    korvel::platform::SingleInstance instance;
    if (instance.state() == korvel::platform::SingleInstance::State::another_running) {
        std::cerr << "KorvelFtpServer: already running for this user; it was asked to show its window" << std::endl;
        if (!notifier.active()) return 0;
        // A service that ends at once without having started is a failed start, not a success.
        notifier.notify("STATUS=Another instance runs for this user");
        return 1;
    }
#ifdef KORVEL_WITH_QT
    if (korvel::platform::has_display()) return korvel::app::run_windowed(argc, argv, arguments, instance);
#endif
    if (!data_folder_is_usable(arguments, notifier)) return kConfigurationStatus;
    return run_headless(arguments, instance, notifier);
}
