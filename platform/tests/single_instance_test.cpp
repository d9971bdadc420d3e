#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace korvel::platform {
namespace {
namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::temp_directory_path() / ("korvel_instance_" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override { fs::remove_all(folder_); }
    bool wait_for(const std::atomic<int>& counter, int value)
    {
        for (int i = 0; i < 300 && counter.load() < value; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return counter.load() >= value;
    }
    fs::path folder_;
};

TEST_F(SingleInstanceTest, SecondStartAsksTheFirstToShowAndEnds)
{
    std::atomic<int> shown = 0;
    SingleInstance first(folder_, "Test");
    ASSERT_EQ(first.state(), SingleInstance::State::first);
    ASSERT_TRUE(first.serve([&] { ++shown; }));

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
    SingleInstance nowhere(folder_ / "missing", "Test");
    EXPECT_EQ(nowhere.state(), SingleInstance::State::unavailable);
}

}  // namespace
}  // namespace korvel::platform
