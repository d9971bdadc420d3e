/*
 * Tests the message functions with no presenter, where each text goes to the system log with the
 * default answer, and with a presenter installed, which receives each message's kind and supplies
 * the answer.
 */
#include "platform/message_box.hpp"

#include <gtest/gtest.h>

#include "logging/log_buffer.hpp"

namespace korvel::platform {
namespace {

// Takes every pending line out of the system log, so a test can start from an empty log and then
// see only its own lines.
std::vector<std::string> drain_system_log()
{
    std::vector<std::string> lines;
    std::string text;
    common::TDateTime time = 0;
    while (logging::takesystemlog(text, time)) lines.push_back(text);
    return lines;
}

TEST(MessageBox, HeadlessLogsTheTextAndAnswersTheDefault)
{
    // An empty presenter removes any installed one, giving the headless path.
    set_message_presenter({});
    drain_system_log();
    show_information("Log view copied to clipboard.");
    EXPECT_TRUE(ask_question("Are you sure?", true));
    EXPECT_FALSE(ask_question("Download it now?", false));
    // Each logged line starts with "- ", and a question adds the answer that was assumed.
    EXPECT_EQ(drain_system_log(), (std::vector<std::string>{"- Log view copied to clipboard.",
                                                            "- Are you sure? (answered Yes)",
                                                            "- Download it now? (answered No)"}));
}

TEST(MessageBox, AnInstalledPresenterAnswers)
{
    std::vector<MessageKind> kinds;
    set_message_presenter([&](MessageKind kind, std::string_view, bool) {
        kinds.push_back(kind);
        return false;
    });
    // The presenter's false overrides the default of true.
    EXPECT_FALSE(ask_question("Exit?", true));
    show_error("Failed");
    set_message_presenter({});
    EXPECT_EQ(kinds, (std::vector<MessageKind>{MessageKind::question, MessageKind::error}));
}

}  // namespace
}  // namespace korvel::platform
