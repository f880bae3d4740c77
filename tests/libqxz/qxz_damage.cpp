// Damaged and foreign images: clear errors, never a crash, never a damaged
// block read as data or as the end of the input.
#include "qxz_test_util.h"
#include "support/skip.h"

using namespace qxt;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

constexpr uint32_t kBl = 4096;

struct Rec {
    uint64_t pos;
    uint32_t zlen;
};

// Record positions of a little-endian image, from the layout.
std::vector<Rec> records(const Bytes &img) {
    std::vector<Rec> r;
    int64_t flen;
    uint32_t bl;
    memcpy(&bl, img.data() + 12, 4);
    memcpy(&flen, img.data() + 24, 8);
    uint64_t pos = 64;
    for (int64_t off = 0; off < flen && pos + 4 <= img.size(); off += bl) {
        uint32_t z;
        memcpy(&z, img.data() + pos, 4);
        r.push_back({pos, z});
        pos += 8 + ((z + 3) & ~3u);
    }
    return r;
}

// Reads every block; gives the code of the first failure (0 when none) and
// the offset where it happened.
int read_all(const std::string &img, uint64_t *fail_at = nullptr, uint8_t *at_trailer = nullptr,
             std::string *text = nullptr) {
    errp_t e{};
    qxz_handle *h = qxz_open(img.c_str(), kIn, &e);
    if (!h)
        return e.code ? e.code : -1;
    int64_t size = qxz_size(h);
    Bytes b(kBl);
    int code = 0;
    for (int64_t off = 0; off < size; off += kBl) {
        int n = qxz_pread(h, off, b.data(), kBl);
        if (n <= 0) {
            EXPECT_EQ(n, -1) << "a read inside the image must not look like its end";
            code = e.code;
            EXPECT_NE(code, 0);
            EXPECT_STRNE(errp_str(&e), "");
            if (fail_at)
                *fail_at = static_cast<uint64_t>(off);
            if (text) *text = errp_str(&e);
            break;
        }
    }
    if (at_trailer)
        *at_trailer = h->at_trailer;
    qxz_close(h);
    return code;
}

// Damages record r: 0 cut inside, 1 cut at its start, 2 zlen 0, 3 zlen huge,
// 4 tail length differs, 5 data.
void damage(Bytes &b, const Rec &r, int what) {
    uint32_t v;
    switch (what) {
        case 0:
            b.resize(r.pos + 10);
            break;
        case 1:
            b.resize(r.pos);
            break;
        case 2:
            v = 0;
            memcpy(b.data() + r.pos, &v, 4);
            memcpy(b.data() + r.pos + 4, &v, 4);
            break;
        case 3:
            v = 2 * kBl + 1;
            memcpy(b.data() + r.pos, &v, 4);
            break;
        case 4:
            v = r.zlen - 1;
            memcpy(b.data() + r.pos + 8 + ((r.zlen + 3) & ~3u) - 4, &v, 4);
            break;
        case 5:
            for (uint32_t i = 0; i < r.zlen; i += 2) b[r.pos + 4 + i] ^= 0x5A;
            break;
    }
}

class QxzDamage : public ::testing::Test {
  protected:
    TmpDir d;
    std::string base = d.file("base.qxz");
    Bytes src = pattern(6 * kBl, Kind::Mixed);
    Bytes img;
    std::vector<Rec> recs;
    void SetUp() override {
        make_image(base, src, kBl);
        img = read_file(base);
        recs = records(img);
        ASSERT_EQ(recs.size(), 6u);
    }
    std::string variant(const std::string &name, const Bytes &b) {
        std::string p = d.file(name + ".qxz");
        write_file(p, b);
        return p;
    }
};

TEST_F(QxzDamage, BadHeaders) {
    struct Case {
        const char *name;
        size_t cut;       // 0: keep the length
        long off;         // patch position, -1 none
        uint64_t value;
        int width;
        int code;
    } cases[] = {
        {"short10", 10, -1, 0, 0, -147},
        {"short63", 63, -1, 0, 0, -147},
        {"magic", 0, 0, 0x395A5851, 4, -3},  // "QXZ9"
        {"bl0", 0, 12, 0, 4, -147},
        {"blbig", 0, 12, 0x40000001, 4, -147},
        {"neglen", 0, 24, static_cast<uint64_t>(-5), 8, -147},
    };
    for (const auto &c : cases) {
        Bytes b = img;
        if (c.cut)
            b.resize(c.cut);
        if (c.off >= 0)
            memcpy(b.data() + c.off, &c.value, static_cast<size_t>(c.width));
        std::string p = variant(c.name, b);
        for (uint32_t fl : {kIn, kOutResume}) {
            errp_t e{};
            qxz_handle *h = qxz_open(p.c_str(), fl, &e);
            EXPECT_EQ(h, nullptr) << c.name;
            EXPECT_EQ(e.code, c.code) << c.name;
            EXPECT_NE(std::string(errp_str(&e)).find(p), std::string::npos) << errp_str(&e);
            qxz_close(h);
        }
    }
}

TEST_F(QxzDamage, BadRecords) {
    struct Case {
        const char *name;
        int rec;       // record to damage
        int what;      // as damage()
        int code;
    } cases[] = {
        {"cut_inside", 3, 0, -250}, {"cut_at", 3, 1, -148},  {"zlen0", 2, 2, -250},
        {"zlen_big", 1, 3, -148},   {"tail", 1, 4, -148},    {"data", 4, 5, -250},
    };
    for (const auto &c : cases) {
        Bytes b = img;
        const Rec &r = recs[static_cast<size_t>(c.rec)];
        damage(b, r, c.what);
        std::string p = variant(c.name, b);
        uint64_t at = 0;
        EXPECT_EQ(read_all(p, &at), c.code) << c.name;
        EXPECT_EQ(at, static_cast<uint64_t>(c.rec) * kBl) << c.name;
    }
}

// The whole line of each finding: the image, the place and the verdict, in
// the words scripts and people search for.
TEST_F(QxzDamage, FindingsAreWholeLines) {
    struct Case {
        const char *name;
        int rec;
        int what;  // as damage()
        std::string (*text)(const std::string &p, const Rec &r);
    } cases[] = {
        {"m_cut_inside", 3, 0,
         [](const std::string &p, const Rec &r) {
             return "qxz [" + p + "]: the image ends inside the record at file offset " + std::to_string(r.pos) +
                    ": image truncated";
         }},
        {"m_cut_at", 3, 1,
         [](const std::string &p, const Rec &r) {
             return "qxz [" + p + "]: no record for the block at offset 12288 (file offset " + std::to_string(r.pos) +
                    ") although the header's length is 24576: image truncated";
         }},
        {"m_zlen_big", 1, 3,
         [](const std::string &p, const Rec &r) {
             return "qxz [" + p + "]: record at file offset " + std::to_string(r.pos) +
                    " has length 8193, above twice the block length 4096: image damaged";
         }},
        {"m_tail", 1, 4,
         [](const std::string &p, const Rec &r) {
             return "qxz [" + p + "]: record at file offset " + std::to_string(r.pos) + ": its length words differ (" +
                    std::to_string(r.zlen) + ", " + std::to_string(r.zlen - 1) + "): image damaged";
         }},
    };
    for (const auto &c : cases) {
        Bytes b = img;
        const Rec &r = recs[static_cast<size_t>(c.rec)];
        damage(b, r, c.what);
        std::string p = variant(c.name, b), text;
        read_all(p, nullptr, nullptr, &text);
        EXPECT_EQ(text, c.text(p, r)) << c.name;
    }
    // Unpacking to the wrong length: the count depends on the codec.
    Bytes b = img;
    damage(b, recs[4], 5);
    std::string p = variant("m_data", b), text;
    read_all(p, nullptr, nullptr, &text);
    std::string head = "qxz [" + p + "]: the record of the block at offset 16384 unpacks to ";
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_TRUE(text.ends_with(" bytes instead of 4096: image damaged")) << text;
}

// A header that claims more blocks than the records hold: the first missing
// block is an error, not the end of the input.
TEST_F(QxzDamage, LengthBeyondRecords) {
    Bytes b = img;
    int64_t more = 8 * kBl;
    memcpy(b.data() + 24, &more, 8);
    uint64_t at = 0;
    EXPECT_EQ(read_all(variant("longer", b), &at), -148);
    EXPECT_EQ(at, 6u * kBl);
}

// Images with a trailer made by the reference writer (small interval).
class QxzTrailer : public ::testing::Test {
  protected:
    TmpDir d;
    Bytes src = pattern(50 * kBl + 123, Kind::Mixed, 5);
    std::string in = d.file("src.bin");
    void SetUp() override {
        if (!have_py_lz4())
            QX_SKIP() << "/usr/bin/python3 without lz4.block";
        write_file(in, src);
    }
    std::string make(const std::string &name, const std::string &opts) {
        std::string p = d.file(name + ".qxz");
        EXPECT_EQ(ref_write(in, p, opts), 0);
        return p;
    }
};

TEST_F(QxzTrailer, ForeignImagesRead) {
    const char *opts[] = {
        "--big --block-len 4096 --off-cache-size 12388",       // QXZ1, interval 3 blocks
        "--big --block-len 4096 --pack none --off-cache-size 8192",
        "--block-len 4096 --off-cache-size 40000",
        "--big --block-len 4096 --no-trailer --off-cache-size 12288",
        "--block-len 4096 --off-cache-size 100",                // interval 0: no index
    };
    int i = 0;
    std::mt19937 rng(3);
    for (const char *o : opts) {
        SCOPED_TRACE(o);
        std::string p = make("f" + std::to_string(i++), o);
        EXPECT_EQ(read_image(p), src);
        errp_t e{};
        qxz_handle *h = qxz_open(p.c_str(), kIn, &e);
        ASSERT_NE(h, nullptr) << errp_str(&e);
        // Random reads across index intervals, in random order.
        for (int k = 0; k < 200; k++) {
            int64_t off = static_cast<int64_t>(rng() % src.size());
            int len = static_cast<int>(1 + rng() % (3 * kBl));
            Bytes b(static_cast<size_t>(len));
            int n = qxz_pread(h, off, b.data(), len);
            int want = static_cast<int>(std::min<int64_t>(len, static_cast<int64_t>(src.size()) - off));
            ASSERT_EQ(n, want) << off << " " << errp_str(&e);
            ASSERT_EQ(memcmp(b.data(), src.data() + off, static_cast<size_t>(n)), 0) << off;
        }
        if (strstr(o, "no-trailer") == nullptr && strstr(o, "size 100") == nullptr) {
            EXPECT_TRUE(qxz_has_off_cache(h));
            EXPECT_GT(h->index.used, 1u);
            EXPECT_EQ(qxz_off_cache_verify(h), 0);
        }
        qxz_close(h);
    }
}

TEST_F(QxzTrailer, AppendToForeignBigEndian) {
    std::string p = make("big", "--big --block-len 4096 --off-cache-size 12288");
    // Block-aligned source so that the image can be continued.
    Bytes part(src.begin(), src.begin() + 50 * kBl);
    write_file(in, part);
    p = make("big2", "--big --block-len 4096 --off-cache-size 12288");
    errp_t e{};
    qxz_handle *h = qxz_open(p.c_str(), kOutResume, &e);
    ASSERT_NE(h, nullptr);
    Bytes more = pattern(7 * kBl, Kind::Random, 8);
    append(h, more, kBl);
    ASSERT_EQ(qxz_woff_cache_write_to_file(h), 0);
    qxz_close(h);
    Bytes want = part;
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(read_image(p), want);
    ASSERT_EQ(ref_read(p, p + ".out"), 0);
    EXPECT_EQ(read_file(p + ".out"), want);
    EXPECT_EQ(read_file(p)[3], '1');
}

TEST_F(QxzTrailer, DamagedTrailers) {
    std::string p = make("t", "--block-len 4096 --off-cache-size 12288");
    Bytes good = read_file(p);
    int64_t oc;
    memcpy(&oc, good.data() + 40, 8);
    ASSERT_GT(oc, 0);
    struct Case {
        const char *name;
        int what;
        bool opens;
    } cases[] = {
        {"tail_differs", 0, false},
        {"no_top_bit", 1, false},
        {"past_end", 2, true},      // treated as no trailer
        {"odd_remainder", 3, true}, // treated as no trailer
        {"entry_off_record", 4, true},
        {"too_many", 5, false},
    };
    for (const auto &c : cases) {
        Bytes b = good;
        uint32_t w;
        memcpy(&w, b.data() + oc, 4);
        switch (c.what) {
        case 0: {
            uint32_t x = w + 8;
            memcpy(b.data() + b.size() - 4, &x, 4);
            break;
        }
        case 1: {
            uint32_t x = w & 0x7FFFFFFF;
            memcpy(b.data() + oc, &x, 4);
            memcpy(b.data() + b.size() - 4, &x, 4);
            break;
        }
        case 2: {
            int64_t x = static_cast<int64_t>(b.size()) + 100;
            memcpy(b.data() + 40, &x, 8);
            break;
        }
        case 3: {
            int64_t x = oc + 4;
            memcpy(b.data() + 40, &x, 8);
            break;
        }
        case 4: {
            uint64_t x;
            memcpy(&x, b.data() + oc + 4 + 8, 8);
            x += 4;
            memcpy(b.data() + oc + 4 + 8, &x, 8);
            break;
        }
        case 5: {
            // A header length of one block leaves room for no entries.
            int64_t x = kBl;
            memcpy(b.data() + 24, &x, 8);
            break;
        }
        }
        std::string q = d.file(std::string(c.name) + ".qxz");
        write_file(q, b);
        errp_t e{};
        qxz_handle *h = qxz_open(q.c_str(), kIn, &e);
        EXPECT_EQ(h != nullptr, c.opens) << c.name << ": " << errp_str(&e);
        if (!h) {
            EXPECT_EQ(e.code, -148) << c.name;
            EXPECT_NE(std::string(errp_str(&e)).find("trailer"), std::string::npos) << errp_str(&e);
            continue;
        }
        if (c.what == 4) {
            // The entry of the second interval is off a record boundary: it is
            // ignored and the block found by walking from an earlier point.
            Bytes blk(kBl);
            ASSERT_EQ(qxz_pread(h, 6 * kBl, blk.data(), kBl), static_cast<int>(kBl)) << errp_str(&e);
            EXPECT_EQ(memcmp(blk.data(), src.data() + 6 * kBl, kBl), 0);
            EXPECT_EQ(h->index.slots[2].foff, 0u);
        }
        qxz_close(h);
        EXPECT_EQ(read_image(q), src) << c.name;
    }
}

// The header claims blocks the records do not hold; the read of the first
// missing block meets the trailer word.
TEST_F(QxzTrailer, LengthBeyondRecordsMeetsTrailer) {
    std::string p = make("t", "--block-len 4096 --off-cache-size 12288");
    Bytes b = read_file(p);
    int64_t flen = static_cast<int64_t>(src.size()) - 123 + 4 * kBl;  // whole blocks, 4 more
    memcpy(b.data() + 24, &flen, 8);
    // Only whole blocks in the records: rewrite without the short tail.
    write_file(in, Bytes(src.begin(), src.begin() + 50 * kBl));
    p = make("t2", "--block-len 4096 --off-cache-size 12288");
    b = read_file(p);
    memcpy(b.data() + 24, &flen, 8);
    write_file(p, b);
    uint64_t at = 0;
    uint8_t trailer = 0;
    EXPECT_EQ(read_all(p, &at, &trailer), -148);
    EXPECT_EQ(at, 50u * kBl);
    EXPECT_EQ(trailer, 1);
}

// Random damage to a small image with a trailer: every open and read ends in
// data or a clean error (ASan and UBSan watch the rest).
TEST_F(QxzTrailer, RandomDamageNeverCrashes) {
    write_file(in, pattern(40 * 512 + 77, Kind::Mixed, 11));
    std::string p = make("r", "--block-len 512 --off-cache-size 1536");
    const Bytes good = read_file(p);
    std::string q = d.file("m.qxz");
    std::mt19937 rng(1234);
    Bytes buf(4 * 1024 + 64);
    for (int it = 0; it < 1500; it++) {
        Bytes b = good;
        int edits = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < edits; k++) {
            size_t at;
            switch (rng() % 4) {
            case 0:
                at = rng() % 64;  // header
                break;
            case 1:
                at = b.size() - 1 - rng() % std::min<size_t>(b.size(), 64);  // trailer
                break;
            default:
                at = rng() % b.size();
            }
            b[at] = static_cast<uint8_t>(rng() % 4 == 0 ? 0xFF : rng());
        }
        if (rng() % 5 == 0)
            b.resize(rng() % b.size());
        write_file(q, b);
        std::remove((q + "_off").c_str());
        errp_t e{};
        qxz_handle *h = qxz_open(q.c_str(), it % 7 == 0 ? kOutResume : kIn, &e);
        if (!h) {
            EXPECT_LT(e.code, 0);
            continue;
        }
        int64_t size = qxz_size(h);
        // A damaged header may ask for blocks of up to 1 GiB: valid, but no
        // need to allocate them a thousand times here.
        if (qxz_get_block_len(h) > (1u << 20))
            size = 0;
        for (int k = 0; k < 12 && size > 0; k++) {
            int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(size));
            int n = qxz_pread(h, off, buf.data(), 1 + static_cast<int>(rng() % 2048));
            EXPECT_NE(n, 0);
            uint32_t zl = 0;
            int64_t boff = off - off % qxz_get_block_len(h);
            qxz_preadz(h, boff, buf.data(), static_cast<int>(buf.size()), &zl);
        }
        if (it % 7 == 0) {
            qxz_pwrite(h, -1, buf.data(), 512);
            qxz_woff_cache_write_to_file(h);
        }
        qxz_close(h);
    }
}

}  // namespace
