// The block index of images we write: trailer contents, slots for block
// lengths that do not divide the spacing, and random reads through it.
#include "qxz_test_util.h"

using namespace qxt;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

// Block k holds its number in its first 8 bytes, zeros elsewhere: gigabytes
// of image in little disk space, and every block tells where it came from.
void fill_block(Bytes &b, uint64_t k) {
    memset(b.data(), 0, b.size());
    memcpy(b.data(), &k, 8);
}

// bs=3M: the interval is 126 MiB, not 128 MiB, so a 12 GB image has more
// index entries than a slot count taken from 128 MiB would hold.
TEST(QxzIndex, BlockLengthNotDividingTheSpacing) {
    TmpDir d;
    std::string img = d.file("big.qxz");
    const uint32_t bl = 3 << 20;
    const uint64_t blocks = 4000;  // 11.7 GiB
    errp_t e{};
    qxz_handle *h = qxz_open(img.c_str(), kOutNew, &e);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qxz_set_block_len(h, bl), 0);
    Bytes b(bl);
    for (uint64_t k = 0; k < blocks; k++) {
        fill_block(b, k);
        ASSERT_EQ(qxz_pwrite(h, -1, b.data(), static_cast<int>(bl)), static_cast<int>(bl)) << k;
    }
    ASSERT_EQ(qxz_woff_cache_write_to_file(h), 0) << errp_str(&e);
    qxz_close(h);
    EXPECT_FALSE(exists(img + "_off"));

    const uint64_t interval = 42ull * bl;
    const uint64_t entries = (blocks * bl - 1) / interval;  // records at (k+1) * interval
    if (have_py_lz4()) {
        std::string info = ref_info(img);
        ASSERT_FALSE(info.empty());
        EXPECT_NE(info.find("\"interval\": " + std::to_string(interval)), std::string::npos) << info;
        size_t commas = static_cast<size_t>(std::count(info.begin() + static_cast<long>(info.find("\"trailer\"")),
                                                      info.begin() + static_cast<long>(info.find(']', info.find("\"trailer\""))),
                                                      ','));
        EXPECT_EQ(commas + 1, entries);
    }

    h = qxz_open(img.c_str(), kIn, &e);
    ASSERT_NE(h, nullptr) << errp_str(&e);
    EXPECT_EQ(h->index.used, entries + 1);
    std::mt19937 rng(7);
    Bytes r(bl);
    for (int i = 0; i < 60; i++) {
        uint64_t k = i == 0 ? blocks - 1 : i == 1 ? 42 : rng() % blocks;
        uint64_t within = rng() % 16;
        ASSERT_EQ(qxz_pread(h, static_cast<int64_t>(k * bl), r.data(), static_cast<int>(bl)), static_cast<int>(bl)) << k;
        uint64_t got;
        memcpy(&got, r.data(), 8);
        EXPECT_EQ(got, k);
        uint8_t one;
        ASSERT_EQ(qxz_pread(h, static_cast<int64_t>(k * bl + 8 + within), &one, 1), 1);
        EXPECT_EQ(one, 0);
    }
    qxz_close(h);
}

// An image that is read while being written uses its companion as index.
TEST(QxzIndex, CompanionServesReadsDuringWrite) {
    TmpDir d;
    std::string img = d.file("w.qxz");
    const uint32_t bl = 1 << 20;
    errp_t e{};
    qxz_handle *w = qxz_open(img.c_str(), kOutNew, &e);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(qxz_set_block_len(w, bl), 0);
    Bytes b(bl);
    for (uint64_t k = 0; k < 300; k++) {
        fill_block(b, k);
        ASSERT_EQ(qxz_pwrite(w, -1, b.data(), static_cast<int>(bl)), static_cast<int>(bl));
    }
    qxz_close(w);  // stopped without finish: file_len written, companion kept
    ASSERT_TRUE(exists(img + "_off"));
    EXPECT_EQ(fsize(img + "_off"), 16 + 2 * 8);

    errp_t er{};
    qxz_handle *r = qxz_open(img.c_str(), kIn, &er);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->index.used, 3u);
    for (uint64_t k : {299ull, 128ull, 256ull, 127ull, 0ull}) {
        ASSERT_EQ(qxz_pread(r, static_cast<int64_t>(k * bl), b.data(), static_cast<int>(bl)), static_cast<int>(bl));
        uint64_t got;
        memcpy(&got, b.data(), 8);
        EXPECT_EQ(got, k);
    }
    qxz_close(r);
}

}  // namespace
