// One-shot event: kept signals, time-outs on the monotonic clock, wake-ups.
#include "libpal/env/pcond.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "libpal/env/pl_env.h"

TEST(Pcond, SignalBeforeWaitIsKept) {
  pcond *ev = pcond_new();
  ASSERT_NE(ev, nullptr);
  pcond_signal(ev);
  pcond_signal(ev);  // several signals count as one
  EXPECT_EQ(pcond_wait(ev, 0), 0);
  uint64_t t0 = os_clock_ms();
  EXPECT_EQ(pcond_wait(ev, 10), -2);
  uint64_t took = os_clock_ms() - t0;
  EXPECT_GE(took, 9u);
  EXPECT_LT(took, 1000u);
  pcond_signal(ev);
  pcond_reset(ev);
  EXPECT_EQ(pcond_wait(ev, 0), -2);
  pcond_free(ev);
  pcond_free(NULL);
}

TEST(Pcond, WaitForeverWakesOnSignal) {
  pcond *ev = pcond_new();
  ASSERT_NE(ev, nullptr);
  std::atomic<int> woke{0};
  std::thread waiter([&] {
    EXPECT_EQ(pcond_wait(ev, -1), 0);
    woke = 1;
  });
  os_sleep_ms(20);
  EXPECT_EQ(woke.load(), 0);
  pcond_signal(ev);
  waiter.join();
  EXPECT_EQ(woke.load(), 1);
  pcond_free(ev);
}

// Producer/consumer hand-over: every signal is seen by a waiter, none lost
// once the consumer is waiting again.
TEST(Pcond, PingPong) {
  pcond *ping = pcond_new(), *pong = pcond_new();
  ASSERT_TRUE(ping && pong);
  std::thread other([&] {
    for (int i = 0; i < 500; i++) {
      ASSERT_EQ(pcond_wait(ping, 5000), 0);
      pcond_signal(pong);
    }
  });
  for (int i = 0; i < 500; i++) {
    pcond_signal(ping);
    ASSERT_EQ(pcond_wait(pong, 5000), 0);
  }
  other.join();
  pcond_free(ping);
  pcond_free(pong);
}
