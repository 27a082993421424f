// A test that cannot run on this machine because a desktop it starts did
// not come up, or a program that scripts/install-deps installs is missing:
//
//   if (!server) PELM_SKIP_OR_FAIL_UNDER_CI() << why;
//
// skips the test on a developer's machine, and fails it where the
// environment variable CI is set (to anything but "", "0" or "false", as CI
// services set it). There every such desktop and program must be there: a
// skip, which does not fail the run, would let a regression of that desktop
// pass unseen. `why` should carry the desktop's log. A skip that is right on
// any machine (not root, a kernel without a feature) stays a GTEST_SKIP.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace pelm_base::test_support {

inline bool under_ci() {
  const char* value = std::getenv("CI");
  if (value == nullptr) return false;
  const std::string_view v(value);
  return !v.empty() && v != "0" && v != "false";
}

}  // namespace pelm_base::test_support

// Returns from the test (or its SetUp) as GTEST_SKIP() does, or as a fatal
// failure under CI; what is streamed into it is the message either way.
#define PELM_SKIP_OR_FAIL_UNDER_CI()                                                              \
  return GTEST_MESSAGE_AT_(                                                                       \
      __FILE__, __LINE__,                                                                         \
      ::pelm_base::test_support::under_ci() ? "CI is set: this test fails rather than skip" : "", \
      ::pelm_base::test_support::under_ci() ? ::testing::TestPartResult::kFatalFailure            \
                                            : ::testing::TestPartResult::kSkip)
