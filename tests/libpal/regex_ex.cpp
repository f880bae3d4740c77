// POSIX regular-expression helpers.
#include "libpal/regex/regex_ex.h"

#include <gtest/gtest.h>

#include "libpal/env/malloc.h"
#include "support/log_capture.h"

TEST(Regex, Match) {
  EXPECT_EQ(regmatch("abc", "^a.c$"), 1);
  EXPECT_EQ(regmatch("xabcx", "b"), 1);
  EXPECT_EQ(regmatch("ABC", "abc"), 0);
  EXPECT_EQ(regmatch_icase("ABC", "abc"), 1);
  EXPECT_EQ(regmatch("a1\nb2", "^b[0-9]$"), 1);  // newline-sensitive
  EXPECT_EQ(regmatch("ab", "a|x{2}"), 1);        // extended syntax
  qxtest::LogCapture log;
  // A pattern that fails to compile returns 0, just as a plain mismatch does; only the log entry
  // tells the two apart.
  EXPECT_EQ(regmatch("abc", "(ab"), 0);
  EXPECT_EQ(log.count("regcomp"), 1) << log.all();
}

TEST(Regex, Replace) {
  // For "abc" with `x*`, every position gives an empty match: a dash, then the copied character,
  // three times over, and a last dash at the end of the subject.
  struct {
    const char *subject, *pattern, *repl, *want;
  } cases[] = {
      {"a-b-c", "-", "+", "a+b+c"},
      {"aaa", "a", "aa", "aaaaaa"},  // replacements are not matched again
      {"x1y22z", "[0-9]+", "#", "x#y#z"},
      {"same", "m", "m", "same"},
      {"none", "q", "r", "none"},
      {"abc", "x*", "-", "-a-b-c-"},  // an empty match advances by one character
      {"", "a", "b", ""},
      {"^^", "^", "!", "!^^"},  // only the start anchors
  };
  for (auto &c : cases) {
    char *r = cns_reg(c.subject, c.pattern, c.repl);
    ASSERT_NE(r, nullptr) << c.pattern;
    EXPECT_STREQ(r, c.want) << c.subject << " / " << c.pattern;
    // The result is the caller's to release with os_free, even when nothing matched and the text
    // is unchanged.
    os_free(r);
  }
  qxtest::LogCapture log;
  EXPECT_EQ(cns_reg("abc", "(", "x"), nullptr);
  EXPECT_EQ(log.count("regex '('"), 1) << log.all();
}
