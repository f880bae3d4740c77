// Fuzz target of the qxz header, trailer and record parsers. Each input is
// written as an image file, opened for reading and read block by block, raw
// and unpacked; then opened for appending, appended to and finished.
//
// Built here as a plain program that mutates a few seed images for a given
// time:  bench_fuzz_qxz [seconds]
// With clang and libFuzzer (the functions below are the libFuzzer entry):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -DQX_LIBFUZZER
//     -Isrc/lib bench/fuzz_qxz.cpp src/lib/libqxz/*.cpp src/lib/libpack/*.cpp
//     build/release/src/lib/libpal/libplatform.a -llz4 -lxxhash -o fuzz_qxz   (one command)
//   ./fuzz_qxz -max_total_time=60
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/libpal.h"
#include "libqxz/libqxz.h"

namespace {

std::string g_path;

void write_all(const std::string &p, const uint8_t *d, size_t n) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    if (n && write(fd, d, n) != static_cast<ssize_t>(n))
        fprintf(stderr, "short write\n");
    close(fd);
}

void one(const uint8_t *data, size_t size) {
    write_all(g_path, data, size);
    unlink((g_path + "_off").c_str());
    std::vector<uint8_t> buf(3 * 65536 + 64);
    for (uint32_t fl : {0x81u, 0x1cu}) {
        errp_t e{};
        qxz_handle *h = qxz_open(g_path.c_str(), fl, &e);
        if (!h)
            continue;
        uint32_t bl = qxz_get_block_len(h);
        int64_t size_l = qxz_size(h);
        // Keep block buffers small: a header may ask for 1 GiB blocks.
        if (bl <= 65536 && fl == 0x81) {
            int steps = 0;
            for (int64_t off = 0; off < size_l && steps < 64; off += bl, steps++) {
                uint32_t zl = 0;
                qxz_preadz(h, off, buf.data(), static_cast<int>(buf.size()), &zl);
                if (qxz_pread(h, off + (steps % 3), buf.data(), static_cast<int>(bl)) < 0)
                    break;
            }
            qxz_pread(h, size_l - 1, buf.data(), 1);
        }
        if (bl <= 65536 && fl == 0x1c) {
            memset(buf.data(), 0x61, bl);
            qxz_pwrite(h, -1, buf.data(), static_cast<int>(bl));
            qxz_woff_cache_write_to_file(h);
        }
        qxz_close(h);
    }
}

void setup() {
    static bool done = false;
    if (done)
        return;
    done = true;
    pl_init();
    log2_ctx_get(nullptr)->level = LOG2_CRIT;  // quiet: the parsers log every damage they meet
    char t[] = "/tmp/qx_fuzz_XXXXXX";
    g_path = std::string(mkdtemp(t)) + "/f.qxz";
}

// A small valid image with a trailer (block 512, interval 1024) to mutate.
std::vector<uint8_t> seed_image(unsigned seed, uint32_t pack) {
    std::string p = g_path + ".seed";
    unlink(p.c_str());
    errp_t e{};
    qxz_handle *h = qxz_open(p.c_str(), 0x2c, &e);
    qxz_set_pack_type(h, pack);
    qxz_set_block_len(h, 512);
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(512);
    for (int k = 0; k < 9; k++) {
        for (auto &c : b)
            c = static_cast<uint8_t>(k % 2 ? rng() : rng() % 4);
        qxz_pwrite(h, -1, b.data(), k == 8 ? 100 : 512);
    }
    qxz_woff_cache_write_to_file(h);
    qxz_close(h);
    FILE *f = fopen(p.c_str(), "rb");
    std::vector<uint8_t> out;
    int c;
    while (f && (c = fgetc(f)) != EOF)
        out.push_back(static_cast<uint8_t>(c));
    if (f)
        fclose(f);
    // The writer uses a 128 MiB interval; make it 1024 so that a trailer of
    // this small image would be meaningful to mutate into.
    if (out.size() >= 64) {
        uint32_t ocs = 1024;
        memcpy(out.data() + 32, &ocs, 4);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setup();
    one(data, size);
    return 0;
}

#ifndef QX_LIBFUZZER
int main(int argc, char **argv) {
    setup();
    double secs = argc > 1 ? atof(argv[1]) : 10;
    std::vector<std::vector<uint8_t>> seeds = {seed_image(1, 1), seed_image(2, 0)};
    std::mt19937 rng(99);
    auto t0 = std::chrono::steady_clock::now();
    long runs = 0;
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < secs) {
        std::vector<uint8_t> b = seeds[rng() % seeds.size()];
        int edits = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < edits && !b.empty(); k++) {
            size_t at = rng() % 3 == 0 ? rng() % std::min<size_t>(64, b.size()) : rng() % b.size();
            switch (rng() % 4) {
            case 0:
                b[at] = static_cast<uint8_t>(rng());
                break;
            case 1:
                b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 2:
                b.resize(rng() % b.size());
                break;
            default: {
                uint32_t v = rng() % 2 ? 0x80000000u | (rng() % 4096) : rng() % 2048;
                if (at + 4 <= b.size())
                    memcpy(b.data() + (at & ~size_t(3)), &v, 4);
            }
            }
        }
        one(b.data(), b.size());
        runs++;
    }
    printf("%ld runs in %.0f s, no crash\n", runs, secs);
    return 0;
}
#endif
