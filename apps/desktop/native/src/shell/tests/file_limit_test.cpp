/*
 * Lowers this process's soft limit, raises it with raise_open_file_limit, and compares both the
 * reply and the system's value with the hard limit.
 */
#include "voxt_shell/file_limit.hpp"

#include <gtest/gtest.h>

namespace voxt::shell {
namespace {

TEST(FileLimit, RaisesTheSoftLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 64)
    GTEST_SKIP() << "hard limit " << before.rlim_max << " leaves nothing to lower";
  // The hard limit stays unchanged, since an unprivileged process could not raise it again.
  rlimit lowered = before;
  lowered.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const auto raised = raise_open_file_limit();
  ASSERT_TRUE(raised.has_value()) << raised.error();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(*raised, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace voxt::shell
