// A test that cannot run here (a tool, a module or a facility of the machine
// is missing): skipped on a developer's machine, but a failure where
// QX_TEST_NO_SKIP=1, which scripts/test.sh and .ci/run set, so that no part
// of the suite silently stops running there.
//
//   if (!have_tool("sgdisk")) QX_SKIP() << "sgdisk not installed (gdisk)";
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace qxtest {

inline bool skips_fail() {
  const char *v = std::getenv("QX_TEST_NO_SKIP");
  return v && *v && std::strcmp(v, "0") != 0;
}

// For a check within a test that can run without it: whether the tool is
// there; its absence fails the test where QX_TEST_NO_SKIP is set.
inline bool have_or_fail(bool have, const char *what) {
  if (!have && skips_fail()) ADD_FAILURE() << what << " is missing, and QX_TEST_NO_SKIP is set";
  return have;
}

}  // namespace qxtest

// One statement, like GTEST_SKIP(): it returns from the test, and text may be
// streamed into it.
#define QX_SKIP()                                                                            \
  return ::testing::internal::AssertHelper(::qxtest::skips_fail() ? ::testing::TestPartResult::kFatalFailure \
                                                                  : ::testing::TestPartResult::kSkip,        \
                                           __FILE__, __LINE__,                                                 \
                                           ::qxtest::skips_fail() ? "cannot run here, and QX_TEST_NO_SKIP is set" \
                                                                  : "") = ::testing::Message()
