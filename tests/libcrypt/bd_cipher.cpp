// The cipher as the block layer uses it for the "alg" and "key" options: the
// data unit is the device offset / 512, also inside a volume window.
#include <gtest/gtest.h>

#include <cstring>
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
