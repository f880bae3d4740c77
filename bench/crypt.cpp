// Sector-cipher throughput beside OpenSSL's AES-256-XTS, and the cost of
// encryption in the whole tool.
//
//   bench_crypt [seconds per turn, 1] [source file]
//
// `openssl enc` refuses XTS, so the peer is `openssl speed -evp aes-256-xts`
// on the same buffer sizes: 64 KiB on one thread (our caller-thread path),
// 1 and 2 MiB on our pool against one thread and against `-multi N`, five
// turns each. Prints the best MB/s of both, their ratio ours/peer, and the
// median of the turns' ratios. The one-thread cases run both on one
// processor: on a shared virtual machine processors differ by a third in
// speed from one to the next.
//
// Then, when qxdd was built beside this bench: a 1 GiB copy from a file in
// /dev/shm (made from /dev/urandom unless given) to /dev/shm at bs=1M,
// without a key, through the block layer's cipher (of=...?alg=aes&key=) and
// through the engine's (QX_CRYPT_NAME=aes), best of nine wall times each,
// interleaved (a copy's wall time varies with the kernel's page handling
// more than the cipher costs), and the ratio keyed / plain; beside it the
// median of each round's ratio to the plain copy of that round. The load
// average is printed before and after: the machine should be quiet.
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libcrypt/crypt_bs2.h"
#include "libpal/os/os_sysinfo.h"

namespace {

using clk = std::chrono::steady_clock;

constexpr int kCopyRounds = 9;
constexpr int kTurns = 5;

double now_s() { return std::chrono::duration<double>(clk::now().time_since_epoch()).count(); }

double ours(int threads, size_t len, bool enc, double seconds) {
  cipher_bs_ctx *c = cipher_bs_open2("aes", threads);
  if (!c) {
    fprintf(stderr, "cipher_bs_open2 failed\n");
    exit(1);
  }
  uint8_t key[32];
  for (int i = 0; i < 32; i++) key[i] = (uint8_t)(i * 7 + 1);
  cipher_setkey(c, key);
  void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    perror("mmap");
    exit(1);
  }
  auto *buf = static_cast<uint8_t *>(m);
  for (size_t i = 0; i < len; i++) buf[i] = (uint8_t)(i * 131);
  uint64_t bytes = 0;
  int64_t off = 0;
  auto t0 = clk::now();
  double s = 0;
  do {
    if (enc)
      cipher_bs_encrypt(c, off, buf, len);
    else
      cipher_bs_decrypt(c, off, buf, len);
    off += (int64_t)len;
    bytes += len;
    s = std::chrono::duration<double>(clk::now() - t0).count();
  } while (s < seconds);
  munmap(m, len);
  cipher_bs_close(c);
  return (double)bytes / s / 1e6;
}

// Bytes per second from the machine-readable "+F:...:<rate>" line.
double peer(size_t len, bool enc, int multi, int seconds) {
  std::string cmd = "openssl speed -evp aes-256-xts -elapsed -mr -bytes " + std::to_string(len) + " -seconds " +
                    std::to_string(seconds) + (enc ? "" : " -decrypt") +
                    (multi > 1 ? " -multi " + std::to_string(multi) : "") + " 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  double rate = 0;
  while (fgets(line, sizeof(line), p)) {
    if (strncmp(line, "+F:", 3) != 0) continue;
    const char *last = strrchr(line, ':');
    if (last) rate = strtod(last + 1, nullptr);
  }
  pclose(p);
  return rate / 1e6;
}

void print_load(const char *when) {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) > 0) printf("load average %s: %.2f %.2f %.2f\n", when, l[0], l[1], l[2]);
}

double run_wall(const std::string &cmd) {
  double t = now_s();
  if (system(cmd.c_str()) != 0) {
    fprintf(stderr, "failed: %s\n", cmd.c_str());
    exit(1);
  }
  return now_s() - t;
}

std::string tool_path() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = 0;
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  std::string p = dir + "/../src/opt/qxdd/qxdd";
  return access(p.c_str(), X_OK) == 0 ? p : "";
}

void whole_tool(const std::string &qxdd, const char *given) {
  std::string src = given ? given : "/dev/shm/qxdd_bench_crypt_src";
  std::string dst = "/dev/shm/qxdd_bench_crypt_dst";
  if (!given && system(("head -c 1073741824 /dev/urandom > " + src).c_str()) != 0) return;
  // Test keys only; neither is a weak key.
  const std::string hex = "3c7a1f9e52b8d046e1a9f37c05d2b86e4f18a3c9726d5eb0918f4a2c6e3b7d51";
  const std::string text = "Vq7Lm2Xc9Rt4Wz8Np3Kd6Hs1Gy5Jb0Fe";
  const std::string tail = " bs=1M 2>/dev/null";
  const std::string plain = qxdd + " if=" + src + " of=" + dst + tail;
  const std::string block = qxdd + " if=" + src + " 'of=" + dst + "?alg=aes&key=" + hex + "'" + tail;
  const std::string engine = "QX_CRYPT_NAME=aes QX_CRYPT_KEY=" + text + " QX_CRYPT_ENC=1 " + plain;
  double best[3] = {1e9, 1e9, 1e9};
  std::vector<double> ratios[3];
  const std::string *cmds[3] = {&plain, &block, &engine};
  print_load("before the copies");
  for (int round = 0; round < kCopyRounds; round++) {
    double wall[3];
    for (int i = 0; i < 3; i++) {
      unlink(dst.c_str());
      wall[i] = run_wall(*cmds[i]);
      best[i] = std::min(best[i], wall[i]);
      ratios[i].push_back(wall[i] / wall[0]);
    }
  }
  print_load("after the copies");
  unlink(dst.c_str());
  if (!given) unlink(src.c_str());
  printf("\nqxdd 1 GiB copy /dev/shm -> /dev/shm, bs=1M, best of %d\n", kCopyRounds);
  printf("%-34s %8s %8s %14s\n", "copy", "wall s", "/plain", "median /plain");
  const char *names[3] = {"no key", "block layer (of=...?alg=aes&key=)", "engine (QX_CRYPT_NAME=aes)"};
  for (int i = 0; i < 3; i++) {
    std::sort(ratios[i].begin(), ratios[i].end());
    printf("%-34s %8.3f %8.2f %14.2f\n", names[i], best[i], best[i] / best[0], ratios[i][ratios[i].size() / 2]);
  }
}

}  // namespace

int main(int argc, char **argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 1;
  if (seconds < 1) seconds = 1;
  int cpus = os_cpu_count();
  printf("AES-256-XTS, %d processors, %d s per run\n", cpus, seconds);
  print_load("at start");
  printf("%-36s %10s %10s  %9s %7s\n", "case", "ours MB/s", "peer MB/s", "ours/peer", "median");
  struct {
    const char *name;
    int threads;
    size_t len;
    bool enc;
    int peer_multi;
  } cases[] = {
      {"encrypt 64 KiB, 1 thread", 1, 65536, true, 1},
      {"decrypt 64 KiB, 1 thread", 1, 65536, false, 1},
      {"encrypt 1 MiB, pool vs 1 thread", 0, 1 << 20, true, 1},
      {"decrypt 1 MiB, pool vs 1 thread", 0, 1 << 20, false, 1},
      {"encrypt 2 MiB, pool vs all threads", 0, 2 << 20, true, cpus},
      {"decrypt 2 MiB, pool vs all threads", 0, 2 << 20, false, cpus},
  };
  cpu_set_t all;
  CPU_ZERO(&all);
  sched_getaffinity(0, sizeof(all), &all);
  for (const auto &c : cases) {
    // The peer inherits the mask.
    if (c.threads == 1 && c.peer_multi == 1) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(sched_getcpu(), &one);
      sched_setaffinity(0, sizeof(one), &one);
    }
    // Ours and the peer take turns: the machine may be shared, and a quiet
    // moment should count for both. Best of the turns, and the median of
    // each round's ratio (a quiet moment may fall on one side only).
    double o = 0, p = 0;
    std::vector<double> ratio;
    for (int round = 0; round < kTurns; round++) {
      const double a = ours(c.threads, c.len, c.enc, seconds);
      const double b = peer(c.len, c.enc, c.peer_multi, seconds);
      o = std::max(o, a);
      p = std::max(p, b);
      ratio.push_back(b > 0 ? a / b : 0.0);
    }
    sched_setaffinity(0, sizeof(all), &all);
    std::sort(ratio.begin(), ratio.end());
    printf("%-36s %10.0f %10.0f  %9.2f %7.2f\n", c.name, o, p, p > 0 ? o / p : 0.0, ratio[ratio.size() / 2]);
    fflush(stdout);
  }
  std::string qxdd = tool_path();
  if (!qxdd.empty()) whole_tool(qxdd, argc > 2 ? argv[2] : nullptr);
  return 0;
}
