// Allocation list, slab and pool managers, pointer list and slot table.
#include "libpal/memory/lbuf.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "libpal/memory/mem_alloc_mgr.h"
#include "libpal/memory/mem_parr.h"
#include "libpal/memory/mem_slot.h"

namespace {

// Both callbacks add the integer behind user instead of a plain 1, so the totals are right only if
// the list passes the user pointer on unchanged.
int g_ctor, g_dtor;
void ctor(void *, void *user) { g_ctor += *static_cast<int *>(user); }
void dtor(void *, void *user) { g_dtor += *static_cast<int *>(user); }

// Follows the counters through a whole life of a list: six blocks made, one freed, four more made
// by the string and slab calls, then everything dropped by lbuf_clear.
TEST(Lbuf, AllocFreeIterateClear) {
  int one = 1;
  // The last value, 24, is the item size that lbuf_slab_malloc0 needs further down, as that call
  // takes no size itself.
  lbuf_param p = {"t", ctor, dtor, &one, 24};
  lbuf *b = lbuf_init(&p);
  ASSERT_NE(b, nullptr);
  g_ctor = g_dtor = 0;
  std::vector<void *> made;
  for (int i = 0; i < 5; i++) {
    void *q = lbuf_malloc(b, 10 + i);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ((uintptr_t)q % alignof(max_align_t), 0u);
    // Filling the full requested size would damage neighbouring blocks or list links if too little
    // had been reserved, and the walk below would then go wrong.
    memset(q, 0xab, 10 + i);
    made.push_back(q);
  }
  char *z = static_cast<char *>(lbuf_malloc0(b, 100));
  for (int i = 0; i < 100; i++) ASSERT_EQ(z[i], 0);
  made.push_back(z);
  EXPECT_EQ(g_ctor, 6);
  EXPECT_EQ(lbuf_count(b), 6u);
  lbuf_free(b, made[2]);
  // Freeing NULL is accepted and does not reach the destructor: the count below stays at 1.
  lbuf_free(b, nullptr);
  EXPECT_EQ(g_dtor, 1);
  EXPECT_FALSE(lbuf_contains(b, made[2]));
  EXPECT_TRUE(lbuf_contains(b, made[3]));
  // Index 2 is the block just freed; removing it keeps made equal to what the iterator should
  // return.
  made.erase(made.begin() + 2);
  lbuf_iter it;
  lbuf_iter_init(b, &it);
  std::vector<void *> seen;
  while (void *q = lbuf_iter_next(&it)) seen.push_back(q);
  EXPECT_EQ(seen, made);  // in the order made

  char *s = lbuf_strdup(b, "hello");
  EXPECT_STREQ(s, "hello");
  EXPECT_STREQ(lbuf_strndup(b, "abcdef", 3), "abc");
  EXPECT_STREQ(lbuf_asprintf(b, "%d-%s", 7, "x"), "7-x");
  void *slab = lbuf_slab_malloc0(b);
  ASSERT_NE(slab, nullptr);
  // Five blocks were left after the free; strdup, strndup, asprintf and the slab item bring the
  // count to nine.
  EXPECT_EQ(lbuf_count(b), 9u);

  lbuf_clear(b);
  EXPECT_EQ(lbuf_count(b), 0u);
  // One destructor call from lbuf_free plus nine from lbuf_clear.
  EXPECT_EQ(g_dtor, 10);
  lbuf_iter_init(b, &it);
  EXPECT_EQ(lbuf_iter_next(&it), nullptr);
  lbuf_exit(b);
}

// Covers the special cases of lbuf_realloc: a NULL pointer allocates, a smaller size returns the
// same block, a larger one keeps the contents and still counts as one block, and size 0 frees and
// returns NULL.
TEST(Lbuf, ReallocNeverShrinks) {
  lbuf *b = lbuf_init(nullptr);
  char *p = static_cast<char *>(lbuf_realloc(b, nullptr, 16));
  ASSERT_NE(p, nullptr);
  // Fifteen characters and the NUL fill the 16 bytes exactly.
  strcpy(p, "fifteen chars..");
  EXPECT_EQ(lbuf_realloc(b, p, 8), p);
  char *q = static_cast<char *>(lbuf_realloc(b, p, 4000));
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "fifteen chars..");
  EXPECT_EQ(lbuf_count(b), 1u);
  EXPECT_EQ(lbuf_realloc(b, q, 0), nullptr);
  EXPECT_EQ(lbuf_count(b), 0u);
  EXPECT_EQ(lbuf_slab_malloc(b), nullptr);  // no item size: checked assert
  lbuf_exit(b);
}

// If lbuf_free waited for a lock its own thread already holds, this test would hang instead of
// failing.
TEST(Lbuf, FreeWhileHeld) {
  lbuf *b = lbuf_init(nullptr);
  void *p = lbuf_malloc(b, 8);
  lbuf_lock(b);
  lbuf_free(b, p);  // the holder frees without locking again
  lbuf_unlock(b);
  EXPECT_EQ(lbuf_count(b), 0u);
  lbuf_exit(b);
}

TEST(AllocMgr, SlabAndPool) {
  int ctx = 0;
  // The slab manager fixes the item size, here 40, at creation, so its alloc calls take no size;
  // the pool manager below takes one per call.
  mem_alloc_mgr *s = mem_slab_mgr_init(nullptr, &ctx, 40);
  ASSERT_NE(s, nullptr);
  char *a = static_cast<char *>(mem_slab_mgr_zalloc(s));
  for (int i = 0; i < 40; i++) ASSERT_EQ(a[i], 0);
  void *b = mem_slab_mgr_alloc(s);
  mem_slab_mgr_free(s, b);
  EXPECT_EQ(lbuf_count(s->list), 1u);
  mem_slab_mgr_clear(s);
  EXPECT_EQ(lbuf_count(s->list), 0u);
  mem_slab_mgr_exit(s);

  mem_alloc_mgr *p = mem_pool_mgr_init(nullptr, &ctx);
  EXPECT_STREQ(mem_pool_mgr_strdup(p, "key"), "key");
  void *big = mem_pool_mgr_alloc(p, 1000);
  mem_pool_mgr_free(p, big);
  EXPECT_EQ(lbuf_count(p->list), 1u);
  mem_pool_mgr_clear(p);
  mem_pool_mgr_exit(p);
  // A NULL first argument was accepted above, so it is the NULL second one that trips the check.
  // The death runs in a child process and the test goes on.
  EXPECT_DEATH(mem_pool_mgr_init(&ctx, nullptr), "expr\\[0\\]: assert failed");
}

TEST(MemParr, AddTakeAndUniqueFlag) {
  // The same steps run without and with locking, and the results must not differ.
  for (int locked : {0, 1}) {
    mem_parr p = {};
    p.locked = locked;
    ASSERT_EQ(mem_parr_init(&p), 0);
    EXPECT_EQ(p.capacity, 16);
    int x[20];
    int idx = -1;
    for (int i = 0; i < 20; i++) {
      ASSERT_EQ(mem_parr_add_idx(&p, &x[i], &idx), 0);
      EXPECT_EQ(idx, i);
    }
    // The seventeenth item no longer fits 16 entries, so the capacity doubled.
    EXPECT_EQ(p.capacity, 32);
    EXPECT_EQ(p.items[p.count], nullptr);
    void *out = nullptr;
    EXPECT_EQ(mem_parr_take(&p, 0, &out), 0);
    EXPECT_EQ(out, &x[0]);
    EXPECT_EQ(mem_parr_get(&p, 0), &x[1]);
    // Taking item 0 left 19 items with indexes 0 to 18, so 19 is now out of range.
    EXPECT_EQ(mem_parr_take(&p, 19, &out), -1);
    // With x[0] gone, x[5] sits at index 4, and the call returns that index. Later items close the
    // gap, which is why x[6] is found at 4 next.
    EXPECT_EQ(mem_parr_remove(&p, &x[5]), 4);
    EXPECT_EQ(mem_parr_find(&p, &x[6]), 4);
    EXPECT_EQ(mem_parr_set(&p, 0, &x[0]), 0);
    // The list now starts x[0], x[2], x[3]; dropping two leaves x[3] in front.
    EXPECT_EQ(mem_parr_erase_head(&p, 2), 0);
    EXPECT_EQ(mem_parr_get(&p, 0), &x[3]);
    EXPECT_EQ(mem_parr_get(&p, p.count), nullptr);
    EXPECT_EQ(mem_parr_del(&p, 0), 0);
    // Fifteen items remain, so shrinking to 8 would lose some and is refused.
    EXPECT_EQ(mem_parr_resize(&p, 8), -1);
    EXPECT_EQ(mem_parr_resize(&p, 100), 0);
    // Reading the entry at the capacity itself is valid because the array holds one more pointer
    // than its capacity, for the closing NULL.
    EXPECT_EQ(p.items[100], nullptr);
    mem_parr_clear(&p);
    EXPECT_EQ(p.count, 0);
    mem_parr_exit(&p);
  }
  mem_parr u = {};
  u.flags = MEM_PARR_UNIQUE;
  mem_parr_init_n(&u, 2);
  int y;
  EXPECT_EQ(mem_parr_add(&u, &y), 0);
  int idx = -7;
  // A duplicate returns 0 like a real add, so a caller can tell the two apart only by an index
  // that was preset and left untouched.
  EXPECT_EQ(mem_parr_add_idx(&u, &y, &idx), 0);
  EXPECT_EQ(idx, -7);  // skipped: no index given
  EXPECT_EQ(u.count, 1);
  // Reset goes back to a capacity of 16, not to the 2 given at the start.
  EXPECT_EQ(mem_parr_reset(&u), 0);
  EXPECT_EQ(u.capacity, 16);
  mem_parr_exit(&u);
}

TEST(MemSlot, GrowsAndReusesSlots) {
  mem_slot s = {};
  s.locked = 1;
  ASSERT_EQ(mem_slot_init(&s), 0);
  int x[20];
  int idx = -1;
  for (int i = 0; i < 16; i++) ASSERT_EQ(mem_slot_add(&s, &x[i]), 0);
  EXPECT_EQ(s.capacity, 16);
  ASSERT_EQ(mem_slot_add_idx(&s, &x[16], &idx), 0);
  EXPECT_EQ(idx, 16);
  EXPECT_EQ(s.capacity, 32);
  EXPECT_EQ(s.count, 17);
  // Deleting empties the slot without moving the others, so indexes held by callers stay valid.
  // The next add fills this hole, and count remains 17 because it includes empty slots.
  EXPECT_EQ(mem_slot_del(&s, 3), 0);
  ASSERT_EQ(mem_slot_add_idx(&s, &x[17], &idx), 0);
  EXPECT_EQ(idx, 3);
  EXPECT_EQ(s.count, 17);
  void *out = nullptr;
  EXPECT_EQ(mem_slot_take(&s, 16, &out), 0);
  EXPECT_EQ(out, &x[16]);
  EXPECT_EQ(s.count, 17);  // does not shrink
  EXPECT_EQ(mem_slot_take(&s, 17, &out), -1);
  // Index 16 is still below count but was emptied by the take, so the answer is NULL; index 17 is
  // refused as out of range.
  EXPECT_EQ(mem_slot_get(&s, 16), nullptr);
  EXPECT_EQ(mem_slot_find(&s, &x[17]), 3);
  EXPECT_EQ(mem_slot_del_value(&s, &x[17]), 0);
  EXPECT_EQ(mem_slot_del_value(&s, &x[17]), -1);
  EXPECT_EQ(mem_slot_set(&s, 3, &x[3]), 0);
  EXPECT_EQ(mem_slot_set(&s, 17, &x[3]), -1);
  // Four slots cannot hold the 17 counted, empty ones included.
  EXPECT_EQ(mem_slot_resize(&s, 4), -1);
  mem_slot_exit(&s);
}

}  // namespace
