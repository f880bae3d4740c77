// diff_mode=bs of two equal 1 GiB files beside cmp on the same pair, and a
// sync of a 1 GiB file with 1% of its 64 KiB blocks changed beside a full
// copy through the engine. Files live in /dev/shm (page cache speed). Prints
// best-of-three wall times, the ratios and the bytes the sync wrote.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libdd/dd_ctx.h"
#include "libdd/libdd.h"

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double run_job(int mode, const std::string &in, const std::string &out, int want, int64_t *synced = nullptr) {
  dd_opt o;
  dd_opt_defaults(&o);
  o.mode = mode;
  o.flags |= DD_FLAG_STATUS_NONE;
  o.in_file = const_cast<char *>(in.c_str());
  o.out_file = const_cast<char *>(out.c_str());
  if (mode != DD_MODE_COPY) {
    o.hash_bs = 65536;
    o.bs_count = 1024;
    o.diff_unit = DD_DIFF_BLOCKS;
    o.diff_max = 8;
  } else {
    o.ibs = o.obs = 4 << 20;
  }
  double t = now_s();
  dd_ctx *ctx = dd_ctx_new();
  int st = dd_work(ctx, &o) == 0 ? dd_wait_stop(ctx) : 1;
  if (synced) *synced = dd_sync_bytes(ctx);
  dd_close(ctx);
  t = now_s() - t;
  if (st != want) {
    fprintf(stderr, "job (mode %d) ended with status %d\n", mode, st);
    exit(1);
  }
  return t;
}

double run_sh(const std::string &cmd) {
  double t = now_s();
  if (system(cmd.c_str()) != 0) {
    fprintf(stderr, "%s failed\n", cmd.c_str());
    exit(1);
  }
  return now_s() - t;
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = argc > 1 ? argv[1] : "/dev/shm";
  long long mib = argc > 2 ? atoll(argv[2]) : 1024;
  std::string a = dir + "/qxdd_bench_a", b = dir + "/qxdd_bench_b", c = dir + "/qxdd_bench_c";
  if (system(("head -c " + std::to_string(mib << 20) + " /dev/urandom > " + a + " && cp " + a + " " + b).c_str()))
    return 1;
  dd_init(0);
  double q = 1e9, p = 1e9;
  for (int i = 0; i < 3; i++) {
    double x = run_job(DD_MODE_DIFF, a, b, 0);
    double y = run_sh("cmp " + a + " " + b);
    if (x < q) q = x;
    if (y < p) p = y;
  }
  printf("%-28s %10s %10s %12s\n", "job", "qxdd s", "peer s", "peer/qxdd");
  printf("%-28s %10.3f %10.3f %12.2f\n", "diff_mode=bs vs cmp", q, p, p / q);

  // 1% of the blocks, spread over the file.
  long long blocks = (mib << 20) / 65536, changed = blocks / 100;
  double s = 1e9, f = 1e9;
  int64_t synced = 0;
  for (int i = 0; i < 3; i++) {
    run_sh("cp " + a + " " + c);
    FILE *fp = fopen(c.c_str(), "r+b");
    for (long long k = 0; k < changed; k++) {
      long at = (long)((k * 100 + 37) * 65536 + 11);
      fseek(fp, at, SEEK_SET);
      int v = fgetc(fp);
      fseek(fp, at, SEEK_SET);
      fputc(v ^ 0xff, fp);  // always a different byte
    }
    fclose(fp);
    double x = run_job(DD_MODE_SYNC, a, c, 0, &synced);
    run_sh("cmp " + a + " " + c);
    unlink(c.c_str());
    double y = run_job(DD_MODE_COPY, a, c, 0);
    if (x < s) s = x;
    if (y < f) f = y;
  }
  printf("%-28s %10.3f %10.3f %12.2f\n", "sync 1% vs full copy", s, f, f / s);
  printf("sync wrote %lld bytes for %lld changed blocks (%lld bytes)\n", (long long)synced, changed,
         changed * 65536);
  unlink(a.c_str());
  unlink(b.c_str());
  unlink(c.c_str());
  dd_uninit();
  return 0;
}
