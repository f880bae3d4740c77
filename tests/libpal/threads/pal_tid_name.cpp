// Thread names by kernel thread id.
#include "libpal/env/tid_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "liblog/log2_conf.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_env.h"

static std::string get_name() {
  char buf[128];
  return os_thread_name_get(buf, sizeof buf);
}

// An allocation that fails inside the name store logs, as the platform's
// allocator does, and the logger asks for the thread name: neither the
// failing thread nor another one that logs meanwhile may hang.
namespace {
thread_local bool t_fail = false;
void *failing_malloc(size_t n) {
  if (!t_fail) return pl_default_malloc(n);
  PAL_LOG(3, "size=%u malloc failed\n", (unsigned)n);
  return nullptr;
}
void *failing_realloc(void *p, size_t n) {
  if (!t_fail) return pl_default_realloc(p, n);
  PAL_LOG(3, "ptr=%p size=%u realloc failed\n", p, (unsigned)n);
  return nullptr;
}
void plain_free(void *p) { free(p); }
}  // namespace

// (Before the case below, which ends the store for the process.)
TEST(TidName, AllocationFailingInsideTheStoreLogsWithoutDeadlock) {
  ASSERT_EQ(os_thread_name_init(), 0);
  log2_ioctl(nullptr, LOG2_SET_FLAGS, LOG2_F_TID_NAME, 0);
  log2_ioctl(nullptr, LOG2_SHELL_ENABLE, 1, 0);
  std::atomic<bool> done{false};
  std::thread dog([&] {
    for (int i = 0; i < 6000 && !done.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done.load()) {
      std::fprintf(stderr, "deadlock: naming threads under a failing allocator did not finish in 60 s\n");
      std::_Exit(1);
    }
  });
  testing::internal::CaptureStderr();
  pl_malloc_init(failing_malloc, failing_realloc, plain_free);
  std::atomic<bool> stop{false};
  std::thread logger([&] {
    os_thread_name_set("logger");
    for (int i = 0; i < 100000 && !stop.load(); i++) PAL_LOG(3, "busy %d\n", i);
  });
  int refused = 0;
  for (int i = 0; i < 20; i++) {
    std::thread t([&] {
      t_fail = true;
      refused += os_thread_name_set("starved") < 0;
      t_fail = false;
      os_thread_name_del();
    });
    t.join();
  }
  stop = true;
  logger.join();
  pl_malloc_init(pl_default_malloc, pl_default_realloc, plain_free);
  std::string err = testing::internal::GetCapturedStderr();
  done = true;
  dog.join();
  EXPECT_EQ(refused, 20);
  EXPECT_NE(err.find("malloc failed"), std::string::npos);
  EXPECT_NE(err.find("[logger_"), std::string::npos);
}

TEST(TidName, SetGetDelAndExit) {
  std::string tid = std::to_string(os_gettid());
  EXPECT_EQ(get_name(), tid);  // nothing stored: the bare id
  ASSERT_EQ(os_thread_name_set("dd_work"), 0);
  std::string n = get_name();
  EXPECT_TRUE(std::regex_match(n, std::regex("dd_work_[0-9a-f]{4}_" + tid))) << n;
  ASSERT_EQ(os_thread_name_set("other"), 0);  // replaces
  EXPECT_TRUE(std::regex_match(get_name(), std::regex("other_[0-9a-f]{4}_" + tid)));
  EXPECT_EQ(os_thread_name_del(), 0);
  EXPECT_EQ(get_name(), tid);

  // Many threads naming themselves at once keep their own names.
  std::vector<std::thread> ts;
  std::vector<std::string> got(8), want(8);
  for (int i = 0; i < 8; i++)
    ts.emplace_back([i, &got, &want] {
      std::string name = "w" + std::to_string(i);
      os_thread_name_set(name.c_str());
      for (int k = 0; k < 50; k++) got[i] = get_name();
      want[i] = name + "_[0-9a-f]{4}_" + std::to_string(os_gettid());
      os_thread_name_del();
    });
  for (auto &t : ts) t.join();
  for (int i = 0; i < 8; i++) EXPECT_TRUE(std::regex_match(got[i], std::regex(want[i]))) << got[i];

  // After the map is gone: set refuses, get falls back to the bare id.
  os_thread_name_set("late");
  os_thread_name_exit();
  EXPECT_EQ(os_thread_name_set("x"), -1);
  EXPECT_EQ(get_name(), tid);
  EXPECT_EQ(os_thread_name_del(), 0);
  os_thread_name_exit();
  EXPECT_EQ(os_thread_name_init(), 0);
}

