// Ring buffer: slot arithmetic, dropping the oldest record, read modes.
#include "libpal/memory/rbuf.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

TEST(Rbuf, SizesDropsAndModes) {
  // A slot is the 498-byte payload plus a 2-byte length, 500 bytes in all, so 1000 bytes give
  // exactly two slots. With 999 bytes only one whole slot fits, and init returns null.
  rbuf_ctx *h = rbuf_init(1000, 498);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->slot_count, 2);
  EXPECT_EQ(h->BlockSize, 500);
  EXPECT_EQ(rbuf_init(999, 498), nullptr);
  char buf[600];
  EXPECT_EQ(rbuf_read(h, buf, sizeof buf), 0);  // empty, no wait
  EXPECT_EQ(rbuf_write(h, "one", 3), 0);
  EXPECT_EQ(rbuf_write(h, "two!", 4), 0);
  // Both slots are taken, so this write succeeds by dropping "one". The queued figure counts
  // payload bytes without the length fields: 4 + 5 = 9.
  EXPECT_EQ(rbuf_write(h, "three", 5), 0);
  EXPECT_EQ(rbuf_get_drop_count(h), 1u);
  EXPECT_EQ(rbuf_get_queued(h), 9);
  EXPECT_TRUE(rbuf_is_full(h));
  std::string big(499, 'x');
  EXPECT_EQ(rbuf_write(h, big.data(), 499), -1);
  // The buffer is checked against the ring's 498-byte maximum, not against the 4-byte record that
  // is waiting. The refused read consumes nothing, so the next one still gets "two!".
  EXPECT_EQ(rbuf_read(h, buf, 100), -1);  // smaller than the largest payload
  EXPECT_EQ(rbuf_read(h, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "two!");
  EXPECT_EQ(rbuf_read(h, buf, sizeof buf), 5);
  EXPECT_TRUE(rbuf_is_empty(h));
  // Mode 0 and the walker.
  rbuf_write(h, "ab", 2);
  rbuf_write(h, "cde", 3);
  char recs[1200];
  int n = rbuf_read_records(h, recs, sizeof recs);
  // Each record is copied with its 2-byte length in front: 2 + 2 + 2 + 3 = 9.
  EXPECT_EQ(n, 9);
  rbuf_iter it = {(const unsigned char *)recs, n, 0};
  int l;
  const void *p = rbuf_iter_next(&it, &l);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string((const char *)p, (size_t)l), "ab");
  p = rbuf_iter_next(&it, &l);
  EXPECT_EQ(std::string((const char *)p, (size_t)l), "cde");
  EXPECT_EQ(rbuf_iter_next(&it, &l), nullptr);
  // Mode 2.
  rbuf_write(h, "zz", 2);
  std::vector<std::string> seen;
  // A lambda without captures converts to the plain function pointer, so the vector has to travel
  // through the user argument.
  rbuf_read_each(h, [](const void *d, int len, void *u) {
    static_cast<std::vector<std::string> *>(u)->push_back(std::string((const char *)d, (size_t)len));
  }, &seen);
  EXPECT_EQ(seen, std::vector<std::string>{"zz"});
  rbuf_stats st;
  rbuf_get_stats(h, &st);
  // Six writes were accepted; the refused 499-byte one is not counted. The 3 dropped bytes are
  // "one".
  EXPECT_EQ(st.write_count, 6u);
  EXPECT_EQ(st.drop_bytes, 3u);
  EXPECT_EQ(rbuf_clear(h), 0);
  EXPECT_EQ(rbuf_get_drop_count(h), 0u);
  EXPECT_EQ(rbuf_read_timeout(h, buf, sizeof buf, 10), 0);
  rbuf_exit(h);
  rbuf_ctx *w = rbuf_init(300000, 70000);
  ASSERT_NE(w, nullptr);
  // 70000 exceeds 65535, the largest 16-bit length, so this ring uses 4-byte length fields.
  EXPECT_EQ(w->bs_byte, 4);
  std::string huge(70000, 'h');
  EXPECT_EQ(rbuf_write(w, huge.data(), 70000), 0);
  std::vector<char> out(70000);
  EXPECT_EQ(rbuf_read(w, out.data(), 70000), 70000);
  // Whole records out of a wide ring carry its 4-byte lengths, and the
  // walker reads them so: a 70000-byte record is not cut to 70000 % 65536.
  {
    std::string small = "tail!";
    huge[0] = 'H';
    huge[69999] = 'Z';
    EXPECT_EQ(rbuf_write(w, huge.data(), 70000), 0);
    EXPECT_EQ(rbuf_write(w, small.data(), 5), 0);
    std::vector<unsigned char> recs(3 * (size_t)w->BlockSize);
    int n = rbuf_read_records(w, recs.data(), (int)recs.size());
    ASSERT_EQ(n, 4 + 70000 + 4 + 5);
    // The walker must be given the ring's length width, or it would misread the record boundaries.
    rbuf_iter it = {recs.data(), n, 0, w->bs_byte};
    int l = 0;
    const char *p = (const char *)rbuf_iter_next(&it, &l);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(l, 70000);
    EXPECT_TRUE(std::string(p, (size_t)l) == huge);
    p = (const char *)rbuf_iter_next(&it, &l);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, (size_t)l), small);
    EXPECT_EQ(rbuf_iter_next(&it, &l), nullptr);
  }
  rbuf_exit(w);
}

}  // namespace
