/*
 * Drives the qxz image library through its handle calls and checks the results against the source
 * bytes, the header fields, the files on disk and the error codes. A writing test opens a new
 * image, fixes the block length before or with the first block, appends blocks at the tail, writes
 * out the offset cache, closes, and reads the image back to compare. The error record given to
 * qxz_open stays tied to the handle: later calls on that handle report through it, so it has to
 * outlive the handle. Each test works in its own temporary directory and shares no image with
 * another.
 */
#include "libqxz/libqxz.h"

#include <signal.h>
#include <sys/resource.h>

#include "libpack/pack_ex.h"
#include "qxz_test_util.h"

using namespace qxt;

namespace {

// Registered during static initialisation, because GoogleTest needs its environments before
// RUN_ALL_TESTS starts. GoogleTest owns the object and deletes it, so nothing here may.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

constexpr uint32_t kBl = 64 * 1024;

// Decodes the header straight from the file's bytes, without a qxz handle, so it also works while
// another handle is still writing the image. The fourth magic byte decides the flag handed to the
// decoder. A file under 64 bytes gives an all-zero header, which then fails the caller's
// comparisons instead of reading past the buffer.
qxz_header head_of(const std::string &p) {
    Bytes b = read_file(p);
    qxz_header h{};
    if (b.size() >= 64)
        qxz_head_decode(b.data(), b[3] == '1', &h);
    return h;
}

// Round trips of every size class and kind of data, checked three ways: our
// reader, the reference reader, and the header and files left behind.
TEST(QxzImage, RoundTrip) {
    TmpDir d;
    struct Case {
        size_t size;
        Kind kind;
        uint32_t bl;
    } cases[] = {
        {0, Kind::Random, kBl},
        {1, Kind::Random, kBl},
        {kBl, Kind::Random, kBl},
        {kBl + 1, Kind::Mixed, kBl},
        {3 * kBl + 100, Kind::Zeros, kBl},
        {3 * 0x100000 + 100, Kind::Mixed, 0x100000},
        {5 * 4096, Kind::Random, 4096},
        {1000, Kind::Mixed, 3},  // tiny blocks: record padding of every length
    };
    bool ref = have_py_lz4();
    int i = 0;
    for (const auto &c : cases) {
        for (uint32_t pack : {1u, 0u}) {
            SCOPED_TRACE(testing::Message() << "size " << c.size << " bl " << c.bl << " pack " << pack);
            std::string img = d.file("t" + std::to_string(i++) + ".qxz");
            // The name above has already advanced i, so t0.qxz gets seed 1, and each image has its
            // own name and seed.
            Bytes src = pattern(c.size, c.kind, static_cast<unsigned>(i));
            make_image(img, src, c.bl, pack);
            EXPECT_FALSE(exists(img + "_off"));
            EXPECT_EQ(read_image(img), src);
            // An empty source leaves a file of zero bytes, without even a header, so there are no
            // fields to compare.
            if (c.size) {
                qxz_header h = head_of(img);
                EXPECT_EQ(memcmp(h.magic, "QXZ0", 4), 0);
                EXPECT_EQ(h.file_len, static_cast<int64_t>(c.size));
                EXPECT_EQ(h.block_len, c.bl);
                EXPECT_EQ(h.pack_type, pack);
                EXPECT_EQ(h.sector_size, 512u);
                EXPECT_EQ(h.off_cache_size, 0x8000000u);
                EXPECT_EQ(h.major_ver, 1);
            } else {
                EXPECT_EQ(fsize(img), 0);
            }
            if (ref) {
                ASSERT_EQ(ref_read(img, img + ".out"), 0);
                EXPECT_EQ(read_file(img + ".out"), src);
            }
        }
    }
}

TEST(QxzImage, ShortLastBlockMakesImageReadOnly) {
    TmpDir d;
    std::string img = d.file("a.qxz");
    const uint32_t bl = 0x100000;
    Bytes src = pattern(3 * bl + 100, Kind::Mixed);
    errp_t e{};
    qxz_handle *h = qxz_open(img.c_str(), kOutNew, &e);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qxz_is_new(h), 1);
    ASSERT_EQ(qxz_set_block_len(h, bl), 0);
    // The type changes from 2 to 5 once the 100-byte tail block is in: a short block can only be
    // the last one, so the handle takes no further data.
    EXPECT_EQ(qxz_get_type(h), 2);
    append(h, src, bl);
    EXPECT_EQ(qxz_get_type(h), 5);
    // The header holds the length as soon as the short block is written.
    EXPECT_EQ(head_of(img).file_len, static_cast<int64_t>(3 * bl + 100));
    EXPECT_EQ(qxz_pwrite(h, -1, src.data(), 10), -1);
    EXPECT_EQ(e.code, -113);
    // Refusing new data does not stop the handle from finishing: sync and the offset cache write
    // still succeed.
    EXPECT_TRUE(qxz_sync(h));
    EXPECT_EQ(qxz_woff_cache_write_to_file(h), 0);
    qxz_close(h);

    // A fresh handle has to find the short last block from the file itself, since nothing is
    // carried over from the closed one.
    h = qxz_open(img.c_str(), kOutResume, &e);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qxz_get_type(h), 5);
    EXPECT_EQ(qxz_pwrite(h, -1, src.data(), 10), -1);
    EXPECT_EQ(e.code, -113);
    qxz_close(h);
    EXPECT_EQ(read_image(img), src);
}

TEST(QxzImage, ReadsAtAndAcrossTheEnd) {
    TmpDir d;
    std::string img = d.file("a.qxz");
    Bytes src = pattern(2 * kBl + 30, Kind::Random);
    make_image(img, src, kBl);
    errp_t e{};
    qxz_handle *h = qxz_open(img.c_str(), kIn, &e);
    ASSERT_NE(h, nullptr);
    uint8_t b[64];
    int64_t len = static_cast<int64_t>(src.size());
    EXPECT_EQ(qxz_pread(h, len, b, 10), 0);
    EXPECT_EQ(qxz_pread(h, len + 100, b, 10), 0);
    ASSERT_EQ(qxz_pread(h, len - 4, b, 10), 4);
    EXPECT_EQ(memcmp(b, src.data() + len - 4, 4), 0);
    // Reads that straddle a block boundary, and reads at the current offset.
    ASSERT_EQ(qxz_pread(h, kBl - 20, b, 40), 40);
    EXPECT_EQ(memcmp(b, src.data() + kBl - 20, 40), 0);
    EXPECT_EQ(qxz_get_offset(h), kBl + 20);
    ASSERT_EQ(qxz_pread(h, -1, b, 8), 8);
    EXPECT_EQ(memcmp(b, src.data() + kBl + 20, 8), 0);
    EXPECT_EQ(qxz_set_offset(h, 5), 0);
    ASSERT_EQ(qxz_pread(h, -1, b, 3), 3);
    EXPECT_EQ(memcmp(b, src.data() + 5, 3), 0);
    qxz_close(h);
}

TEST(QxzImage, OnlyTailWrites) {
    TmpDir d;
    std::string img = d.file("a.qxz");
    errp_t e{};
    qxz_handle *h = qxz_open(img.c_str(), kOutNew, &e);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qxz_set_block_len(h, 4096), 0);
    Bytes b = pattern(4096, Kind::Random);
    // Offset 0 is accepted only because the image is empty. Afterwards the tail is at 4096, so 0
    // would overwrite and 8192 would leave a gap; both are refused.
    ASSERT_EQ(qxz_pwrite(h, 0, b.data(), 4096), 4096);
    EXPECT_EQ(qxz_pwrite(h, 0, b.data(), 4096), -1);
    EXPECT_EQ(e.code, -2);
    EXPECT_STREQ(errp_str(&e), "Only supports tail write data");
    EXPECT_EQ(qxz_pwrite(h, 8192, b.data(), 4096), -1);
    EXPECT_EQ(qxz_pwrite(h, -1, b.data(), 4097), -1);  // longer than a block
    EXPECT_EQ(qxz_set_offset(h, 8192), -1);
    EXPECT_STREQ(errp_str(&e), "Offset cannot be greater than file length");
    // The refused calls moved nothing: -1 still means the tail at 4096, and the size comes to
    // exactly two blocks.
    ASSERT_EQ(qxz_pwrite(h, -1, b.data(), 4096), 4096);
    EXPECT_EQ(qxz_size(h), 8192);
    // The block length is fixed once data is there.
    EXPECT_EQ(qxz_set_block_len(h, 8192), -1);
    qxz_close(h);
}

TEST(QxzImage, BlockLengthRules) {
    TmpDir d;
    std::string img = d.file("a.qxz");
    errp_t e{};
    qxz_handle *h = qxz_open(img.c_str(), kOutNew, &e);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qxz_set_block_len(h, 0x8000001), -1);
    EXPECT_EQ(qxz_set_block_len(h, 0), -1);
    // 0x8000000 is the largest length accepted, one below the refused value above. While the image
    // is empty the length can be set again, so 512 replaces it.
    EXPECT_EQ(qxz_set_block_len(h, 0x8000000), 0);
    EXPECT_EQ(qxz_set_block_len(h, 512), 0);
    EXPECT_EQ(qxz_get_block_len(h), 512u);
    qxz_close(h);
    EXPECT_EQ(fsize(img), 0);  // nothing written, nothing left behind
    EXPECT_FALSE(exists(img + "_off"));
}

// Without compressed transport nobody announces the block length: the first
// block written sets it.
TEST(QxzImage, BlockLengthFromFirstWrite) {
    TmpDir d;
    std::string img = d.file("a.qxz");
    Bytes src = pattern(5 * 8192 + 7, Kind::Mixed);
    errp_t e{};
    qxz_handle *h = qxz_open(img.c_str(), kOutNew, &e);
    ASSERT_NE(h, nullptr);
    append(h, src, 8192);
    EXPECT_EQ(qxz_get_block_len(h), 8192u);
    ASSERT_EQ(qxz_woff_cache_write_to_file(h), 0);
    qxz_close(h);
    EXPECT_EQ(read_image(img), src);

    std::string img2 = d.file("b.qxz");
    h = qxz_open(img2.c_str(), kOutNew, &e);
    ASSERT_NE(h, nullptr);
    // The first write is 100 bytes, so 100 becomes the block length and this counts as a full
    // block, not a short one.
    ASSERT_EQ(qxz_pwritez(h, -1, src.data(), 100, 0), 100);  // zlen 0: plain data
    EXPECT_EQ(qxz_get_block_len(h), 100u);
    qxz_close(h);
    EXPECT_EQ(read_image(img2), Bytes(src.begin(), src.begin() + 100));
}

TEST(QxzImage, TruncateToZeroStartsAgain) {
    TmpDir d;
    std::string img = d.file("a.qxz");
    // Different seeds make any block of the first content that survived the truncation show up in
    // the final comparison.
    Bytes a = pattern(3 * 4096, Kind::Random, 1), b = pattern(2 * 4096 + 5, Kind::Random, 2);
    errp_t e{};
    qxz_handle *h = qxz_open(img.c_str(), kOutNew, &e);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qxz_set_block_len(h, 4096), 0);
    append(h, a, 4096);
    // Zero is the only length tried that is accepted; 10 is refused although it is below the
    // current size.
    EXPECT_FALSE(qxz_truncate(h, 10));
    EXPECT_EQ(e.code, -12);
    ASSERT_TRUE(qxz_truncate(h, 0));
    EXPECT_EQ(qxz_size(h), 0);
    append(h, b, 4096);
    ASSERT_EQ(qxz_woff_cache_write_to_file(h), 0);
    qxz_close(h);
    EXPECT_EQ(read_image(img), b);
}

// Compressed transport: records read raw from one image and appended raw to
// another give the same content without being unpacked.
TEST(QxzImage, CompressedTransport) {
    TmpDir d;
    std::string a = d.file("a.qxz"), b = d.file("b.qxz");
    Bytes src = pattern(7 * kBl + 1234, Kind::Mixed);
    make_image(a, src, kBl);
    errp_t ea{}, eb{};
    qxz_handle *in = qxz_open(a.c_str(), kIn, &ea);
    qxz_handle *out = qxz_open(b.c_str(), kOutNew, &eb);
    ASSERT_TRUE(in && out);
    ASSERT_EQ(qxz_set_block_len(out, qxz_get_block_len(in)), 0);
    qxz_set_pack_type(out, qxz_get_pack_type(in));
    // Two block lengths of room, the same bound that qxz_pwritez puts on a packed record.
    Bytes buf(2 * kBl);
    uint32_t zlen = 0;
    // The record must fit the caller's buffer.
    EXPECT_EQ(qxz_preadz(in, 0, buf.data(), 16, &zlen), -1);
    EXPECT_EQ(ea.code, -41);
    // n is the unpacked length of the record and zlen its packed length, so offsets advance by
    // whole blocks of plain data. The source makes 8 records, the last of 1234 bytes; the ninth
    // read, at 8 * kBl, is past the end and returns 0.
    for (int64_t off = 0;; off += kBl) {
        int n = qxz_preadz(in, off, buf.data(), static_cast<int>(buf.size()), &zlen);
        ASSERT_GE(n, 0) << errp_str(&ea);
        if (n == 0)
            break;
        ASSERT_EQ(qxz_pwritez(out, -1, buf.data(), n, static_cast<int>(zlen)), n) << errp_str(&eb);
    }
    ASSERT_EQ(qxz_woff_cache_write_to_file(out), 0);
    qxz_close(in);
    qxz_close(out);
    EXPECT_EQ(read_image(b), src);
    // Same records, same bytes after the header.
    Bytes ia = read_file(a), ib = read_file(b);
    // The four-iterator form also fails when the two files differ in length.
    EXPECT_TRUE(std::equal(ia.begin() + 64, ia.end(), ib.begin() + 64, ib.end()));
}

// Records from a peer are checked before they join the image.
TEST(QxzImage, CompressedWriteChecksRecords) {
    TmpDir d;
    std::string img = d.file("a.qxz");
    errp_t e{};
    qxz_handle *h = qxz_open(img.c_str(), kOutNew, &e);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qxz_set_block_len(h, 4096), 0);
    Bytes plain = pattern(4096, Kind::Mixed);
    zcomp z{};
    z.id = 1;
    ASSERT_EQ(zcomp_open_ex(&z), 0);
    Bytes packed(static_cast<size_t>(zcomp_bound(4096)));
    int zl = sdcomp_pack(&z, plain.data(), 4096, packed.data(), static_cast<int>(packed.size()));
    ASSERT_GT(zl, 0);
    zcomp_close(&z);

    // Lengths out of range fail with -2, while records whose content does not match what was
    // announced fail with -250.
    struct Case {
        int len, zlen;
        bool corrupt;
        int code;
    } cases[] = {
        {4096, 2 * 4096 + 1, false, -2},  // above twice the block length
        {4096, -1, false, -2},
        {4097, zl, false, -2},            // longer than a block
        {4000, zl, false, -250},          // announced length differs
        {4096, zl, true, -250},           // does not unpack
    };
    for (const auto &c : cases) {
        // Each case damages its own copy, so the intact record is still there for the write after
        // the loop.
        Bytes p = packed;
        if (c.corrupt)
            for (int i = 0; i < zl; i += 3)
                p[static_cast<size_t>(i)] ^= 0xA5;
        // Makes the buffer 8200 bytes, so even the case announcing 8193 packed bytes stays inside
        // it.
        p.resize(2 * 4096 + 8);
        EXPECT_EQ(qxz_pwritez(h, -1, p.data(), c.len, c.zlen), -1) << c.len << " " << c.zlen;
        EXPECT_EQ(e.code, c.code) << c.len << " " << c.zlen;
        EXPECT_EQ(qxz_size(h), 0);
    }
    // The same handle takes the good record after five refusals, and it lands as the first block
    // because the size stayed 0.
    ASSERT_EQ(qxz_pwritez(h, -1, packed.data(), 4096, zl), 4096);
    ASSERT_EQ(qxz_woff_cache_write_to_file(h), 0);
    qxz_close(h);
    EXPECT_EQ(read_image(img), plain);
}

// A record that cannot be written whole leaves the image as it was, and the
// copy can go on once there is room again.
TEST(QxzImage, FailedRecordWriteLeavesImageAsItWas) {
    TmpDir d;
    std::string img = d.file("a.qxz");
    Bytes src = pattern(6 * 4096, Kind::Random);
    errp_t e{};
    qxz_handle *h = qxz_open(img.c_str(), kOutNew, &e);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qxz_set_block_len(h, 4096), 0);
    append(h, Bytes(src.begin(), src.begin() + 3 * 4096), 4096);
    long long before = fsize(img);

    // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with
    // EFBIG, which the library can then report.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{}, lim{};
    getrlimit(RLIMIT_FSIZE, &old);
    lim = old;
    // Only the soft limit is lowered; the hard limit stays, so the old value can be restored
    // without privileges. Random data hardly shrinks, so a 4096-byte block needs more than the
    // 2000 bytes left.
    lim.rlim_cur = static_cast<rlim_t>(before + 2000);  // half a record
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    // These checks are EXPECT, not ASSERT, so that a failure still reaches the line that restores
    // the limit for the rest of the process.
    EXPECT_EQ(qxz_pwrite(h, -1, src.data() + 3 * 4096, 4096), -1);
    EXPECT_EQ(e.code, -128);  // EFBIG
    EXPECT_NE(std::string(errp_str(&e)).find("writing the record"), std::string::npos) << errp_str(&e);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(fsize(img), before);
    EXPECT_EQ(qxz_size(h), 3 * 4096);

    // Resumes with the fourth block, at source offset 12288, which matches the tail only if the
    // failed write left no trace.
    append(h, src, 4096, 3 * 4096);
    ASSERT_EQ(qxz_woff_cache_write_to_file(h), 0);
    qxz_close(h);
    EXPECT_EQ(read_image(img), src);
}

TEST(QxzImage, ReadOnlyHandleRefusesWrites) {
    TmpDir d;
    std::string img = d.file("a.qxz");
    Bytes src = pattern(2 * 4096, Kind::Random);
    make_image(img, src, 4096);
    Bytes before = read_file(img);
    errp_t e{};
    qxz_handle *h = qxz_open(img.c_str(), kIn, &e);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qxz_pwrite(h, -1, src.data(), 4096), -1);
    EXPECT_EQ(e.code, -113);
    EXPECT_FALSE(qxz_truncate(h, 0));
    // With nothing to write out this succeeds on a read-only handle, and the byte comparison below
    // shows that it left the file alone.
    EXPECT_EQ(qxz_woff_cache_write_to_file(h), 0);
    qxz_close(h);
    EXPECT_EQ(read_file(img), before);
}

}  // namespace
