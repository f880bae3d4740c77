// The VDI library against qemu-img: images it makes read as their source,
// blocks this library writes read back through qemu-img, and damaged or
// truncated images give errors, never a crash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libpal/libpal.h"
#include "libvdi/libvdi.h"
#include "support/tmp_dir.h"
#include "support/test_data.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qxtest::run_capture;

constexpr uint64_t kMiB = 1 << 20;

bool sh(const std::string &cmd) {
    int st = 0;
    run_capture(cmd + " >/dev/null 2>&1", &st);
    return st == 0;
}

bool write_at(const std::string &p, const void *data, size_t len, uint64_t off) {
    FILE *f = fopen(p.c_str(), "r+b");
    if (!f) f = fopen(p.c_str(), "w+b");
    if (!f) return false;
    bool ok = fseeko(f, static_cast<off_t>(off), SEEK_SET) == 0 && fwrite(data, 1, len, f) == len;
    return fclose(f) == 0 && ok;
}

Bytes read_at(const std::string &p, size_t len, uint64_t off) {
    Bytes b(len);
    FILE *f = fopen(p.c_str(), "rb");
    if (!f) return {};
    fseeko(f, static_cast<off_t>(off), SEEK_SET);
    b.resize(fread(b.data(), 1, len, f));
    fclose(f);
    return b;
}

uint32_t le32(const Bytes &b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; }

Bytes vdi_read_at(vdi_handle *h, uint64_t off, size_t len) {
    Bytes b(len);
    if (vdi_seek(h, static_cast<int64_t>(off), 0) < 0) return {};
    int64_t n = vdi_read(h, b.data(), len);
    b.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return b;
}

class Vdi : public ::testing::Test {
  protected:
    qxtest::TmpDir dir;
    void SetUp() override { pl_init(); }
    std::string f(const std::string &n) const { return dir.file(n); }
};

TEST_F(Vdi, QemuImageReadsAsItsSourceWithFreeBlocksAsZeros) {
    // Blocks 0-1 data, 2 zero (left free by qemu-img), 3 data with a short
    // last block: the disk is 3.5 MiB + 4 KiB.
    Bytes src = qxtest::pattern(2 * kMiB, 3);
    src.resize(3 * kMiB, 0);
    Bytes tail = qxtest::pattern(kMiB / 2 + 4096, 4);
    src.insert(src.end(), tail.begin(), tail.end());
    ASSERT_TRUE(write_at(f("src.raw"), src.data(), src.size(), 0));
    ASSERT_TRUE(sh("qemu-img convert -f raw -O vdi " + f("src.raw") + " " + f("a.vdi")));
    Bytes hdr = read_at(f("a.vdi"), 512, 0);
    ASSERT_EQ(le32(hdr, 384), 4u);
    ASSERT_EQ(le32(hdr, 388), 3u);  // the zero block holds no data

    errp_t e{};
    vdi_handle *h = vdi_open(f("a.vdi").c_str(), 0x1, &e);
    ASSERT_NE(h, nullptr) << errp_str(&e);
    ASSERT_EQ(vdi_get_size(h), static_cast<int64_t>(src.size()));
    // Whole disk in pieces that cross block boundaries.
    Bytes got;
    for (uint64_t off = 0; off < src.size(); off += 700000) {
        size_t n = std::min<uint64_t>(700000, src.size() - off);
        Bytes b = vdi_read_at(h, off, n);
        ASSERT_EQ(b.size(), n) << errp_str(&e);
        got.insert(got.end(), b.begin(), b.end());
    }
    EXPECT_TRUE(got == src);
    // Positions: past the end and negative give -1 and leave the position.
    EXPECT_EQ(vdi_seek(h, 100, 0), 100);
    EXPECT_EQ(vdi_seek(h, static_cast<int64_t>(src.size()), 0), -1);
    EXPECT_EQ(vdi_seek(h, -200, 1), -1);
    EXPECT_EQ(vdi_seek(h, 50, 1), 150);
    EXPECT_EQ(vdi_seek(h, -1, 2), static_cast<int64_t>(src.size()) - 1);
    EXPECT_EQ(vdi_close(h), 0);
}

TEST_F(Vdi, StaticImageReads) {
    Bytes src = qxtest::pattern(3 * kMiB, 9);
    ASSERT_TRUE(write_at(f("src.raw"), src.data(), src.size(), 0));
    ASSERT_TRUE(sh("qemu-img convert -f raw -O vdi -o static=on " + f("src.raw") + " " + f("s.vdi")));
    errp_t e{};
    vdi_handle *h = vdi_open(f("s.vdi").c_str(), 0x1, &e);
    ASSERT_NE(h, nullptr) << errp_str(&e);
    EXPECT_TRUE(vdi_read_at(h, 0, src.size()) == src);
    vdi_close(h);
}

// An 8 GiB disk whose map sends block 7000 to data block 4500, which lies
// past 4 GiB in the (sparse) file: positions and file offsets need 64 bits.
TEST_F(Vdi, BlocksBeyondFourGibReadFromTheirTrueOffsets) {
    ASSERT_TRUE(sh("qemu-img create -f vdi " + f("big.vdi") + " 8G"));
    Bytes hdr = read_at(f("big.vdi"), 512, 0);
    uint32_t off_blocks = le32(hdr, 340), off_data = le32(hdr, 344);
    ASSERT_EQ(le32(hdr, 384), 8192u);
    uint32_t entry = 4500, allocated = 4501;
    ASSERT_TRUE(write_at(f("big.vdi"), &entry, 4, off_blocks + 7000 * 4));
    ASSERT_TRUE(write_at(f("big.vdi"), &allocated, 4, 388));
    Bytes blk = qxtest::pattern(kMiB, 11);
    ASSERT_TRUE(write_at(f("big.vdi"), blk.data(), blk.size(), off_data + uint64_t(entry) * kMiB));

    errp_t e{};
    vdi_handle *h = vdi_open(f("big.vdi").c_str(), 0x1, &e);
    ASSERT_NE(h, nullptr) << errp_str(&e);
    EXPECT_EQ(vdi_get_size(h), int64_t(8) << 30);
    EXPECT_TRUE(vdi_read_at(h, 7000 * kMiB, kMiB) == blk);
    // The block below it is free.
    EXPECT_TRUE(vdi_read_at(h, 6999 * kMiB, kMiB) == Bytes(kMiB, 0));
    // A read of 64 KiB from 512 bytes before the end stops at the end.
    Bytes b(65536);
    ASSERT_EQ(vdi_seek(h, (int64_t(8) << 30) - 512, 0), (int64_t(8) << 30) - 512);
    EXPECT_EQ(vdi_read(h, b.data(), 512), 512);
    vdi_close(h);

    // qemu-img reads the same block at the same place.
    ASSERT_TRUE(sh("qemu-img convert -O raw " + f("big.vdi") + " " + f("big.raw")));
    EXPECT_TRUE(read_at(f("big.raw"), kMiB, 7000 * kMiB) == blk);
}

// 3000 map entries: three pages, the last one 3808 bytes long. Writes to
// the first and the last block allocate them; qemu-img reads them back.
TEST_F(Vdi, WrittenBlocksReadBackThroughQemu) {
    ASSERT_TRUE(sh("qemu-img create -f vdi " + f("w.vdi") + " 3000M"));
    errp_t e{};
    vdi_handle *h = vdi_open(f("w.vdi").c_str(), 0x4, &e);
    ASSERT_NE(h, nullptr) << errp_str(&e);
    Bytes a = qxtest::pattern(5000, 21), z = qxtest::pattern(kMiB + 4096, 22);
    ASSERT_EQ(vdi_seek(h, 1000, 0), 1000);
    ASSERT_EQ(vdi_write(h, a.data(), a.size()), static_cast<int64_t>(a.size()));
    // From 4 KiB before block 2999 over its whole length to the disk end.
    ASSERT_EQ(vdi_seek(h, 2998 * kMiB + kMiB - 4096, 0), static_cast<int64_t>(2998 * kMiB + kMiB - 4096));
    ASSERT_EQ(vdi_write(h, z.data(), z.size()), static_cast<int64_t>(z.size()));
    EXPECT_EQ(vdi_seek(h, 0, 1), -1);  // the position is now the disk end
    // A write at the end writes nothing.
    ASSERT_EQ(vdi_write(h, a.data(), 10), 0);
    EXPECT_TRUE(vdi_read_at(h, 1000, a.size()) == a);
    EXPECT_EQ(vdi_close(h), 0);

    Bytes hdr = read_at(f("w.vdi"), 512, 0);
    EXPECT_EQ(le32(hdr, 388), 3u);
    int st = 0;
    std::string chk = run_capture("qemu-img check " + f("w.vdi") + " 2>&1", &st);
    EXPECT_EQ(st, 0) << chk;
    ASSERT_TRUE(sh("qemu-img convert -O raw " + f("w.vdi") + " " + f("w.raw")));
    EXPECT_TRUE(read_at(f("w.raw"), a.size(), 1000) == a);
    EXPECT_TRUE(read_at(f("w.raw"), z.size(), 2999 * kMiB - 4096) == z);
    Bytes gap = read_at(f("w.raw"), kMiB, 1500 * kMiB);
    EXPECT_TRUE(gap == Bytes(kMiB, 0));

    // And this library reads its own blocks after reopening.
    h = vdi_open(f("w.vdi").c_str(), 0x1, &e);
    ASSERT_NE(h, nullptr) << errp_str(&e);
    EXPECT_TRUE(vdi_read_at(h, 2999 * kMiB - 4096, z.size()) == z);
    vdi_close(h);
}

TEST_F(Vdi, BadHeadersAndTruncatedDataAreErrors) {
    Bytes src = qxtest::pattern(2 * kMiB, 5);
    ASSERT_TRUE(write_at(f("src.raw"), src.data(), src.size(), 0));
    ASSERT_TRUE(sh("qemu-img convert -f raw -O vdi " + f("src.raw") + " " + f("good.vdi")));
    Bytes good = read_at(f("good.vdi"), 4 * kMiB, 0);

    struct {
        const char *what;
        size_t at;
        uint32_t value;
    } cases[] = {
        {"signature", 64, 0xBEDA107E},
        {"block size 0", 376, 0},
        {"odd block size", 376, 1000},
        {"huge block size", 376, 0x80000000u},
        {"block count below disk", 384, 1},
        {"map past the end", 340, 0x7FFFFFF0u},
        {"allocated above count", 388, 99},
        {"differencing image", 76, 4},
        {"parent named", 424 + 12, 0x5a},
    };
    for (const auto &c : cases) {
        Bytes img = good;
        memcpy(img.data() + c.at, &c.value, 4);
        ASSERT_TRUE(write_at(f("bad.vdi"), img.data(), img.size(), 0));
        errp_t e{};
        vdi_handle *h = vdi_open(f("bad.vdi").c_str(), 0x1, &e);
        EXPECT_EQ(h, nullptr) << c.what;
        if (h) vdi_close(h);
        EXPECT_EQ(e.code, VERR_INVALID_FILE_HEAD) << c.what << ": " << errp_str(&e);
        unlink(f("bad.vdi").c_str());
    }
    {
        errp_t e{};
        ASSERT_TRUE(write_at(f("short.vdi"), good.data(), 300, 0));
        EXPECT_EQ(vdi_open(f("short.vdi").c_str(), 0x1, &e), nullptr);
        EXPECT_EQ(e.code, VERR_INVALID_FILE_HEAD);
        e = errp_t{};
        EXPECT_EQ(vdi_open(f("none.vdi").c_str(), 0x1, &e), nullptr);
        EXPECT_LT(e.code, 0);
    }
    // Data cut off in the second block: the first reads, the second fails.
    {
        uint32_t off_data = le32(good, 344);
        ASSERT_TRUE(write_at(f("cut.vdi"), good.data(), off_data + kMiB + 1000, 0));
        errp_t e{};
        vdi_handle *h = vdi_open(f("cut.vdi").c_str(), 0x1, &e);
        ASSERT_NE(h, nullptr) << errp_str(&e);
        EXPECT_TRUE(vdi_read_at(h, 0, kMiB) == Bytes(src.begin(), src.begin() + kMiB));
        Bytes b(kMiB);
        ASSERT_EQ(vdi_seek(h, kMiB, 0), int64_t(kMiB));
        EXPECT_EQ(vdi_read(h, b.data(), b.size()), -1);
        EXPECT_NE(std::string(errp_str(&e)).find("truncated"), std::string::npos) << errp_str(&e);
        vdi_close(h);
    }
    // A map entry beyond the block count.
    {
        Bytes img = good;
        uint32_t bogus = 77;
        memcpy(img.data() + le32(good, 340) + 4, &bogus, 4);
        ASSERT_TRUE(write_at(f("map.vdi"), img.data(), img.size(), 0));
        errp_t e{};
        vdi_handle *h = vdi_open(f("map.vdi").c_str(), 0x1, &e);
        ASSERT_NE(h, nullptr) << errp_str(&e);
        Bytes b(4096);
        ASSERT_EQ(vdi_seek(h, kMiB, 0), int64_t(kMiB));
        EXPECT_EQ(vdi_read(h, b.data(), b.size()), -1);
        EXPECT_EQ(e.code, VERR_INVALID_FILE_HEAD) << errp_str(&e);
        vdi_close(h);
    }
}

// Random damage to the header, the map and the file length: every open
// and read ends with a result, never a crash (run under the sanitizers).
TEST_F(Vdi, RandomDamageNeverCrashes) {
    Bytes src = qxtest::pattern(3 * kMiB, 6);
    ASSERT_TRUE(write_at(f("src.raw"), src.data(), src.size(), 0));
    ASSERT_TRUE(sh("qemu-img convert -f raw -O vdi " + f("src.raw") + " " + f("good.vdi")));
    Bytes good = read_at(f("good.vdi"), 4 * kMiB, 0);
    std::mt19937 rng(1234);
    Bytes buf(kMiB + 777);
    for (int round = 0; round < 300; round++) {
        Bytes img = good;
        int flips = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < flips; i++) {
            // Mostly the header fields and the map; sometimes anywhere.
            size_t at = rng() % 4 == 0 ? rng() % img.size() : 320 + rng() % 300;
            img[at] = static_cast<uint8_t>(rng());
        }
        if (rng() % 3 == 0) img.resize(rng() % img.size());
        std::string p = f("fz.vdi");
        unlink(p.c_str());
        if (!img.empty()) ASSERT_TRUE(write_at(p, img.data(), img.size(), 0));
        else ASSERT_TRUE(write_at(p, "", 0, 0));
        errp_t e{};
        vdi_handle *h = vdi_open(p.c_str(), 0x1, &e);
        if (!h) {
            EXPECT_LT(e.code, 0);
            continue;
        }
        int64_t size = vdi_get_size(h);
        for (int r = 0; r < 8 && size > 0; r++) {
            int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(size));
            if (vdi_seek(h, off, 0) != off) continue;
            size_t len = std::min<uint64_t>(buf.size(), static_cast<uint64_t>(size - off));
            int64_t n = vdi_read(h, buf.data(), len);
            EXPECT_TRUE(n == -1 || n == static_cast<int64_t>(len));
        }
        vdi_close(h);
    }
}

}  // namespace
