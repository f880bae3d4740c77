// Sector-cipher throughput beside OpenSSL's AES-256-XTS:
// bench_crypt [seconds]. `openssl enc` refuses XTS, so the peer is
// `openssl speed -evp aes-256-xts` on the same buffer sizes: 64 KiB on one
// thread (our caller-thread path), 2 MiB blocks on every processor (our pool,
// against `-multi N`). Prints MB/s of both and ours/peer.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>

#include "libcrypt/crypt_bs2.h"
#include "libpal/os/os_sysinfo.h"

namespace {

using clk = std::chrono::steady_clock;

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

}  // namespace

int main(int argc, char **argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 2;
  if (seconds < 1) seconds = 1;
  int cpus = os_cpu_count();
  printf("AES-256-XTS, %d processors, %d s per run\n", cpus, seconds);
  printf("%-28s %10s %10s  %s\n", "case", "ours MB/s", "peer MB/s", "ours/peer");
  struct {
    const char *name;
    int threads;
    size_t len;
    bool enc;
  } cases[] = {
      {"encrypt 64 KiB, 1 thread", 1, 65536, true},
      {"decrypt 64 KiB, 1 thread", 1, 65536, false},
      {"encrypt 2 MiB, all threads", 0, 2 << 20, true},
      {"decrypt 2 MiB, all threads", 0, 2 << 20, false},
  };
  for (const auto &c : cases) {
    double o = ours(c.threads, c.len, c.enc, seconds);
    double p = peer(c.len, c.enc, c.threads == 1 ? 1 : cpus, seconds);
    printf("%-28s %10.0f %10.0f  %.2f\n", c.name, o, p, p > 0 ? o / p : 0.0);
  }
  return 0;
}
