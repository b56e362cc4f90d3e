// The open file limit raised to the hard limit, from a soft limit lowered below it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "platform/process.hpp"

namespace kestu::platform {
namespace {

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 128) GTEST_SKIP() << "no finite hard limit to raise to";
  rlimit lowered = before;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(open_file_limit(), 64u);

  ASSERT_TRUE(raise_open_file_limit().has_value());
  EXPECT_EQ(open_file_limit(), static_cast<std::uint64_t>(before.rlim_max));
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_max, before.rlim_max) << "the hard limit stays";
  // Already there: nothing changes.
  ASSERT_TRUE(raise_open_file_limit().has_value());
  EXPECT_EQ(open_file_limit(), static_cast<std::uint64_t>(before.rlim_max));
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace kestu::platform
