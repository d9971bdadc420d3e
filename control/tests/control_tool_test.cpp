/*
 * Runs the KRVLControl program as a child process against a CommandInterface served in this
 * process over FakeActions. Each run checks the tool's whole console output, its exit code and the
 * actions it caused. command_port picks a free loopback port once and puts it in
 * KORVEL_COMMAND_PORT before any run, so the tool and the interface meet there. run_tool captures
 * standard output and standard error together.
 */
#include "remote/command_interface.hpp"
#include "remote/control_actions.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using korvel::remote::CommandInterface;

// Keeps its flags in atomics because the test thread sets and reads them while the interface
// serves the tool; start_fails makes startftpserver throw instead of starting.
class FakeActions : public korvel::remote::ControlActions {
public:
    bool is_running() override { return running; }
    void startftpserver() override
    {
        if (start_fails) throw std::runtime_error("Could not bind socket");
        running = true;
    }
    void stopftpserver() override { running = false; }
    void minimize() override {}
    void restore() override {}
    void request_exit() override { exit_requested = true; }
    bool get_tftp_enabled() override { return tftp_enabled; }
    void set_tftp_enabled(bool enabled) override { tftp_enabled = enabled; }

    std::atomic<bool> running{false}, start_fails{false}, exit_requested{false}, tftp_enabled{true};
};

// A free loopback port for this test process, handed to the tool through KORVEL_COMMAND_PORT, so
// a server running elsewhere on the machine never answers in its place.
unsigned short command_port()
{
    // The static initializer runs once, so every run and the server share one port. Binding the
    // probe to port 0 lets the system choose a port, getsockname reads that choice, and the probe
    // is closed again before the server binds the port.
    static const unsigned short port = [] {
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no free loopback port");
        ::close(probe);
        // setenv writes this process's environment, which the children started by popen inherit.
        const unsigned short chosen = ntohs(address.sin_port);
        ::setenv("KORVEL_COMMAND_PORT", std::to_string(chosen).c_str(), 1);
        return chosen;
    }();
    return port;
}

struct ToolRun {
    std::string output;
    int exit_code = -1;
};

ToolRun run_tool(const std::string& arguments)
{
    ToolRun run;
    // Called only for its side effect: the variable must be set before popen even in tests that
    // start no server.
    command_port();
    FILE* pipe = ::popen((std::string(KRVLCONTROL_PATH) + " " + arguments + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char buffer[512];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    // A child killed by a signal, like a failed popen, leaves exit_code at -1, which fails the
    // checks for 0.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

const std::string kBanner = "Korvel FTP Server Control\n-----------------------\n\n";

TEST(KrvlControl, WithoutArgumentPrintsTheUsage)
{
    const ToolRun run = run_tool("");
    EXPECT_EQ(run.output, kBanner +
                              "Usage:\n"
                              "  KRVLControl.exe [command]\n"
                              "\n"
                              "Commands:\n"
                              "\n"
                              "  START        Start server\n"
                              "  STOP         Stop server\n"
                              "  EXIT         Exit Ftp Server\n"
                              "  MINIMIZE     Minimize to Tray\n"
                              "  RESTORE      Restore from Tray\n"
                              "\n"
                              "  TFTP_ENABLE  Enable starting TFTP\n"
                              "  TFTP_DISABLE Disable starting TFTP\n");
    EXPECT_EQ(run.exit_code, 0);
}

TEST(KrvlControl, ServerNotRunning)
{
    // No server is started here, so nothing listens on the chosen port and the tool cannot
    // connect.
    const ToolRun run = run_tool("start");
    EXPECT_EQ(run.output, kBanner + "Failed to connect to server.\n\nFailed to complete command.\n");
    EXPECT_EQ(run.exit_code, 0);
}

TEST(KrvlControl, PrintsEachExchangeAndItsOutcome)
{
    struct Case {
        const char* arguments;
        bool running, start_fails;
        std::string lines;
        bool running_after;
    };
    const std::string ok = "Ok.\nDisconnected.\n\nCommand completed succesfully.\n";
    const std::string failed = "Disconnected.\n\nFailed to complete command.\n";
    // Each case's lines follow the common start, the header answered by +Ok. A reply beginning
    // with '-' makes the tool print failure, and the last case makes startftpserver throw.
    const Case cases[] = {
        {"start", false, false, "Received: +Started.\n" + ok, true},
        {"START stop", false, false, "Received: +Started.\n" + ok, true},  // only the first argument counts
        {"start", true, false, "Received: -Already running.\n" + failed, true},
        {"Stop", true, false, "Received: +Stopped.\n" + ok, false},
        {"stop", false, false, "Received: -Already stopped.\n" + failed, false},
        {"minimize", false, false, "Received: +Minimized.\n" + ok, false},
        {"restore", false, false, "Received: +Restored.\n" + ok, false},
        {"tftp_disable", false, false, "Received: +Disabled from next server start.\n" + ok, false},
        {"tftp_enable", false, false, "Received: +Enabled for next server start.\n" + ok, false},
        {"launch", false, false, "Received: -Unknown command.\n" + failed, false},
        // The server closes the connection without a reply when the engine cannot start.
        {"start", false, true, "Disconnected.\nConnectionClosedError: Connection closed by the server.\n", false},
    };
    FakeActions actions;
    CommandInterface server(actions, command_port());
    server.start();
    // Cases run in order against one server. running and start_fails are set for each case, but
    // tftp_enabled carries over, so the disable and enable pair leaves it true.
    for (const auto& c : cases) {
        actions.running = c.running;
        actions.start_fails = c.start_fails;
        const ToolRun run = run_tool(c.arguments);
        EXPECT_EQ(run.output, kBanner + "Connected.\nReceived: +Ok\n" + c.lines) << c.arguments;
        EXPECT_EQ(run.exit_code, 0) << c.arguments;
        EXPECT_EQ(actions.running, c.running_after) << c.arguments;
    }
    EXPECT_TRUE(actions.tftp_enabled);
    EXPECT_FALSE(actions.exit_requested);

    // EXIT runs last because it requests the exit. The flag is polled for up to two seconds (200
    // times 10 ms) rather than checked at once.
    const ToolRun exit = run_tool("exit");
    EXPECT_EQ(exit.output, kBanner + "Connected.\nReceived: +Ok\nReceived: +Exiting..\n" + ok);
    for (int i = 0; i < 200 && !actions.exit_requested; ++i) ::usleep(10000);
    EXPECT_TRUE(actions.exit_requested);
}

}  // namespace
