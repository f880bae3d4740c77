// The progress line redraws itself with a carriage return on a terminal; a
// file or a pipe gets none of it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "libdd/dd_ctx.h"
#include "libdd/libdd.h"
#include "support/pty.h"
#include "support/skip.h"
#include "support/test_data.h"

namespace {

uint64_t g_ms = 0;
uint64_t fake_now() { return g_ms; }
void fake_sleep(int ms) { g_ms += (uint64_t)ms; }

class Progress : public testing::Test {
 protected:
  void SetUp() override {
    dd_init(0);
    dd_set_time_hooks(fake_now, fake_sleep);
    ctx = dd_ctx_new();
    ASSERT_NE(ctx, nullptr);
    ctx->mode = DD_MODE_COPY;
    ctx->flags = 0;
    ctx->ibs = 65536;
  }
  void TearDown() override {
    if (ctx) dd_close(ctx);
    dd_set_time_hooks(nullptr, nullptr);
  }
  // Two calls a second apart: the first only notes the time.
  void step(int64_t done, int sleep_s = -1) {
    print_progress(ctx, -1, -1, sleep_s);
    g_ms += 1000;
    ctx->done = done;
    print_progress(ctx, -1, -1, sleep_s);
  }
  dd_ctx *ctx = nullptr;
};

TEST_F(Progress, RedrawnLineOnATerminal) {
  qxtest::Pty t;
  if (!t.ok()) QX_SKIP() << "no pseudo-terminal here";
  std::string first, second;
  {
    qxtest::StreamTo to(stderr, t.slave());
    step(123456789);
    first = t.drain();
    step(123456789 + 5, 3);
    second = t.drain();
  }
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.rfind("\r123456789 bytes (", 0), 0u) << first;
  EXPECT_EQ(first.find('\n'), std::string::npos);
  EXPECT_EQ(ctx->progress_open.load(), 1);
  // A shorter line is padded to the longer one, so nothing stale stays.
  std::string body = second.substr(0, second.find_last_not_of(' ') + 1);
  EXPECT_EQ(body.rfind("\r123456794 bytes (", 0), 0u) << second;
  EXPECT_EQ(body.substr(body.size() - 10), ", SLEEP 3S");
  EXPECT_EQ(second.size(), std::max(first.size(), body.size()));
}

TEST_F(Progress, NothingInAFileOrAPipe) {
  qxtest::TmpDir d;
  std::string path = d.file("err");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    qxtest::StreamTo to(stderr, fd);
    step(1 << 20);
    step(2 << 20, 5);
  }
  close(fd);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    qxtest::StreamTo to(stderr, fds[1]);
    step(3 << 20);
  }
  close(fds[1]);
  char buf[64];
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 0);
  close(fds[0]);
  EXPECT_TRUE(qxtest::read_file(path).empty());
  EXPECT_EQ(ctx->progress_open.load(), 0);
}

}  // namespace
