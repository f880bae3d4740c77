/*
 * Checks a compressor library from the lookup table up to whole packed blocks. The registry tests
 * find a compressor by name or id and fix the size bound that callers use for their target
 * buffers. The packer tests then drive one zcomp state through open, pack, unpack and close; that
 * state also owns a scratch buffer, which close releases. Data comes from a seeded generator, so a
 * failure repeats, and the last test trades blocks with Python's lz4 to show that the format is
 * the common one.
 */
#include "libpack/pack_ex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libpal/libpal.h"
#include "support/test_data.h"
#include "support/tmp_dir.h"
#include "support/skip.h"

namespace {

class Env : public ::testing::Environment {
  public:
    void SetUp() override { pl_init(); }
};
// Registration happens while globals are initialised, so pl_init runs before the first test. The
// test framework takes ownership of the object; it must not be deleted here.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

// The same n and seed give the same bytes. Runs of 4096 bytes rotate through random, zero and
// repeated text, so inputs up to 4096 bytes are purely random and hard to compress, while longer
// ones mix all three kinds. The text has 22 characters, so i % 22 never reaches its terminator.
std::vector<uint8_t> mixed_data(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        size_t region = (i / 4096) % 3;
        if (region == 0)
            v[i] = static_cast<uint8_t>(rng());
        else if (region == 1)
            v[i] = 0;
        else
            v[i] = static_cast<uint8_t>("qxdd compressed image "[i % 22]);
    }
    return v;
}

using qxtest::read_file;
using qxtest::TmpDir;
using qxtest::write_file;

// Debian's python3-lz4 belongs to /usr/bin/python3; skip where it is missing.
bool have_py_lz4() { return std::system("/usr/bin/python3 -c 'import lz4.block' 2>/dev/null") == 0; }

// The code sits inside double quotes on a shell command line, so it must use single quotes for its
// own strings. The result is 0 on success.
int py(const std::string &code) { return std::system(("/usr/bin/python3 -c \"" + code + "\"").c_str()); }

TEST(ZcompRegistry, LookupByNameAndId) {
    struct Case {
        const char *name;
        int id;
        bool found;
    } cases[] = {{"none", 0, true}, {"lz4", 1, true}, {"LZ4", -1, false}, {"zstd", -1, false}, {"", -1, false}};
    for (const auto &c : cases) {
        zcomp_inst *i = zcomp_inst_by_name(c.name);
        EXPECT_EQ(i != nullptr, c.found) << c.name;
        if (i) {
            EXPECT_EQ(zcomp_inst_id(i), c.id);
            zcomp_inst_free(i);
        }
    }
    // 2 is the first id past the valid ones, 0 and 1.
    for (int id : {-1, 2, 100}) {
        EXPECT_EQ(zcomp_inst_by_id(id), nullptr) << id;
        EXPECT_EQ(zcomp_inst_by_id(id, nullptr), nullptr) << id;
    }
    for (int id : {0, 1}) {
        zcomp_inst *i = zcomp_inst_by_id(id);
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(zcomp_inst_id(i), id);
        EXPECT_STREQ(i->ops->name, id ? "lz4" : "none");
        zcomp_inst_free(i);
    }
    // The list is "none", "lz4", then the end entry.
    const zcomp_ops *l = zcomp_ops_list();
    EXPECT_STREQ(l[0].name, "none");
    EXPECT_STREQ(l[1].name, "lz4");
    // The end entry is known by its null name, so a loop over the list needs no count.
    EXPECT_EQ(l[2].name, nullptr);
}

TEST(ZcompRegistry, Bound) {
    // The bound is n + n / 255 + 16: 255 gives 255 + 1 + 16 = 272. 0x7E000000 is the largest input
    // LZ4 takes, and its bound still fits an int. Above it, or below zero, the result is 0, which
    // callers must treat as a refusal.
    EXPECT_EQ(zcomp_bound(0), 16);
    EXPECT_EQ(zcomp_bound(255), 255 + 1 + 16);
    EXPECT_EQ(zcomp_bound(0x7E000000), 0x7E000000 + 0x7E000000 / 255 + 16);
    EXPECT_EQ(zcomp_bound(0x7E000001), 0);
    EXPECT_EQ(zcomp_bound(-1), 0);
    EXPECT_EQ(zcomp_init(), 0);
}

TEST(ZcompPacker, OpenCloseAndSwitch) {
    zcomp z{};
    uint8_t src[4] = {1, 2, 3, 4}, dst[64];
    // Closed packer.
    EXPECT_EQ(sdcomp_pack(&z, src, 4, dst, 64), -1);
    EXPECT_EQ(sdcomp_unpack(&z, src, 4, dst, 64), -1);
    EXPECT_EQ(zcomp_close(&z), 0);

    // With an empty name the id decides, and 7 is unknown. A failed open leaves inst null, so
    // there is nothing to release.
    z.id = 7;
    EXPECT_EQ(zcomp_open_ex(&z), -1);
    EXPECT_EQ(z.inst, nullptr);
    strcpy(z.name, "gzip");
    EXPECT_EQ(zcomp_open_ex(&z), -1);
    EXPECT_EQ(z.inst, nullptr);

    // By name: the id follows the compressor opened.
    z.id = 0;
    // A name that is set wins over the id: 0 alone would mean "none", yet "lz4" is opened and id
    // becomes 1.
    strcpy(z.name, "lz4");
    ASSERT_EQ(zcomp_open_ex(&z), 0);
    EXPECT_EQ(z.id, 1);
    EXPECT_EQ(zcomp_inst_id(z.inst), 1);

    // Switch to "none" by id; a held buffer goes with the old state.
    ASSERT_NE(zcomp_alloc_align_pagesize(&z, 100), nullptr);
    // The name must be emptied first, or it would again win over the id. Opening an open packer
    // replaces its compressor without a close in between.
    z.name[0] = 0;
    z.id = 0;
    ASSERT_EQ(zcomp_open_ex(&z), 0);
    EXPECT_EQ(z.buf_size, 0u);
    EXPECT_EQ(sdcomp_pack(&z, src, 4, dst, 64), 4);
    EXPECT_EQ(memcmp(src, dst, 4), 0);
    EXPECT_EQ(zcomp_close(&z), 0);
    EXPECT_EQ(z.inst, nullptr);
    EXPECT_EQ(zcomp_close(&z), 0);
}

TEST(ZcompPacker, NoneRefusesShortTarget) {
    zcomp z{};
    z.id = ZCOMP_ID_NONE;
    ASSERT_EQ(zcomp_open_ex(&z), 0);
    // One byte short is enough for a refusal in both directions, and the target stays untouched
    // instead of getting the first 9 bytes. A length of exactly 9 passes.
    uint8_t src[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, dst[9] = {};
    EXPECT_EQ(sdcomp_pack(&z, src, 10, dst, 9), -1);
    EXPECT_EQ(sdcomp_unpack(&z, src, 10, dst, 9), -1);
    for (uint8_t b : dst)
        EXPECT_EQ(b, 0);
    EXPECT_EQ(sdcomp_unpack(&z, src, 9, dst, 9), 9);
    zcomp_close(&z);
}

TEST(ZcompPacker, ScratchBufferOnlyGrows) {
    zcomp z{};
    // The scratch buffer needs no open compressor. Its start is page aligned, but buf_size keeps
    // the size asked for, 10000, not one rounded up to pages.
    uint8_t *a = zcomp_alloc_align_pagesize(&z, 10000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), 0u);
    EXPECT_EQ(z.buf_size, 10000u);
    memset(a, 0xAB, 10000);
    // A smaller request returns the same memory and clears just the first byte; the old 0xAB in
    // the second shows that callers can't expect zeroed memory.
    uint8_t *b = zcomp_alloc_align_pagesize(&z, 100);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 0xAB);
    EXPECT_EQ(z.buf_size, 10000u);
    // Growth may move the buffer, so a and b must not be used from here on.
    uint8_t *c = zcomp_alloc_align_pagesize(&z, 1 << 20);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(z.buf_size, 1u << 20);
    c[(1 << 20) - 1] = 1;  // the whole size is usable (ASan checks)
    zcomp_close(&z);
    EXPECT_EQ(z.buf, nullptr);
}

TEST(ZcompPacker, Lz4RoundTripAndDamage) {
    zcomp z{};
    z.id = ZCOMP_ID_LZ4;
    ASSERT_EQ(zcomp_open_ex(&z), 0);
    for (size_t n : {size_t(1), size_t(3), size_t(4096), size_t(1 << 20) + 7}) {
        auto src = mixed_data(n, static_cast<unsigned>(n));
        int cap = zcomp_bound(static_cast<int>(n));
        std::vector<uint8_t> packed(static_cast<size_t>(cap)), back(n);
        // A single byte packs to a token plus the literal, 2 bytes, which is exactly the 2 * n
        // limit checked below.
        int zl = sdcomp_pack(&z, src.data(), static_cast<int>(n), packed.data(), cap);
        ASSERT_GT(zl, 0) << n;
        // A small block never needs more than twice its size: the qxz record limit.
        EXPECT_LE(zl, static_cast<int>(2 * n)) << n;
        EXPECT_EQ(sdcomp_unpack(&z, packed.data(), zl, back.data(), static_cast<int>(n)), static_cast<int>(n));
        EXPECT_EQ(src, back);

        uint8_t *out = nullptr;
        // Success is 0 here, not the unpacked length that sdcomp_unpack returns. The length must
        // also match exactly: asking for n + 1 bytes from the same block fails.
        EXPECT_EQ(sdcomp_unpack_align(&z, packed.data(), zl, &out, static_cast<int>(n)), 0);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(memcmp(out, src.data(), n), 0);
        EXPECT_EQ(sdcomp_unpack_align(&z, packed.data(), zl, &out, static_cast<int>(n) + 1), -1);

        // Truncated and corrupted input fail cleanly (safe decompression).
        if (zl > 2) {
            EXPECT_LT(sdcomp_unpack(&z, packed.data(), zl - 2, back.data(), static_cast<int>(n)), static_cast<int>(n));
            std::vector<uint8_t> bad(packed.begin(), packed.begin() + zl);
            for (size_t i = 0; i < bad.size(); i += 7)
                bad[i] ^= 0x5A;
            // Flipped bytes can still form a decodable block, so an error isn't required; the
            // result just may not exceed the target size.
            int r = sdcomp_unpack(&z, bad.data(), zl, back.data(), static_cast<int>(n));
            EXPECT_LE(r, static_cast<int>(n));
        }
        // Target too small for the block.
        if (n > 1) {
            // For n = 1 the target would have no room at all, so that size is left out.
            EXPECT_LT(sdcomp_unpack(&z, packed.data(), zl, back.data(), static_cast<int>(n) - 1), 0);
        }
    }
    zcomp_close(&z);
}

// Our records are plain LZ4 blocks: the reference implementation of Debian's
// python3-lz4 reads them, and we read its blocks. With the same liblz4 and
// acceleration 17 the compressed bytes are identical.
TEST(ZcompPacker, Lz4MatchesPythonLz4Block) {
    if (!have_py_lz4())
        QX_SKIP() << "/usr/bin/python3 without lz4.block";
    TmpDir d;
    auto src = mixed_data(3 << 20, 42);
    write_file(d.file("src"), src);

    zcomp z{};
    strcpy(z.name, "lz4");
    ASSERT_EQ(zcomp_open_ex(&z), 0);
    std::vector<uint8_t> packed(static_cast<size_t>(zcomp_bound(static_cast<int>(src.size()))));
    int zl = sdcomp_pack(&z, src.data(), static_cast<int>(src.size()), packed.data(), static_cast<int>(packed.size()));
    ASSERT_GT(zl, 0);
    // Cut to the real length, since both the file and the later byte comparison take the whole
    // vector.
    packed.resize(static_cast<size_t>(zl));
    write_file(d.file("ours.lz4"), packed);

    std::string s = d.path();
    // The script unpacks our block to ours.out and packs src to py.lz4. store_size=False leaves
    // out the length header that lz4.block puts before a block by default; as ours has none
    // either, the unpacked size must be passed in.
    ASSERT_EQ(py("import lz4.block as b; d=open('" + s + "/ours.lz4','rb').read(); "
                 "open('" + s + "/ours.out','wb').write(b.decompress(d, uncompressed_size=" +
                 std::to_string(src.size()) + ")); "
                 "open('" + s + "/py.lz4','wb').write(b.compress(open('" + s +
                 "/src','rb').read(), mode='fast', acceleration=17, store_size=False))"),
              0);
    EXPECT_EQ(read_file(d.file("ours.out")), src);

    auto theirs = read_file(d.file("py.lz4"));
    // This is stricter than the round trips: another acceleration would still decode but give
    // different bytes.
    EXPECT_EQ(theirs, packed);
    std::vector<uint8_t> back(src.size());
    EXPECT_EQ(sdcomp_unpack(&z, theirs.data(), static_cast<int>(theirs.size()), back.data(), static_cast<int>(back.size())),
              static_cast<int>(src.size()));
    EXPECT_EQ(back, src);
    zcomp_close(&z);
}

}  // namespace
