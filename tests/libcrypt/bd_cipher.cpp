// The cipher as the block layer uses it for the "alg" and "key" options: the
// data unit is the device offset / 512, also inside a volume window.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libcrypt/crypt_bs2.h"
#include "support/test_data.h"

namespace {

using bytes = std::vector<uint8_t>;

const bytes kKey = qxtest::pattern(32, 91);

std::string key_hex() { return qxtest::to_hex(kKey.data(), kKey.size()); }

bytes enc_at(int64_t off, bytes b) {
  cipher_bs_ctx *c = cipher_bs_open2("aes", 1);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(cipher_setkey(c, kKey.data()), 0);
  cipher_bs_encrypt(c, off, b.data(), b.size());
  cipher_bs_close(c);
  return b;
}

bd_dev *open_dev(const std::string &name, uint32_t flags, std::string *err = nullptr) {
  errp_t e{};
  bd_dev *d = bd_open2s(name.c_str(), flags, nullptr, &e);
  if (err) *err = errp_str(&e);
  return d;
}

}  // namespace

TEST(BlockCipher, DevicesWithAlgEncryptEveryWriteAndDecryptEveryRead) {
  ASSERT_EQ(bd_init(), 0);
  qxtest::temp_file f("bdenc");
  bytes zero(64 * 1024 + 4096, 0);
  ASSERT_TRUE(f.write(zero.data(), zero.size()));
  std::string enc_name = f.path() + "?alg=aes&key=" + key_hex();

  bytes plain = qxtest::pattern(zero.size() - 4096, 4);
  bd_dev *d = open_dev(enc_name, 0x2);
  ASSERT_NE(d, nullptr);
  bytes caller = plain;
  // Above 64 KiB the pool does the work; at offset 4096 units start at 8.
  ASSERT_EQ(bd_pwrite(d, caller.data(), caller.size(), 4096), (int64_t)caller.size());
  EXPECT_EQ(caller, plain) << "the caller's buffer is never changed";
  bd_close(d);

  // The raw file holds the cipher text of the device offsets.
  bd_dev *raw = open_dev(f.path(), 0x1);
  ASSERT_NE(raw, nullptr);
  bytes on_disk(plain.size());
  ASSERT_EQ(bd_pread(raw, on_disk.data(), on_disk.size(), 4096), (int64_t)on_disk.size());
  EXPECT_EQ(on_disk, enc_at(4096, plain));
  bd_close(raw);

  d = open_dev(enc_name, 0x1);
  ASSERT_NE(d, nullptr);
  bytes back(plain.size());
  ASSERT_EQ(bd_pread(d, back.data(), back.size(), 4096), (int64_t)back.size());
  EXPECT_EQ(back, plain);
  // Unaligned transfers are refused, never ciphered on a wrong unit.
  EXPECT_EQ(bd_pread(d, back.data(), 1000, 0), -1);
  EXPECT_STREQ(bd_errstr(d), "len=1000 crypt must 512 alignment");
  bd_close(d);

  // The key is never shown, and a wrong key reads other bytes.
  std::string err;
  bytes other_key = kKey;
  other_key[0] ^= 0xff;
  d = open_dev(f.path() + "?alg=aes&key=" + qxtest::to_hex(other_key.data(), 32), 0x1);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(bd_pread(d, back.data(), 4096, 4096), 4096);
  EXPECT_NE(0, memcmp(back.data(), plain.data(), 4096));
  bd_close(d);
  EXPECT_EQ(open_dev(f.path() + "?alg=des&key=" + key_hex(), 0x1, &err), nullptr);
  EXPECT_EQ(err, "Unsupported encryption algorithm: des");
  EXPECT_EQ(err.find(key_hex()), std::string::npos);
}

TEST(BlockCipher, UnitsFollowTheDeviceOffsetInsideAWindow) {
  ASSERT_EQ(bd_init(), 0);
  qxtest::temp_file f("bdwin");
  bytes zero(8192, 0);
  ASSERT_TRUE(f.write(zero.data(), zero.size()));
  bd_dev *d = open_dev(f.path() + "?sector_off=2&alg=aes&key=" + key_hex(), 0x2);
  ASSERT_NE(d, nullptr);
  bytes plain = qxtest::pattern(2048, 8);
  ASSERT_EQ(bd_pwrite(d, plain.data(), plain.size(), 0), 2048);
  bd_close(d);
  bd_dev *raw = open_dev(f.path(), 0x1);
  ASSERT_NE(raw, nullptr);
  bytes on_disk(2048);
  ASSERT_EQ(bd_pread(raw, on_disk.data(), 2048, 1024), 2048);
  EXPECT_EQ(on_disk, enc_at(1024, plain)) << "window byte 0 is device byte 1024: unit 2";
  bd_close(raw);
}

// Large encrypted writes to files and memory disks go out in pieces while
// the rest is ciphered: the bytes are those of the whole buffer ciphered at
// once, the caller's buffer stays plain, and a write that fails part way
// fails the call with the driver's error, what went out being cipher text.
TEST(BlockCipher, LargeWritesGoOutInPiecesBesideTheCipher) {
  ASSERT_EQ(bd_init(), 0);
  const bytes plain = qxtest::pattern((2 << 20) + 1536, 12);
  const bytes want = enc_at(4096, plain);
  qxtest::temp_file f("bdpieces");
  for (const std::string &name : {f.path() + "?", std::string("dev://umem_disk?size=4M&")}) {
    SCOPED_TRACE(name);
    bd_dev *d = open_dev(name + "alg=aes&key=" + key_hex(), 0x4);
    ASSERT_NE(d, nullptr) << name;
    bytes caller = plain;
    ASSERT_EQ(bd_pwrite(d, caller.data(), caller.size(), 4096), (int64_t)caller.size()) << bd_errstr(d);
    EXPECT_EQ(caller, plain);
    bytes back(plain.size());
    ASSERT_EQ(bd_pread(d, back.data(), back.size(), 4096), (int64_t)back.size());
    EXPECT_EQ(back, plain);
    bd_close(d);
  }
  bd_dev *raw = open_dev(f.path(), 0x1);
  ASSERT_NE(raw, nullptr);
  bytes on_disk(plain.size());
  ASSERT_EQ(bd_pread(raw, on_disk.data(), on_disk.size(), 4096), (int64_t)on_disk.size());
  EXPECT_EQ(on_disk, want);
  bd_close(raw);

  // A read that meets the end of the file inside a piece deciphers what
  // there is; an end inside a unit is refused, as a read in one piece is.
  const int64_t end = 4096 + (int64_t)plain.size(), at = end - 307712;
  for (int tail : {0, 10}) {
    SCOPED_TRACE(tail);
    if (tail) std::ofstream(f.path(), std::ios::binary | std::ios::app) << std::string((size_t)tail, 'x');
    bd_dev *d = open_dev(f.path() + "?alg=aes&key=" + key_hex(), 0x1);
    ASSERT_NE(d, nullptr);
    bytes back(1 << 20, 0);
    const int64_t n = bd_pread(d, back.data(), back.size(), at);
    if (tail) {
      EXPECT_EQ(n, -1);
      EXPECT_STREQ(bd_errstr(d), "len=307722 crypt must 512 alignment");
    } else {
      ASSERT_EQ(n, 307712) << bd_errstr(d);
      EXPECT_TRUE(std::equal(back.begin(), back.begin() + n, plain.begin() + (at - 4096)));
    }
    bd_close(d);
  }

  // The file may not grow past 300 KiB: pieces before that go out, the one
  // that crosses it fails, and the close keeps only what was written whole.
  // A piece is a run of the chunks ready when it goes out: when the helpers
  // had all up to the limit and past it ready at the first, nothing was.
  qxtest::temp_file g("bdfull");
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{}, lim{};
  getrlimit(RLIMIT_FSIZE, &old);
  lim = old;
  lim.rlim_cur = 300 * 1024;
  bd_dev *d = open_dev(g.path() + "?alg=aes&key=" + key_hex(), 0x2);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  const int64_t n = bd_pwrite(d, plain.data(), plain.size(), 4096);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_LT(n, (int64_t)plain.size());
  if (n < 0) {
    EXPECT_NE(std::string(bd_errstr(d)).find("write"), std::string::npos) << bd_errstr(d);
  }
  bd_close(d);
  std::ifstream in(g.path(), std::ios::binary);
  bytes out((std::istreambuf_iterator<char>(in)), {});
  ASSERT_LE(out.size(), (size_t)300 * 1024);
  if (!out.empty()) {
    ASSERT_GT(out.size(), (size_t)4096);
    EXPECT_EQ((out.size() - 4096) % 65536, 0u) << out.size() << ": a piece was cut";
    EXPECT_TRUE(std::equal(out.begin() + 4096, out.end(), want.begin())) << "what went out is the cipher text";
  }
}
