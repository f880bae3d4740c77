// Logger core: line layout, filtering, hooks, re-entrancy, errno, crit exit.
#include "liblog/log2.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

struct seen_line {
  int level;
  std::string tag, line;
};
std::vector<seen_line> g_lines;
std::vector<std::string> g_bodies;
std::vector<std::string> g_bsv;
log2_ctx *g_nest_ctx;
int g_nested_result = 99;

int hook_collect(int level, const char *tag, const char *line, int len) {
  g_lines.push_back({level, tag, std::string(line, (size_t)len)});
  return 0;
}
int hook_nest(int level, const char *tag, const char *line, int len) {
  hook_collect(level, tag, line, len);
  g_nested_result = log2_printf(g_nest_ctx, LOG2_ERR, "t", "f.cpp", 1, "nested", "inner");
  return 0;
}
int file_collect(log2_ctx *, int, const char *, const char *body, int len) {
  g_bodies.emplace_back(body, (size_t)len);
  return 0;
}
void bsv_collect(int, const char *, const char *, int, const char *, const char *msg) { g_bsv.emplace_back(msg); }

const log2_outputs kWithFile = {log2_shell_write_plain, file_collect, nullptr, nullptr, nullptr, nullptr};

class Log2 : public testing::Test {
 protected:
  log2_ctx *ctx = nullptr;
  const log2_outputs *saved = nullptr;
  void SetUp() override {
    g_lines.clear();
    g_bodies.clear();
    g_bsv.clear();
    ctx = log2_ctx_new();
    ASSERT_NE(ctx, nullptr);
    ctx->shell_on = 0;
    ctx->file_on = 1;
    ctx->hook_info = hook_collect;
    ctx->hook_warn = hook_collect;
    saved = log2_set_outputs(&kWithFile);
    log2_set_bsv_sink(bsv_collect);
  }
  void TearDown() override {
    log2_set_bsv_sink(nullptr);
    log2_set_outputs(saved);
    log2_exit(ctx);
  }
};

TEST_F(Log2, ConsolePrefixesInDocumentedOrder) {
  ctx->shell_on = 1;
  ctx->fields = LOG2_F_TIME | LOG2_F_TID | LOG2_F_TID_NAME | LOG2_F_FILE | LOG2_F_FILE_BASE | LOG2_F_FUNC;
  CaptureStderr();
  EXPECT_EQ(log2_printf(ctx, LOG2_INFO, "t", "/a/b/src.cpp", 42, "fn", "hello %d", 5), 7);
  std::string out = GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d\d:\d\d:\d\d \[\d+\] \[\d+(_\d+)?\] \[src\.cpp:42\] fn\(\): hello 5\n)")))
      << out;
  // The body for the log file carries the function prefix and the message only.
  ASSERT_EQ(g_bodies.size(), 1u);
  EXPECT_EQ(g_bodies[0], "fn(): hello 5\n");

  // A named thread shows its name, a suffix and its id.
  ASSERT_EQ(log2_set_thread_name("worker"), 0);
  ctx->fields = LOG2_F_TID_NAME;
  CaptureStderr();
  log2_printf(ctx, LOG2_INFO, "t", "f", 1, "fn", "named");
  out = GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[worker_[0-9a-f]{4}_\d+\] named\n)"))) << out;
  log2_set_thread_name(nullptr);

  ctx->fields = LOG2_F_TIME_MS | LOG2_F_FILE;
  CaptureStderr();
  log2_printf(ctx, LOG2_INFO, "t", "/a/b/src.cpp", 7, "fn", "x\n");
  out = GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d \[/a/b/src\.cpp:7\] x\n)"))) << out;
}

TEST_F(Log2, LevelFilterReachesNothing) {
  EXPECT_EQ(log2_printf(ctx, LOG2_VERB, "t", "f", 1, "fn", "hidden"), 0);
  EXPECT_TRUE(g_lines.empty());
  EXPECT_TRUE(g_bodies.empty());
  EXPECT_TRUE(g_bsv.empty());
  EXPECT_STREQ(log2_get_last_msg(ctx), "");
  EXPECT_GT(log2_printf(ctx, LOG2_DBG, "t", "f", 1, "fn", "shown"), 0);
  EXPECT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_bsv.size(), 1u);
}

TEST_F(Log2, LineHooksSplitByLevelAndNeedBoth) {
  ctx->fields = 0;
  log2_printf(ctx, LOG2_INFO, "", "f", 1, "fn", "i");
  log2_printf(ctx, LOG2_WARN, "w", "f", 1, "fn", "w");
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].tag, "tag");  // an empty tag becomes "tag"
  EXPECT_EQ(g_lines[0].line, "i\n");
  EXPECT_EQ(g_lines[1].level, LOG2_WARN);
  ctx->hook_warn = nullptr;
  log2_printf(ctx, LOG2_INFO, "t", "f", 1, "fn", "again");
  EXPECT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_bodies.size(), 3u);  // the other outputs still run
}

TEST_F(Log2, NestedCallOnSameThreadIsDropped) {
  ctx->fields = 0;
  ctx->hook_info = hook_nest;
  ctx->hook_warn = hook_nest;
  g_nest_ctx = ctx;
  EXPECT_GT(log2_printf(ctx, LOG2_INFO, "t", "f", 1, "fn", "outer"), 0);
  EXPECT_EQ(g_nested_result, 0);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].line, "outer\n");
  EXPECT_EQ(log2_get_busy(ctx), 0);
  EXPECT_STREQ(log2_get_last_msg(ctx), "outer\n");
}

TEST_F(Log2, ErrnoKeptAndErrnoText) {
  ctx->fields = 0;
  errno = ENOENT;
  log2_printf(ctx, LOG2_ERR | LOG2_ERRNO, "t", "f", 1, "fn", "open x: ");
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  log2_printf(ctx, LOG2_ERR | LOG2_ERRNO, "t", "f", 1, "fn", "e: ");
  EXPECT_EQ(errno, 0);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].line, std::string("open x: ") + strerror(ENOENT) + "\n");
  EXPECT_EQ(g_lines[1].line, "e: ok\n");
  EXPECT_EQ(g_bsv[1], "e: ok\n");
  EXPECT_EQ(g_bodies[1], "e: ok\n");  // no function field: none in the body
}

TEST_F(Log2, LongMessageCutInLineKeptInBody) {
  ctx->fields = 0;
  std::string big(10000, 'm');
  EXPECT_EQ(log2_printf(ctx, LOG2_INFO, "t", "f", 1, nullptr, "%s", big.c_str()), 10000);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].line.size(), 8191u);
  EXPECT_EQ(g_bodies[0], big + "\n");
}

int g_hook_calls;
std::string g_hook_text;
int whole_hook(int, const char *, const char *, int, const char *, int, const char *fmt, va_list ap) {
  char buf[64];
  vsnprintf(buf, sizeof buf, fmt, ap);
  g_hook_text = buf;
  g_hook_calls++;
  return 0;
}

TEST_F(Log2, WholeMessageHookTakesEverything) {
  log2_set_hook(ctx, whole_hook);
  EXPECT_EQ(log2_printf(ctx, LOG2_VERB, "t", "f", 1, "fn", "v=%d", 3), 0);
  EXPECT_EQ(g_hook_calls, 1);
  EXPECT_EQ(g_hook_text, "v=3");
  EXPECT_TRUE(g_lines.empty());
  EXPECT_TRUE(g_bsv.empty());
}

TEST_F(Log2, PutsAndBsvOnly) {
  ctx->fields = 0;
  EXPECT_EQ(log2_puts(ctx, LOG2_INFO, "t", "f", 1, "fn", "100% literal"), 0);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].line, "100% literal\n");
  log2_printf(ctx, LOG2_CRIT | LOG2_BSV_ONLY, "t", "f", 1, "fn", "record");  // no exit, no output
  EXPECT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_bsv.back(), "record");
}

TEST(Log2Levels, ByTimeAndByResult) {
  uint64_t start = 0;  // epoch of the monotonic clock: long ago
  EXPECT_EQ(log2_level_by_time(1, 0, &start, LOG2_DBG, LOG2_INFO), LOG2_WARN);
  EXPECT_GE(start, 3000u);
  EXPECT_EQ(log2_level_by_time(0, 0, &start, LOG2_DBG, LOG2_INFO), LOG2_INFO);
  EXPECT_EQ(log2_level_by_time(0, 1, &start, LOG2_DBG, LOG2_INFO), LOG2_ERR);
  EXPECT_EQ(log2_level_by_result(1, 0, 6, 7), 6);
  EXPECT_EQ(log2_level_by_result(0, 0, 6, 7), 7);
  EXPECT_EQ(log2_level_by_result(1, 1, 6, 7), LOG2_ERR);
}

void flush_note(log2_ctx *) { fputs("[outputs flushed]", stderr); }
const log2_outputs kFlushNote = {log2_shell_write_plain, nullptr, nullptr, flush_note, nullptr, nullptr};

TEST(Log2Crit, EndsProcessWithStatus1AfterFlushingOutputs) {
  EXPECT_EXIT(
      {
        log2_set_outputs(&kFlushNote);
        log2_printf(NULL, LOG2_CRIT, "t", __FILE__, __LINE__, __func__, "fatal %s", "boom");
      },
      testing::ExitedWithCode(1), "fatal boom\n.*\\[outputs flushed\\]");
}

TEST(Log2Crit, FiresEvenWhenLevelFiltersEverything) {
  EXPECT_EXIT(
      {
        log2_ctx *g = log2_ctx_get(NULL);
        g->level = -1;  // what an unknown level name leaves behind
        g->shell_level = -1;
        log2_printf(NULL, LOG2_ERR, "t", __FILE__, __LINE__, __func__, "filtered");
        log2_printf(NULL, LOG2_CRIT, "t", __FILE__, __LINE__, __func__, "still fatal");
      },
      testing::ExitedWithCode(1), "still fatal");
}

TEST(Log2Crit, NoExitFlagAndBsvOnlyContinue) {
  EXPECT_EXIT(
      {
        int a = log2_printf(NULL, LOG2_CRIT | LOG2_NO_EXIT, "t", __FILE__, __LINE__, __func__, "survived");
        log2_printf(NULL, LOG2_CRIT | LOG2_BSV_ONLY, "t", __FILE__, __LINE__, __func__, "quiet");
        _exit(a > 0 ? 0 : 3);
      },
      testing::ExitedWithCode(0), "survived");
}

TEST(Log2Exit, ClosesOnceAndLaterCallsFail) {
  EXPECT_EXIT(
      {
        log2_printf(NULL, LOG2_INFO, "t", __FILE__, __LINE__, __func__, "before");
        int r1 = log2_exit(NULL);
        int r2 = log2_printf(NULL, LOG2_ERR, "t", __FILE__, __LINE__, __func__, "after");
        int r3 = log2_exit(NULL);
        _exit(r1 == 0 && r2 == -1 && r3 == 0 ? 0 : 3);
      },
      testing::ExitedWithCode(0), "^[^\n]*before\n$");
}

TEST(Log2Exit, CritAfterCloseStillEndsTheProcess) {
  // Callers of crit (the allocation wrappers) rely on it never returning.
  EXPECT_EXIT(
      {
        log2_exit(NULL);
        log2_printf(NULL, LOG2_CRIT, "t", __FILE__, __LINE__, __func__, "late %d", 7);
      },
      testing::ExitedWithCode(1), "late 7");
}

int crit_from_hook(int, const char *, const char *, int) {
  log2_printf(NULL, LOG2_CRIT, "t", __FILE__, __LINE__, __func__, "nested crit");
  return 0;
}

TEST(Log2Crit, NestedCritStillEndsTheProcess) {
  EXPECT_EXIT(
      {
        log2_ctx *g = log2_ctx_get(NULL);
        g->hook_info = crit_from_hook;
        g->hook_warn = crit_from_hook;
        log2_printf(NULL, LOG2_INFO, "t", __FILE__, __LINE__, __func__, "outer");
      },
      testing::ExitedWithCode(1), "nested crit");
}

}  // namespace
