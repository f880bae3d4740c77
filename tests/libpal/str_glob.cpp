// Wildcard matching and pattern lists.
#include "libpal/string/str_glob.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/log_capture.h"

TEST(Glob, Table) {
  // The less obvious rules: "*.*" needs a real dot, a ']' right after '[' belongs to the class, a
  // '-' at its end is literal, and a '[' that is never closed matches itself. The whole text has
  // to match, so "ab" does not match "abc".
  struct {
    const char *pat, *text;
    bool want;
  } cases[] = {
      {"a[!0-9]c", "abc", true}, {"a[!0-9]c", "a1c", false}, {"*.*", "name", false}, {"*.*", "a.b", true},
      {"a\\*b", "a*b", true},    {"a\\*b", "axb", false},    {"*", "", true},        {"?", "", false},
      {"a?c", "abc", true},      {"[]a]x", "]x", true},      {"[a-]", "-", true},    {"[abc", "[abc", true},
      {"*b*d", "abcbd", true},   {"*.e01", "x.e01", true},   {"*.e01", "x.e01x", false}, {"", "", true},
      {"a*", "a", true},         {"[a-c]*", "d", false},     {"ab", "abc", false},   {"abc", "ab", false},
  };
  for (auto &c : cases) EXPECT_EQ(pl_glob_match(c.pat, c.text, false, false), c.want) << c.pat << " ~ " << c.text;
  // Ignoring case has to cover class ranges too: 'b' falls in A-C only after folding.
  EXPECT_TRUE(pl_glob_match("[A-C]x", "bX", true, false));
  EXPECT_FALSE(pl_glob_match("[A-C]x", "bX", false, false));
}

TEST(Glob, Lists) {
  // '|' separates the patterns, and one match is enough.
  EXPECT_TRUE(pl_glob_list_imatch("IMAGE.E01", "*.e01|*.ex01"));
  EXPECT_FALSE(pl_glob_list_match("IMAGE.E01", "*.e01|*.ex01"));
  EXPECT_TRUE(pl_glob_list_match("d.ex01", "*.e01|*.ex01"));
  EXPECT_FALSE(pl_glob_list_match("x", ""));
  EXPECT_TRUE(pl_glob_list_match("", ""));
}

TEST(Glob, DebugMessages) {
  qxtest::LogCapture log;
  EXPECT_FALSE(pl_glob_list_match_dbg("ab", "ab?"));
  // The text ends before the '?', which needs one more character.
  EXPECT_EQ(log.count("Wildcard: anything but nul", LOG2_DBG), 1) << log.all();
  EXPECT_FALSE(pl_glob_list_imatch_dbg("ab", "ab[xy]"));
  EXPECT_EQ(log.count("Character class: No possible match"), 1) << log.all();
  EXPECT_FALSE(pl_glob_list_match_dbg("abc", "abd"));
  EXPECT_EQ(log.count("return false"), 1) << log.all();
  log.clear();
  // The variant without _dbg must stay silent, even on a mismatch.
  pl_glob_list_match("abc", "abd");
  EXPECT_EQ(log.all(), "");
}

// Against the C library's fnmatch on random patterns without classes (whose
// rules differ in corner cases): one backtrack point is enough for '*'.
TEST(Glob, AgreesWithFnmatch) {
  // A fixed seed repeats the same 20000 pairs. The text uses only two letters, so partial matches
  // are frequent and '*' often has to retry from a later position.
  std::mt19937 rng(11);
  const char pat_chars[] = "ab*?";
  const char txt_chars[] = "ab";
  for (int i = 0; i < 20000; i++) {
    std::string p, t;
    // The length is drawn once, 0 to 6 for the pattern and 0 to 7 for the text, so empty strings
    // are covered.
    for (size_t k = rng() % 7; k; k--) p += pat_chars[rng() % 4];
    for (size_t k = rng() % 8; k; k--) t += txt_chars[rng() % 2];
    bool want = fnmatch(p.c_str(), t.c_str(), 0) == 0;
    ASSERT_EQ(pl_glob_match(p.c_str(), t.c_str(), false, false), want) << p << " ~ " << t;
  }
}
