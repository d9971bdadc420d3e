// The first activation's update offer: the controller's step, and the program's update client
// against a fake update server on loopback.

#include "app/program_update.hpp"

#include "app/server_controller.hpp"
#include "common/test_support/temp_folder.hpp"
#include "common/test_support/wait_until.hpp"
#include "update/tests/fake_update_server.hpp"
#include "update/tests/recorders.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace korvel::app {
namespace {

using common::test_support::wait_until;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using update::testing::Answer;
using update::testing::FakeUpdateServer;
using update::testing::Request;

// Fixture giving each test its own temporary folder with a "data" subfolder, plus a view that
// records what the update client logs so tests can look for its lines with logged().
class ProgramUpdateTest : public ::testing::Test {
protected:
    // The data folder has to exist before make_controller writes FtpSettings.LST into it.
    ProgramUpdateTest() { fs::create_directories(data()); }

    fs::path data() const { return folder_ / "data"; }

    // Writes FtpSettings.LST with disableupdatecheck set to 1 or 0, then builds, creates and
    // starts a controller over the data folder; each caller ends it with destroy().
    std::unique_ptr<ServerController> make_controller(bool disableupdatecheck)
    {
        common::test_support::write_file(data() / "FtpSettings.LST", std::string("[ftpsettings]\r\ndisableupdatecheck=") +
                                                                         (disableupdatecheck ? "1" : "0") + "\r\n");
        ServerController::Options options;
        options.arguments = {data().string()};
        options.program_folder = (folder_ / "program").string() + "/";
        // The wait hook does nothing, so any wait the controller asks for takes no time.
        options.wait = [](std::chrono::milliseconds) {};
        options.command_port = 0;
        options.handle_signals = false;
        auto controller = std::make_unique<ServerController>(std::move(options));
        controller->create();
        controller->start();
        return controller;
    }

    // Points the update client at the fake server on loopback with a local build of 176, so a
    // server answering 177 reports a newer build; the installer action returns false and exploring
    // a folder does nothing.
    update::UpdateClientOptions options_for(std::uint16_t port)
    {
        auto options = update::program_update_options(data().string());
        options.settings.fupdatehost = "127.0.0.1";
        options.settings.fupdateport = port;
        options.build = 176;
        options.tempfolder = (folder_ / "tmp").string();
        options.actions.start_installer = [](const fs::path&) { return false; };
        options.actions.explore_folder = [](const fs::path&) {};
        return options;
    }

    common::test_support::TempFolder folder_{"korvel_program_update"};
    update::testing::RecordingView view_;
};

// One round with checks disabled and one with them on; the offer callback must run 0 times, then
// exactly once.
TEST_F(ProgramUpdateTest, FirstActivationOffersAnUpdateOnlyWhenChecksAreOn)
{
    for (const bool disabled : {true, false}) {
        auto controller = make_controller(disabled);
        std::atomic<int> offers = 0;
        controller->set_update_offer([&offers] { ++offers; });
        controller->first_activation();
        // The offer count is read only after finitialized() turns true, so the activation's work
        // is over when it is compared.
        ASSERT_TRUE(wait_until([&] { return controller->finitialized(); }));
        EXPECT_EQ(offers, disabled ? 0 : 1);
        controller->destroy();
    }
}

TEST_F(ProgramUpdateTest, SilentUpdateServerNeverHoldsUpTheStart)
{
    std::promise<void> asked;
    // Fulfils the promise on the first request, so the test knows the check reached the server.
    FakeUpdateServer server([&asked](const Request&) {
        asked.set_value();
        return Answer{"", true};
    });
    auto controller = make_controller(false);
    // Records each message box; the argument is the answer it gives, here yes.
    update::testing::BoxRecorder boxes(true);
    // No dialog callback is passed here.
    auto update = std::make_unique<ProgramUpdate>(*controller, &view_, nullptr, options_for(server.port()));
    controller->first_activation();
    // The first activation is over while the update server still owes its answer.
    ASSERT_EQ(asked.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(wait_until([&] { return controller->finitialized(); }));
    // The activation has finished while the client is still waiting on the silent server.
    EXPECT_TRUE(update->client().CheckingUpdates());
    // Ending the program ends the check; nothing was asked.
    update.reset();
    controller->destroy();
    EXPECT_TRUE(boxes.texts().empty());
}

// The server answers GETBUILD with build 177 and anything else with a file; in the No round and
// the Yes round exactly one question box appears, the dialog runs only after Yes, and the newer
// build is logged.
TEST_F(ProgramUpdateTest, NewerBuildIsOfferedAndTheDialogComesOnlyAfterYes)
{
    FakeUpdateServer server([](const Request& request) {
        if (request.command == "GETBUILD") return update::testing::yes({"177"});
        return update::testing::file("content");
    });
    auto controller = make_controller(false);
    for (const bool yes : {false, true}) {
        update::testing::BoxRecorder boxes(yes);
        std::atomic<int> dialogs = 0;
        auto update = std::make_unique<ProgramUpdate>(*controller, &view_, [&dialogs] { ++dialogs; },
                                                      options_for(server.port()));
        update->offer_update();
        // Waits first for the question and then for the check to end, so the object is not
        // released while the answer is still being handled.
        ASSERT_TRUE(wait_until([&] { return !boxes.texts().empty(); }));
        ASSERT_TRUE(wait_until([&] { return !update->client().CheckingUpdates(); }));
        // Each round releases its object, so the next round builds a fresh client against the same
        // server.
        update.reset();
        EXPECT_EQ(boxes.texts(), std::vector<std::string>{std::string(kUpdateQuestion)});
        EXPECT_EQ(dialogs, yes ? 1 : 0);
        EXPECT_TRUE(view_.logged("Update available (b177).")) << yes;
    }
    // The offer itself downloads nothing.
    for (const auto& request : server.requests()) EXPECT_EQ(request.command, "GETBUILD");
    EXPECT_FALSE(fs::exists(data() / update::kDefaultInstallerFile));
    controller->destroy();
}

// Without a dialog callback, Yes runs the whole check: GETBUILD answers 177, the installer file
// request gets "installer" and any other request gets the FNF status; the test waits for the
// download line, then reads the installer back from the data folder.
TEST_F(ProgramUpdateTest, WithoutADialogYesRunsTheFullCheck)
{
    FakeUpdateServer server([](const Request& request) {
        if (request.command == "GETBUILD") return update::testing::yes({"177"});
        if (request.argument == update::kDefaultInstallerFile) return update::testing::file("installer");
        return update::testing::status("FNF");
    });
    auto controller = make_controller(false);
    update::testing::BoxRecorder boxes(true);
    auto update = std::make_unique<ProgramUpdate>(*controller, &view_, nullptr, options_for(server.port()));
    update->offer_update();
    ASSERT_TRUE(wait_until([&] { return view_.logged("Update Downloaded."); }));
    ASSERT_TRUE(wait_until([&] { return !update->client().CheckingUpdates(); }));
    update.reset();
    EXPECT_EQ(common::test_support::read_file(data() / update::kDefaultInstallerFile), "installer");
    // Not started: no key for installer signatures is configured.
    EXPECT_FALSE(controller->shut_down_from_command_client());
    controller->destroy();
}

}  // namespace
}  // namespace korvel::app
