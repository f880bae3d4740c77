// The signal thread hands SIGUSR1 and SIGTERM to the callback while other
// threads run, and stops cleanly with pl_exit.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "libpal/libpal.h"
#include "libpal/os/os_panic.h"

namespace {

std::atomic<int> g_usr1{0};
std::atomic<int> g_term{0};

int cb(int s) {
  if (s == SIGUSR1) return ++g_usr1, 0;
  if (s == SIGTERM) return ++g_term, 0;
  return -1;
}

TEST(OsSigThread, SignalsReachCallbackFromAnyThread) {
  os_panic_set_sig_cb(cb);
  pl_init();
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) usleep(100);
  });
  for (int i = 0; i < 5; i++) {
    int want = i + 1;
    kill(getpid(), SIGUSR1);
    for (int t = 0; t < 5000 && g_usr1.load() < want; t++) usleep(1000);
    EXPECT_EQ(g_usr1.load(), want);
  }
  kill(getpid(), SIGTERM);
  for (int t = 0; t < 5000 && g_term.load() < 1; t++) usleep(1000);
  EXPECT_EQ(g_term.load(), 1);
  stop = true;
  busy.join();
  pl_exit();
  // Again after the end: the thread starts anew.
  pl_init();
  kill(getpid(), SIGUSR1);
  for (int t = 0; t < 5000 && g_usr1.load() < 6; t++) usleep(1000);
  EXPECT_EQ(g_usr1.load(), 6);
  pl_exit();
  os_panic_set_sig_cb(nullptr);
}

}  // namespace
