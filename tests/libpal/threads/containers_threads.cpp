// Containers that carry their own locks, used from several threads.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pl_map.h"
#include "libpal/memory/lbuf.h"
#include "libpal/memory/mem_parr.h"

namespace {

// Lets six threads change one shared container at once, then joins them and compares the final
// count with what must be left. Each thread removes a fixed share of what it added, so a lost
// update shows up as a wrong total.
TEST(ContainerThreads, LockedMapSerialisesWriters) {
  pl_map_opt opt = {};
  opt.flags = PL_MAP_KEY_STR | PL_MAP_VAL_STR;
  opt.locked = 1;
  pl_map *m = pl_map_new(&opt);
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; t++) {
    ts.emplace_back([m, t] {
      for (int i = 0; i < 2000; i++) {
        // The thread number in the key keeps the threads' entries apart, so no other thread can
        // delete the value being compared.
        std::string k = std::to_string(t) + ":" + std::to_string(i);
        ASSERT_EQ(pl_map_set(m, (void *)k.c_str(), (void *)k.c_str()), 0);
        ASSERT_STREQ((const char *)pl_map_get(m, k.c_str()), k.c_str());
        if (i % 3 == 0) {
          ASSERT_EQ(pl_map_del(m, k.c_str()), 0);
        }
      }
    });
  }
  for (auto &t : ts) t.join();
  pl_map_lock(m);
  long long n = pl_map_count(m);
  pl_map_unlock(m);
  // Of the indexes 0 to 1999, 667 are divisible by 3, which leaves 1333 entries per thread.
  EXPECT_EQ(n, 6 * (2000 - 667));
  pl_map_free(m);
}

TEST(ContainerThreads, AllocationListAndPointerList) {
  lbuf *b = lbuf_init(nullptr);
  mem_parr p = {};
  p.locked = 1;
  ASSERT_EQ(mem_parr_init(&p), 0);
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 3000; i++) {
        void *q = lbuf_malloc(b, 32);
        ASSERT_NE(q, nullptr);
        ASSERT_EQ(mem_parr_add(&p, q), 0);
        if (i % 2) {
          ASSERT_GE(mem_parr_remove(&p, q), 0);
          lbuf_free(b, q);
        }
      }
    });
  }
  for (auto &t : ts) t.join();
  // Odd rounds take back what they added, so 1500 of 3000 blocks remain per thread.
  EXPECT_EQ(lbuf_count(b), 6u * 1500);
  EXPECT_EQ(p.count, 6 * 1500);
  mem_parr_exit(&p);
  lbuf_exit(b);
}

}  // namespace
