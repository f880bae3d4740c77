// Local copy through file objects against GNU dd, side by side on one
// page-cached file: bench_os_file_copy [MiB] [dir]. Both copy with 1 MiB
// blocks into an existing output and sync it at the end, as the file layer does
// when it closes a sparse-mode output (dd conv=notrunc,fsync; ours with the engine's
// sparse and append flags), best of three runs each. Prints MB/s and ours/dd.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "libpal/os/os_file.h"

namespace {

using clk = std::chrono::steady_clock;

double secs_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

double ours(const std::string &src, const std::string &dst, size_t bs) {
    void *buf = mmap(nullptr, bs, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buf == MAP_FAILED) exit(1);
    auto t0 = clk::now();
    os_file *in = os_file_open(src.c_str(), OS_FILE_READ);
    os_file *out = os_file_open(dst.c_str(), OS_FILE_WRITE | OS_FILE_CREATE | OS_FILE_APPEND | OS_FILE_SPARSE);
    if (!in || !out) {
        perror("os_file_open");
        exit(1);
    }
    uint64_t off = 0;
    for (;;) {
        ssize_t n = os_file_pread(in, buf, bs, off);
        if (n < 0) exit(1);
        if (n == 0) break;
        if (os_file_pwrit(out, buf, (size_t)n, off) != n) exit(1);
        off += (uint64_t)n;
    }
    os_file_close(in);
    if (!os_file_close(out)) exit(1);
    double s = secs_since(t0);
    munmap(buf, bs);
    return s;
}

double peer(const std::string &src, const std::string &dst) {
    std::string cmd = "dd if=" + src + " of=" + dst + " bs=1M conv=notrunc,fsync status=none";
    auto t0 = clk::now();
    if (system(cmd.c_str()) != 0) exit(1);
    return secs_since(t0);
}

}  // namespace

int main(int argc, char **argv) {
    size_t mib = argc > 1 ? (size_t)atoi(argv[1]) : 512;
    std::string dir = argc > 2 ? argv[2] : "/tmp";
    std::string src = dir + "/bench_os_file.src", d1 = dir + "/bench_os_file.ours", d2 = dir + "/bench_os_file.dd";
    std::string mk = "head -c " + std::to_string(mib << 20) + " /dev/urandom > " + src + " && cp " + src + " " + d1 +
                     " && cp " + src + " " + d2;
    if (system(mk.c_str()) != 0) return 1;
    double best_ours = 1e9, best_dd = 1e9;
    for (int i = 0; i < 3; ++i) {
        best_ours = std::min(best_ours, ours(src, d1, 1 << 20));
        best_dd = std::min(best_dd, peer(src, d2));
    }
    std::string cmp = "cmp -s " + src + " " + d1;
    bool same = system(cmp.c_str()) == 0;
    double mb = (double)mib * 1048576 / 1e6;
    printf("os_file copy %zu MiB: ours %.0f MB/s, dd %.0f MB/s, ours/dd %.2f%s\n", mib, mb / best_ours,
           mb / best_dd, best_dd / best_ours, same ? "" : " (OUTPUT DIFFERS)");
    unlink(src.c_str());
    unlink(d1.c_str());
    unlink(d2.c_str());
    return same ? 0 : 1;
}
