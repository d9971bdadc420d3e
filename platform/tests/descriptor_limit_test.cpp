/*
 * Checks that raise_descriptor_limit lifts the soft open-file limit to the hard limit, returns
 * that value and changes nothing on a second call. The test lowers the soft limit first and
 * restores the original limits at the end.
 */
#include "platform/descriptor_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace korvel::platform {
namespace {

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardLimit)
{
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    // At most 256 and never above the hard limit, which setrlimit would refuse.
    low.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(raise_descriptor_limit(), before.rlim_max);
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    EXPECT_EQ(raise_descriptor_limit(), before.rlim_max);  // already there: nothing changes
    ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace korvel::platform
