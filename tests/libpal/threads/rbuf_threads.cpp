// Ring buffer under one writer and two waiting readers: every record read is
// whole, and records read plus records dropped equal records written.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "libpal/memory/rbuf.h"

TEST(RbufThreads, WriterAndWaitingReaders) {
  rbuf_ctx *h = rbuf_init(64 * 40, 38);
  ASSERT_NE(h, nullptr);
  std::atomic<bool> done{false};
  std::atomic<int> got{0}, bad{0};
  auto reader = [&] {
    char buf[64];
    while (true) {
      int n = rbuf_read_timeout(h, buf, sizeof buf, 5);
      if (n > 0) {
        got++;
        for (int i = 1; i < n; i++)
          if (buf[i] != buf[0]) bad++;
      } else if (done.load() && rbuf_is_empty(h)) {
        break;
      }
    }
  };
  std::thread r1(reader), r2(reader);
  char rec[38];
  for (int i = 0; i < 20000; i++) {
    memset(rec, 'a' + i % 26, sizeof rec);
    ASSERT_EQ(rbuf_write(h, rec, 1 + i % 38), 0);
  }
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ((uint64_t)got.load() + rbuf_get_drop_count(h), 20000u);
  rbuf_exit(h);
}
