// The SIGUSR1 summary against jobs that start and end under it: it must read
// a consistent state and never a context that is being freed (run under
// TSan as well).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "libdd/dd_ctx.h"
#include "libdd/libdd.h"
#include "support/test_data.h"

namespace {

// Sends the standard streams to /dev/null while it lives: hundreds of
// summaries are printed.
class quiet {
 public:
  quiet() {
    fflush(stdout);
    fflush(stderr);
    out_ = dup(1);
    err_ = dup(2);
    int n = open("/dev/null", O_WRONLY);
    dup2(n, 1);
    dup2(n, 2);
    close(n);
  }
  ~quiet() {
    fflush(stdout);
    fflush(stderr);
    dup2(out_, 1);
    dup2(err_, 2);
    close(out_);
    close(err_);
  }

 private:
  int out_, err_;
};

}  // namespace

TEST(SummarySignal, UsrOneWhileShortJobsStartAndEnd) {
  dd_init(0);
  std::string dir = qxtest::test_tmpdir();
  std::string in = dir + "/sig.in", out = dir + "/sig.out";
  qxtest::write_file(in, qxtest::pattern(1 << 20, 7));
  std::atomic<bool> done{false};
  std::atomic<int> signals{0};
  int statuses[4] = {0, 0, 0, 0};
  {
    quiet q;
    // The platform's signal thread calls the callback just so.
    std::thread sig([&] {
      for (int i = 0; i < 200000 && !done.load(); i++) {
        app_signal_cb(SIGUSR1);
        signals++;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
    for (int j = 0; j < 40; j++) {
      dd_opt o;
      dd_opt_defaults(&o);
      o.in_file = const_cast<char *>(j % 4 == 0 ? "/dev/zero" : in.c_str());
      o.out_file = const_cast<char *>(out.c_str());
      o.ibs = o.obs = 4096;
      switch (j % 4) {
        case 0:
          o.count = 256;
          o.flags |= DD_FLAG_COUNT | DD_FLAG_STATUS_MD5 | DD_FLAG_STATUS_SHA1;
          break;
        case 1: o.flags |= DD_FLAG_STATUS_MD5; break;
        case 2: o.mode = DD_MODE_BCOUNT; break;
        case 3:
          o.mode = DD_MODE_DIFF_BIN;
          o.diff_unit = DD_DIFF_BYTES;
          o.diff_max = 8;
          break;
      }
      dd_ctx *ctx = dd_ctx_new();
      int st = dd_work(ctx, &o) == 0 ? dd_wait_stop(ctx) : 1;
      dd_close(ctx);
      if (st == 0) statuses[j % 4]++;
    }
    done = true;
    sig.join();
  }
  EXPECT_GT(signals.load(), 0);
  for (int k = 0; k < 4; k++) EXPECT_EQ(statuses[k], 10) << "job kind " << k;
}
