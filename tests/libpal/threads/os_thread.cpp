// Threads: stack sizes, waits with time-outs, handle release from either
// side, cancellation as a last resort.
#include "libpal/os/os_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "libpal/env/pl_env.h"
#include "libpal/env/tid_name.h"
#include "support/log_capture.h"

#if defined(__SANITIZE_THREAD__)
#define QX_TSAN 1
#else
#define QX_TSAN 0
#endif

namespace {

// ThreadSanitizer enlarges thread stacks, so under it only a lower bound holds.
void expect_stack(size_t got, size_t want) {
  if (QX_TSAN) EXPECT_GE(got, want);
  else EXPECT_EQ(got, want);
}

int stack_of_self(void *out) {
  pthread_attr_t a;
  size_t sz = 0;
  pthread_getattr_np(pthread_self(), &a);
  pthread_attr_getstacksize(&a, &sz);
  pthread_attr_destroy(&a);
  *(size_t *)out = sz;
  return 7;
}

int return_arg(void *arg) { return (int)(intptr_t)arg; }

int wait_flag(void *arg) {
  auto *go = (std::atomic<int> *)arg;
  while (!go->load()) os_sleep_ms(1);
  return 3;
}

int sleep_forever_cooperative(void *arg) {
  auto *stop = (std::atomic<int> *)arg;
  while (!stop->load()) os_sleep_ms(1);
  return 0;
}

int block_in_sleep(void *) {
  for (;;) os_sleep_ms(1000);  // a cancellation point
  return 0;
}

int name_of_self(void *out) {
  os_thread_name_get((char *)out, 64);
  return 0;
}

}  // namespace

TEST(OsThread, StackSizeDefaultEnvAndExplicit) {
  unsetenv("QX_THREAD_STACK_SIZE");
  size_t sz = 0;
  int res = 0;
  os_thread *t = os_thread_init("stk", stack_of_self, &sz, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(os_thread_wait(t, -1, &res), 0);
  EXPECT_EQ(res, 7);
  os_thread_free(t);
  expect_stack(sz, 256u * 1024);

  setenv("QX_THREAD_STACK_SIZE", "1M", 1);
  {
    qxtest::LogCapture log;
    t = os_thread_init("stk", stack_of_self, &sz, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(os_thread_wait(t, -1, NULL), 0);
    os_thread_free(t);
    expect_stack(sz, 1024u * 1024);
    EXPECT_EQ(log.count("QX_ENV_STACK_SIZE=1048576", LOG2_VERB), 1) << log.all();
  }
  unsetenv("QX_THREAD_STACK_SIZE");

  // Larger than any stack the C library may have cached for reuse.
  t = os_thread_init("stk", stack_of_self, &sz, 3 * 1024 * 1024);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(os_thread_wait(t, -1, NULL), 0);
  os_thread_free(t);
  expect_stack(sz, 3u * 1024 * 1024);
}

TEST(OsThread, NameIsRegisteredWhileRunning) {
  char name[64] = "";
  os_thread *t = os_thread_init("dd_work", name_of_self, name, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(os_thread_wait(t, -1, NULL), 0);
  os_thread_free(t);
  EXPECT_EQ(std::string(name).rfind("dd_work_", 0), 0u) << name;
}

TEST(OsThread, WaitTimeoutsAndResults) {
  std::atomic<int> go{0};
  os_thread *t = os_thread_init("w", wait_flag, &go, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(os_thread_wait(t, 0, NULL), -2);
  uint64_t t0 = os_clock_ms();
  EXPECT_EQ(os_thread_wait(t, 30, NULL), -2);
  EXPECT_GE(os_clock_ms() - t0, 30u);
  go = 1;
  int res = 0;
  EXPECT_EQ(os_thread_wait(t, -1, &res), 0);
  EXPECT_EQ(res, 3);
  res = 99;
  EXPECT_EQ(os_thread_wait(t, 0, &res), 0);  // already joined
  EXPECT_EQ(res, 0);
  os_thread_free(t);
}

TEST(OsThread, FreeRunningAndFinished) {
  // Freed while running: the thread releases the handle when it ends.
  std::atomic<int> go{0};
  os_thread *t = os_thread_init("f", wait_flag, &go, 0);
  ASSERT_NE(t, nullptr);
  os_thread_free(t);
  go = 1;
  // Freed after it finished, not joined: released at once.
  os_thread *u = os_thread_init("f", return_arg, (void *)5, 0);
  ASSERT_NE(u, nullptr);
  while (!(u->state.load() & OS_THREAD_FINISHED)) os_sleep_ms(1);
  os_thread_free(u);
  os_sleep_ms(20);  // let the first one end before ASan's leak check
}

// Many short threads, half freed at once (racing their end), half waited:
// exactly one side releases each handle (ASan reports leaks and double frees).
TEST(OsThread, HandleReleaseStress) {
  for (int round = 0; round < 400; round++) {
    os_thread *t = os_thread_init("s", return_arg, (void *)(intptr_t)round, 64 * 1024);
    ASSERT_NE(t, nullptr);
    if (round % 2) {
      os_thread_free(t);
    } else {
      int res = -1;
      ASSERT_EQ(os_thread_wait(t, -1, &res), 0);
      EXPECT_EQ(res, round);
      os_thread_free(t);
    }
  }
  // Freeing from several threads at once, each its own handles.
  std::thread owners[4];
  for (auto &o : owners)
    o = std::thread([] {
      for (int i = 0; i < 100; i++) {
        os_thread *t = os_thread_init("m", return_arg, NULL, 64 * 1024);
        if (t) os_thread_free(t);
      }
    });
  for (auto &o : owners) o.join();
  os_sleep_ms(50);
}

TEST(OsThread, WaitKillExitStopsCooperativelyFirst) {
  std::atomic<int> stop{0};
  os_thread *t = os_thread_init("coop", sleep_forever_cooperative, &stop, 0);
  ASSERT_NE(t, nullptr);
  stop = 1;
  EXPECT_EQ(os_thread_wait_kill_exit(t, 2000, NULL), 0);
}

// ThreadSanitizer loses track of a thread cancelled inside a blocking call
// and then reports its clean-up as a race: that build leaves the case out
// (the other builds run it).
#if !QX_TSAN
TEST(OsThread, WaitKillExitCancelsAfterTimeoutAndLogs) {
  qxtest::LogCapture log;
  os_thread *t = os_thread_init("stuck", block_in_sleep, NULL, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(os_thread_wait_kill_exit(t, 20, NULL), -2);
  EXPECT_EQ(log.count("cancelling"), 1) << log.all();
  os_sleep_ms(50);  // the cancelled thread settles its handle itself
}
#endif

TEST(OsThread, ExitValue) {
  os_thread *t = os_thread_init("x", [](void *) -> int { os_thread_exit(42); }, NULL, 0);
  ASSERT_NE(t, nullptr);
  int res = 0;
  EXPECT_EQ(os_thread_wait(t, -1, &res), 0);
  EXPECT_EQ(res, 42);
  os_thread_free(t);
}

TEST(OsThread, CmpAdapterAndNopSort) {
  pl_cmp_pair pair{[](const void *a, const void *b, void *ctx) -> int {
                     return (*(const int *)a - *(const int *)b) * *(int *)ctx;
                   },
                   nullptr};
  int sign = -1;
  pair.ctx = &sign;
  int a = 1, b = 2;
  EXPECT_GT(pl_cmp_adapter(&pair, &a, &b), 0);
  int arr[3] = {3, 1, 2};
  pl_sort_nop(arr, 3, sizeof(int), pair.cmp, &sign);
  EXPECT_EQ(arr[0], 3);
}

TEST(OsThreadDeathTest, NameAndFunctionAreRequired) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(os_thread_init(NULL, return_arg, NULL, 0), "expr\\[name!=NULL\\]: assert failed");
  EXPECT_DEATH(os_thread_init("x", NULL, NULL, 0), "expr\\[func!=NULL\\]: assert failed");
}
