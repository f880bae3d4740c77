// The skip of a test that cannot run here turns into a failure where
// QX_TEST_NO_SKIP is set (CI), so that no test silently stops running there.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/skip.h"

namespace {

void needs_what_is_missing() { QX_SKIP() << "frobnicator not installed"; }

TEST(TestSkip, FailsWhereNoSkipIsSet) {
  const char *was = getenv("QX_TEST_NO_SKIP");
  std::string saved = was ? was : "";
  const struct {
    const char *value;  // nullptr: unset
    testing::TestPartResult::Type want;
  } cases[] = {
      {nullptr, testing::TestPartResult::kSkip},
      {"0", testing::TestPartResult::kSkip},
      {"", testing::TestPartResult::kSkip},
      {"1", testing::TestPartResult::kFatalFailure},
  };
  for (const auto &c : cases) {
    if (c.value)
      setenv("QX_TEST_NO_SKIP", c.value, 1);
    else
      unsetenv("QX_TEST_NO_SKIP");
    testing::TestPartResultArray got;
    {
      testing::ScopedFakeTestPartResultReporter rep(testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                                                    &got);
      needs_what_is_missing();
    }
    ASSERT_EQ(got.size(), 1) << (c.value ? c.value : "unset");
    EXPECT_EQ(got.GetTestPartResult(0).type(), c.want) << (c.value ? c.value : "unset");
    EXPECT_NE(std::string(got.GetTestPartResult(0).message()).find("frobnicator not installed"), std::string::npos);
  }
  if (was)
    setenv("QX_TEST_NO_SKIP", saved.c_str(), 1);
  else
    unsetenv("QX_TEST_NO_SKIP");
}

}  // namespace
