/*
 * Tests the tray status logic. next_status takes the current icon, whether the server runs, the
 * client count and whether transfers are active. It returns the next icon, hint text and state, or
 * nothing when there is nothing to update. client_count_text turns a count into the text of the
 * client field.
 */
#include "app/status_display.hpp"

#include <gtest/gtest.h>

namespace korvel::app {
namespace {

TEST(StatusDisplay, TrayImagesHintsAndStateFollowTheServer)
{
    // Each row holds the current icon and server state going in, and the expected next icon and
    // hint coming out; the hints use carriage returns as line breaks.
    const struct {
        int icon;
        bool running;
        int clients;
        bool transfers;
        int next_icon;
        const char* hint;
    } cases[] = {
        {0, true, 0, false, 1, "FTP Server\rRunning\rNo Clients."},
        {1, true, 0, false, 5, "FTP Server\rRunning\rNo Clients."},  // 1 and 5 alternate
        {5, true, 0, false, 1, "FTP Server\rRunning\rNo Clients."},
        {2, true, 0, true, 1, "FTP Server\rRunning\rNo Clients."},
        {1, true, 1, false, 3, "FTP Server\rRunning\r1 Client(s)."},
        {3, true, 12, true, 4, "FTP Server\rRunning\r12 Client(s)."},
        {0, false, 0, false, 2, "FTP Server\rStopped"},
        {4, false, 3, true, 2, "FTP Server\rStopped"},
    };
    for (const auto& c : cases) {
        const auto view = next_status(c.icon, c.running, c.clients, c.transfers);
        ASSERT_TRUE(view.has_value()) << c.icon;
        EXPECT_EQ(view->icon, c.next_icon) << c.icon << " " << c.running;
        EXPECT_EQ(view->hint, c.hint);
        EXPECT_EQ(view->state, c.running ? "Running" : "Stopped");
        EXPECT_EQ(view->running, c.running);
    }
    // Stopped once shown: later ticks change nothing.
    EXPECT_FALSE(next_status(2, false, 0, false).has_value());
}

TEST(StatusDisplay, ClientCountField)
{
    // A negative count also reads as no clients.
    EXPECT_EQ(client_count_text(-1), "No Clients");
    EXPECT_EQ(client_count_text(0), "No Clients");
    EXPECT_EQ(client_count_text(1), "1 Client(s)");
    EXPECT_EQ(client_count_text(250), "250 Client(s)");
}

}  // namespace
}  // namespace korvel::app
