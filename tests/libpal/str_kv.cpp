// Key=value lists and the string map.
#include "libpal/string/str_kv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/string/str_map.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Exercises the key=value list readers and editors, the field and token helpers, and the string
// map. get() and set() wrap the C calls with 64-byte local buffers so that an expectation can
// compare a std::string: get() turns a non-zero return into "<absent>", while set() checks the
// return code itself and hands back the edited list. Log text goes to stderr and is captured where
// a test inspects it or expects noise. Strings that the library allocates are released with
// os_free. The map tests also read entries, count and capacity straight from the struct.
std::string get(const char *list, const char *set, const char *key, int *rc = nullptr) {
  char out[64];
  int r = str_kv_get(list, set, key, out, sizeof out);
  if (rc) *rc = r;
  return r == 0 ? out : "<absent>";
}

TEST(KvGet, Lookups) {
  EXPECT_EQ(get("a=1& b = 2 &c", "&", "b"), "2");
  // With duplicate keys the first item wins.
  EXPECT_EQ(get("a=1&a=2", "&", "a"), "1");
  // "b" appears here only as a value, and values must not match as keys.
  EXPECT_EQ(get("a=b", "&", "b"), "<absent>");
  EXPECT_EQ(get("flag&k=v", "&", "k"), "v");  // an item without '=' is stepped over
  EXPECT_EQ(get("", "&", "k"), "<absent>");
  CaptureStderr();
  // The value does not fit the 64-byte buffer of get(), so the lookup fails instead of returning a
  // cut value. The log may name the key and the buffer size, but must not show any of the value,
  // since it can be a password.
  EXPECT_EQ(get("pw=TopSecretValueThatIsLongerThanSixtyFourBytesXXXXXXXXXXXXXXXXXXXXXXXXXXX", "&", "pw"), "<absent>");
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("key=[pw] buf_size=64"), std::string::npos) << err;
  EXPECT_EQ(err.find("TopSecret"), std::string::npos) << err;
  char out[64];
  EXPECT_EQ(str_kv_get_line("x=1\r\ny=2\n", "y", out, sizeof out), 0);
  EXPECT_STREQ(out, "2");
  EXPECT_EQ(str_kv_get_url_arg("p=a%20b&q=1", "p", out, sizeof out), 0);
  EXPECT_STREQ(out, "a b");
  EXPECT_EQ(str_kv_get_unquote("n='v 1';m=[x]", ";", '=', "n", out, sizeof out), 0);
  EXPECT_STREQ(out, "v 1");
  EXPECT_EQ(str_kv_get_unquote_line("m=[x]\n", "m", out, sizeof out), 0);
  EXPECT_STREQ(out, "x");
  EXPECT_EQ(str_kv_get_bracket("ver=qxsd [1.2.3] build\n", "ver", out, sizeof out), 0);
  EXPECT_STREQ(out, "1.2.3");
  // The key is present, but its value has no bracketed part, which counts as a failure.
  EXPECT_EQ(str_kv_get_bracket("ver=none\n", "ver", out, sizeof out), -1);
  // The reverse lookup: it searches for the value "2" and writes the key that holds it.
  EXPECT_EQ(str_kv_find_key("a:1,b:2", ",", ':', "2", out, sizeof out), 0);
  EXPECT_STREQ(out, "b");
  // 0 means found, so the result must not be used as a boolean. Items are trimmed and compared
  // whole: "sha" does not match "sha1" below.
  EXPECT_EQ(str_list_has("md5| sha1 |xxh3", "|", "sha1"), 0);
  EXPECT_EQ(str_list_has("md5|sha1", "|", "sha"), -1);
}

// The list is copied without a bound, so it must stay under 64 characters. An edit that the mode
// turns into a no-op still expects 0; only refused input passes want_rc -1.
std::string set(const char *list, int mode, const char *key, const char *val, int want_rc = 0) {
  char buf[64];
  strcpy(buf, list);
  EXPECT_EQ(str_kv_set(buf, sizeof buf, "&", mode, key, val), want_rc) << list << " " << key;
  return buf;
}

TEST(KvSet, ModesAndInjection) {
  EXPECT_EQ(set("a=1&b=2", STR_KV_SET_ALWAYS, "b", "3"), "a=1&b=3");
  EXPECT_EQ(set("a=1&b=2", STR_KV_DEL_EXIST, "a", nullptr), "b=2");
  EXPECT_EQ(set("a=1&b=2", STR_KV_SET_NOT_EXIST, "c", "3"), "a=1&b=2&c=3");
  EXPECT_EQ(set("a=1&b=2", STR_KV_SET_NOT_EXIST, "a", "9"), "a=1&b=2");
  EXPECT_EQ(set("a=1&b=2", STR_KV_SET_EXIST, "c", "3"), "a=1&b=2");
  // Rewriting the list also drops the empty item between the two separators.
  EXPECT_EQ(set("a=1&&b=2", STR_KV_SET_ALWAYS, "b", "3"), "a=1&b=3");
  EXPECT_EQ(set("", STR_KV_SET_ALWAYS, "k", "v"), "k=v");
  // A value or key carrying the separator would add items: refused, unchanged.
  CaptureStderr();
  EXPECT_EQ(set("a=1", STR_KV_SET_ALWAYS, "b", "2&admin=1", -1), "a=1");
  EXPECT_EQ(set("a=1", STR_KV_SET_ALWAYS, "b&c", "2", -1), "a=1");
  // Written out, this would be "b=c=2", which reads back as key b, not as the key that was passed.
  EXPECT_EQ(set("a=1", STR_KV_SET_ALWAYS, "b=c", "2", -1), "a=1");
  GetCapturedStderr();
  // A result that does not fit leaves the list as it was.
  char small[8] = "a=1";
  CaptureStderr();
  // "a=1&bb=22" is 9 characters and needs 10 bytes with the NUL; small has 8.
  EXPECT_EQ(str_kv_set(small, sizeof small, "&", STR_KV_SET_ALWAYS, "bb", "22"), -1);
  GetCapturedStderr();
  EXPECT_STREQ(small, "a=1");
  char list[32] = "";
  // The value is percent-encoded before it is added, so the "&" that str_kv_set refuses is
  // accepted here as "%26".
  EXPECT_EQ(str_kv_add_url_arg(list, sizeof list, "p", "a&b"), 0);
  EXPECT_EQ(str_kv_add_url_arg(list, sizeof list, "q", "1"), 0);
  EXPECT_STREQ(list, "p=a%26b&q=1");
  EXPECT_STREQ(str_kv_mode_name(4), "del_exist");
  EXPECT_STREQ(str_kv_mode_name(9), "unkown(9)");
}

TEST(Fields, SplitTokensLines) {
  char out[16];
  // Fields count from 0 and empty ones count too: a, b, empty, c. A field past the end gives
  // nullptr, which keeps "missing" apart from "empty".
  EXPECT_STREQ(str_get_field_n("a:b::c", ":", 2, out, sizeof out), "");
  EXPECT_STREQ(str_get_field_n("a:b::c", ":", 3, out, sizeof out), "c");
  EXPECT_EQ(str_get_field_n("a:b::c", ":", 4, out, sizeof out), nullptr);
  char k[8], v[8];
  EXPECT_EQ(str_get_key_and_val("a=b=c", "=", k, sizeof k, v, sizeof v), 0);
  EXPECT_STREQ(k, "a");
  EXPECT_STREQ(v, "b");
  EXPECT_EQ(str_get_key_and_val("novalue", "=", k, sizeof k, v, sizeof v), -1);
  char t[] = "  cpu  MHz : 800 ";
  // Tokens, unlike fields, skip runs of separators: the leading blanks yield no token, so cpu is 0
  // and MHz is 1.
  EXPECT_STREQ(str_tok_nth(t, " ", 1), "MHz");
  char *d = str_tok_nth_dup("::a::b", ":", 1);
  EXPECT_STREQ(d, "b");
  os_free(d);
  // Picks the line whose token 0 equals "b" and returns a heap copy of its token 1.
  char *f = str_lines_get_field("a 1\nb 2", " ", "b", 0, 1);
  EXPECT_STREQ(f, "2");
  os_free(f);
  // A matching line without token b does not match; later lines still can.
  f = str_lines_get_field("b\nx\nb 3", " ", "b", 0, 1);
  EXPECT_STREQ(f, "3");
  os_free(f);
  EXPECT_EQ(str_lines_get_field("a 1", " ", "b", 0, 1), nullptr);
  f = str_lines_get_field_by_substr("model name\t: Xeon\nflags: x", "model", ":", 1);
  EXPECT_STREQ(f, "Xeon");
  os_free(f);
  EXPECT_STREQ(str_substr_buf("abcdef", 2, 3, out, sizeof out), "cde");
  // A start past the end gives an empty string in the buffer form, whereas str_substr returns
  // nullptr when the start reaches the end.
  EXPECT_STREQ(str_substr_buf("abc", 5, 3, out, sizeof out), "");
  char *s = str_substr("abcdef", 4, 10);
  EXPECT_STREQ(s, "ef");
  os_free(s);
  EXPECT_EQ(str_substr("abc", 3, 1), nullptr);
  // Ten bytes hold 9 characters, which would cut the text at "a=1&b=2&c". The result backs up to
  // the last separator so that no partial item is returned.
  EXPECT_STREQ(str_get_sep_max_substr_buf("a=1&b=2&c=3", '&', out, 10), "a=1&b=2");
  EXPECT_STREQ(str_get_sep_max_substr_buf("a=1", '&', out, 10), "a=1");
}

TEST(Bool, Words) {
  EXPECT_EQ(str_to_bool("YES"), 1);
  EXPECT_EQ(str_to_bool("Off"), 0);
  EXPECT_EQ(str_to_bool("maybe"), -1);
  CaptureStderr();
  EXPECT_EQ(str_to_bool("twenty-characters-xx"), -1);
  EXPECT_NE(GetCapturedStderr().find("buf_size=16"), std::string::npos);
}

TEST(Map, InlineReplaceAndSorted) {
  str_map *m = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE);
  EXPECT_EQ(str_map_set(m, "k", "long-value"), 0);
  void *e = m->entries[0];
  EXPECT_EQ(str_map_set(m, "k", "short"), 0);
  EXPECT_EQ(m->entries[0], e);  // a shorter value reuses the entry
  EXPECT_STREQ(str_map_get(m, "k"), "short");
  // This value outgrows the entry, so the entry address may change; only the text and the count
  // are checked.
  EXPECT_EQ(str_map_set(m, "k", "a-much-longer-value"), 0);
  EXPECT_STREQ(str_map_get(m, "k"), "a-much-longer-value");
  EXPECT_EQ(m->count, 1u);
  for (int i = 0; i < 40; i++) {
    char key[8];
    // Keys are added in descending order, z39 down to z00, so that the sort has real work to do.
    snprintf(key, sizeof key, "z%02d", 39 - i);
    str_map_add(m, key, key);
  }
  EXPECT_EQ(m->capacity, 64u);
  str_map_sort(m);
  EXPECT_STREQ(str_map_key_at(m, 0), "k");
  EXPECT_STREQ(str_map_key_at(m, 1), "z00");
  EXPECT_STREQ(str_map_get(m, "z17"), "z17");
  EXPECT_EQ(str_map_set(m, "a", "first"), 0);  // stays sorted
  EXPECT_STREQ(str_map_key_at(m, 0), "a");
  // After the sort the order is a, k, z00 to z39, which puts z39 at 2 + 39 = 41.
  EXPECT_EQ(str_map_index(m, "z39"), 41);
  EXPECT_EQ(str_map_del(m, "k"), 0);
  EXPECT_EQ(str_map_get(m, "k"), nullptr);
  EXPECT_EQ(str_map_del(m, "k"), -1);
  EXPECT_EQ(str_map_value_at(m, 1000), nullptr);
  str_map_free(m);
}

TEST(Map, PointerKeysOwnedValues) {
  str_map m{};
  m.capacity = 4;
  ASSERT_EQ(str_map_init(&m, STR_MAP_VAL_OWNED), 0);
  // No key flag was passed, so init itself selects keys held by reference.
  EXPECT_EQ(m.flags & STR_MAP_KEY_REF, (uint32_t)STR_MAP_KEY_REF);
  // The map stores the key pointers themselves, as the address comparison below shows, so the key
  // texts must outlive it.
  static const char *keys[] = {"b", "a", "c"};
  for (const char *k : keys) str_map_set(&m, k, os_strdup(k));
  str_map_set(&m, "a", os_strdup("A"));  // the old value is freed
  EXPECT_EQ(str_map_key_at(&m, 1), keys[1]);
  str_map_sort(&m);
  EXPECT_STREQ(str_map_get(&m, "a"), "A");
  EXPECT_STREQ(str_map_get(&m, "c"), "c");
  str_map_exit(&m);
}

}  // namespace
