// Thread names by kernel thread id.
#include "libpal/env/tid_name.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libpal/env/pl_env.h"

static std::string get_name() {
  char buf[128];
  return os_thread_name_get(buf, sizeof buf);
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
