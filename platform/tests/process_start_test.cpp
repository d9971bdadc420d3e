// A program started without a shell and judged by its exit status within the patience given (the
// desktop's open action is started this way).

#include "platform/process_start.hpp"

#include "common/test_support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;

TEST(StartAndAwaitVerdict, TheOpenersVerdictIsItsExitStatusOrThatItIsStillBusy)
{
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"sh", "-c", "exit 0"}, true},
        {{"sh", "-c", "exit 4"}, false},            // xdg-open: the action failed
        {{"sh", "-c", "kill -9 $$"}, false},
        {{"sh", "-c", "sleep 2"}, true},            // still busy with what it opened
        {{"korvel-no-such-opener"}, false},
        {{}, false},
    };
    for (const auto& [arguments, verdict] : cases)
        EXPECT_EQ(start_and_await_verdict(arguments, {}, 300ms), verdict) << (arguments.empty() ? "" : arguments.back());
}

TEST(StartAndAwaitVerdict, ArgumentsReachTheProgramAsTheyAreInTheWorkingFolderGiven)
{
    common::test_support::TempFolder folder("korvel_open");
    // A name a shell would expand or split: it must arrive as one word.
    const std::string name = "a b;$(touch injected)*.run";
    EXPECT_TRUE(start_and_await_verdict({"sh", "-c", "printf '%s' \"$1\" > seen; pwd > where", "sh", name},
                                        folder.path().string(), 5s));
    EXPECT_EQ(common::test_support::read_file(folder / "seen"), name);
    EXPECT_EQ(common::test_support::read_file(folder / "where"), folder.path().string() + "\n");
    EXPECT_FALSE(std::filesystem::exists(folder / "injected"));
    EXPECT_FALSE(start_and_await_verdict({"sh", "-c", "exit 0"}, (folder / "missing").string(), 5s));
}

}  // namespace
}  // namespace korvel::platform
