// Writing and reading a qxz image against the lz4 tool on the same data:
//   bench_qxz [dir] [MiB]
// Writes a file of mixed data (random, zeros, text) into dir (default /tmp),
// reads it once into the page cache, then times
//   qxz write (1 MiB blocks, finish)  vs  lz4 --fast=17 -c FILE > /dev/null
//   qxz read of the image             vs  lz4 -d -c FILE.lz4 > /dev/null
// and prints each ratio (qxz time / lz4 time).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/libpal.h"
#include "libqxz/libqxz.h"

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double run(const std::string &cmd) {
    double t = now();
    if (std::system(cmd.c_str()) != 0) {
        fprintf(stderr, "failed: %s\n", cmd.c_str());
        exit(1);
    }
    return now() - t;
}

}  // namespace

int main(int argc, char **argv) {
    pl_init();
    std::string dir = argc > 1 ? argv[1] : "/tmp";
    size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
    const size_t bl = 1 << 20;
    std::string src = dir + "/qxz_bench.bin", img = dir + "/qxz_bench.qxz", lz = dir + "/qxz_bench.bin.lz4";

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
            if (write(fd, buf, bl) != static_cast<ssize_t>(bl))
                return 1;
        }
        close(fd);
    }
    run("cat '" + src + "' > /dev/null");  // page cache

    // qxz write.
    double t = now();
    errp_t e{};
    unlink(img.c_str());
    qxz_handle *h = qxz_open(img.c_str(), 0x2c, &e);
    if (!h || qxz_set_block_len(h, bl) < 0) {
        fprintf(stderr, "open: %s\n", errp_str(&e));
        return 1;
    }
    int fd = open(src.c_str(), O_RDONLY);
    for (size_t k = 0; k < mib; k++) {
        if (pread(fd, buf, bl, static_cast<off_t>(k * bl)) != static_cast<ssize_t>(bl) ||
            qxz_pwrite(h, -1, buf, bl) != static_cast<int>(bl)) {
            fprintf(stderr, "write: %s\n", errp_str(&e));
            return 1;
        }
    }
    close(fd);
    qxz_woff_cache_write_to_file(h);
    qxz_close(h);
    double t_qw = now() - t;
    double t_lw = run("lz4 -q --fast=17 -c '" + src + "' > /dev/null");
    run("lz4 -q -f --fast=17 '" + src + "' '" + lz + "'");

    // qxz read.
    t = now();
    h = qxz_open(img.c_str(), 0x81, &e);
    if (!h) {
        fprintf(stderr, "open: %s\n", errp_str(&e));
        return 1;
    }
    for (size_t k = 0; k < mib; k++)
        if (qxz_pread(h, static_cast<int64_t>(k * bl), buf, bl) != static_cast<int>(bl)) {
            fprintf(stderr, "read: %s\n", errp_str(&e));
            return 1;
        }
    qxz_close(h);
    double t_qr = now() - t;
    double t_lr = run("lz4 -q -d -c '" + lz + "' > /dev/null");

    long long isz = 0;
    if (FILE *f = fopen(img.c_str(), "rb")) {
        fseek(f, 0, SEEK_END);
        isz = ftell(f);
        fclose(f);
    }
    printf("data %zu MiB, image %lld bytes\n", mib, isz);
    printf("write: qxz %.3f s  lz4 --fast=17 %.3f s  ratio %.2f\n", t_qw, t_lw, t_qw / t_lw);
    printf("read:  qxz %.3f s  lz4 -d %.3f s  ratio %.2f\n", t_qr, t_lr, t_qr / t_lr);
    unlink(src.c_str());
    unlink(img.c_str());
    unlink(lz.c_str());
    os_free_align(buf);
    return 0;
}
