#include "libqxsd/blobmsg.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <vector>

namespace {

struct Buf {
  blob_buf b{};
  Buf() { EXPECT_EQ(blob_buf_reset(&b, BLOBMSG_TYPE_TABLE), 0); }
  ~Buf() { blob_buf_release(&b); }
  blob_attr *top() { return blob_buf_head(&b); }
  std::vector<unsigned char> body() {
    const unsigned char *p = (const unsigned char *)blob_data(top());
    return std::vector<unsigned char>(p, p + blob_pad_len(top()) - 4);
  }
};

TEST(Blobmsg, KnownEncodings) {
  Buf m;
  ASSERT_EQ(blobmsg_add_u32(&m.b, "len", 5), 0);
  std::vector<unsigned char> want = {0x86, 0, 0, 0x10, 0, 3, 'l', 'e', 'n', 0, 0, 0, 0, 0, 0, 5};
  EXPECT_EQ(m.body(), want);
  EXPECT_EQ(blob_raw_len(m.top()), 20u);

  Buf s;
  ASSERT_EQ(blobmsg_add_string(&s.b, "param", ""), 0);
  std::vector<unsigned char> want2 = {0x84, 0, 0, 0x0D, 0, 5, 'p', 'a', 'r', 'a', 'm', 0, 0, 0, 0, 0};
  EXPECT_EQ(s.body(), want2);
  EXPECT_EQ(blob_raw_len(s.top()), 20u);
}

TEST(Blobmsg, RoundTripAllTypes) {
  Buf m;
  ASSERT_EQ(blobmsg_add_string(&m.b, "path", "/a/b"), 0);
  ASSERT_EQ(blobmsg_add_u64(&m.b, "offset", 0x0102030405060708ull), 0);
  ASSERT_EQ(blobmsg_add_u32(&m.b, "len", 0xfffffffe), 0);
  unsigned char bin[7] = {1, 2, 3, 4, 5, 6, 7};
  ASSERT_EQ(blobmsg_append(&m.b, BLOBMSG_TYPE_BINARY, "data", bin, sizeof bin), 0);
  ASSERT_EQ(blobmsg_format(&m.b, "txt", "%d-%s", 42, "x"), 0);
  void *tok = blobmsg_open(&m.b, "arr", true);
  ASSERT_NE(tok, nullptr);
  blobmsg_add_u32(&m.b, "", 1);
  blobmsg_add_u32(&m.b, "", 2);
  blob_close(&m.b, tok);
  ASSERT_EQ(blobmsg_add_u32(&m.b, "after", 9), 0);

  blobmsg_policy pol[] = {{"path", BLOBMSG_TYPE_STRING}, {"offset", BLOBMSG_TYPE_INT64},
                          {"len", BLOBMSG_TYPE_INT32},   {"data", BLOBMSG_TYPE_BINARY},
                          {"txt", BLOBMSG_TYPE_STRING},  {"arr", BLOBMSG_TYPE_ARRAY},
                          {"after", BLOBMSG_TYPE_INT32}};
  blob_attr *f[7];
  ASSERT_EQ(blobmsg_match_all(pol, 7, f, blob_data(m.top()), blob_len(m.top())), 0);
  EXPECT_STREQ(blobmsg_get_string(f[0]), "/a/b");
  EXPECT_EQ(blobmsg_get_u64(f[1]), 0x0102030405060708ull);
  EXPECT_EQ(blobmsg_get_i32(f[2]), -2);
  ASSERT_EQ(blobmsg_data_len(f[3]), 7u);
  EXPECT_EQ(memcmp(blobmsg_data(f[3]), bin, 7), 0);
  EXPECT_STREQ(blobmsg_get_string(f[4]), "42-x");
  EXPECT_EQ(blobmsg_data_len(f[4]), 5u);
  EXPECT_TRUE(blobmsg_valid_array(f[5], BLOBMSG_TYPE_INT32));
  EXPECT_FALSE(blobmsg_valid_array(f[5], BLOBMSG_TYPE_STRING));
  blobmsg_policy apol[] = {{nullptr, BLOBMSG_TYPE_INT32}, {nullptr, BLOBMSG_TYPE_INT32}};
  blob_attr *af[2];
  ASSERT_EQ(blobmsg_match_array(apol, 2, af, blobmsg_data(f[5]), blobmsg_data_len(f[5])), 0);
  EXPECT_EQ(blobmsg_get_u32(af[0]), 1u);
  EXPECT_EQ(blobmsg_get_u32(af[1]), 2u);
  EXPECT_EQ(blobmsg_get_u32(f[6]), 9u);
}

TEST(Blobmsg, ReserveShrinkAndGrowth) {
  blob_buf b{};
  ASSERT_EQ(blob_buf_reset(&b, BLOBMSG_TYPE_TABLE), 0);
  EXPECT_EQ(b.buflen, 256);
  blob_buf_release(&b);
  EXPECT_EQ(b.buflen, 0);
  // From capacity 0, needing 300 bytes grows by 512.
  EXPECT_TRUE(blob_buf_grow_default(&b, 300));
  EXPECT_EQ(b.buflen, 512);
  blob_buf_release(&b);
  EXPECT_TRUE(blob_buf_grow_default(&b, 10));
  EXPECT_EQ(b.buflen, 256);
  blob_buf_release(&b);

  Buf m;
  blob_attr *a = blobmsg_reserve(&m.b, BLOBMSG_TYPE_BINARY, "data", 100000, nullptr);
  ASSERT_NE(a, nullptr);
  unsigned char *p = (unsigned char *)blobmsg_data(a);
  memset(p, 0xab, 10);
  ASSERT_EQ(blobmsg_shrink_last(&m.b, a, 10), 0);
  ASSERT_EQ(blobmsg_add_u32(&m.b, "len", 7), 0);
  blobmsg_policy pol[] = {{"data", BLOBMSG_TYPE_BINARY}, {"len", BLOBMSG_TYPE_INT32}};
  blob_attr *f[2];
  ASSERT_EQ(blobmsg_match_all(pol, 2, f, blob_data(m.top()), blob_len(m.top())), 0);
  EXPECT_EQ(blobmsg_data_len(f[0]), 10u);
  EXPECT_EQ(blobmsg_get_u32(f[1]), 7u);
  EXPECT_EQ(blob_pad_len(m.top()), 4u + 24u + 16u);
}

// The table's length field has 24 bits: a field that would carry the table
// past 16 MiB - 1 is refused and leaves the table as it was.
TEST(Blobmsg, TableNeverOutgrowsItsLengthField) {
  Buf m;
  ASSERT_EQ(blobmsg_add_u32(&m.b, "len", 7), 0);
  const size_t before = blob_pad_len(m.top());
  const size_t room = 0xffffff - before - 4 - 8;  // header and name header of "data"
  EXPECT_EQ(blobmsg_reserve(&m.b, BLOBMSG_TYPE_BINARY, "data", room + 1, nullptr), nullptr);
  EXPECT_EQ(blob_pad_len(m.top()), before);
  ASSERT_NE(blobmsg_reserve(&m.b, BLOBMSG_TYPE_BINARY, "data", room - 3, nullptr), nullptr);
  EXPECT_LE(blob_pad_len(m.top()), 0xffffffu);
  EXPECT_EQ(blobmsg_add_u32(&m.b, "more", 1), -1);
}

// Malformed fields: each row is one attribute's bytes.
TEST(Blobmsg, InvalidFields) {
  struct Row {
    const char *what;
    std::vector<unsigned char> bytes;
    int type;
  } rows[] = {
      {"string without terminator", {0x84, 0, 0, 0x0d, 0, 3, 'l', 'e', 'n', 0, 0, 0, 'x'}, BLOBMSG_TYPE_STRING},
      {"int32 of 3 bytes", {0x86, 0, 0, 0x0f, 0, 3, 'l', 'e', 'n', 0, 0, 0, 0, 0, 5}, BLOBMSG_TYPE_INT32},
      {"int64 of 4 bytes", {0x85, 0, 0, 0x10, 0, 3, 'l', 'e', 'n', 0, 0, 0, 0, 0, 0, 5}, BLOBMSG_TYPE_INT64},
      {"name without terminator", {0x86, 0, 0, 0x10, 0, 3, 'l', 'e', 'n', 'x', 0, 0, 0, 0, 0, 5}, BLOBMSG_TYPE_INT32},
      {"name running past the data", {0x83, 0, 0, 0x08, 0, 3, 'l', 'e'}, BLOBMSG_TYPE_BINARY},
      {"name header past the data", {0x83, 0, 0, 0x0a, 0, 3, 'l', 'e', 'n', 0, 0, 0}, BLOBMSG_TYPE_BINARY},
  };
  for (auto &r : rows) {
    const blob_attr *a = (const blob_attr *)r.bytes.data();
    EXPECT_FALSE(blobmsg_valid(a, true)) << r.what;
    blobmsg_policy pol[] = {{"len", r.type}};
    blob_attr *f[1];
    std::vector<unsigned char> padded = r.bytes;
    padded.resize((padded.size() + 3) & ~3u, 0);
    EXPECT_EQ(blobmsg_match(pol, 1, f, padded.data(), padded.size()), -1) << r.what;
  }
  // Type above 8 is invalid.
  unsigned char t9[] = {0x89, 0, 0, 0x0c, 0, 1, 'a', 0, 1, 2, 3, 4};
  EXPECT_FALSE(blobmsg_valid((const blob_attr *)t9, true));
}

TEST(Blobmsg, FirstValidDuplicateWinsAndShortTableStops) {
  Buf m;
  blobmsg_add_u32(&m.b, "len", 1);
  blobmsg_add_u32(&m.b, "len", 2);
  blobmsg_policy pol[] = {{"len", BLOBMSG_TYPE_INT32}, {"fd", BLOBMSG_TYPE_INT64}};
  blob_attr *f[2];
  ASSERT_EQ(blobmsg_match(pol, 2, f, blob_data(m.top()), blob_len(m.top())), 0);
  EXPECT_EQ(blobmsg_get_u32(f[0]), 1u);
  EXPECT_EQ(f[1], nullptr);
  EXPECT_EQ(blobmsg_match_all(pol, 2, f, blob_data(m.top()), blob_len(m.top())), -1);
  // Cut short: the second field does not fit and ends the walk quietly.
  ASSERT_EQ(blobmsg_match(pol, 2, f, blob_data(m.top()), 20), 0);
  EXPECT_EQ(blobmsg_get_u32(f[0]), 1u);
  ASSERT_EQ(blobmsg_match(pol, 2, f, blob_data(m.top()), 10), 0);
  EXPECT_EQ(f[0], nullptr);
}

TEST(Blobmsg, PlainLayerSortSameCopy) {
  blob_buf b{};
  ASSERT_EQ(blob_buf_reset(&b, BLOB_ATTR_NESTED), 0);
  uint32_t v = 0;
  blob_put_be32(&v, 77);
  blob_append(&b, BLOB_ATTR_INT32, &v, 4);
  blob_append(&b, BLOB_ATTR_STRING, "hi", 3);
  blob_append(&b, BLOB_ATTR_STRING, "no", 2);  // no terminator: skipped
  blob_append(&b, BLOB_ATTR_INT32, &v, 3);     // wrong size: skipped
  void *tok = blob_open(&b, BLOB_ATTR_NESTED);
  blob_append(&b, BLOB_ATTR_INT8, "\x01", 1);
  blob_close(&b, tok);
  blob_attr_info rules[BLOB_ATTR_LAST] = {};
  for (auto &r : rules) r.type = BLOB_ATTR_LAST;
  rules[BLOB_ATTR_INT32].type = BLOB_ATTR_INT32;
  rules[BLOB_ATTR_STRING].type = BLOB_ATTR_STRING;
  const blob_attr *slots[BLOB_ATTR_LAST];
  EXPECT_EQ(blob_sort(blob_buf_head(&b), slots, rules, BLOB_ATTR_LAST), 3);
  EXPECT_EQ(blob_get_u32(slots[BLOB_ATTR_INT32]), 77u);
  EXPECT_STREQ((const char *)blob_data(slots[BLOB_ATTR_STRING]), "hi");
  ASSERT_NE(slots[BLOB_ATTR_NESTED], nullptr);
  EXPECT_EQ(blob_len(slots[BLOB_ATTR_NESTED]), 8u);
  blob_attr *c = blob_copy(blob_buf_head(&b));
  EXPECT_TRUE(blob_same(c, blob_buf_head(&b)));
  EXPECT_TRUE(blob_same(nullptr, nullptr));
  EXPECT_FALSE(blob_same(c, nullptr));
  ((unsigned char *)c)[8] ^= 1;
  EXPECT_FALSE(blob_same(c, blob_buf_head(&b)));
  free(c);
  // An encoded attribute appended as-is.
  Buf m;
  blobmsg_add_u32(&m.b, "len", 5);
  blob_attr *first = (blob_attr *)blob_data(m.top());
  Buf n;
  ASSERT_NE(blob_append_encoded(&n.b, first, blob_pad_len(first)), nullptr);
  EXPECT_EQ(blob_append_encoded(&n.b, first, 3), nullptr);
  EXPECT_TRUE(blob_same(m.top(), n.top()));
  blob_buf_release(&b);
}

// Random bytes and mutated valid tables: parsing never reads outside the
// given bytes (checked by the sanitizer build) and never crashes.
TEST(Blobmsg, RandomInputRobustness) {
  std::mt19937 rng(1234);
  Buf m;
  blobmsg_add_u32(&m.b, "errno", 0);
  blobmsg_add_string(&m.b, "errno_str", "ok");
  blobmsg_add_u64(&m.b, "fd", 3);
  blobmsg_append(&m.b, BLOBMSG_TYPE_BINARY, "data", "abcdefg", 7);
  std::vector<unsigned char> base = m.body();
  blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING},
                          {"fd", BLOBMSG_TYPE_INT64},    {"data", BLOBMSG_TYPE_BINARY},
                          {"x", BLOBMSG_TYPE_UNSPEC}};
  for (int iter = 0; iter < 200000; iter++) {
    std::vector<unsigned char> in;
    if (iter & 1) {
      in = base;
      int flips = 1 + rng() % 4;
      for (int k = 0; k < flips; k++) in[rng() % in.size()] = (unsigned char)rng();
      in.resize(rng() % (in.size() + 1));
    } else {
      in.resize(rng() % 64);
      for (auto &c : in) c = (unsigned char)rng();
    }
    // Exact-size heap copy so that any over-read is caught.
    unsigned char *heap = (unsigned char *)malloc(in.size() ? in.size() : 1);
    if (!in.empty()) memcpy(heap, in.data(), in.size());
    blob_attr *f[5];
    if (blobmsg_match(pol, 5, f, heap, in.size()) == 0) {
      for (auto *a : f)
        if (a) (void)blobmsg_data_len(a);
    }
    blobmsg_match_array(pol, 5, f, heap, in.size());
    free(heap);
  }
}

}  // namespace
