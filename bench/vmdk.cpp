// Writing a stream-optimised VMDK against qemu-img on the same data:
//   bench_vmdk [dir] [MiB]
// Writes a file of mixed data (random, zeros, text) into dir (default /tmp),
// reads it once into the page cache, then times
//   the vmdk2 driver at pack_level=6 (1 MiB writes, close)
//     vs  qemu-img convert -O vmdk -o subformat=streamOptimized (zlib's default level)
// and prints the ratio (our time / qemu-img time), with the image sizes.
#include <fcntl.h>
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
#include "libpal/os/os_file.h"

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double run(const std::string &cmd) {
  double t = now();
  if (std::system(cmd.c_str()) != 0) {
    fprintf(stderr, "failed: %s\n", cmd.c_str());
    exit(1);
  }
  return now() - t;
}

long long file_size(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

}  // namespace

int main(int argc, char **argv) {
  pl_init();
  bd_init();
  std::string dir = argc > 1 ? argv[1] : "/tmp";
  size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
  const size_t bl = 1 << 20;
  std::string src = dir + "/vmdk_bench.bin", img = dir + "/vmdk_bench.vmdk", peer = dir + "/vmdk_bench_qemu.vmdk";
  auto *buf = static_cast<uint8_t *>(os_malloc_align(bl, 4096));
  {
    int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::mt19937 rng(1);
    for (size_t k = 0; k < mib; k++) {
      for (size_t i = 0; i < bl; i += 4) {
        size_t region = ((k * bl + i) / 65536) % 3;
        uint32_t v = region == 0 ? static_cast<uint32_t>(rng()) : region == 1 ? 0 : 0x656b6f74u + (i & 0x3f00);
        memcpy(buf + i, &v, 4);
      }
      if (write(fd, buf, bl) != static_cast<ssize_t>(bl)) return 1;
    }
    close(fd);
  }
  run("cat '" + src + "' > /dev/null");

  unlink(img.c_str());
  double t = now();
  std::string name = img + "?fsize=" + std::to_string(mib * bl) + "&pack_level=6";
  errp_t e{};
  bd_dev *d = bd_open2s(name.c_str(), OS_FILE_WRITE | OS_FILE_CREATE | BD_OPEN_PARSE_IMAGE, nullptr, &e);
  if (!d) {
    fprintf(stderr, "open: %s\n", errp_str(&e));
    return 1;
  }
  int fd = open(src.c_str(), O_RDONLY);
  for (size_t k = 0; k < mib; k++) {
    if (pread(fd, buf, bl, (off_t)(k * bl)) != (ssize_t)bl || bd_pwrite(d, buf, bl, (int64_t)(k * bl)) != (int64_t)bl) {
      fprintf(stderr, "write: %s\n", errp_str(&d->error));
      return 1;
    }
  }
  close(fd);
  if (bd_close(d) < 0) {
    fprintf(stderr, "close failed\n");
    return 1;
  }
  double ours = now() - t;

  unlink(peer.c_str());
  double theirs = run("qemu-img convert -f raw -O vmdk -o subformat=streamOptimized '" + src + "' '" + peer + "'");
  printf("vmdk write %zu MiB: vmdk2 %.3f s (%lld bytes), qemu-img %.3f s (%lld bytes), ratio %.2f\n", mib, ours,
         file_size(img), theirs, file_size(peer), ours / theirs);
  unlink(src.c_str());
  unlink(img.c_str());
  unlink(peer.c_str());
  os_free_align(buf);
  bd_uninit();
  return 0;
}
