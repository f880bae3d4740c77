// Damaged and truncated images of every library-backed format: open and read
// give data or a clean error through the block layer, never a crash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libpal/libpal.h"
#include "support/tmp_dir.h"
#include "support/test_data.h"

// libewf 20140813 drops the chunk buffer of a chunk it fails to read; the
// leak is the library's own and is known here so that ours still show.
extern "C" const char *__lsan_default_suppressions() { return "leak:libewf_chunk_data_initialize\n"; }

namespace {

using Bytes = std::vector<uint8_t>;

bool sh(const std::string &cmd) {
    int st = 0;
    qxtest::run_capture(cmd + " >/dev/null 2>&1", &st);
    return st == 0;
}

Bytes slurp(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void spill(const std::string &p, const Bytes &b) {
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Opens and reads the image in a few places; only the outcome's shape is checked.
void try_image(const std::string &name, std::mt19937 &rng) {
    errp_t e{};
    bd_dev *d = bd_open2s(name.c_str(), 0x8081, nullptr, &e);
    if (!d) {
        EXPECT_LT(e.code, 0) << name;
        EXPECT_STRNE(errp_str(&e), "") << name;
        return;
    }
    int64_t size = bd_get_size(d);
    Bytes buf(200000);
    for (int i = 0; i < 6 && size > 0; i++) {
        int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(size));
        int64_t n = bd_pread(d, buf.data(), buf.size(), off);
        EXPECT_TRUE(n >= -1 && n <= static_cast<int64_t>(buf.size())) << name;
        if (n < 0) {
            EXPECT_STRNE(bd_errstr(d), "") << name;
        }
    }
    bd_close(d);
}

TEST(BdSmifDamage, DamagedImagesGiveDataOrCleanErrors) {
    pl_init();
    bd_init();
    qxtest::TmpDir dir;
    Bytes src = qxtest::pattern(1 << 20, 5);
    src.resize(2 << 20, 0);
    spill(dir.file("src.raw"), src);
    struct {
        const char *name;
        std::string make;
    } fmts[] = {
        {"a.vmdk", "qemu-img convert -f raw -O vmdk src.raw a.vmdk"},
        {"s.vmdk", "qemu-img convert -f raw -O vmdk -o subformat=streamOptimized src.raw s.vmdk"},
        {"a.vhd", "qemu-img convert -f raw -O vpc src.raw a.vhd"},
        {"a.vhdx", "qemu-img convert -f raw -O vhdx src.raw a.vhdx"},
        {"a.qcow2", "qemu-img convert -f raw -O qcow2 src.raw a.qcow2"},
        {"a.qcow", "qemu-img convert -f raw -O qcow src.raw a.qcow"},
        {"e.E01", "ewfacquire -u -q -t e -c best src.raw"},
    };
    std::mt19937 rng(4321);
    for (const auto &f : fmts) {
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(sh("cd " + dir.path() + " && " + f.make));
        Bytes good = slurp(dir.file(f.name));
        ASSERT_FALSE(good.empty());
        // The intact image goes: a damaged copy must read from itself (a
        // VMDK's descriptor still names the original).
        ASSERT_EQ(unlink(dir.file(f.name).c_str()), 0);
        std::string bad = dir.file(std::string("bad_") + f.name);
        for (int round = 0; round < 40; round++) {
            Bytes img = good;
            int flips = 1 + static_cast<int>(rng() % 8);
            for (int i = 0; i < flips; i++) {
                // Most damage in the metadata near the start, some anywhere.
                size_t span = rng() % 3 ? std::min<size_t>(img.size(), 4096) : img.size();
                img[rng() % span] = static_cast<uint8_t>(rng());
            }
            if (round % 4 == 3) img.resize(rng() % img.size());
            spill(bad, img);
            try_image(bad, rng);
        }
        // The image cut in half, inside a cluster, to whole clusters, and to
        // nothing.
        spill(bad, Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)));
        try_image(bad, rng);
        for (size_t c = 1; c <= 4; c++) {
            size_t cut = std::min(good.size(), c * 65536 + (c % 2 ? 1000 : 0));
            spill(bad, Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
            try_image(bad, rng);
        }
        spill(bad, Bytes());
        try_image(bad, rng);
    }
    // Split raw whose second piece is gone, and a junk Expert Witness file.
    ASSERT_TRUE(sh("cd " + dir.path() + " && split -b 1M -d -a 3 src.raw p."));
    ASSERT_EQ(unlink(dir.file("p.001").c_str()), 0);
    try_image(dir.file("p.000"), rng);
    spill(dir.file("junk.e01"), Bytes(5000, 0x41));
    try_image(dir.file("junk.e01"), rng);
}

}  // namespace
