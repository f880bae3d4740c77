// String vectors, arrays, splitting and double-NUL lists.
#include "libpal/string/str_vector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Checks the string containers by comparing their contents with expected lists after splitting,
// pushing, removing, sorting and reading double-NUL lists. A vector's flags, set when it is
// created, decide whether empty or repeated items are dropped, whether case counts and whether the
// items are owned. The tests reuse a vector for several splits, each replacing the earlier items,
// and end by releasing it. This helper copies the items out and also checks the null pointer that
// must follow the last one.
std::vector<std::string> items(const str_vector &v) {
  std::vector<std::string> r;
  for (uint32_t i = 0; i < v.top; i++) r.push_back(v.items[i]);
  EXPECT_EQ(v.items[v.top], nullptr);
  return r;
}

using V = std::vector<std::string>;

TEST(Split, ByCharacterSetAndMaximum) {
  // A max of 0 selects the unlimited split in the loop below. With a limit, the last item keeps
  // the rest unsplit: "a,b,c,d" with 3 ends in "c,d". Empty text gives one empty item unless empty
  // items are dropped.
  struct { const char *text, *set; int max; uint32_t flags; V want; } cases[] = {
      {"a,,b", ",", 0, 0, {"a", "", "b"}},
      {"a,,b", ",", 0, STR_VEC_NO_EMPTY, {"a", "b"}},
      {"", ",", 0, 0, {""}},
      {"", ",", 0, STR_VEC_NO_EMPTY, {}},
      {"a,b,c,d", ",", 3, 0, {"a", "b", "c,d"}},
      {"a,b", ",", 3, 0, {"a", "b"}},
      {"a,b,c", ",", 1, 0, {"a,b,c"}},
      {"a b\tc", " \t", 0, 0, {"a", "b", "c"}},
      {"x|y|x", "|", 0, STR_VEC_UNIQUE, {"x", "y"}},
  };
  for (auto &c : cases) {
    str_vector v;
    str_vector_init(&v, c.flags);
    int n = c.max ? str_split_max(c.text, c.set, c.max, &v) : str_split(c.text, c.set, &v);
    // The return value counts the items kept, so "x|y|x" with unique items gives 2, not 3.
    EXPECT_EQ(n, (int)c.want.size()) << c.text;
    EXPECT_EQ(items(v), c.want) << c.text << " max " << c.max;
    str_vector_exit(&v);
  }
}

TEST(Split, BySeparatorStringInPlaceAndReuse) {
  str_vector v;
  str_vector_init(&v, 0);
  char text[] = "a::b:c";
  // Here true makes "::" one separator instead of a set of characters, so the single ':' in "b:c"
  // does not split. The 0 sets no limit.
  EXPECT_EQ(str_split_imp(text, "::", true, 0, &v), 2);
  EXPECT_EQ(items(v), (V{"a", "b:c"}));
  EXPECT_EQ(v.items[0], text);  // in place: items point into the caller's text
  EXPECT_EQ(str_split_copy_imp("1::2::3", "::", true, 2, &v), 2);
  EXPECT_EQ(items(v), (V{"1", "2::3"}));
  // Splitting one of its own items again reuses the private copy safely.
  EXPECT_EQ(str_split(v.items[1], ":", &v), 3);
  EXPECT_EQ(items(v), (V{"2", "", "3"}));
  char t2[] = "p,q,r";
  EXPECT_EQ(str_split_n(t2, ",", 2, &v), 2);
  EXPECT_EQ(items(v), (V{"p", "q,r"}));
  str_vector_exit(&v);
  // Owned items of a previous split are freed (checked by the sanitizer build).
  str_vector *o = str_vector_new(STR_VEC_OWN);
  str_split("a,b", ",", o);
  // The source text is itself an owned item that this call replaces, so it has to be read before
  // it is released.
  str_split(o->items[1], ",", o);
  EXPECT_EQ(items(*o), (V{"b"}));
  str_vector_free(o);
}

TEST(Split, QuotedItems) {
  str_vector v;
  str_vector_init(&v, 0);
  // The blank inside the quotes does not split, and the quotes stay in the item.
  EXPECT_EQ(str_split_escape("a \"b c\" d", " ", "\"", &v), 3);
  EXPECT_EQ(items(v), (V{"a", "\"b c\"", "d"}));
  CaptureStderr();
  EXPECT_EQ(str_split_escape("a \"b", " ", "\"", &v), -1);
  EXPECT_NE(GetCapturedStderr().find("syntax error"), std::string::npos);
  // After the syntax error the same vector can be split into again without a new init.
  EXPECT_EQ(str_split_escape("a b", " ", "\"", &v), 2);
  str_vector_exit(&v);
  char t[] = "k=v&&x";
  char *p = t;
  // Works like strsep: p moves past the separator, and becomes null once the last piece has been
  // handed out.
  EXPECT_STREQ(str_sep_str(&p, "&&"), "k=v");
  EXPECT_STREQ(str_sep_str(&p, "&&"), "x");
  EXPECT_EQ(p, nullptr);
}

TEST(Vector, PushFindRemove) {
  str_vector v;
  str_vector_init(&v, STR_VEC_UNIQUE | STR_VEC_OWN);
  // Pushing a duplicate returns 0 as well; just the count shows that it was not added.
  for (const char *s : {"x", "X", "x"}) EXPECT_EQ(str_vector_push_back(&v, s), 0);
  EXPECT_EQ(v.top, 2u);
  str_vector_exit(&v);
  str_vector_init(&v, STR_VEC_UNIQUE | STR_VEC_ICASE | STR_VEC_OWN);
  for (const char *s : {"x", "X", "x"}) str_vector_push_back(&v, s);
  EXPECT_EQ(v.top, 1u);
  str_vector_exit(&v);
  str_vector_init(&v, STR_VEC_OWN);
  for (const char *s : {"a", "b", "a", "c"}) str_vector_push_back(&v, s);
  EXPECT_EQ(str_vector_find(&v, "c"), 3);
  EXPECT_EQ(str_vector_find_istr(&v, "B"), 1);
  EXPECT_EQ(str_vector_remove(&v, v.items[0]), 0);  // also when the text is an item
  // Both "a" items are gone, leaving "b" and "c".
  EXPECT_EQ(v.top, 2u);
  EXPECT_EQ(str_vector_remove(&v, "zz"), -1);
  CaptureStderr();
  EXPECT_EQ(str_vector_push_back(&v, nullptr), -1);
  EXPECT_NE(GetCapturedStderr().find("chk_assert failed"), std::string::npos);
  for (int i = 0; i < 40; i++) str_vector_push_back(&v, "z");
  // Two items left plus 40 pushed; the refused null added nothing.
  EXPECT_EQ(v.top, 42u);
  EXPECT_EQ(v.capacity, 64u);
  str_vector_exit(&v);
  EXPECT_EQ(v.top, 0u);
}

TEST(Vector, SortUniqueAndZz) {
  str_vector *v = str_vector_new(STR_VEC_OWN);
  for (const char *s : {"b", "a", "c", "a", "b"}) str_vector_push_back(v, s);
  str_vector_sort(v);
  // Sorting first brings equal items together: a, a, b, b, c becomes a, b, c.
  str_vector_unique(v);
  EXPECT_EQ(v->top, 3u);
  EXPECT_STREQ(v->items[0], "a");
  EXPECT_STREQ(v->items[2], "c");
  // The written \0 ends "three" and the literal's own NUL ends the list.
  const char list[] = "one\0two\0three\0";
  EXPECT_EQ(str_vector_from_zz(list, -1, v), 3);
  EXPECT_STREQ(v->items[2], "three");
  // The length limits where an item may start: "one" starts at 0 and "two" at 4, both below 5.
  EXPECT_EQ(str_vector_from_zz(list, 5, v), 2);  // "three" starts at 8
  str_vector_free(v);
}

TEST(Array, GrowthUniqueSplit) {
  str_array *a = str_array_new(16, STR_VEC_OWN);
  for (int i = 0; i < 17; i++) str_array_push(a, "x");
  // The capacity grows fourfold: the 17th item takes 16 to 64, and 67 items take 64 to 256.
  EXPECT_EQ(a->cap, 64u);
  for (int i = 0; i < 50; i++) str_array_push(a, "y");
  EXPECT_EQ(a->cap, 256u);
  EXPECT_EQ(a->items[a->len], nullptr);
  str_array_sort(a);
  str_array_unique(a);
  EXPECT_EQ(a->len, 2u);
  str_array_free(a);
  a = str_array_new(4, STR_VEC_OWN);
  str_array_push(a, "only");
  str_array_unique(a);
  EXPECT_EQ(a->len, 1u);
  str_array_free(a);
  a = str_array_split("a,,b", ",");
  ASSERT_EQ(a->len, 3u);
  EXPECT_STREQ(a->items[1], "");
  str_array_truncate(a, 1);
  EXPECT_EQ(a->items[1], nullptr);
  str_array_free(a);
}

TEST(Zz, SplitDupFind) {
  const char list[] = "a\0b\0";  // the literal's NUL ends the list
  const char *it[4];
  size_t size = 0;
  EXPECT_EQ(str_split_zz(list, it, 4, &size), 2);
  // The size includes the NUL that ends the list: two letters, two terminators and one more.
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(it[1], "b");
  // A null array makes the call count and measure without storing pointers.
  EXPECT_EQ(str_split_zz(list, nullptr, 4, &size), 2);
  CaptureStderr();
  EXPECT_EQ(str_split_zz(list, it, 1, &size), -1);
  EXPECT_NE(GetCapturedStderr().find("error: more '0' sep, max_sep=1"), std::string::npos);
  char *d = str_zz_dup(list, 4);
  // Just 4 bytes were passed, so the fifth one compared proves that the copy adds the final NUL
  // itself.
  EXPECT_EQ(memcmp(d, list, 5), 0);
  os_free(d);
  EXPECT_EQ(str_zz_find(list, "b"), 1);
  EXPECT_EQ(str_zz_find(list, "c"), -1);
  EXPECT_EQ(str_split_zz("", it, 0, &size), 0);
  // An empty list is a single NUL, and it needs no room in the array.
  EXPECT_EQ(size, 1u);
}

}  // namespace
