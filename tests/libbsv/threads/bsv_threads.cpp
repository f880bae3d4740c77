// The channel mutex against the logger's: a thread that logs (and so
// publishes to the channel under the logger's lock) beside one that sets
// rules and opens readers, both of which log their errors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "libbsv/bsv_log.h"
#include "liblog/log2.h"
#include "liblog/log2_conf.h"
#include "libpal/libpal.h"

namespace {

// A deadlock never ends the test by itself: give up loudly.
struct watchdog {
  std::atomic<bool> done{false};
  std::thread t;
  explicit watchdog(int seconds) {
    t = std::thread([this, seconds] {
      for (int i = 0; i < seconds * 100 && !done.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!done.load()) {
        std::fprintf(stderr, "deadlock: the threads did not finish within %d s\n", seconds);
        std::_Exit(1);
      }
    });
  }
  ~watchdog() {
    done = true;
    t.join();
  }
};

TEST(BsvChannelThreads, RulesAndReadersNeverLogUnderTheChannelMutex) {
  pl_init();
  log2_set_bsv_sink(bsv_log_sink);
  log2_ioctl(nullptr, LOG2_SHELL_ENABLE, 0, 0);
  bsv_log_reader *h = bsv_open_log();
  ASSERT_NE(h, nullptr);
  watchdog w(60);
  std::atomic<bool> stop{false};
  std::thread logger([&] {
    for (int i = 0; i < 20000 && !stop.load(); i++) log2_printf(nullptr, LOG2_ERR, "t", "x.c", 1, "f", "line %d\n", i);
  });
  int bad = 0, small = 0;
  for (int i = 0; i < 2000; i++) {
    bad += bsv_reader_set_rules(h->r, "level <") < 0;          // logs the parser's error
    bsv_reader *r = bsv_reader_open("log?bsv_rbuf_size=100", nullptr);  // the ring logs it is too small
    small += r == nullptr;
    if (r) bsv_reader_close(r);
  }
  stop = true;
  logger.join();
  EXPECT_EQ(bad, 2000);
  EXPECT_EQ(small, 2000);
  EXPECT_EQ(bsv_reader_set_rules(h->r, "level <= 7"), 0);
  bsv_close_log(h);
  log2_set_bsv_sink(nullptr);
  bsv_channels_exit();
}

}  // namespace
