// The blocking queue: many producers, one consumer.
#include "libpal/basic/queue.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

// The cast drops the fraction, so 149.9 ms counts as 149. The lower bounds in the cases leave
// slack for that: 140 for a wait of 150, 90 for one of 100.
long ms_since(clk::time_point t0) {
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
}

// Items are bare numbers dressed as pointers, so no test may dereference them. Values start at 1
// because a pop returns nullptr for "nothing there", and P(0) would look the same.
void *P(uintptr_t v) { return (void *)v; }

// Zeroing the parameters leaves not_alloc_node off, so any value can be queued. A max_size of 0
// means no bound.
queue_ctx *open_queue(int max_size, queue_free_fn fn = nullptr, void *user = nullptr) {
  queue_param p = {};
  p.user = user;
  p.max_size = max_size;
  p.free_fn = fn;
  return queue_open(&p);
}

TEST(Queue, FifoAndNowait) {
  queue_ctx *q = open_queue(0);
  ASSERT_NE(q, nullptr);
  auto t0 = clk::now();
  EXPECT_EQ(queue_pop_nowait(q), nullptr);
  EXPECT_LT(ms_since(t0), 50);
  EXPECT_TRUE(queue_empty(q));
  EXPECT_FALSE(queue_isfull(q));
  for (uintptr_t i = 1; i <= 10; i++) ASSERT_EQ(queue_push_nowait(q, P(i)), 0);
  EXPECT_EQ(queue_size(q), 10);
  for (uintptr_t i = 1; i <= 5; i++) EXPECT_EQ(queue_pop_nowait(q), P(i));
  // Pushes while the consumer still holds part of an earlier batch.
  for (uintptr_t i = 11; i <= 15; i++) queue_push_nowait(q, P(i));
  for (uintptr_t i = 6; i <= 15; i++) EXPECT_EQ(queue_pop_wait(q, 100), P(i));
  EXPECT_EQ(queue_pop_nowait(q), nullptr);
  queue_close(q);
}

TEST(Queue, StaleSignalDoesNotEndAWaitEarly) {
  queue_ctx *q = open_queue(0);
  // Each push leaves a signal; popping without waiting leaves it unconsumed.
  queue_push_nowait(q, P(1));
  queue_push_nowait(q, P(2));
  EXPECT_EQ(queue_pop_nowait(q), P(1));
  EXPECT_EQ(queue_pop_nowait(q), P(2));
  auto t0 = clk::now();
  EXPECT_EQ(queue_pop_wait(q, 150), nullptr);
  EXPECT_GE(ms_since(t0), 140);  // waited out the time-out, not woken empty-handed

  queue_push_nowait(q, P(3));
  EXPECT_EQ(queue_pop_nowait(q), P(3));
  // The signal left by item 3 is still pending when the wait below starts, and item 4 comes about
  // 60 ms later. A pop that gave up at its first wake-up would return nullptr instead of P(4).
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    queue_push_nowait(q, P(4));
  });
  EXPECT_EQ(queue_pop_wait(q, 5000), P(4));
  late.join();
  queue_close(q);
}

TEST(Queue, BoundedPushWaitsForRoom) {
  queue_ctx *q = open_queue(2);
  ASSERT_EQ(queue_push_nowait(q, P(1)), 0);
  ASSERT_EQ(queue_push_nowait(q, P(2)), 0);
  EXPECT_TRUE(queue_isfull(q));
  EXPECT_EQ(queue_push_nowait(q, P(3)), -2);
  auto t0 = clk::now();
  EXPECT_EQ(queue_push_wait(q, P(3), 100), -2);  // nobody pops
  EXPECT_GE(ms_since(t0), 90);
  EXPECT_EQ(queue_size(q), 2);

  std::thread consumer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(queue_pop_nowait(q), P(1));
  });
  EXPECT_EQ(queue_push_wait(q, P(3), 2000), 0);  // the consumer popped within the wait
  // Joined before the pops below, so that the queue has one consumer at a time.
  consumer.join();
  EXPECT_EQ(queue_pop_nowait(q), P(2));
  EXPECT_EQ(queue_pop_nowait(q), P(3));
  queue_close(q);
}

TEST(Queue, ManyProducersOneConsumer) {
  constexpr int kProducers = 8, kItems = 20000;
  // With 0 a producer never waits for room; with 64 the eight producers compete for it and depend
  // on the consumer's pops to go on.
  for (int bound : {0, 64}) {
    queue_ctx *q = open_queue(bound);
    std::vector<std::thread> producers;
    std::atomic<int> failed{0};
    for (int p = 0; p < kProducers; p++) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kItems; i++) {
          // Item: producer in the high bits, sequence in the low bits.
          while (queue_push_wait(q, P(((uintptr_t)(p + 1) << 32) | (uintptr_t)i), 1000) != 0) failed++;
        }
      });
    }
    std::vector<int> next(kProducers, 0);
    int got = 0;
    while (got < kProducers * kItems) {
      void *item = queue_pop_wait(q, 5000);
      ASSERT_NE(item, nullptr) << "lost items after " << got;
      uintptr_t v = (uintptr_t)item;
      // Undoes the packing: item 5 of producer 2 is (3 << 32) | 5, which gives p = 2 and seq = 5.
      // The added 1 keeps item 0 of producer 0 from being a null pointer.
      int p = (int)(v >> 32) - 1;
      int seq = (int)(v & 0xffffffff);
      // Order holds per producer only; items of different producers may interleave freely, hence
      // one counter for each.
      ASSERT_EQ(seq, next[p]) << "producer " << p << " out of order";
      next[p]++;
      got++;
    }
    for (auto &t : producers) t.join();
    // A push that times out is retried, so its item still arrives; only this counter shows that a
    // producer was stuck for a whole second.
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(queue_pop_nowait(q), nullptr);
    EXPECT_EQ(queue_size(q), 0);
    queue_close(q);
  }
}

struct node {
  node *link;  // first word: the queue's link
  int v;
};

TEST(Queue, CallerNodes) {
  queue_param p = {};
  p.not_alloc_node = 1;
  queue_ctx *q = queue_open(&p);
  // The queue links these nodes themselves, so they must outlive their stay in it.
  node n[3] = {{nullptr, 1}, {nullptr, 2}, {nullptr, 3}};
  for (auto &x : n) ASSERT_EQ(queue_push_nowait(q, &x), 0);
  EXPECT_EQ(static_cast<node *>(queue_pop_nowait(q))->v, 1);
  EXPECT_EQ(queue_clear(q), 0);  // neither callback nor free for caller nodes
  EXPECT_EQ(queue_size(q), 0);
  EXPECT_EQ(queue_pop_nowait(q), nullptr);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // sanitizer runtimes keep threads of their own
  // The death happens in a child process, so q is still usable here and can be closed.
  EXPECT_DEATH(queue_del(q, &n[0]), "not_alloc_node");
  queue_close(q);
}

// Receives the user pointer given at opening, here the counter. The item is only a number, so
// there is nothing to release.
void count_free(void *user, void *) { ++*static_cast<int *>(user); }

TEST(Queue, DelClearAndClose) {
  int freed = 0;
  queue_ctx *q = open_queue(0, count_free, &freed);
  for (uintptr_t i = 1; i <= 6; i++) queue_push_nowait(q, P(i));
  EXPECT_EQ(queue_pop_nowait(q), P(1));  // 2..6 now in the consumer's list
  queue_push_nowait(q, P(7));
  queue_push_nowait(q, P(8));
  // Removing 8 must move the tail back to 7, or the later push of 9 would be linked behind a node
  // that is gone.
  EXPECT_EQ(queue_del(q, P(8)), 0);  // the input tail
  EXPECT_EQ(queue_del(q, P(3)), 0);  // from the output list
  EXPECT_EQ(queue_del(q, P(99)), -1);
  EXPECT_EQ(freed, 2);
  queue_push_nowait(q, P(9));  // the tail stayed valid
  // Nine pushed, less the popped 1 and the deleted 8 and 3.
  EXPECT_EQ(queue_size(q), 6);
  std::vector<uintptr_t> out;
  while (void *x = queue_pop_nowait(q)) out.push_back((uintptr_t)x);
  EXPECT_EQ(out, (std::vector<uintptr_t>{2, 4, 5, 6, 7, 9}));
  for (uintptr_t i = 1; i <= 4; i++) queue_push_nowait(q, P(i));
  queue_pop_nowait(q);
  queue_clear(q);
  // Pops hand the item over without the callback, so the count was still 2; clearing 2, 3 and 4
  // adds three.
  EXPECT_EQ(freed, 5);
  queue_push_nowait(q, P(1));
  queue_close(q);
  // Closing runs the callback on the one item still queued.
  EXPECT_EQ(freed, 6);
}

}  // namespace
