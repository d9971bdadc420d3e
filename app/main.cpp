// KorvelFtpServer: one instance per user; with a display the main window, without one headless
// (the same controller and services, message boxes logged and answered with their default).

#include <string>
#include <vector>

#include "app/server_controller.hpp"
#include "app/start_arguments.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/desktop.hpp"
#include "platform/single_instance.hpp"

#ifdef KORVEL_WITH_QT
#include "app/main_window.hpp"
#endif

namespace {

int run_headless(const std::vector<std::string>& arguments, korvel::platform::SingleInstance& instance)
{
    korvel::app::ServerController::Options options;
    options.arguments = arguments;
    options.command_port = korvel::app::command_port_from_environment(korvel::app::kCommandPort);
    korvel::app::ServerController controller(std::move(options));
    // A later start only asks to be shown (with no window there is nothing to show); answered
    // from the beginning, so it ends at once even while this one is still loading.
    instance.serve([&controller] { controller.restore(); });
    controller.create();
    controller.start();
    controller.first_activation();
    controller.wait_for_end();
    controller.destroy();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Every client holds a descriptor, two or three while it transfers: the soft limit (often
    // 1024) would stop new clients long before the machine's own limit.
    korvel::platform::raise_descriptor_limit();
    // Held until everything is saved, so a new start never reads half-written files.
    korvel::platform::SingleInstance instance;
    if (instance.state() == korvel::platform::SingleInstance::State::another_running) return 0;
#ifdef KORVEL_WITH_QT
    if (korvel::platform::has_display()) return korvel::app::run_windowed(argc, argv, arguments, instance);
#endif
    return run_headless(arguments, instance);
}
