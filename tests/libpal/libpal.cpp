// Start-up and end, {id, name} tables, ids, sleeps and clocks, page size.
#include "libpal/libpal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/pl_env.h"
#include "libpal/memory/memory.h"

namespace {

std::vector<std::string> g_msgs;
// Log hook that formats each message and appends it to g_msgs, where tests compare the text.
// Messages of 256 bytes or more are cut to fit buf.
int capture(int, const char *, const char *, int, const char *, int, const char *fmt, va_list ap) {
  char buf[256];
  vsnprintf(buf, sizeof buf, fmt, ap);
  g_msgs.push_back(buf);
  return 0;
}

}  // namespace

// Counts log messages to tell a real start-up from a repeated one: the second pl_init may add just
// its entry line. Any other code logging between the two calls would break the count.
TEST(PlInit, SecondCallOnlyLogsAndInitAfterExitRunsAgain) {
  g_msgs.clear();
  log2_set_hook(nullptr, capture);
  EXPECT_EQ(pl_init(), 0);
  EXPECT_TRUE(pl_is_init());
  size_t first = g_msgs.size();
  // Must stop the test on failure, since g_msgs[0] is read next.
  ASSERT_GE(first, 1u);
  EXPECT_EQ(g_msgs[0], "==>");
  EXPECT_EQ(pl_init(), 0);
  ASSERT_EQ(g_msgs.size(), first + 1);  // only "==>"
  EXPECT_EQ(g_msgs.back(), "==>");
  // Unhooks before the remaining checks, so later messages no longer pile up in g_msgs.
  log2_set_hook(nullptr, nullptr);

  EXPECT_EQ(pl_sysinfo.ready, 1);
  EXPECT_STREQ(pl_sysinfo.os_name, "linux");
  EXPECT_STREQ(pl_sysinfo.arch_name, "x86");
  EXPECT_EQ(pl_sysinfo.os_kind, 2);
  EXPECT_EQ(pl_sysinfo.arch_kind, 2);
  EXPECT_GT(pl_sysinfo.start_real_time, 1600000000);
  EXPECT_LE(pl_sysinfo.boot_time, static_cast<uint64_t>(pl_sysinfo.start_real_time));
  EXPECT_LE(pl_sysinfo.start_time, os_clock_ms());
  EXPECT_EQ(g_mem_pagesize, static_cast<int>(sysconf(_SC_PAGESIZE)));
  // The shift is the base-2 logarithm of the page size: 12 for pages of 4096 bytes.
  EXPECT_EQ(1 << g_mem_pagesize_shift, g_mem_pagesize);
  EXPECT_GT(g_mem_phys_size, 0u);

  EXPECT_EQ(pl_exit(), 0);
  EXPECT_FALSE(pl_is_init());
  EXPECT_EQ(pl_exit(), 0);  // nothing when not initialised
}

TEST(IdName, LookupsAndMisses) {
  // Rows 0 to 2 and 4 hold their own index as id, while row 3 holds 7. That gives both ways of
  // finding an id, by direct index and by scan, something to do.
  pl_idname direct[] = {{0, "zero"}, {1, "one"}, {2, "two"}, {7, "seven"}, {4, "four"}};
  EXPECT_STREQ(pl_id2name(1, direct, 5), "one");
  EXPECT_STREQ(pl_id2name(4, direct, 5), "four");   // row 4 has id 4
  EXPECT_STREQ(pl_id2name(7, direct, 5), "seven");  // beyond count: scan
  // Row 3 has id 7: the direct index misses and the scan finds nothing for 3.
  EXPECT_STREQ(pl_id2name(3, direct, 5), "unkown(3)");
  // A negative id must not be used as an index; it ends as a miss with the number in the text.
  EXPECT_STREQ(pl_id2name(-5, direct, 5), "unkown(-5)");
  EXPECT_EQ(pl_name2id("seven", direct, 5), 7);
  EXPECT_EQ(pl_name2id("Seven", direct, 5), -1);
  // Changes the name in the caller's own table, as the next lookup shows.
  EXPECT_EQ(pl_idname_set(7, direct, 5, "SEVEN"), 0);
  EXPECT_STREQ(pl_id2name(7, direct, 5), "SEVEN");
  EXPECT_EQ(pl_idname_set(9, direct, 5, "x"), -1);

  // Out of order on purpose: pl_id2name_sorted relies on ascending ids, so pl_idname_sort has to
  // run first.
  pl_idname sorted[] = {{30, "c"}, {10, "a"}, {20, nullptr}, {40, "d"}};
  pl_idname_sort(sorted, 4);
  EXPECT_EQ(sorted[0].id, 10);
  EXPECT_EQ(sorted[3].id, 40);
  EXPECT_STREQ(pl_id2name_sorted(30, sorted, 4), "c");
  EXPECT_STREQ(pl_id2name_sorted(10, sorted, 4), "a");
  EXPECT_STREQ(pl_id2name_sorted(25, sorted, 4), "unkown(25)");
  // The row with id 20 has no name and comes before "d" after sorting, so the search must step
  // over it.
  EXPECT_EQ(pl_name2id("d", sorted, 4), 40);  // NULL names are skipped

  pl_idval vals[] = {{1, 100}, {2, 200}};
  EXPECT_EQ(pl_val2id(200, vals, 2), 2);
  EXPECT_EQ(pl_val2id(300, vals, 2), -1);
}

TEST(Env, IdsSleepsAndClocks) {
  EXPECT_EQ(os_getpid(), getpid());
  EXPECT_EQ(os_gettid(), gettid());
  // The finest clock is read first. Each coarser one is read later, so it can only be equal or
  // ahead once the units match.
  uint64_t ns = os_clock_ns(), us = os_clock_us(), ms = os_clock_ms();
  EXPECT_LE(ns / 1000, us);
  EXPECT_LE(us / 1000, ms);
  // Whole seconds plus the remainder: 1050 ms is one sleep(1) and 50 ms.
  uint64_t t0 = os_clock_ms();
  os_sleep_ms(1050);
  uint64_t dt = os_clock_ms() - t0;
  EXPECT_GE(dt, 1050u);
  // The upper bound is loose so that a busy machine does not fail the test.
  EXPECT_LT(dt, 3000u);
  t0 = os_clock_ms();
  os_sleep_double(0.03);
  EXPECT_GE(os_clock_ms() - t0, 30u);
  EXPECT_GT(os_uptime_ms(), 0u);
  // The value is in milliseconds but moves in whole seconds.
  EXPECT_EQ(os_uptime_ms() % 1000, 0u);
}
