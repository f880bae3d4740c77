// The library-backed image driver through the block layer: images made by
// qemu-img, ewfacquire and split read back byte for byte; Expert Witness
// images written through the driver checked by ewfverify and ewfexport.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "libblock/bd_smif2.h"
#include "libblock/block.h"
#include "libpal/libpal.h"
#include "support/tmp_dir.h"
#include "support/test_data.h"

// libewf 20140813 drops the chunk buffer of a chunk it fails to read; the
// leak is the library's own and is known here so that ours still show.
extern "C" const char *__lsan_default_suppressions() { return "leak:libewf_chunk_data_initialize\n"; }

namespace {

using Bytes = std::vector<uint8_t>;
using qxtest::run_capture;

constexpr uint32_t kIn = 0x8081, kOut = 0x802c;

// 3 MiB of random data, 1 MiB of zeros, then 64 KiB of a counting pattern:
// allocated, sparse and compressible runs in every format.
Bytes source_bytes() {
    Bytes v = qxtest::pattern(3 << 20, 7);
    v.resize((4 << 20) + 65536, 0);
    for (size_t i = 4 << 20; i < v.size(); i++) v[i] = static_cast<uint8_t>(i / 512);
    return v;
}

bool write_file(const std::string &p, const Bytes &b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(f);
}

uint64_t get_be(const Bytes &b, size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | b[at + static_cast<size_t>(i)];
    return v;
}

void put_be(Bytes &b, size_t at, int n, uint64_t v) {
    for (int i = n - 1; i >= 0; i--, v >>= 8) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v);
}

// Sets the checksum of the VHD footer at `at` (one's complement of its
// byte sum, the checksum field counted as 0) after an edit.
void mend_vhd_footer(Bytes &img, size_t at) {
    for (size_t i = 64; i < 68; i++) img[at + i] = 0;
    uint32_t sum = 0;
    for (size_t i = 0; i < 512; i++) sum += img[at + i];
    sum = ~sum;
    for (size_t i = 0; i < 4; i++) img[at + 64 + i] = static_cast<uint8_t>(sum >> (24 - 8 * i));
}

Bytes read_file(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool sh(const std::string &cmd) {
    int st = 0;
    run_capture(cmd + " >/dev/null 2>&1", &st);
    return st == 0;
}

std::string sha1_of(const Bytes &b) {
    qxtest::temp_file t("qxsha");
    t.write(b.data(), b.size());
    std::string s = run_capture("sha1sum < " + t.path());
    s.resize(40);
    return s;
}

bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

// Everything the device gives, read in odd-sized pieces through bd_pread.
Bytes read_all(bd_dev *dev, size_t piece = 300000) {
    Bytes out;
    Bytes buf(piece);
    int64_t off = 0;
    for (;;) {
        int64_t n = bd_pread(dev, buf.data(), buf.size(), off);
        if (n <= 0) {
            EXPECT_EQ(n, 0) << bd_errstr(dev);
            break;
        }
        out.insert(out.end(), buf.begin(), buf.begin() + n);
        off += n;
    }
    return out;
}

class BdSmif : public ::testing::Test {
  protected:
    static qxtest::TmpDir *dir;
    static Bytes src;
    static std::string raw;

    static void SetUpTestSuite() {
        pl_init();
        bd_init();
        dir = new qxtest::TmpDir();
        src = source_bytes();
        raw = dir->file("src.raw");
        ASSERT_TRUE(write_file(raw, src));
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static std::string f(const std::string &n) { return dir->file(n); }

    bd_dev *open(const std::string &name, uint32_t fl, errp_t *e) {
        *e = errp_t{};
        return bd_open2s(name.c_str(), fl, nullptr, e);
    }
    // Opens name for reading through "smif" and checks every byte against want.
    void expect_reads_as(const std::string &name, const Bytes &want) {
        errp_t e{};
        bd_dev *d = open(name, kIn, &e);
        ASSERT_NE(d, nullptr) << name << ": " << errp_str(&e);
        EXPECT_STREQ(bd_drv_name_of(d), "smif");
        EXPECT_EQ(bd_get_size(d), static_cast<int64_t>(want.size())) << name;
        Bytes got = read_all(d);
        EXPECT_EQ(got.size(), want.size()) << name;
        EXPECT_TRUE(got == want) << name << ": data differs";
        bd_close(d);
    }
};

qxtest::TmpDir *BdSmif::dir = nullptr;
Bytes BdSmif::src;
std::string BdSmif::raw;

TEST_F(BdSmif, ProbeTakesEveryPatternWithoutRegardToCaseAndOnlyLocalNames) {
    for (const char *n : {"a.000", "a.001", "a.vmdk", "a.VHD", "a.vhdx", "a.s01", "disk.E01", "a.Ex01", "a.l01",
                          "a.LX01", "a.qcow", "a.qcow2", "a.qcow3"}) {
        bd_drv *d = bd_drv_probe(n, 0x1);
        ASSERT_NE(d, nullptr) << n;
        EXPECT_STREQ(d->name, "smif") << n;
    }
    for (const char *n : {"a.002", "a.e02", "a.raw", "http://h/a.e01"}) {
        bd_drv *d = bd_drv_probe(n, 0x1);
        EXPECT_TRUE(d == nullptr || strcmp(d->name, "smif") != 0) << n;
    }
    // The format tables pick the library by the same patterns.
    struct {
        const char *path;
        const char *fmt;
    } cases[] = {{"/x/disk.E01", "ewf"}, {"/x/a.S01", "ewf"}, {"/x/a.lx01", "ewf"}, {"/x/image.001", "smraw"},
                 {"/x/a.000", "smraw"},  {"/x/a.VhDx", "vhdi"}, {"/x/a.vhd", "vhdi"},  {"/x/a.vmdk", "vmdk"},
                 {"/x/a.qcow3", "qcow"}};
    for (const auto &c : cases) {
        const libyal_fmt *fmt = libyal_smif_find(c.path);
        ASSERT_NE(fmt, nullptr) << c.path;
        EXPECT_STREQ(fmt->name, c.fmt) << c.path;
    }
    EXPECT_EQ(libyal_smif_find("/x/a.e02"), nullptr);
    char pats[512];
    ASSERT_GT(bdrv_smif_patterns(pats, sizeof(pats)), 0);
    EXPECT_STREQ(pats, ";*.qcow;*.qcow2;*.qcow3;*.000;*.001;*.s01;*.e01;*.ex01;*.l01;*.lx01;*.vhd;*.vhdx;*.vmdk");
}

TEST_F(BdSmif, QemuImagesReadAsTheirSource) {
    struct {
        const char *name;
        const char *args;
    } cases[] = {
        {"img.vmdk", "-O vmdk"},
        {"stream.vmdk", "-O vmdk -o subformat=streamOptimized"},
        {"split.vmdk", "-O vmdk -o subformat=twoGbMaxExtentSparse"},
        {"flat.vmdk", "-O vmdk -o subformat=monolithicFlat"},
        {"img.vhd", "-O vpc -o force_size=on"},
        {"fixed.VHD", "-O vpc -o subformat=fixed,force_size=on"},
        {"img.vhdx", "-O vhdx"},
        {"img.qcow2", "-O qcow2"},
        {"img.qcow", "-O qcow"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sh("qemu-img convert -f raw " + std::string(c.args) + " " + raw + " " + f(c.name)));
        expect_reads_as(f(c.name), src);
    }
}

// A version 3 cluster zeroed in place keeps its host cluster, stale data
// and all, with the zero flag in its L2 entry: it reads as zeros, as qemu-img
// reads it. Version 2 has no such flag: an entry that carries it is damaged.
TEST_F(BdSmif, QcowZeroFlaggedClustersReadAsZeros) {
    ASSERT_TRUE(sh("qemu-img convert -f raw -O qcow2 " + raw + " " + f("zero.qcow2")));
    ASSERT_TRUE(sh("qemu-io -c 'write -z 65536 131072' -c 'write -z -u 393216 65536' " + f("zero.qcow2") +
                   " >/dev/null"));
    Bytes want = src;
    std::fill(want.begin() + 65536, want.begin() + 196608, 0);
    std::fill(want.begin() + 393216, want.begin() + 458752, 0);
    ASSERT_TRUE(sh("qemu-img convert -f qcow2 -O raw " + f("zero.qcow2") + " " + f("zero_peer.raw")));
    ASSERT_TRUE(read_file(f("zero_peer.raw")) == want);
    // The first L2 table, through the first L1 entry.
    auto first_l2 = [](const Bytes &b) { return get_be(b, get_be(b, 40, 8), 8) & 0x00fffffffffffe00ULL; };
    Bytes img = read_file(f("zero.qcow2"));
    uint64_t l2 = first_l2(img);
    ASSERT_EQ(get_be(img, l2 + 8, 8) & 1, 1u) << "cluster 1 kept allocated with the zero flag";
    ASSERT_NE(get_be(img, l2 + 8, 8) & 0x00fffffffffffe00ULL, 0u) << "cluster 1 kept allocated with the zero flag";
    expect_reads_as(f("zero.qcow2"), want);

    ASSERT_TRUE(sh("qemu-img convert -f raw -O qcow2 -o compat=0.10 " + raw + " " + f("v2.qcow2")));
    img = read_file(f("v2.qcow2"));
    l2 = first_l2(img);
    img[l2 + 8 + 7] |= 1;
    ASSERT_TRUE(write_file(f("v2zero.qcow2"), img));
    EXPECT_FALSE(sh("qemu-img convert -f qcow2 -O raw " + f("v2zero.qcow2") + " " + f("v2zero_peer.raw") +
                    " 2>/dev/null"));
    errp_t e{};
    bd_dev *d = open(f("v2zero.qcow2"), kIn, &e);
    ASSERT_NE(d, nullptr) << errp_str(&e);
    Bytes buf(1 << 20);
    EXPECT_LT(bd_pread(d, buf.data(), buf.size(), 0), 0);
    EXPECT_NE(std::string(bd_errstr(d)).find("cluster 1 has the zero flag, which version 2 images do not have"),
              std::string::npos)
        << bd_errstr(d);
    bd_close(d);
}

// A sparse VMDK whose header sets the zeroed-grain flag marks a zeroed grain
// with the grain table entry 1: it reads as zeros (libvmdk alone would give
// sector 1, the descriptor, or fail on a compressed extent). Monolithic,
// split into extent files, and stream-optimized.
TEST_F(BdSmif, VmdkZeroedGrainsReadAsZeros) {
    auto le32 = [](const Bytes &b, size_t at) {
        return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
    };
    struct {
        const char *name, *subformat;
        bool qemu_io;  // zeroed by qemu-io, else grain 1's entry set to 1 here
    } cases[] = {
        {"zg.vmdk", "monolithicSparse", true},
        {"zgsplit.vmdk", "twoGbMaxExtentSparse", true},
        {"zgstream.vmdk", "streamOptimized", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sh("qemu-img convert -f raw -O vmdk -o subformat=" + std::string(c.subformat) +
                       ",zeroed_grain=on " + raw + " " + f(c.name)));
        Bytes want = src;
        std::fill(want.begin() + 65536, want.begin() + 131072, 0);
        if (c.qemu_io) {
            ASSERT_TRUE(sh("qemu-io -f vmdk -c 'write -z 65536 65536' -c 'write -z 2031616 131072' " + f(c.name) +
                           " >/dev/null"));
            std::fill(want.begin() + 2031616, want.begin() + 2162688, 0);
        } else {
            Bytes img = read_file(f(c.name));
            ASSERT_EQ(le32(img, 8) & 4, 4u) << "the zeroed-grain flag";
            const size_t gd = static_cast<size_t>(le32(img, 56)) * 512, gt = static_cast<size_t>(le32(img, gd)) * 512;
            ASSERT_GT(le32(img, gt + 4), 1u);
            for (size_t i = 0; i < 4; i++) img[gt + 4 + i] = i == 0 ? 1 : 0;
            ASSERT_TRUE(write_file(f(c.name), img));
        }
        ASSERT_TRUE(sh("qemu-img convert -f vmdk -O raw " + f(c.name) + " " + f("zg_peer.raw")));
        ASSERT_TRUE(read_file(f("zg_peer.raw")) == want) << "qemu-img reads the grains as zeros";
        expect_reads_as(f(c.name), want);
    }
}

TEST_F(BdSmif, ReadsAreCutAtTheMediaEnd) {
    ASSERT_TRUE(sh("qemu-img convert -f raw -O qcow2 " + raw + " " + f("end.qcow2")));
    errp_t e{};
    bd_dev *d = open(f("end.qcow2"), kIn, &e);
    ASSERT_NE(d, nullptr) << errp_str(&e);
    Bytes buf(65536);
    int64_t end = static_cast<int64_t>(src.size());
    EXPECT_EQ(bd_pread(d, buf.data(), buf.size(), end - 4096), 4096);
    EXPECT_EQ(0, memcmp(buf.data(), src.data() + end - 4096, 4096));
    EXPECT_EQ(bd_pread(d, buf.data(), buf.size(), end), 0);
    EXPECT_EQ(bd_pread(d, buf.data(), buf.size(), end + 512), 0);
    bd_info info;
    ASSERT_EQ(bd_get_info(d, &info), 0);
    EXPECT_STREQ(info.bd_type, "qcow");
    EXPECT_EQ(info.type, 6);
    EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
    int32_t cap = -1;
    EXPECT_EQ(bd_ioctl(d, BLOCK_GET_PACK_CAP, &cap, sizeof(cap)), 0);
    EXPECT_EQ(cap, 0);
    EXPECT_EQ(bd_ioctl(d, BLOCK_FINISH, nullptr, 0), 0);
    EXPECT_LT(bd_sync(d), 0);
    EXPECT_EQ(bd_get_errno(d), VERR_NOT_SUPPORTED);
    EXPECT_STREQ(bd_errstr(d), "Not supported.");
    int64_t sz = 0;
    EXPECT_LT(bd_truncate(d, sz), 0);
    EXPECT_LT(bd_pwrite(d, buf.data(), 512, 0), 0);
    bd_close(d);
}

TEST_F(BdSmif, ExpertWitnessImagesOfEwfacquireRead) {
    struct {
        const char *target;
        const char *args;
        const char *open_as;
    } cases[] = {
        {"e6", "-f encase6 -c best", "e6.E01"},
        {"seg", "-f encase6 -S 1MiB", "seg.E01"},  // five segment files
        {"sm", "-f smart", "sm.s01"},
        {"lin", "-f linen6 -c fast -P 4096", "lin.E01"},
        {"v2", "-f encase7-v2", "v2.E01"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        ASSERT_TRUE(sh("cd " + dir->path() + " && ewfacquire -u -q -t " + c.target + " " + c.args + " src.raw"));
        expect_reads_as(f(c.open_as), src);
    }
    EXPECT_TRUE(exists(f("seg.E05")));
    errp_t e{};
    bd_dev *d = open(f("lin.E01"), kIn, &e);
    ASSERT_NE(d, nullptr) << errp_str(&e);
    EXPECT_EQ(d->sector_size, 4096);
    bd_info info;
    ASSERT_EQ(bd_get_info(d, &info), 0);
    EXPECT_STREQ(info.bd_type, "ewf");
    bd_close(d);
}

// libewf reads a chunk it cannot find or verify as zeros with success; the
// driver makes that a CRC read error naming the sectors.
TEST_F(BdSmif, MissingOrDamagedChunksAreReadErrors) {
    // Five segments; the third loses its second half.
    ASSERT_TRUE(sh("cd " + dir->path() + " && ewfacquire -u -q -t cut -c best -S 1MiB src.raw"));
    Bytes whole = read_file(f("cut.E01"));
    ASSERT_GT(whole.size(), 500000u);
    ASSERT_TRUE(sh("truncate -s 400000 " + f("cut.E03")));
    auto scan = [&](bd_dev *d) {
        Bytes buf(32768);
        int bad = 0;
        for (int64_t off = 0; off < static_cast<int64_t>(src.size()); off += 32768) {
            int64_t n = bd_pread(d, buf.data(), buf.size(), off);
            if (n < 0) {
                bad++;
                EXPECT_EQ(bd_get_errno(d), VERR_DEVICE_IO_CRC_ERROR) << bd_errstr(d);
                EXPECT_NE(std::string(bd_errstr(d)).find("damaged or missing"), std::string::npos) << bd_errstr(d);
            } else {
                EXPECT_EQ(n, 32768);
                EXPECT_EQ(0, memcmp(buf.data(), src.data() + off, static_cast<size_t>(n))) << off;
            }
        }
        return bad;
    };
    errp_t e{};
    bd_dev *d = open(f("cut.E01"), kIn, &e);
    ASSERT_NE(d, nullptr) << errp_str(&e);
    Bytes buf(32768);
    ASSERT_EQ(bd_pread(d, buf.data(), buf.size(), 0), 32768) << bd_errstr(d);
    EXPECT_GT(scan(d), 0);
    // A second pass fails at the same places: nothing turns into zeros.
    int again = scan(d);
    EXPECT_GT(again, 0);
    bd_close(d);

    // A flipped byte inside a compressed chunk of an intact image.
    ASSERT_TRUE(sh("cd " + dir->path() + " && ewfacquire -u -q -t flip -c best src.raw"));
    Bytes img = read_file(f("flip.E01"));
    img[img.size() / 3] ^= 0x55;
    ASSERT_TRUE(write_file(f("flip.E01"), img));
    d = open(f("flip.E01"), kIn, &e);
    ASSERT_NE(d, nullptr) << errp_str(&e);
    EXPECT_GT(scan(d), 0);
    bd_close(d);
}

TEST_F(BdSmif, SplitRawFromEitherFirstNumber) {
    ASSERT_TRUE(sh("cd " + dir->path() + " && split -b 1000000 -d -a 3 src.raw zero."));
    ASSERT_TRUE(sh("cd " + dir->path() + " && split -b 1M --numeric-suffixes=1 -a 3 src.raw one."));
    ASSERT_TRUE(sh("cd " + dir->path() + " && split -n 3 -d -a 3 src.raw thirds."));
    expect_reads_as(f("zero.000"), src);
    expect_reads_as(f("one.001"), src);
    expect_reads_as(f("thirds.000"), src);
}

// A piece cut short inside a split image would move every later byte, and
// a missing one would drop all after it: the open is refused, naming the
// piece.
TEST_F(BdSmif, SplitRawWithACutOrMissingPieceIsRefused) {
    struct {
        const char *first, *damage;
        std::vector<std::string> msgs;
    } cases[] = {
        {"p.000", "truncate -s 500000 p.002", {"p.002] is 500000 bytes"}},
        {"p.000", "rm p.001", {"p.001] of the split image is missing", "p.002] follows"}},
        {"p.000", "rm p.001 p.002", {"p.001] of the split image is missing", "p.003] follows"}},
        {"p.001", "rm p.003", {"p.003] of the split image is missing", "p.004] follows"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.damage);
        const bool one = std::string(c.first) == "p.001";
        ASSERT_TRUE(sh("cd " + dir->path() + " && rm -f p.0* && split -b 1M " +
                       (one ? "--numeric-suffixes=1" : "-d") + " -a 3 src.raw p. && " + c.damage));
        errp_t e{};
        bd_dev *d = open(f(c.first), kIn, &e);
        EXPECT_EQ(d, nullptr);
        if (d) bd_close(d);
        for (const auto &m : c.msgs) EXPECT_NE(std::string(errp_str(&e)).find(m), std::string::npos) << errp_str(&e);
    }
    // The last piece missing leaves no gap to see: what is there reads.
    ASSERT_TRUE(sh("cd " + dir->path() + " && rm -f p.0* && split -b 1M -d -a 3 src.raw p."));
    expect_reads_as(f("p.000"), src);
}

TEST_F(BdSmif, ExpertWitnessWrittenThroughTheDriverVerifies) {
    std::string out = f("made.e01");
    ASSERT_TRUE(write_file(out, Bytes(100, 1)));  // an old file of that name goes
    std::string name = out +
                       "?sector_size=512&pack_level=1&case_number=C-17&examiner=Ann%20Lee&evidence_number=EV9"
                       "&description=test%20disk&ewf_notes=none&acquiry_os_ver=Linux&acquiry_soft_ver=qxdd";
    errp_t e{};
    bd_dev *d = open(name, kOut, &e);
    ASSERT_NE(d, nullptr) << errp_str(&e);
    EXPECT_STREQ(bd_drv_name_of(d), "smif");
    bd_info info;
    ASSERT_EQ(bd_get_info(d, &info), 0);
    EXPECT_EQ(info.type, 2);
    EXPECT_STREQ(info.bd_type, "ewf");
    // Uneven write sizes: libewf buffers partial chunks.
    const size_t steps[] = {size_t(1) << 20, 4096 * 3, 65536, 1000, size_t(1) << 21};
    size_t off = 0;
    for (int i = 0; off < src.size(); i++) {
        size_t n = std::min(steps[i % 5], src.size() - off);
        ASSERT_EQ(bd_pwrite(d, src.data() + off, n, static_cast<int64_t>(off)), static_cast<int64_t>(n))
            << bd_errstr(d);
        off += n;
    }
    ASSERT_EQ(off, src.size());
    // Out of order: refused, the image stays as written.
    EXPECT_LT(bd_pwrite(d, src.data(), 512, 0), 0);
    EXPECT_NE(std::string(bd_errstr(d)).find("written in order"), std::string::npos) << bd_errstr(d);
    ASSERT_EQ(bd_ioctl(d, BLOCK_FINISH, nullptr, 0), 0) << bd_errstr(d);
    ASSERT_EQ(bd_close(d), 0);

    // Named as asked, and one segment only.
    EXPECT_TRUE(exists(out));
    EXPECT_FALSE(exists(f("made.E01")));
    EXPECT_FALSE(exists(f("made.e02")));
    int st = 0;
    std::string v = run_capture("ewfverify -q -d sha1 " + out + " 2>&1", &st);
    EXPECT_EQ(st, 0) << v;
    EXPECT_NE(v.find("SHA1 hash stored in file:\t\t" + sha1_of(src)), std::string::npos) << v;
    EXPECT_NE(v.find("SUCCESS"), std::string::npos) << v;
    std::string info_txt = run_capture("ewfinfo " + out + " 2>&1");
    for (const char *want : {"C-17", "Ann Lee", "EV9", "test disk", "qxdd", "Linux"})
        EXPECT_NE(info_txt.find(want), std::string::npos) << want << "\n" << info_txt;
    std::string md5 = run_capture("md5sum < " + raw);
    md5.resize(32);
    EXPECT_NE(info_txt.find(md5), std::string::npos) << info_txt;
    std::string sha1 = run_capture("sha1sum < " + raw);
    sha1.resize(40);
    EXPECT_NE(info_txt.find(sha1), std::string::npos) << info_txt;

    ASSERT_TRUE(sh("ewfexport -u -q -t " + f("exported") + " -f raw " + out));
    EXPECT_TRUE(read_file(f("exported.raw")) == src);
    expect_reads_as(out, src);
}

TEST_F(BdSmif, ExpertWitnessClosedWithoutFinishStillHoldsItsDigests) {
    std::string out = f("Upper.E01");
    errp_t e{};
    bd_dev *d = open(out + "?sector_size=4096", kOut, &e);
    ASSERT_NE(d, nullptr) << errp_str(&e);
    ASSERT_EQ(bd_pwrite(d, src.data(), 1 << 20, 0), 1 << 20);
    ASSERT_EQ(bd_close(d), 0);
    int st = 0;
    std::string v = run_capture("ewfverify -q " + out + " 2>&1", &st);
    EXPECT_EQ(st, 0) << v;
    d = open(out, kIn, &e);
    ASSERT_NE(d, nullptr) << errp_str(&e);
    EXPECT_EQ(d->sector_size, 4096);
    EXPECT_EQ(bd_get_size(d), 1 << 20);
    bd_close(d);
}

TEST_F(BdSmif, OpenRefusalsNameTheirCause) {
    ASSERT_TRUE(sh("qemu-img convert -f raw -O vpc " + raw + " " + f("ro.vhd")));
    struct {
        std::string name;
        uint32_t flags;
        const char *msg;
    } cases[] = {
        {f("ro.vhd"), 0x8005, "Only read-only operations are supported"},
        {f("ro.vhd"), 0x802c, "Only read-only operations are supported"},
        {f("out.e01"), 0x801c, "This format does not support resume"},
        {f("out.e01"), 0x8004, "Only supports creating and writing files"},
        {f("out.e01?pack_level=3"), kOut, "url param pack_level=3 invalid"},
        {f("out.e01?pack_level=x"), kOut, "url param pack_level=x invalid"},
        {f("out.s01"), kOut, "only .e01 Expert Witness images can be created"},
        {f("missing.e01"), kIn, "missing.e01"},
        {f("missing.vmdk"), kIn, "missing.vmdk"},
        {f("missing.001"), kIn, "missing.001"},
    };
    for (const auto &c : cases) {
        errp_t e{};
        bd_dev *d = open(c.name, c.flags, &e);
        EXPECT_EQ(d, nullptr) << c.name;
        if (d) bd_close(d);
        EXPECT_NE(std::string(errp_str(&e)).find(c.msg), std::string::npos) << c.name << ": " << errp_str(&e);
        EXPECT_LT(e.code, 0);
    }
    // A refused option leaves an existing image alone.
    EXPECT_FALSE(exists(f("out.E01")));
    EXPECT_FALSE(exists(f("out.e01")));
    ASSERT_TRUE(write_file(f("keep.e01"), Bytes(10, 2)));
    errp_t e{};
    EXPECT_EQ(open(f("keep.e01?pack_level=3"), kOut, &e), nullptr);
    EXPECT_EQ(read_file(f("keep.e01")).size(), 10u);
}

}  // namespace

namespace {

// A monolithic VMDK holds its data itself: renamed or copied, it still reads
// its own bytes, not those of a file now under the name its descriptor keeps.
TEST_F(BdSmif, RenamedMonolithicVmdkReadsItsOwnData) {
    Bytes other = qxtest::pattern(src.size(), 99);
    ASSERT_TRUE(write_file(f("other.raw"), other));
    for (const char *args : {"-O vmdk", "-O vmdk -o subformat=streamOptimized"}) {
        SCOPED_TRACE(args);
        ASSERT_TRUE(sh("qemu-img convert -f raw " + std::string(args) + " " + raw + " " + f("mono.vmdk")));
        ASSERT_EQ(rename(f("mono.vmdk").c_str(), f("kept.vmdk").c_str()), 0);
        ASSERT_TRUE(sh("qemu-img convert -f raw " + std::string(args) + " " + f("other.raw") + " " + f("mono.vmdk")));
        expect_reads_as(f("kept.vmdk"), src);
        expect_reads_as(f("mono.vmdk"), other);
        // And with no file left under the recorded name.
        ASSERT_EQ(unlink(f("mono.vmdk").c_str()), 0);
        expect_reads_as(f("kept.vmdk"), src);
    }
    // The same with the stream-optimized images this tool writes.
    auto make = [&](const std::string &name, const Bytes &data) {
        errp_t e{};
        bd_dev *d = open(name + "?fsize=" + std::to_string(data.size()), kOut, &e);
        ASSERT_NE(d, nullptr) << errp_str(&e);
        ASSERT_EQ(bd_pwrite(d, data.data(), data.size(), 0), static_cast<int64_t>(data.size())) << bd_errstr(d);
        ASSERT_EQ(bd_ioctl(d, BLOCK_FINISH, nullptr, 0), 0) << bd_errstr(d);
        ASSERT_EQ(bd_close(d), 0);
    };
    make(f("own.vmdk"), src);
    ASSERT_EQ(rename(f("own.vmdk").c_str(), f("own_kept.vmdk").c_str()), 0);
    make(f("own.vmdk"), other);
    expect_reads_as(f("own_kept.vmdk"), src);
    expect_reads_as(f("own.vmdk"), other);
}

// A monolithic VMDK whose sparse header and descriptor disagree on the size:
// qemu-img takes the header's, libvmdk the descriptor's, so the copy would be
// longer or shorter depending on the reader. Refused, naming both.
TEST_F(BdSmif, VmdkWhoseHeaderAndDescriptorDisagreeOnTheSizeIsRefused) {
    for (const char *args : {"-O vmdk", "-O vmdk -o subformat=streamOptimized"}) {
        ASSERT_TRUE(sh("qemu-img convert -f raw " + std::string(args) + " " + raw + " " + f("good.vmdk")));
        Bytes good = read_file(f("good.vmdk"));
        ASSERT_GE(good.size(), 20u);
        uint64_t sectors = 0;
        for (int b = 7; b >= 0; b--) sectors = sectors << 8 | good[12 + static_cast<size_t>(b)];
        ASSERT_EQ(sectors * 512, src.size());
        for (uint64_t claim : {sectors + 153, sectors - 1}) {
            SCOPED_TRACE(std::string(args) + " capacity " + std::to_string(claim));
            Bytes img = good;
            for (size_t b = 0; b < 8; b++) img[12 + b] = static_cast<uint8_t>(claim >> (8 * b));
            ASSERT_TRUE(write_file(f("cap.vmdk"), img));
            errp_t e{};
            bd_dev *d = open(f("cap.vmdk"), kIn, &e);
            EXPECT_EQ(d, nullptr);
            if (d) bd_close(d);
            EXPECT_NE(std::string(errp_str(&e)).find("sparse header records " + std::to_string(claim) +
                                                     " sectors where its descriptor records " +
                                                     std::to_string(sectors)),
                      std::string::npos)
                << errp_str(&e);
        }
    }
}

// A QCOW cut inside a data cluster, or inside one of its tables, gives a read
// error naming the truncation; the clusters before the cut still read.
TEST_F(BdSmif, TruncatedQcowReadsFailAtTheCut) {
    for (const char *fmt : {"qcow2", "qcow"}) {
        SCOPED_TRACE(fmt);
        std::string img = f(std::string("cut.") + fmt);
        ASSERT_TRUE(sh("qemu-img convert -f raw -O " + std::string(fmt) + " " + raw + " " + img));
        Bytes whole = read_file(img);
        for (size_t cut : {size_t(1000000), whole.size() / 2 + 777, whole.size() - 1}) {
            SCOPED_TRACE(cut);
            Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
            ASSERT_TRUE(write_file(img, part));
            errp_t e{};
            bd_dev *d = open(img, kIn, &e);
            if (!d) {
                EXPECT_NE(std::string(errp_str(&e)).find("truncated"), std::string::npos) << errp_str(&e);
                continue;
            }
            Bytes buf(65536);
            int bad = 0;
            for (int64_t off = 0; off < static_cast<int64_t>(src.size()); off += 65536) {
                int64_t n = bd_pread(d, buf.data(), buf.size(), off);
                if (n < 0) {
                    bad++;
                    EXPECT_NE(std::string(bd_errstr(d)).find("truncated"), std::string::npos) << bd_errstr(d);
                } else {
                    ASSERT_EQ(n, 65536);
                    EXPECT_EQ(0, memcmp(buf.data(), src.data() + off, 65536)) << off;
                }
            }
            EXPECT_GT(bad, 0);
            bd_close(d);
        }
    }
}

// An Expert Witness set whose end is missing (cut to its first sections, or
// to half, or its last segment lost) is refused; ewfverify fails them too.
TEST_F(BdSmif, UnfinishedExpertWitnessImagesAreRefused) {
    ASSERT_TRUE(sh("cd " + dir->path() + " && ewfacquire -u -q -t whole -c best src.raw"));
    ASSERT_TRUE(sh("cd " + dir->path() + " && ewfacquire -u -q -t set -c best -S 1MiB src.raw"));
    Bytes whole = read_file(f("whole.E01"));
    ASSERT_TRUE(write_file(f("head.E01"), Bytes(whole.begin(), whole.begin() + 300)));
    ASSERT_TRUE(write_file(f("half.E01"), Bytes(whole.begin(), whole.begin() + whole.size() / 2)));
    std::string last;
    for (int i = 2; exists(f("set.E0" + std::to_string(i))); i++) last = f("set.E0" + std::to_string(i));
    ASSERT_FALSE(last.empty());
    ASSERT_EQ(unlink(last.c_str()), 0);
    struct {
        const char *name;
        const char *msg;
    } cases[] = {
        {"head.E01", "media size of 0"},
        {"half.E01", "closing sections are missing"},
        {"set.E01", "closing sections are missing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(sh("ewfverify -q " + f(c.name)));
        errp_t e{};
        bd_dev *d = open(f(c.name), kIn, &e);
        EXPECT_EQ(d, nullptr);
        if (d) bd_close(d);
        EXPECT_NE(std::string(errp_str(&e)).find(c.msg), std::string::npos) << errp_str(&e);
    }
}

// A new image over an older set of more segments: none of the old segments
// stays to be joined to it. Other files of the same base name stay.
TEST_F(BdSmif, NewExpertWitnessImageRemovesAnOlderSet) {
    ASSERT_TRUE(sh("cd " + dir->path() + " && ewfacquire -u -q -t ov -c best -S 1MiB src.raw"));
    ASSERT_TRUE(exists(f("ov.E04")));
    ASSERT_TRUE(write_file(f("ov.ZIP"), Bytes(100, 3)));
    ASSERT_TRUE(write_file(f("ov.e77"), Bytes(100, 4)));
    Bytes small(src.begin(), src.begin() + (1 << 20));
    errp_t e{};
    bd_dev *d = open(f("ov.e01"), kOut, &e);
    ASSERT_NE(d, nullptr) << errp_str(&e);
    ASSERT_EQ(bd_pwrite(d, small.data(), small.size(), 0), static_cast<int64_t>(small.size())) << bd_errstr(d);
    ASSERT_EQ(bd_ioctl(d, BLOCK_FINISH, nullptr, 0), 0) << bd_errstr(d);
    ASSERT_EQ(bd_close(d), 0);
    for (const char *gone : {"ov.E01", "ov.E02", "ov.e02", "ov.E03", "ov.e03", "ov.E04", "ov.e04"})
        EXPECT_FALSE(exists(f(gone))) << gone;
    EXPECT_TRUE(exists(f("ov.ZIP")));
    EXPECT_TRUE(exists(f("ov.e77")));
    int st = 0;
    std::string v = run_capture("ewfverify -q " + f("ov.e01") + " 2>&1", &st);
    EXPECT_EQ(st, 0) << v;
    expect_reads_as(f("ov.e01"), small);
}

}  // namespace

namespace {

// libvhdi reads a VHD whose footer or dynamic header fails its checksum, or
// whose footer copy at the start is gone; the driver refuses it (qemu-img
// refuses a bad footer copy at the start).
TEST_F(BdSmif, VhdWithABadChecksumIsRefused) {
    ASSERT_TRUE(sh("qemu-img convert -f raw -O vpc " + raw + " " + f("sum.vhd")));
    Bytes good = read_file(f("sum.vhd"));
    struct {
        size_t off;
        const char *msg;
        bool peer_refuses;  // qemu-img checks the copy at the start only
    } cases[] = {
        {9, "the footer copy fails its checksum", true},
        {good.size() - 512 + 9, "the footer fails its checksum", false},
        {512 + 40, "dynamic disk header fails its checksum", false},
        {1, "the footer copy at its start is missing", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msg);
        Bytes img = good;
        img[c.off] ^= 0x10;
        ASSERT_TRUE(write_file(f("bad.vhd"), img));
        if (c.peer_refuses) {
            EXPECT_FALSE(sh("qemu-img convert -f vpc -O raw " + f("bad.vhd") + " " + f("bad_vhd.raw")));
        }
        errp_t e{};
        bd_dev *d = open(f("bad.vhd"), kIn, &e);
        EXPECT_EQ(d, nullptr);
        if (d) bd_close(d);
        EXPECT_NE(std::string(errp_str(&e)).find(c.msg), std::string::npos) << errp_str(&e);
    }
}

// A fixed VHD whose footer (checksum mended) records a size past what an
// offset holds: libvhdi takes it, and it would read as an empty disk.
TEST_F(BdSmif, ImageSizesPastTheOffsetRangeAreRefused) {
    ASSERT_TRUE(sh("qemu-img convert -f raw -O vpc -o subformat=fixed " + raw + " " + f("fixed.vhd")));
    Bytes img = read_file(f("fixed.vhd"));
    ASSERT_GE(img.size(), 512u);
    const size_t at = img.size() - 512;
    ASSERT_EQ(memcmp(img.data() + at, "conectix", 8), 0);
    for (size_t field : {size_t(40), size_t(48)})  // original and current size
        for (size_t i = 0; i < 8; i++) img[at + field + i] = i == 0 ? 0x93 : 0;
    mend_vhd_footer(img, at);
    ASSERT_TRUE(write_file(f("huge.vhd"), img));
    errp_t e{};
    bd_dev *d = open(f("huge.vhd"), kIn, &e);
    EXPECT_EQ(d, nullptr);
    if (d) bd_close(d);
    EXPECT_NE(std::string(errp_str(&e)).find("records a media size of 10592466323575406592 bytes, more than can be "
                                             "addressed"),
              std::string::npos)
        << errp_str(&e);
}

}  // namespace

namespace {

// An overlay's unwritten clusters live in its backing file, which the
// library is not given: the open says so instead of a read failing later.
TEST_F(BdSmif, OverlaysAreRefusedNamingTheirBackingFile) {
    struct {
        const char *fmt;
        const char *msg;
    } cases[] = {
        {"qcow2", "overlay on the backing file [base.qcow2]"},
        {"vmdk", "delta image on the parent [base.vmdk]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fmt);
        std::string fmt = c.fmt;
        ASSERT_TRUE(sh("qemu-img convert -f raw -O " + fmt + " " + raw + " " + f("base." + fmt)));
        ASSERT_TRUE(sh("cd " + dir->path() + " && qemu-img create -q -f " + fmt + " -b base." + fmt + " -F " + fmt +
                       " over." + fmt));
        errp_t e{};
        bd_dev *d = open(f("over." + fmt), kIn, &e);
        EXPECT_EQ(d, nullptr);
        if (d) bd_close(d);
        EXPECT_NE(std::string(errp_str(&e)).find(c.msg), std::string::npos) << errp_str(&e);
    }
    // qemu-img makes no differencing VHD: a dynamic one retyped (disk type 4
    // in both footers, their checksums mended) has no parent to read from.
    ASSERT_TRUE(sh("qemu-img convert -f raw -O vpc " + raw + " " + f("dyn.vhd")));
    Bytes img = read_file(f("dyn.vhd"));
    ASSERT_GE(img.size(), 1024u);
    for (size_t at : {size_t(0), img.size() - 512}) {
        ASSERT_EQ(memcmp(img.data() + at, "conectix", 8), 0);
        img[at + 63] = 4;
        mend_vhd_footer(img, at);
    }
    ASSERT_TRUE(write_file(f("diff.vhd"), img));
    errp_t e{};
    bd_dev *d = open(f("diff.vhd"), kIn, &e);
    EXPECT_EQ(d, nullptr);
    if (d) bd_close(d);
    EXPECT_NE(std::string(errp_str(&e)).find("is a differencing image, whose parent holds the blocks it lacks"), std::string::npos)
        << errp_str(&e);
}

}  // namespace

namespace {

// Tables that qemu-img refuses are refused here too, though libqcow would
// read on: a header longer than its cluster, a reference count table outside
// the file, a data cluster off its
// boundary (libqcow would copy whatever lies at that offset), a compressed
// cluster that does not inflate whole (libqcow gives what it decoded).
TEST_F(BdSmif, QcowTablesOutOfPlaceAreRefused) {
    ASSERT_TRUE(sh("qemu-img convert -f raw -O qcow2 " + raw + " " + f("t.qcow2")));
    Bytes good = read_file(f("t.qcow2"));
    Bytes img = good;
    put_be(img, 56, 4, 0x10000);  // reference count table clusters
    ASSERT_TRUE(write_file(f("rc.qcow2"), img));
    img = good;
    uint64_t l2 = get_be(img, get_be(img, 40, 8), 8) & 0x00fffffffffffe00ULL;
    put_be(img, l2, 8, get_be(img, l2, 8) + 512);  // cluster 0 moved off its boundary
    ASSERT_TRUE(write_file(f("odd.qcow2"), img));
    // A compressed cluster whose deflate stream is overwritten.
    ASSERT_TRUE(sh("qemu-img convert -f raw -O qcow2 -c " + raw + " " + f("z.qcow2")));
    expect_reads_as(f("z.qcow2"), src);
    img = read_file(f("z.qcow2"));
    uint64_t zl2 = get_be(img, get_be(img, 40, 8), 8) & 0x00fffffffffffe00ULL, zhost = 0;
    for (size_t i = 0; i < 8192 && !zhost; i++) {
        uint64_t e = get_be(img, zl2 + 8 * i, 8);
        if (e >> 62 & 1) zhost = e & ((uint64_t(1) << 54) - 1);
    }
    ASSERT_NE(zhost, 0u);
    for (size_t i = 8; i < 200; i++) img[zhost + i] = 0;
    ASSERT_TRUE(write_file(f("zbad.qcow2"), img));
    // A compressed entry with no offset (only its flag and size).
    img = read_file(f("z.qcow2"));
    for (size_t i = 0; i < 8192; i++) {
        uint64_t e = get_be(img, zl2 + 8 * i, 8);
        if (e >> 62 & 1) {
            put_be(img, zl2 + 8 * i, 8, e & ~((uint64_t(1) << 54) - 1));
            break;
        }
    }
    ASSERT_TRUE(write_file(f("z0.qcow2"), img));
    // A backing file name offset past the header cluster; a size the L1
    // table does not reach (libqcow would read the rest as zeros).
    img = good;
    put_be(img, 8, 8, 0x20000);
    ASSERT_TRUE(write_file(f("back.qcow2"), img));
    img = good;
    put_be(img, 24, 8, get_be(img, 24, 8) << 20);
    ASSERT_TRUE(write_file(f("size.qcow2"), img));
    // The header's own length, and the end marker of its extensions, claim
    // more than the header cluster holds.
    img = good;
    put_be(img, 100, 4, 0x20000);
    ASSERT_TRUE(write_file(f("hlen.qcow2"), img));
    img = good;
    uint64_t at = get_be(img, 100, 4);
    while (get_be(img, at, 4) != 0) at += 8 + ((get_be(img, at + 4, 4) + 7) & ~uint64_t(7));
    put_be(img, at + 4, 4, 0xb90000);
    ASSERT_TRUE(write_file(f("hext.qcow2"), img));
    // Bits that must be 0 in table entries: qemu-img check reports them;
    // libqcow reads an entry with only such bits from the header. Cluster
    // 56 (at 3.5 MiB) lies in the source's zeros, unallocated.
    img = good;
    const uint64_t l1 = get_be(img, 40, 8), t2 = get_be(img, l1, 8) & 0x00fffffffffffe00ULL;
    ASSERT_EQ(get_be(img, t2 + 8 * 56, 8), 0u);
    put_be(img, t2 + 8 * 56, 8, 0x20);
    ASSERT_TRUE(write_file(f("l2bits.qcow2"), img));
    img = good;
    put_be(img, l1, 8, get_be(img, l1, 8) | 0x0100000000000000ULL);
    ASSERT_TRUE(write_file(f("l1bits.qcow2"), img));
    img = good;
    put_be(img, 96, 4, 7);  // reference counts 128 bits wide
    ASSERT_TRUE(write_file(f("rcw.qcow2"), img));
    struct {
        const char *name;
        const char *msg;
        bool check_only;  // qemu-img reads it, and qemu-img check reports it
    } cases[] = {
        {"rc.qcow2", "reference count table lies outside the file", false},
        {"odd.qcow2", "not on a cluster boundary", false},
        {"zbad.qcow2", "does not inflate to a whole cluster", false},
        {"z0.qcow2", "is said to lie at offset 0, in the header", false},
        {"hlen.qcow2", "header length is out of range", false},
        {"hext.qcow2", "a header extension runs past the header", false},
        {"back.qcow2", "backing file name lies past the header", false},
        {"size.qcow2", "L1 table is too small for its size", false},
        {"rcw.qcow2", "reference counts are wider than 64 bits", false},
        {"l2bits.qcow2", "the L2 entry of cluster 56 (0x20) has bits set that must be 0", true},
        {"l1bits.qcow2", "the L1 entry of cluster 0", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.check_only)
            EXPECT_FALSE(sh("qemu-img check -q -f qcow2 " + f(c.name)));
        else
            EXPECT_FALSE(sh("qemu-img convert -f qcow2 -O raw " + f(c.name) + " " + f("peer.raw")));
        errp_t e{};
        bd_dev *d = open(f(c.name), kIn, &e);
        std::string err = errp_str(&e);
        if (d) {
            Bytes buf(1 << 20);
            int64_t n = 0;
            for (int64_t off = 0; off < bd_get_size(d) && n >= 0; off += n) n = bd_pread(d, buf.data(), buf.size(), off);
            EXPECT_LT(n, 0);
            err = bd_errstr(d);
            bd_close(d);
        }
        EXPECT_NE(err.find(c.msg), std::string::npos) << err;
    }
}

// QCOW images that qemu-img reads and libqcow would read wrong (the cipher
// text as the disk) or not at all: refused at open, saying why.
TEST_F(BdSmif, QcowFeaturesLibqcowCannotReadAreRefused) {
    struct {
        const char *name, *args, *msg;
    } cases[] = {
        {"luks.qcow2", "-O qcow2 --object secret,id=s0,data=pw -o encrypt.key-secret=s0,encrypt.format=luks",
         "is an encrypted QCOW image (LUKS)"},
        {"aes.qcow2", "-O qcow2 --object secret,id=s0,data=pw -o encrypt.key-secret=s0,encrypt.format=aes",
         "is an encrypted QCOW image (AES-CBC)"},
        {"aes.qcow", "-O qcow --object secret,id=s0,data=pw -o encrypt.key-secret=s0,encrypt.format=aes",
         "is an encrypted QCOW image (AES-CBC)"},
        {"zstd.qcow2", "-O qcow2 -c -o compression_type=zstd", "compressed with zstd"},
        {"ext.qcow2", "-O qcow2 -o data_file=ext.data", "external data file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sh("cd " + dir->path() + " && qemu-img convert -f raw " + c.args + " src.raw " + c.name));
        errp_t e{};
        bd_dev *d = open(f(c.name), kIn, &e);
        EXPECT_EQ(d, nullptr);
        if (d) bd_close(d);
        EXPECT_NE(std::string(errp_str(&e)).find(c.msg), std::string::npos) << errp_str(&e);
    }
    // An incompatible feature bit this reader does not know.
    Bytes img = read_file(f("zstd.qcow2"));
    ASSERT_GE(img.size(), 104u);
    img[79] = static_cast<uint8_t>(img[79] & ~0x08);  // zstd off again
    img[78] |= 0x01;                                  // bit 8
    ASSERT_TRUE(write_file(f("unknown.qcow2"), img));
    errp_t e{};
    bd_dev *d = open(f("unknown.qcow2"), kIn, &e);
    EXPECT_EQ(d, nullptr);
    if (d) bd_close(d);
    EXPECT_NE(std::string(errp_str(&e)).find("incompatible features unknown here"), std::string::npos) << errp_str(&e);
}

}  // namespace
