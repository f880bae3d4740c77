// Typed field lists.
#include "libpal/string/str_kv2.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "libpal/env/malloc.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Checks the typed field scanner and printer, where a format such as "u32|x32|str" names the type
// of each item. Scanned strings are either heap copies, freed with os_free, or pointers into the
// edited input, as the flag argument selects. Both directions return the number of fields handled,
// or -1.
TEST(TypedFields, ScanCopyAndInPlace) {
  uint32_t a = 0, b = 0;
  char *s = nullptr;
  EXPECT_EQ(str_scanf_sep_val("10|ff|x", "|", 0, "u32|x32|str", &a, &b, &s), 3);
  EXPECT_EQ(a, 10u);
  EXPECT_EQ(b, 255u);
  EXPECT_STREQ(s, "x");
  os_free(s);
  uint64_t big = 0;
  int i = 0;
  char *e = nullptr;
  // Four items meet three types: the scan returns 3 and ignores "extra". The text must be
  // writable, as the escape is decoded in place.
  char text[] = "18446744073709551615,-7,a\\tb,extra";
  EXPECT_EQ(str_scanf_sep_val2(text, ",", 1, "u64|int|estr", &big, sizeof big, &i, sizeof i, &e, sizeof e), 3);
  EXPECT_EQ(big, UINT64_MAX);
  EXPECT_EQ(i, -7);
  EXPECT_STREQ(e, "a\tb");
  EXPECT_GE(e, text);  // in place
  EXPECT_LT(e, text + sizeof text);
  CaptureStderr();
  EXPECT_EQ(str_scanf_sep_val("1|2", "|", 0, "u32|bogus", &a, &b), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(str_scanf_sep_val("1", "|", 1, "u64", &a, sizeof a), -1);  // size mismatch
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("invalid param [bogus]"), std::string::npos);
  EXPECT_NE(err.find("vlen == sizeof(uint64_t)"), std::string::npos) << err;
}

TEST(TypedFields, Print) {
  char out[64];
  EXPECT_EQ(str_sprintf_sep_val(out, sizeof out, ",", "int|int", 1, 2), 2);
  EXPECT_STREQ(out, "1,2");
  // Variadic arguments carry no type, so the casts must match the widths named in the format.
  EXPECT_EQ(str_sprintf_sep_val(out, sizeof out, " | ", "u64|x64|u32|x32|str", (uint64_t)5, (uint64_t)255, 7u, 10u, "s"), 5);
  EXPECT_STREQ(out, "5 | ff | 7 | a | s");
  CaptureStderr();
  EXPECT_EQ(str_sprintf_sep_val(out, sizeof out, ",", "int|f32", 1, 2.0), -1);
  EXPECT_NE(GetCapturedStderr().find("invalid param [f32]"), std::string::npos);
}

}  // namespace
