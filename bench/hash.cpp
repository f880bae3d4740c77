// Digest throughput against the peer tools, side by side on one page-cached
// file: bench_hash [MiB] [file]. Prints MB/s of both and ours/peer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "libpal/hash/hash_cpu.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh.h"
#include "libpal/os/os_file.h"
#include "libpal/tframe/file_hash.h"

namespace {

using clk = std::chrono::steady_clock;

double secs_since(clk::time_point t0)
{
    return std::chrono::duration<double>(clk::now() - t0).count();
}

// Lets ours() time digests with unrelated context types through one interface. A feeder serves one
// message: construct, feed in file order, done once. main makes a new one for each run instead of
// resetting it.
struct feeder {
    virtual ~feeder() = default;
    virtual void feed(const void *p, size_t n) = 0;
    virtual void done() = 0;
};

// Binds an init, update and final function to their context type at compile time, so a new digest
// of this shape needs only a row in main. The constructor runs init, which leaves the object ready
// for the first feed.
template <class Ctx, void (*I)(Ctx *), void (*U)(Ctx *, const void *, size_t), void (*F)(Ctx *, uint8_t *)>
struct plain : feeder {
    Ctx c;
    plain() { I(&c); }
    void feed(const void *p, size_t n) override { U(&c, p, n); }
    // 64 bytes hold the longest digest used with this template, that of SHA-512. The value is
    // dropped because only the time matters, but final must still run since padding and the last
    // block belong to the cost.
    void done() override { uint8_t d[64]; F(&c, d); }
};

struct xxh : feeder {
    // This context comes from the library as a pointer, so the object owns it and frees it in its
    // destructor. main deletes through feeder, whose virtual destructor is what makes that free
    // happen.
    pl_xxh3_128_ctx *c = pl_xxh3_128_new();
    ~xxh() override { pl_xxh3_128_free(c); }
    void feed(const void *p, size_t n) override { pl_xxh3_128_update(c, p, n); }
    void done() override { uint8_t d[16]; pl_xxh3_128_final(c, d); }
};

// Reads the file in 2 MiB pieces into one page-aligned buffer, as the copy
// engine does, and feeds the digest.
double ours(feeder &f, const char *path, size_t len)
{
    const size_t bs = 2 << 20;
    void *buf = mmap(nullptr, bs, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    int fd = open(path, O_RDONLY);
    if (fd < 0 || buf == MAP_FAILED) {
        perror(path);
        exit(1);
    }
    // The clock starts after the mapping and the open, so the figure covers reads and hashing but
    // not the setup.
    auto t0 = clk::now();
    ssize_t n;
    // A read may return less than bs, at the latest for the tail of the file, so the digest gets
    // the n bytes that arrived and not a full buffer.
    while ((n = read(fd, buf, bs)) > 0)
        f.feed(buf, static_cast<size_t>(n));
    f.done();
    double s = secs_since(t0);
    close(fd);
    munmap(buf, bs);
    // Decimal megabytes: 1024 MiB in 0.5 s is 1073741824 / 0.5 / 1e6, about 2147 MB/s.
    return len / s / 1e6;
}

// Runs the command on the quoted path through the shell and turns its wall time into MB/s, so
// process start is part of the figure. Returns 0 when the command fails or is not installed; the
// callers keep the maximum of several runs and print a ratio of 0.00 if it is still 0.
double peer(const std::string &cmd, const char *path, size_t len)
{
    // A command ending in "=" takes the path as that operand's value.
    std::string full = cmd + (cmd.back() == '=' ? "'" : " '") + path + "' >/dev/null 2>&1";
    auto t0 = clk::now();
    if (system(full.c_str()) != 0)
        return 0;
    return len / secs_since(t0) / 1e6;
}

// The hashing frame over the file, as the hash mode drives it: steps of
// bs_count blocks of hash_bs bytes. Gives MB/s, 0 on failure.
double frame(uint32_t mode, bool parallel, const char *path, size_t len, bool read_mt = true)
{
    const uint32_t hash_bs = 1 << 20, count = 32;
    os_file *f = os_file_open(path, OS_FILE_READ);
    if (!f)
        return 0;
    errp_t e = {};
    // Zeroing first gives a defined value to the parameters that are not set below.
    file_hash_param p = {};
    p.mode = mode;
    p.handle = f;
    p.end_limit = static_cast<int64_t>(len);
    p.hash_bs = hash_bs;
    p.bs_count = count;
    p.parallel = parallel;
    p.read_mt = read_mt;
    auto t0 = clk::now();
    // Opening the hash is inside the timed span, unlike opening the file, so any setup done there
    // counts against the frame.
    file_hash *h = file_hash_open(&p, &e);
    bool ok = h != nullptr;
    // The last step is cut to what remains: a 100 MiB file goes in steps of 32, 32, 32 and 4 MiB.
    // Once ok is false the loop ends, and the short circuit below skips fetching a digest.
    for (uint64_t off = 0; ok && off < len; off += uint64_t(hash_bs) * count)
        ok = file_hash_cal(h, off, static_cast<uint32_t>(std::min<uint64_t>(uint64_t(hash_bs) * count, len - off))) == 0;
    uint8_t d[64];
    ok = ok && file_hash_get(h, mode, d, sizeof d) == 0;
    double s = secs_since(t0);
    file_hash_close(h);
    os_file_close(f);
    if (!ok)
        fprintf(stderr, "frame mode 0x%x failed: %s\n", mode, errp_str(&e));
    return ok ? len / s / 1e6 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 0) : 1024;
    std::string path = argc > 2 ? argv[2] : "/tmp/qx_hash_bench.bin";
    size_t len = mib << 20;
    {
        std::vector<uint8_t> chunk(1 << 20);
        // A xorshift generator with a fixed start gives the same bytes on each run. Its state
        // carries on from chunk to chunk, so the chunks differ. The start must not be 0, because
        // the generator would then yield zeros forever.
        uint32_t x = 12345;
        // The file is written anew even when its path came from the command line, so an existing
        // file there loses its contents.
        FILE *f = fopen(path.c_str(), "wb");
        if (!f) {
            perror(path.c_str());
            return 1;
        }
        for (size_t i = 0; i < mib; i++) {
            for (auto &b : chunk) {
                x ^= x << 13; x ^= x >> 17; x ^= x << 5;
                b = static_cast<uint8_t>(x);
            }
            fwrite(chunk.data(), 1, chunk.size(), f);
        }
        fclose(f);
    }
    struct row {
        const char *name, *peer_cmd;
        // A plain function pointer suffices because the lambdas in the table capture nothing. The
        // caller owns the returned object.
        feeder *(*make)();
        int sha_ext;    // -1: not applicable
    };
    const row rows[] = {
        {"md5", "md5sum", [] () -> feeder * { return new plain<pl_md5_ctx, pl_md5_init, pl_md5_update, pl_md5_final>; }, -1},
        {"sha1", "openssl dgst -sha1", [] () -> feeder * { return new plain<pl_sha1_ctx, pl_sha1_init, pl_sha1_update, pl_sha1_final>; }, 1},
        {"sha1 portable", "openssl dgst -sha1", [] () -> feeder * { return new plain<pl_sha1_ctx, pl_sha1_init, pl_sha1_update, pl_sha1_final>; }, 0},
        {"sha256", "openssl dgst -sha256", [] () -> feeder * { return new plain<pl_sha256_ctx, pl_sha256_init, pl_sha256_update, pl_sha256_final>; }, 1},
        {"sha256 portable", "sha256sum", [] () -> feeder * { return new plain<pl_sha256_ctx, pl_sha256_init, pl_sha256_update, pl_sha256_final>; }, 0},
        {"sha512", "openssl dgst -sha512", [] () -> feeder * { return new plain<pl_sha512_ctx, pl_sha512_init, pl_sha512_update, pl_sha512_final>; }, 1},
        {"sha512 portable", "openssl dgst -sha512", [] () -> feeder * { return new plain<pl_sha512_ctx, pl_sha512_init, pl_sha512_update, pl_sha512_final>; }, 0},
        {"sm3", "openssl dgst -sm3", [] () -> feeder * { return new plain<pl_sm3_ctx, pl_sm3_init, pl_sm3_update, pl_sm3_final>; }, -1},
        {"xxh3", "xxhsum -H2", [] () -> feeder * { return new xxh; }, -1},
    };
    printf("%zu MiB file %s; SHA extensions %s, AVX2+BMI2 %s\n", mib, path.c_str(), pl_hash_cpu_has_sha() ? "present" : "absent",
           pl_hash_cpu_has_avx2() ? "present" : "absent");
    printf("%-16s %10s %10s  %-22s %s\n", "digest", "ours MB/s", "peer MB/s", "peer", "ours/peer");
    for (const row &r : rows) {
        // The switch is global to the process. Rows with -1 leave it alone, and it goes back to 1
        // after each row so that a portable row does not slow the ones after it.
        if (r.sha_ext >= 0)
            pl_hash_set_sha_ext(r.sha_ext);
        peer(r.peer_cmd, path.c_str(), len);   // warm the page cache
        // Best of three runs each, alternating, so that a busy machine hurts
        // both sides alike.
        double o = 0, p = 0;
        for (int k = 0; k < 3; k++) {
            feeder *f = r.make();
            o = std::max(o, ours(*f, path.c_str(), len));
            delete f;
            p = std::max(p, peer(r.peer_cmd, path.c_str(), len));
        }
        printf("%-16s %10.0f %10.0f  %-22s %.2f\n", r.name, o, p, r.peer_cmd, p > 0 ? o / p : 0.0);
        fflush(stdout);
        pl_hash_set_sha_ext(1);
    }
    printf("\nhashing frame, steps of 32 x 1 MiB blocks\n");
    double seq = 0, par = 0, ossl = 0;
    for (int k = 0; k < 3; k++) {
        seq = std::max(seq, frame(FILE_HASH_SHA256, false, path.c_str(), len));
        par = std::max(par, frame(FILE_HASH_PSHA256, true, path.c_str(), len));
        ossl = std::max(ossl, peer("openssl dgst -sha256", path.c_str(), len));
    }
    printf("%-16s %10.0f %10.0f  %-22s %.2f\n", "frame sha256", seq, ossl, "openssl dgst -sha256", ossl > 0 ? seq / ossl : 0.0);
    // The peer column here is our own sequential frame, not another tool, so the ratio is the
    // speedup from the parallel mode: 6000 against 2000 MB/s prints 3.00.
    printf("%-16s %10.0f %10.0f  %-22s %.2f\n", "frame psha256", par, seq, "frame sha256", seq > 0 ? par / seq : 0.0);
    // Against the portable path the pool's scaling shows without the reads.
    pl_hash_set_sha_ext(0);
    double seq_p = 0, par_p = 0;
    for (int k = 0; k < 2; k++) {
        seq_p = std::max(seq_p, frame(FILE_HASH_SHA256, false, path.c_str(), len));
        par_p = std::max(par_p, frame(FILE_HASH_PSHA256, true, path.c_str(), len));
    }
    pl_hash_set_sha_ext(1);
    printf("%-16s %10.0f %10.0f  %-22s %.2f\n", "psha256 portable", par_p, seq_p, "sha256 portable", seq_p > 0 ? par_p / seq_p : 0.0);
    // The tool itself, when it was built beside this bench.
    char self[4096];
    // readlink does not terminate the string. Asking for one byte less than the buffer keeps
    // self[n] in range even when the path fills it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string qxdd;
    if (n > 0) {
        self[n] = 0;
        std::string dir(self);
        // Cuts the program name, so the path to the tool is taken relative to the directory of
        // this binary and not to the current directory.
        dir = dir.substr(0, dir.rfind('/'));
        qxdd = dir + "/../src/opt/qxdd/qxdd";
    }
    if (!qxdd.empty() && access(qxdd.c_str(), X_OK) == 0) {
        printf("\nqxdd hash_mode (whole tool)\n");
        const char *modes[][2] = {{"md5", "md5sum"}, {"sha1", "openssl dgst -sha1"}, {"sha256", "openssl dgst -sha256"},
                                  {"sha512", "openssl dgst -sha512"}, {"sm3", "openssl dgst -sm3"}, {"xxh3", "xxhsum -H2"},
                                  {"psha256", "openssl dgst -sha256"}};
        for (auto &m : modes) {
            // The trailing "if=" makes peer() attach the path directly, as in if='/tmp/x'. Both
            // sides go through peer(), so each pays for a shell and a process start.
            std::string cmd = qxdd + " hash_mode=" + m[0] + " if=";
            double o = 0, p = 0;
            for (int k = 0; k < 3; k++) {
                o = std::max(o, peer(cmd, path.c_str(), len));
                p = std::max(p, peer(m[1], path.c_str(), len));
            }
            std::string name = std::string("qxdd ") + m[0];
            printf("%-16s %10.0f %10.0f  %-22s %.2f\n", name.c_str(), o, p, m[1], p > 0 ? o / p : 0.0);
            fflush(stdout);
        }
    }
    // Only the file at the default path is removed; one named by the user stays.
    if (argc <= 2)
        unlink(path.c_str());
    return 0;
}
