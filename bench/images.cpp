// Reading and writing image files through the block layer beside the peer
// tools on the same data:  bench_images [dir] [MiB]
// Makes a file of mixed data (random, zeros, text) in dir (default /dev/shm),
// the images from it with the peer tools, then times best of three:
//   E01 read:  bd_pread of the whole image    vs  ewfexport -f raw
//   VDI read:  bd_pread                       vs  qemu-img convert -O raw
//   QCOW2/VHDX/VMDK read: bd_pread            vs  qemu-img convert -O raw
//   E01 write: bd_pwrite at level 1 (fast)    vs  ewfacquire -c fast
// Reads go to memory (the peers write a raw file into dir), 1 MiB at a time.
// Prints each ratio (our time / peer time).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "libblock/block.h"
#include "libpal/env/malloc.h"
#include "libpal/libpal.h"

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double run(const std::string &cmd) {
  double t = now();
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    fprintf(stderr, "failed: %s\n", cmd.c_str());
    exit(1);
  }
  return now() - t;
}

constexpr size_t kBuf = 1 << 20;

double read_image(const std::string &img, uint8_t *buf) {
  double t = now();
  errp_t e{};
  bd_dev *d = bd_open2s(img.c_str(), 0x8081, nullptr, &e);
  if (!d) {
    fprintf(stderr, "open %s: %s\n", img.c_str(), errp_str(&e));
    exit(1);
  }
  for (int64_t off = 0;;) {
    int64_t n = bd_pread(d, buf, kBuf, off);
    if (n < 0) {
      fprintf(stderr, "read %s: %s\n", img.c_str(), bd_errstr(d));
      exit(1);
    }
    if (n == 0) break;
    off += n;
  }
  bd_close(d);
  return now() - t;
}

double write_e01(const std::string &src, const std::string &img, uint8_t *buf) {
  double t = now();
  errp_t e{};
  bd_dev *in = bd_open2s(src.c_str(), 0x81, nullptr, &e);
  bd_dev *out = bd_open2s((img + "?pack_level=1").c_str(), 0x802c, nullptr, &e);
  if (!in || !out) {
    fprintf(stderr, "open: %s\n", errp_str(&e));
    exit(1);
  }
  for (int64_t off = 0;;) {
    int64_t n = bd_pread(in, buf, kBuf, off);
    if (n <= 0) break;
    if (bd_pwrite(out, buf, (size_t)n, off) != n) {
      fprintf(stderr, "write: %s\n", bd_errstr(out));
      exit(1);
    }
    off += n;
  }
  if (bd_ioctl(out, BLOCK_FINISH, nullptr, 0) < 0 || bd_close(out) < 0) {
    fprintf(stderr, "finish failed\n");
    exit(1);
  }
  bd_close(in);
  return now() - t;
}

template <class F>
double best3(F f) {
  double b = 1e30;
  for (int i = 0; i < 3; i++) {
    double t = f();
    if (t < b) b = t;
  }
  return b;
}

}  // namespace

int main(int argc, char **argv) {
  pl_init();
  bd_init();
  std::string dir = argc > 1 ? argv[1] : "/dev/shm";
  size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
  std::string base = dir + "/img_bench";
  std::string src = base + ".raw";
  {
    FILE *f = fopen(src.c_str(), "wb");
    if (!f) return 1;
    std::mt19937 rng(5);
    std::string text = "qxdd image benchmark: a line of text that compresses well. ";
    uint8_t *blk = static_cast<uint8_t *>(os_malloc(kBuf));
    for (size_t i = 0; i < mib; i++) {
      switch (i % 4) {
        case 0:
        case 1:
          for (size_t j = 0; j < kBuf; j += 4) {
            uint32_t v = rng();
            memcpy(blk + j, &v, 4);
          }
          break;
        case 2: memset(blk, 0, kBuf); break;
        default:
          for (size_t j = 0; j < kBuf; j++) blk[j] = (uint8_t)text[j % text.size()];
      }
      fwrite(blk, 1, kBuf, f);
    }
    os_free(blk);
    fclose(f);
  }
  uint8_t *buf = static_cast<uint8_t *>(os_malloc_align(kBuf, 4096));
  run("cd " + dir + " && rm -f img_bench.E01 && ewfacquire -u -q -c fast -t img_bench img_bench.raw");
  struct {
    const char *ext;
    const char *qemu_fmt;
  } qfmts[] = {{"vdi", "vdi"}, {"qcow2", "qcow2"}, {"vhdx", "vhdx"}, {"vmdk", "vmdk"}};
  for (const auto &q : qfmts)
    run("qemu-img convert -f raw -O " + std::string(q.qemu_fmt) + " " + src + " " + base + "." + q.ext);

  printf("%zu MiB of mixed data in %s, best of three\n", mib, dir.c_str());
  std::string peer_raw = base + "_peer";
  double ours = best3([&] { return read_image(base + ".E01", buf); });
  double peer = best3([&] { return run("ewfexport -u -q -f raw -t " + peer_raw + " " + base + ".E01"); });
  printf("E01 read    qxdd %.3f s   ewfexport %.3f s   ratio %.2f\n", ours, peer, ours / peer);
  for (const auto &q : qfmts) {
    std::string img = base + "." + q.ext;
    ours = best3([&] { return read_image(img, buf); });
    peer = best3([&] { return run("qemu-img convert -O raw " + img + " " + peer_raw + ".raw"); });
    printf("%-5s read  qxdd %.3f s   qemu-img  %.3f s   ratio %.2f\n", q.ext, ours, peer, ours / peer);
  }
  ours = best3([&] { return write_e01(src, base + "_ours.e01", buf); });
  peer = best3([&] {
    return run("cd " + dir + " && rm -f img_bench_peer.E01 && ewfacquire -u -q -c fast -t img_bench_peer img_bench.raw");
  });
  printf("E01 write   qxdd %.3f s   ewfacquire %.3f s   ratio %.2f\n", ours, peer, ours / peer);
  os_free_align(buf);
  run("rm -f " + base + "*");
  return 0;
}
