// The XTS-AES sector cipher against a reference written from its description
// and against the standard XTS-AES-256 of Python's cryptography (OpenSSL), its
// split over the pool, and the AES primitives against FIPS-197.
#include "libcrypt/crypt_bs2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "libpal/env/pl_env.h"
#include "libpal/string/str_vector.h"
#include "support/test_data.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes unhex(const std::string &h) {
  bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}

bytes read_all(const std::string &p) {
  std::ifstream in(p, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), {});
}

const bytes kKey = qxtest::pattern(32, 77);

// Python's answer for data at offset off: "ref" from the description,
// "std" the library's standard XTS (decryption only).
bytes python(const char *kind, const char *op, const bytes &key, int64_t off, const bytes &data) {
  qxtest::temp_file in("xtsin"), out("xtsout");
  in.write(data.data(), data.size());
  std::string cmd = std::string("/usr/bin/python3 ") + QX_TEST_SRC_DIR + "/../support/xts_ref.py " + kind + " " + op +
                    " " + qxtest::to_hex(key.data(), key.size()) + " " + std::to_string(off) + " " + in.path() + " " +
                    out.path();
  int st = -1;
  qxtest::run_capture(cmd, &st);
  EXPECT_EQ(st, 0) << cmd;
  return read_all(out.path());
}

struct Cipher : ::testing::Test {
  cipher_bs_ctx *c = nullptr;
  void SetUp() override {
    c = cipher_bs_open("aes");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(cipher_setkey(c, kKey.data()), 0);
  }
  void TearDown() override { cipher_bs_close(c); }
  bytes enc(int64_t off, bytes b) {
    EXPECT_EQ(cipher_bs_encrypt(c, off, b.data(), b.size()), 0);
    return b;
  }
  bytes dec(int64_t off, bytes b) {
    EXPECT_EQ(cipher_bs_decrypt(c, off, b.data(), b.size()), 0);
    return b;
  }
};

}  // namespace

// Offsets and lengths that exercise unit numbering, partial units, tails of
// fewer than 16 bytes, large unit numbers and the pool (> 64 KiB).
TEST_F(Cipher, MatchesTheReferenceAndStandardXts) {
  struct {
    int64_t off;
    size_t len;
  } cases[] = {
      {0, 512},        {1024, 4096},     {0, 520},          {512, 100},    {0, 15},
      {100, 2048},     {-512, 1024},     {(int64_t(1) << 40) * 512 + 3 * 512, 1536},
      {4096, 65536},   {512 * 7, 65536 + 512 * 3 + 40},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE("off=" + std::to_string(k.off) + " len=" + std::to_string(k.len));
    bytes plain = qxtest::pattern(k.len, (uint32_t)k.len + 1);
    bytes ct = enc(k.off, plain);
    EXPECT_EQ(ct, python("ref", "enc", kKey, k.off, plain));
    EXPECT_EQ(dec(k.off, ct), plain);
    EXPECT_EQ(dec(k.off, plain), python("ref", "dec", kKey, k.off, plain));
    if (k.len >= 16 && k.off >= 0) {
      // Standard XTS-AES-256 with the key given twice reads our cipher text.
      EXPECT_EQ(python("std", "dec", kKey, k.off, ct), plain);
      EXPECT_EQ(dec(k.off, plain), python("std", "dec", kKey, k.off, plain));
    }
  }
}

// The first block of a unit, spelled out with the primitives: a buffer at
// offset 1024 starts with unit 2.
TEST_F(Cipher, FirstBlockOfAUnitIsPxorTEncipheredXorT) {
  bytes plain = qxtest::pattern(1024, 9);
  bytes ct = enc(1024, plain);
  cipher_sched *s = aes_sched_new();
  ASSERT_EQ(aes_set_encrypt_key(s, kKey.data(), 32), 0);
  for (uint64_t unit : {2u, 3u}) {
    uint8_t t[16] = {0};
    memcpy(t, &unit, 8);
    ASSERT_EQ(aes_encrypt_block(s, t), 0);
    uint8_t b[16];
    size_t at = (unit - 2) * 512;
    for (int i = 0; i < 16; i++) b[i] = plain[at + i] ^ t[i];
    ASSERT_EQ(aes_encrypt_block(s, b), 0);
    for (int i = 0; i < 16; i++) b[i] ^= t[i];
    EXPECT_EQ(0, memcmp(b, ct.data() + at, 16)) << "unit " << unit;
  }
  aes_sched_free(s);
}

TEST_F(Cipher, TailsAndWrongOffsets) {
  bytes plain = qxtest::pattern(520, 3);
  bytes ct = enc(0, plain);
  EXPECT_NE(0, memcmp(ct.data(), plain.data(), 512));
  EXPECT_EQ(0, memcmp(ct.data() + 512, plain.data() + 512, 8)) << "the last 8 bytes are no whole block";
  bytes small = qxtest::pattern(15, 4);
  EXPECT_EQ(enc(0, small), small);
  EXPECT_EQ(cipher_bs_encrypt(c, 0, nullptr, 0), 0);

  bytes d = qxtest::pattern(4096, 5);
  bytes e = enc(8192, d);
  EXPECT_EQ(dec(8192, e), d);
  EXPECT_NE(dec(8704, e), d);
  EXPECT_NE(dec(0, e), d);
  // Offsets inside one unit share its number.
  EXPECT_EQ(enc(8192 + 100, d), e);
}

TEST_F(Cipher, SettingAKeyAgainTakesEffect) {
  bytes d = qxtest::pattern(1024, 6);
  bytes e1 = enc(0, d);
  bytes k2 = kKey;
  k2[31] ^= 1;
  ASSERT_EQ(cipher_setkey(c, k2.data()), 0);
  bytes e2 = enc(0, d);
  EXPECT_NE(e1, e2);
  EXPECT_EQ(e2, python("ref", "enc", k2, 0, d));
  ASSERT_EQ(cipher_setkey(c, kKey.data()), 0);
  EXPECT_EQ(enc(0, d), e1);
}

// The split over the pool starts every piece on a unit boundary, so the
// bytes do not depend on the number of workers.
TEST(CipherPool, SplitEqualsOneThread) {
  bytes plain = qxtest::pattern((1 << 20) + 520, 11);
  const int64_t off = 512 * 1001;
  cipher_bs_ctx *one = cipher_bs_open2("aes", 1);
  ASSERT_NE(one, nullptr);
  ASSERT_EQ(cipher_setkey(one, kKey.data()), 0);
  bytes want = plain;
  for (size_t at = 0; at < want.size(); at += 0x10000) {
    size_t n = std::min<size_t>(0x10000, want.size() - at);
    ASSERT_EQ(cipher_bs_encrypt(one, off + (int64_t)at, want.data() + at, n), 0);
  }
  for (int threads : {3, 0, 64}) {
    cipher_bs_ctx *many = cipher_bs_open2("aes", threads);
    ASSERT_NE(many, nullptr);
    EXPECT_GE(many->threads, 1);
    if (threads > 0) {
      EXPECT_EQ(many->threads, threads);
    }
    ASSERT_EQ(cipher_setkey(many, kKey.data()), 0);
    for (size_t len : {plain.size(), (size_t)(1 << 20), (size_t)0x10000 + 512, (size_t)0x10000 + 16}) {
      bytes got(plain.begin(), plain.begin() + (ptrdiff_t)len);
      // Every call reuses the task array.
      for (int round = 0; round < 2; round++) {
        ASSERT_EQ(cipher_bs_encrypt(many, off, got.data(), got.size()), 0);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << threads << " " << len;
        ASSERT_EQ(cipher_bs_decrypt(many, off, got.data(), got.size()), 0);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin())) << threads << " " << len;
      }
    }
    cipher_bs_close(many);
  }
  cipher_bs_close(one);
}

// The batched form (libcrypto runs, our tweak arithmetic in both of its
// forms) against the plain one (mbed TLS block by block) over random unit
// numbers, first blocks and lengths: whole and cut units, runs longer and
// shorter than a batch, tails of fewer than 16 bytes, unit numbers that wrap.
TEST(CipherPool, BatchedFormGivesThePlainBytes) {
  cipher_bs_ctx *c = cipher_bs_open2("aes", 1);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(cipher_setkey(c, kKey.data()), 0);
  EXPECT_TRUE(cipher_parallel(c->cipher));
  const cipher_sched *enc = cipher_enc_sched(c->keys), *dec = cipher_dec_sched(c->keys);
  const int best = cipher_tweak_form(-1);
  std::mt19937_64 rng(0x5eed0123);
  for (int form : {0, 1}) {
    if (form == 1 && best == 0) continue;  // no AVX-512 here
    ASSERT_EQ(cipher_tweak_form(form), form);
    for (int i = 0; i < 400; i++) {
      size_t len;
      switch (i % 4) {
        case 0: len = (rng() % 80) * 512; break;             // whole units
        case 1: len = rng() % (48 * 512); break;             // anything
        case 2: len = (16 * (rng() % 3) + 1) * 8192 - 16 * (rng() % 40); break;  // near a batch
        default: len = rng() % 600; break;                   // short
      }
      uint64_t unit = i % 7 == 0 ? ~uint64_t(0) - rng() % 40 : rng() >> (rng() % 64);
      uint32_t first = i % 3 == 0 ? (uint32_t)(rng() % 32) : 0;
      SCOPED_TRACE("form=" + std::to_string(form) + " len=" + std::to_string(len) + " unit=" + std::to_string(unit) +
                   " first=" + std::to_string(first));
      bytes data(len);
      for (auto &x : data) x = (uint8_t)rng();
      bytes a = data, b = data;
      xts_encrypt(a.data(), a.size(), unit, first, enc, enc, c->cipher);
      xts_encrypt_par(b.data(), b.size(), unit, first, enc, enc, c->cipher);
      ASSERT_EQ(a, b);
      xts_decrypt_par(b.data(), b.size(), unit, first, dec, enc, c->cipher);
      ASSERT_EQ(b, data);
      a = data;
      xts_decrypt(a.data(), a.size(), unit, first, dec, enc, c->cipher);
      xts_decrypt_par(b.data(), b.size(), unit, first, dec, enc, c->cipher);
      ASSERT_EQ(a, b);
    }
  }
  cipher_tweak_form(1);
  cipher_bs_close(c);
}

// The object's calls, through the pool and on the caller's thread, in place
// and from one buffer to another, against the plain form over the whole
// buffer, at random offsets and lengths that are not multiples of a piece, a
// batch or a unit. A call to another buffer leaves its source as it was.
TEST(CipherPool, RandomCallsGiveThePlainBytes) {
  cipher_bs_ctx *ref = cipher_bs_open2("aes", 1);
  ASSERT_NE(ref, nullptr);
  const cipher_sched *enc = cipher_enc_sched(ref->keys);
  std::mt19937_64 rng(0xc1a55e5);
  for (int threads : {3, 0}) {
    cipher_bs_ctx *c = cipher_bs_open2("aes", threads);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(cipher_setkey(c, kKey.data()), 0);
    ASSERT_EQ(cipher_setkey(ref, kKey.data()), 0);
    for (int i = 0; i < 40; i++) {
      size_t len = i >= 32 ? rng() % (CIPHER_BS_SMALL + 4096) : i % 3 == 0 ? (rng() % 4000) * 512 : rng() % (2 << 20);
      // Unit-aligned or not, near 0 or far, above or below 0 (where units
      // count toward 0, so a buffer across 0 holds unit 0 twice over).
      int64_t off = (int64_t)(rng() % (2ull << (rng() % 40))) * (i % 2 ? 512 : 1) * (i % 4 < 2 ? 1 : -1);
      SCOPED_TRACE("threads=" + std::to_string(threads) + " len=" + std::to_string(len) + " off=" + std::to_string(off));
      if (i % 8 == 7) {
        // A new key between calls, while helpers of the last call may
        // still be about.
        bytes k2 = qxtest::pattern(32, (uint32_t)i);
        ASSERT_EQ(cipher_setkey(c, k2.data()), 0);
        ASSERT_EQ(cipher_setkey(ref, k2.data()), 0);
      }
      bytes data(len);
      for (auto &x : data) x = (uint8_t)rng();
      bytes want = data, got = data;
      xts_encrypt(want.data(), want.size(), (uint64_t)(off / 512), 0, enc, enc, ref->cipher);
      ASSERT_EQ(cipher_bs_encrypt(c, off, got.data(), got.size()), 0);
      ASSERT_EQ(got, want);
      ASSERT_EQ(cipher_bs_decrypt(c, off, got.data(), got.size()), 0);
      ASSERT_EQ(got, data);
      // Into a buffer of other bytes, so that a byte left unwritten shows.
      const bytes src = data;
      bytes out(len, 0xa5);
      ASSERT_EQ(cipher_bs_encrypt_to(c, off, src.data(), out.data(), len), 0);
      ASSERT_EQ(out, want);
      ASSERT_EQ(src, data);
      bytes back(len, 0x5a);
      ASSERT_EQ(cipher_bs_decrypt_to(c, off, out.data(), back.data(), len), 0);
      ASSERT_EQ(back, data);
      ASSERT_EQ(out, want);
    }
    cipher_bs_close(c);
  }
  cipher_bs_close(ref);
}

// Calls paced as a copy paces them, with pauses that find the helpers at
// work, looking for the call, asleep on a timer or asleep for good, and
// objects closed at each of those moments: the bytes are the plain form's.
TEST(CipherPool, PacedCallsAndClosesGiveThePlainBytes) {
  cipher_bs_ctx *ref = cipher_bs_open2("aes", 1);
  ASSERT_NE(ref, nullptr);
  ASSERT_EQ(cipher_setkey(ref, kKey.data()), 0);
  const cipher_sched *enc = cipher_enc_sched(ref->keys);
  std::mt19937_64 rng(0x9ace5);
  const unsigned pauses_us[] = {0, 150, 700, 900, 2500, 30000};
  for (unsigned last : pauses_us) {
    cipher_bs_ctx *c = cipher_bs_open2("aes", 4);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(cipher_setkey(c, kKey.data()), 0);
    for (int i = 0; i < 12; i++) {
      const size_t len = i % 3 == 2 ? (rng() % 64 + 129) * 512 + rng() % 512 : (size_t)1 << 20;
      const int64_t off = (int64_t)(rng() % 100000) * 512;
      SCOPED_TRACE("last pause=" + std::to_string(last) + " call=" + std::to_string(i));
      bytes data(len);
      for (auto &x : data) x = (uint8_t)rng();
      bytes want = data, got(len, 0x3c);
      xts_encrypt(want.data(), want.size(), (uint64_t)(off / 512), 0, enc, enc, ref->cipher);
      ASSERT_EQ(cipher_bs_encrypt_to(c, off, data.data(), got.data(), len), 0);
      ASSERT_EQ(got, want);
      // Mostly the copy's own rhythm, now and then a longer pause.
      os_usleep(i % 4 == 3 ? pauses_us[rng() % 6] : 700);
    }
    os_usleep(last);
    EXPECT_EQ(cipher_bs_close(c), 0);
  }
  cipher_bs_close(ref);
}

TEST(CipherOpen, NamesAndList) {
  EXPECT_EQ(cipher_bs_open("AES"), nullptr);
  EXPECT_EQ(cipher_bs_open("aes "), nullptr);
  EXPECT_EQ(cipher_bs_open(""), nullptr);
  EXPECT_EQ(cipher_bs_open(nullptr), nullptr);
  cipher_bs_ctx *c = cipher_bs_open("aes");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->cipher, CIPHER_AES);
  EXPECT_EQ(cipher_setkey(c, nullptr), -1);
  EXPECT_EQ(cipher_key_init(2, kKey.data(), c->keys), -1);
  EXPECT_EQ(cipher_bs_close(c), 0);
  EXPECT_EQ(cipher_bs_close(nullptr), 0);
  str_vector *v = cipher_bs_alg_list();
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->top, 1u);
  EXPECT_STREQ(v->items[0], "aes");
  str_vector_free(v);
}

// FIPS-197 appendix C, every key length, each length given in bytes and bits.
TEST(Aes, Fips197Vectors) {
  const bytes pt = unhex("00112233445566778899aabbccddeeff");
  struct {
    const char *key, *ct;
    int len_bytes, len_bits;
  } v[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a", 16, 128},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191", 24, 192},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089", 32,
       256},
  };
  for (const auto &t : v) {
    bytes key = unhex(t.key);
    for (int len : {t.len_bytes, t.len_bits}) {
      cipher_sched *e = aes_sched_new(), *d = aes_sched_new();
      ASSERT_EQ(aes_set_encrypt_key(e, key.data(), len), 0);
      ASSERT_EQ(aes_set_decrypt_key(d, key.data(), len), 0);
      bytes b = pt;
      ASSERT_EQ(aes_encrypt_block(e, b.data()), 0);
      EXPECT_EQ(b, unhex(t.ct)) << len;
      ASSERT_EQ(aes_decrypt_block(d, b.data()), 0);
      EXPECT_EQ(b, pt) << len;
      aes_sched_free(e);
      aes_sched_free(d);
    }
  }
  cipher_sched *s = aes_sched_new();
  bytes key(32, 1);
  for (int bad : {0, 8, 20, 64, 255, 512}) EXPECT_EQ(aes_set_encrypt_key(s, key.data(), bad), -1) << bad;
  // A schedule without a valid round count touches no block.
  bytes b = pt;
  EXPECT_EQ(aes_encrypt_block(s, b.data()), 1);
  EXPECT_EQ(aes_decrypt_block(s, b.data()), 1);
  EXPECT_EQ(b, pt);
  aes_sched_free(s);
}

// A call that hands its cipher text on while the rest is ciphered: the
// pieces come in order, end to end, and hold the bytes of a call to another
// buffer; a sink that takes fewer bytes or fails is not called again, and
// the call after it is whole. Calls of the other kinds come between, so the
// chunk marks of one call must never count for another.
TEST(CipherPool, EachHandsOnTheCipherTextInOrder) {
  cipher_bs_ctx *ref = cipher_bs_open2("aes", 1);
  ASSERT_NE(ref, nullptr);
  ASSERT_EQ(cipher_setkey(ref, kKey.data()), 0);
  const cipher_sched *enc = cipher_enc_sched(ref->keys);
  struct sink_state {
    const uint8_t *dst = nullptr;
    bytes got;
    size_t stop_at = SIZE_MAX;  // at or past this offset: take fewer
    int64_t fail = 0;           // ... or answer this
    bool pause = false;         // a slow writer: the helpers get ahead
    bool stopped = false;
  };
  auto sink = [](void *arg, size_t at, size_t n) -> int64_t {
    auto *s = static_cast<sink_state *>(arg);
    EXPECT_FALSE(s->stopped) << "a sink that stopped is not called again";
    EXPECT_EQ(at, s->got.size()) << "pieces in order, end to end";
    if (s->pause) os_usleep(200);
    if (at + n > s->stop_at) {
      s->stopped = true;
      if (s->fail) return s->fail;
      n = s->stop_at - at;
    }
    s->got.insert(s->got.end(), s->dst + at, s->dst + at + n);
    return (int64_t)n;
  };
  std::mt19937_64 rng(0xeac4);
  const struct {
    size_t len;
    size_t stop_at;
    int64_t fail;
  } cases[] = {
      {(3 << 20) - 512, SIZE_MAX, 0}, {(1 << 20) + 520, SIZE_MAX, 0}, {0x10000 + 16, SIZE_MAX, 0},
      {100, SIZE_MAX, 0},             {(1 << 20), 300000, 0},         {(1 << 20), 200000, -7},
      {(2 << 20), 0, -3},
  };
  for (int threads : {1, 4, 0}) {
    cipher_bs_ctx *c = cipher_bs_open2("aes", threads);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(cipher_setkey(c, kKey.data()), 0);
    for (int round = 0; round < 2; round++)
      for (const auto &k : cases) {
        const int64_t off = (int64_t)(rng() % 100000) * 512;
        SCOPED_TRACE("threads=" + std::to_string(threads) + " len=" + std::to_string(k.len) +
                     " stop_at=" + std::to_string(k.stop_at));
        bytes data(k.len);
        for (auto &x : data) x = (uint8_t)rng();
        bytes want = data, dst(k.len, 0xa5);
        xts_encrypt(want.data(), want.size(), (uint64_t)(off / 512), 0, enc, enc, ref->cipher);
        sink_state s;
        s.dst = dst.data();
        s.stop_at = k.stop_at;
        s.fail = k.fail;
        s.pause = round == 1;
        const int64_t took = cipher_bs_encrypt_each(c, off, data.data(), dst.data(), k.len, sink, &s);
        const size_t whole = std::min(k.len, k.stop_at);
        if (k.fail && k.stop_at < k.len) {
          EXPECT_EQ(took, k.fail);
        } else {
          EXPECT_EQ(took, (int64_t)whole);
        }
        ASSERT_LE(s.got.size(), whole);
        if (!k.fail) {
          EXPECT_EQ(s.got.size(), whole);
        }
        EXPECT_TRUE(std::equal(s.got.begin(), s.got.end(), want.begin()));
        // Nothing of the call is left running: the next ones are whole.
        bytes again(k.len, 0x3c);
        ASSERT_EQ(cipher_bs_encrypt_to(c, off, data.data(), again.data(), k.len), 0);
        ASSERT_EQ(again, want);
      }
    cipher_bs_close(c);
  }
  cipher_bs_close(ref);
}

// A call that ciphers its buffer while the caller reads it: the bytes are
// those of one call on what was read, for sources that give everything,
// stop inside a chunk or at its end, read slowly (the helpers stop looking
// and the caller finishes), or fail.
TEST(CipherPool, FillCiphersWhatWasReadBehindTheReads) {
  cipher_bs_ctx *ref = cipher_bs_open2("aes", 1);
  ASSERT_NE(ref, nullptr);
  ASSERT_EQ(cipher_setkey(ref, kKey.data()), 0);
  const cipher_sched *enc = cipher_enc_sched(ref->keys), *dec = cipher_dec_sched(ref->keys);
  struct source_state {
    const bytes *from = nullptr;
    size_t end = 0;        // the data ends here
    int64_t fail = 0;      // ... or the read there fails with this
    unsigned pause = 0;    // microseconds per read
    uint8_t *buf = nullptr;
    size_t next = 0;
  };
  auto source = [](void *arg, size_t at, size_t n) -> int64_t {
    auto *s = static_cast<source_state *>(arg);
    EXPECT_EQ(at, s->next) << "reads in order, end to end";
    if (s->pause) os_usleep(s->pause);
    if (at + n > s->end) {
      if (s->fail) return s->fail;
      n = s->end > at ? s->end - at : 0;
    }
    memcpy(s->buf + at, s->from->data() + at, n);
    s->next = at + n;
    return (int64_t)n;
  };
  std::mt19937_64 rng(0xf111);
  const size_t big = (2 << 20) + 1536;
  const struct {
    size_t len, end;
    int64_t fail;
    unsigned pause;
  } cases[] = {
      {big, big, 0, 0},           {big, 0x10000 * 7, 0, 0},    {big, 0x10000 * 7 + 4096, 0, 0},
      {big, 1000, 0, 0},          {(1 << 20), 1 << 20, 0, 400}, {0x10000 + 512, 0x10000 + 512, 0, 0},
      {big, 300000, -5, 0},       {big, 0, -6, 0},              {4096, 4096, 0, 0},
  };
  for (int threads : {1, 4, 0}) {
    cipher_bs_ctx *c = cipher_bs_open2("aes", threads);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(cipher_setkey(c, kKey.data()), 0);
    for (const auto &k : cases)
      for (int enc_dir : {1, 0}) {
        const int64_t off = (int64_t)(rng() % 100000) * 512;
        SCOPED_TRACE("threads=" + std::to_string(threads) + " len=" + std::to_string(k.len) +
                     " end=" + std::to_string(k.end) + " enc=" + std::to_string(enc_dir));
        bytes data(k.len);
        for (auto &x : data) x = (uint8_t)rng();
        bytes buf(k.len, 0x77);
        source_state s;
        s.from = &data;
        s.end = k.end;
        s.fail = k.fail;
        s.pause = k.pause;
        s.buf = buf.data();
        const int64_t got = cipher_bs_fill_each(c, enc_dir, off, buf.data(), k.len, source, &s);
        if (k.fail) {
          EXPECT_EQ(got, k.fail);
          continue;
        }
        const size_t n = std::min(k.len, k.end);
        ASSERT_EQ(got, (int64_t)n);
        bytes want(data.begin(), data.begin() + (ptrdiff_t)n);
        if (enc_dir)
          xts_encrypt(want.data(), n, (uint64_t)(off / 512), 0, enc, enc, ref->cipher);
        else
          xts_decrypt(want.data(), n, (uint64_t)(off / 512), 0, dec, enc, ref->cipher);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin()));
        EXPECT_TRUE(std::all_of(buf.begin() + (ptrdiff_t)n, buf.end(), [](uint8_t b) { return b == 0x77; }))
            << "nothing past what was read is touched";
      }
    cipher_bs_close(c);
  }
  cipher_bs_close(ref);
}
