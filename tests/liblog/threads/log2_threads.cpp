// Logger under several threads: whole lines, one at a time, in one order.
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"

namespace {

// Drives one log context from several threads and checks what its line hooks receive. The hooks
// append to a shared vector without a lock of their own, so the checks rest on the logger running
// hooks one at a time, and the tests read the vector only after joining their threads. One test
// starts a second writer from inside a hook, one compares order and text per thread, and the last
// races the creation of the global context.
std::vector<std::string> g_lines;  // written only by hooks, which run under the context mutex
log2_ctx *g_ctx;
std::thread g_other;
std::atomic<int> g_other_result{-99};
size_t g_seen_while_held;

int collect(int, const char *, const char *line, int len) {
  g_lines.emplace_back(line, (size_t)len);
  return 0;
}

int start_other_and_wait(int level, const char *tag, const char *line, int len) {
  collect(level, tag, line, len);
  // The second thread's own line comes through this hook too; the handle is joinable by then, so
  // no third thread starts.
  if (!g_other.joinable()) {
    g_other = std::thread([] { g_other_result = log2_printf(g_ctx, LOG2_INFO, "t", "f", 1, "other", "from other"); });
    // Gives the new thread time to reach its log call while this hook still holds the logger. The
    // size sampled next is 1 if that call waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_seen_while_held = g_lines.size();
  }
  return 0;
}

log2_ctx *quiet_ctx(log2_line_hook_fn hook) {
  log2_ctx *c = log2_ctx_new();
  c->shell_on = 0;
  c->fields = 0;
  c->hook_info = hook;
  c->hook_warn = hook;
  return c;
}

TEST(Log2Threads, OtherThreadWaitsAndIsLoggedWhole) {
  g_lines.clear();
  g_ctx = quiet_ctx(start_other_and_wait);
  EXPECT_GT(log2_printf(g_ctx, LOG2_INFO, "t", "f", 1, "main", "from main"), 0);
  g_other.join();
  EXPECT_EQ(g_seen_while_held, 1u);  // the other thread blocked, it was not dropped
  EXPECT_GT(g_other_result.load(), 0);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[1], "from other\n");
  log2_exit(g_ctx);
}

TEST(Log2Threads, LinesNeverInterleave) {
  g_lines.clear();
  log2_ctx *c = quiet_ctx(collect);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([c, t] {
      for (int i = 0; i < kEach; i++) log2_printf(c, LOG2_INFO, "t", "f", 1, "fn", "T%d %04d %s", t, i, "payload");
    });
  for (auto &t : ts) t.join();
  ASSERT_EQ(g_lines.size(), (size_t)kThreads * kEach);
  std::vector<int> next(kThreads, 0);
  for (const auto &l : g_lines) {
    int t = -1, i = -1;
    char word[16] = {0};
    ASSERT_EQ(sscanf(l.c_str(), "T%d %d %15s", &t, &i, word), 3) << l;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++) << "lines of one thread stay in order";
    char want[64];
    // The format passed in has no newline, so the logger adds it: thread 2, step 7 gives "T2 0007
    // payload" and a line end.
    snprintf(want, sizeof want, "T%d %04d payload\n", t, i);
    EXPECT_EQ(l, want);
  }
  EXPECT_EQ(log2_get_busy(c), 0);
  log2_exit(c);
}

TEST(Log2Threads, GlobalContextMadeOnceUnderRace) {
  std::vector<std::thread> ts;
  std::vector<log2_ctx *> got(8);
  for (int t = 0; t < 8; t++) ts.emplace_back([&got, t] { got[t] = log2_ctx_get(nullptr); });
  for (auto &t : ts) t.join();
  for (auto *g : got) EXPECT_EQ(g, got[0]);
  EXPECT_NE(got[0], nullptr);
}

}  // namespace
