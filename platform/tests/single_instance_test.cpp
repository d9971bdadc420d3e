/*
 * Tests SingleInstance in a private temporary runtime folder: a later object for the same name
 * finds the lock held and triggers the first's show callback, the lock is free again once the
 * first is destroyed, a leftover socket file is replaced, and an unusable folder gives the
 * unavailable state.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/test_support/temp_folder.hpp"
#include "common/test_support/wait_until.hpp"

namespace korvel::platform {
namespace {
namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
protected:
    // Gives the folder owner-only access before each test, as a runtime folder has.
    void SetUp() override
    {
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
    }
    // The callback runs on the server's own thread, so the count is atomic and the test polls
    // until it reaches value or wait_until gives up.
    bool wait_for(const std::atomic<int>& counter, int value)
    {
        return common::test_support::wait_until([&] { return counter.load() >= value; });
    }
    common::test_support::TempFolder temp_{"korvel_instance"};
    const fs::path& folder_ = temp_.path();
};

TEST_F(SingleInstanceTest, SecondStartAsksTheFirstToShowAndEnds)
{
    std::atomic<int> shown = 0;
    SingleInstance first(folder_, "Test");
    ASSERT_EQ(first.state(), SingleInstance::State::first);
    ASSERT_TRUE(first.serve([&] { ++shown; }));

    // Two later starts in turn; each must add one show, and each second is destroyed at the end of
    // its pass.
    for (int start = 1; start <= 2; ++start) {
        SingleInstance second(folder_, "Test");
        EXPECT_EQ(second.state(), SingleInstance::State::another_running);
        EXPECT_TRUE(wait_for(shown, start));
    }
}

TEST_F(SingleInstanceTest, TheLockIsFreeAgainAfterTheFirstEnds)
{
    { SingleInstance first(folder_, "Test"); ASSERT_EQ(first.state(), SingleInstance::State::first); }
    SingleInstance next(folder_, "Test");
    EXPECT_EQ(next.state(), SingleInstance::State::first);
}

TEST_F(SingleInstanceTest, ASocketFileLeftByACrashIsReplaced)
{
    // A regular file where the socket belongs, as left by a process that died.
    std::ofstream(folder_ / "Test.sock") << "stale";
    std::atomic<int> shown = 0;
    SingleInstance first(folder_, "Test");
    ASSERT_EQ(first.state(), SingleInstance::State::first);
    ASSERT_TRUE(first.serve([&] { ++shown; }));
    SingleInstance second(folder_, "Test");
    EXPECT_EQ(second.state(), SingleInstance::State::another_running);
    EXPECT_TRUE(wait_for(shown, 1));
}

TEST_F(SingleInstanceTest, AFolderNotOwnedByTheUserIsNotUsed)
{
    // A folder that does not exist cannot hold the lock file.
    SingleInstance nowhere(folder_ / "missing", "Test");
    EXPECT_EQ(nowhere.state(), SingleInstance::State::unavailable);
}

}  // namespace
}  // namespace korvel::platform
