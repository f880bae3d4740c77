// Growable buffer, line ring and replacement.
#include "libpal/string/str_buf.h"

#include <gtest/gtest.h>

#include "libpal/env/malloc.h"
#include <stdlib.h>

#include <string>

#include "libpal/string/str_replace.h"

namespace {

TEST(StrBuf, GrowthSteps) {
  str_buf *b = str_buf_new();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->cap, 4096u);
  std::string chunk(1000, 'x');
  for (int i = 0; i < 5; i++) ASSERT_EQ(str_buf_append(b, chunk.data(), chunk.size()), 0);
  EXPECT_EQ(b->len, 5000u);
  EXPECT_EQ(b->cap, 16384u);  // x4 below 64 KiB
  // Bytes past len are zero after growth.
  for (uint32_t i = b->len; i < b->cap; i++) ASSERT_EQ(b->data[i], 0) << i;
  std::string big(70000, 'y');
  ASSERT_EQ(str_buf_append(b, big.data(), big.size()), 0);
  EXPECT_EQ(b->cap, 131072u);  // 16384 x4 = 65536 is not enough, then x2
  // The length goes from 75000 to 145000, past 131072, so one more doubling is due.
  ASSERT_EQ(str_buf_append(b, big.data(), big.size()), 0);
  EXPECT_EQ(b->cap, 262144u);
  // The terminator is not counted in len but still needs a byte inside cap.
  EXPECT_EQ(b->data[b->len], 0);
  str_buf_free(b);
}

TEST(StrBuf, AppendFromItsOwnBlockAcrossGrowth) {
  str_buf *b = str_buf_new();
  std::string a(3000, 'a');
  str_buf_add_str(b, a.c_str());
  // 3000 + 3000 bytes do not fit in 4096, so this append has to grow. The source pointer was taken
  // before the growth, so the old bytes must stay readable until they are copied.
  ASSERT_EQ(str_buf_append(b, b->data, b->len), 0);  // the block moves while copying from it
  EXPECT_EQ(std::string(b->data), std::string(6000, 'a'));
  str_buf_free(b);
}

TEST(StrBuf, EditingOperations) {
  str_buf *b = str_buf_new();
  EXPECT_EQ(str_buf_data(b), nullptr);
  EXPECT_EQ(str_buf_printf(b, "%s=%d", "a", 1), 3);
  EXPECT_EQ(str_buf_add_chr_not_exist_tail(b, '/'), 0);
  // The tail is already '/', so the second call succeeds without adding another.
  EXPECT_EQ(str_buf_add_chr_not_exist_tail(b, '/'), 0);
  EXPECT_STREQ(str_buf_data(b), "a=1/");
  // The result is the length before the removal, 4 for "a=1/", and not the 3 that remain. An empty
  // buffer gives 0, as checked further down.
  EXPECT_EQ(str_buf_del_chr_tail(b), 4);
  EXPECT_STREQ(b->data, "a=1");
  EXPECT_EQ(str_buf_replace(b, "=", "=="), 0);
  EXPECT_STREQ(b->data, "a==1");
  EXPECT_EQ(b->len, 4u);
  // Asking for more than the 4 bytes held empties the buffer; len is unsigned and must not wrap.
  str_buf_del_tail(b, 10);
  EXPECT_EQ(b->len, 0u);
  EXPECT_EQ(b->data[0], 0);
  str_buf_add_str(b, "zz");
  str_buf_clear(b);
  EXPECT_EQ(b->data[0], 0);
  // Both old bytes have to be zero: a clear that only wrote a terminator at the start would leave
  // the second 'z'.
  EXPECT_EQ(b->data[1], 0);
  EXPECT_EQ(str_buf_del_chr_tail(b), 0);
  str_buf_free_wipe(b);
}

TEST(StrBuf, Detach) {
  EXPECT_EQ(str_buf_detach(str_buf_new()), nullptr);
  char *e = str_buf_detach_dup(str_buf_new());
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e, "");
  os_free(e);
  str_buf *b = str_buf_new();
  str_buf_add_str(b, "kept");
  // No str_buf_free follows: after the detach the test holds only the text, and releases it with
  // os_free.
  char *d = str_buf_detach(b);
  EXPECT_STREQ(d, "kept");
  os_free(d);
}

TEST(StrLineRing, DropsWholeOldestLines) {
  char mem[16];
  str_line_ring r;
  str_line_ring_init(&r, mem, sizeof mem);
  str_line_ring_add(&r, "aaaa\n");
  str_line_ring_add(&r, "bbbb\n");
  str_line_ring_add(&r, "cc\n");
  EXPECT_EQ(r.len, 13u);
  // 13 + 7 characters exceed the 16 bytes. Dropping "aaaa" alone would leave 15 plus the NUL, yet
  // "bbbb" goes too, so the ring is not filled to its last byte here.
  str_line_ring_add(&r, "dddddd\n");
  EXPECT_STREQ(mem, "cc\ndddddd\n");
  EXPECT_EQ(r.len, 10u);
  // Longer than the ring: never stored.
  str_line_ring_add(&r, "0123456789abcdefgh\n");
  // A line that can't fit must not push out the older ones either.
  EXPECT_STREQ(mem, "cc\ndddddd\n");
}

TEST(StrLineRing, NoLineBreakLeavesRingUnchanged) {
  char mem[8];
  str_line_ring r;
  str_line_ring_init(&r, mem, sizeof mem);
  str_line_ring_add(&r, "abcde");
  // 5 + 3 characters and the NUL need 9 bytes of 8. With no line break there is no whole line to
  // drop, so the new text is discarded.
  str_line_ring_add(&r, "xyz");
  EXPECT_STREQ(mem, "abcde");
  EXPECT_EQ(r.len, 5u);
}

TEST(StrReplace, Cases) {
  char out[8];
  // The 1 limits the work to the first match. With no output buffer the result is allocated, and
  // the caller frees it.
  char *r = str_replace_imp("a-b-c", "-", "+", 1, nullptr, 0);
  EXPECT_STREQ(r, "a+b-c");
  os_free(r);
  EXPECT_EQ(str_replace_imp("a-b-c", "-", "+", 1, out, 5), nullptr);  // no room for the NUL
  EXPECT_STREQ(str_replace_imp("a-b-c", "-", "+", 1, out, 6), "a+b-c");
  r = str_replace("aaaa", "aa", "b");  // matches do not overlap
  EXPECT_STREQ(r, "bb");
  os_free(r);
  r = str_replace("x.y.z", ".", "::");
  EXPECT_STREQ(r, "x::y::z");
  os_free(r);
  EXPECT_EQ(str_replace("abc", "", "x"), nullptr);
  EXPECT_STREQ(str_replace_buf("abc", "b", "", out, sizeof out), "ac");
  char t[] = "a.b.c.d";
  // These calls edit t in place and build on each other: two dots go here, the last one in the
  // next call, and then the tail 'd' is cut off by writing a NUL over it.
  EXPECT_STREQ(str_replace_chr_n(t, 2, '.', '/'), "a/b/c.d");
  EXPECT_STREQ(str_replace_chr(t, '.', '/'), "a/b/c/d");
  EXPECT_STREQ(str_set_chr_tail(t, 0), "a/b/c/");
  wchar_t w[] = L"a-b";
  EXPECT_EQ(std::wstring(wstr_replace_chr(w, L'-', L'_')), L"a_b");
}

}  // namespace
