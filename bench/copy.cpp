// A 1 GiB copy from the page cache to tmpfs and to /dev/null through the copy
// engine, side by side with GNU dd at the same block size. Prints the wall
// times (best of three) and the ratio qxdd / dd.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "libdd/libdd.h"
#include "liblog/log2.h"

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Times one copy from before the context is created until after it is closed, so setup and
// teardown count here much as process start counts for dd. dd_wait_stop runs only when dd_work
// returned 0; otherwise the status is 1. A nonzero status ends the program, so no failed copy
// enters the best time.
double run_qxdd(const std::string &in, const std::string &out, int bs) {
  dd_opt o;
  dd_opt_defaults(&o);
  o.ibs = o.obs = bs;
  o.flags |= DD_FLAG_STATUS_NONE;
  // The option fields take char pointers without const. They point into the caller's strings,
  // which outlive the context.
  o.in_file = const_cast<char *>(in.c_str());
  o.out_file = const_cast<char *>(out.c_str());
  double t = now_s();
  dd_ctx *ctx = dd_ctx_new();
  int st = dd_work(ctx, &o) == 0 ? dd_wait_stop(ctx) : 1;
  dd_close(ctx);
  t = now_s() - t;
  if (st != 0) {
    fprintf(stderr, "qxdd copy failed with status %d\n", st);
    exit(1);
  }
  return t;
}

double run_dd(const std::string &in, const std::string &out, int bs) {
  std::string cmd = "dd if=" + in + " of=" + out + " bs=" + std::to_string(bs) + " status=none";
  double t = now_s();
  if (system(cmd.c_str()) != 0) {
    fprintf(stderr, "dd failed\n");
    exit(1);
  }
  return now_s() - t;
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = argc > 1 ? argv[1] : "/dev/shm";
  long long mib = argc > 2 ? atoll(argv[2]) : 1024;
  std::string src = dir + "/qxdd_bench_src", dst = dir + "/qxdd_bench_dst";
  std::string mk = "head -c " + std::to_string(mib << 20) + " /dev/urandom > " + src;
  if (system(mk.c_str()) != 0) return 1;
  dd_init(0);
  printf("%-22s %10s %10s %8s\n", "copy", "qxdd s", "dd s", "ratio");
  for (const char *target : {"tmpfs", "/dev/null"}) {
    std::string out = std::string(target) == "tmpfs" ? dst : "/dev/null";
    for (int bs : {1 << 20, 4 << 20}) {
      double q = 1e9, d = 1e9;
      for (int i = 0; i < 3; i++) {
        // Removing the target before either side runs makes both create a new file, rather than
        // the second reusing pages the first left behind. In the /dev/null rounds only the very
        // first call finds a file to remove.
        unlink(dst.c_str());
        double a = run_qxdd(src, out, bs);
        unlink(dst.c_str());
        double b = run_dd(src, out, bs);
        if (a < q) q = a;
        if (b < d) d = b;
      }
      char name[64];
      snprintf(name, sizeof(name), "%s bs=%dM", target, bs >> 20);
      // A ratio below 1 means qxdd was faster: 1.2 s against 1.5 s prints 0.80.
      printf("%-22s %10.3f %10.3f %8.2f\n", name, q, d, q / d);
    }
  }
  unlink(src.c_str());
  unlink(dst.c_str());
  dd_uninit();
  return 0;
}
