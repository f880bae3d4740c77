// Chained requests and fill writes of the file driver respect the volume
// window and the sector cipher.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "support/fake_drv.h"
#include "support/test_data.h"
#include "support/tmp_dir.h"

namespace {

using qxtest::pattern;
using qxtest::read_file;
using qxtest::write_file;

// Packs chained requests into byte lists, sends them and fill writes to an image file through the
// block layer, then closes the device and compares the raw file with the expected bytes. The
// partition reader and the cipher are global hooks, so a test sets them before opening and
// TearDown clears them. The window comes from the name's options, as a partition index or a sector
// offset.
std::string tmpdir() { return qxtest::test_tmpdir(); }

// Layout: an 8-byte base, then 8 bytes per extent, a signed offset followed by a length. Offsets
// count from the base and may be negative; three extents give 8 + 3 * 8 = 32 bytes.
std::vector<uint8_t> read_list(uint64_t base, std::vector<std::pair<int32_t, uint32_t>> ents) {
  std::vector<uint8_t> l(8);
  memcpy(l.data(), &base, 8);
  for (auto [off, len] : ents) {
    size_t p = l.size();
    l.resize(p + 8);
    memcpy(l.data() + p, &off, 4);
    memcpy(l.data() + p + 4, &len, 4);
  }
  return l;
}

std::vector<uint8_t> write_list(uint64_t base, int32_t off, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> l(16 + data.size());
  uint32_t n = (uint32_t)data.size();
  memcpy(l.data(), &base, 8);
  memcpy(l.data() + 8, &off, 4);
  memcpy(l.data() + 12, &n, 4);
  memcpy(l.data() + 16, data.data(), n);
  return l;
}

int chain_read(bd_dev *d, const std::vector<uint8_t> &l, std::vector<uint8_t> &reply) {
  return bd_chain_pread(d, (uintptr_t)l.data(), l.size(), (uintptr_t)reply.data(), reply.size());
}
int chain_write(bd_dev *d, const std::vector<uint8_t> &l, std::vector<uint8_t> &reply) {
  return bd_chain_pwrite(d, (uintptr_t)l.data(), l.size(), (uintptr_t)reply.data(), reply.size());
}

// Knows partition 2 alone, covering file bytes 8192 to 16383; another index sets the error and
// returns -1.
int part2(const char *, int idx, int64_t *start, int64_t *size, errp_t *e) {
  if (idx != 2) {
    errp_set(e, __FILE__, __LINE__, __func__, VERR_INVALID_PARAMETER, "no partition %d", idx);
    return -1;
  }
  *start = 8192;
  *size = 8192;
  return 0;
}

// The handle is the address of one static byte holding the key's first byte, so one key is in
// force at a time and xor_free has nothing to release.
cipher_bs_ctx *xor_open(const char *, const uint8_t key[64], errp_t *) {
  static uint8_t k;
  k = key[0];
  return reinterpret_cast<cipher_bs_ctx *>(&k);
}
// XOR undoes itself, so encrypting and decrypting run the same loop; the two unnamed arguments
// have no influence.
int xor_crypt(cipher_bs_ctx *c, int, uint8_t *data, size_t len, uint64_t) {
  for (size_t i = 0; i < len; i++) data[i] ^= *reinterpret_cast<uint8_t *>(c);
  return 0;
}
void xor_free(cipher_bs_ctx *) {}

class ChainFill : public ::testing::Test {
 protected:
  void SetUp() override { qxtest::fake_drv_install(); }
  void TearDown() override {
    bd_set_part_reader(nullptr);
    bd_set_cipher(nullptr, nullptr, nullptr);
  }
  bd_dev *open(const std::string &name, uint32_t flags) {
    errp_t e{};
    bd_dev *d = bd_open2s(name.c_str(), flags, nullptr, &e);
    EXPECT_NE(d, nullptr) << errp_str(&e);
    return d;
  }
};

TEST_F(ChainFill, ChainedRequestsStayInsideThePartitionWindow) {
  bd_set_part_reader(part2);
  std::string p = tmpdir() + "/disk.img";
  auto disk = pattern(32768, 4);
  write_file(p, disk);
  bd_dev *d = open(p + "?vol_idx=2", 0x4);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(bd_is_plain_file(d));
  std::vector<uint8_t> reply(65536);
  // Base 1000 of the window, two extents: 0..99 and 7000..8191 (cut at the
  // window's end, so the reply ends with that short extent).
  auto l = read_list(1000, {{0, 100}, {6000, 4000}, {-500, 10}});
  int n = chain_read(d, l, reply);
  // From base 1000, offset 6000 lands at 7000, leaving 8192 - 7000 = 1192 bytes of the 4000 asked.
  // Each served extent is preceded by its 4-byte length; the third is not served although it lies
  // inside the window.
  ASSERT_EQ(n, 4 + 100 + 4 + 1192);
  uint32_t n0, n1;
  memcpy(&n0, reply.data(), 4);
  memcpy(&n1, reply.data() + 104, 4);
  EXPECT_EQ(n0, 100u);
  EXPECT_EQ(n1, 1192u);
  EXPECT_EQ(0, memcmp(reply.data() + 4, disk.data() + 8192 + 1000, 100));
  EXPECT_EQ(0, memcmp(reply.data() + 108, disk.data() + 8192 + 7000, 1192));

  // A write that would cross into the next partition is refused whole.
  auto w = write_list(8000, 0, std::vector<uint8_t>(512, 0xcc));
  // 8000 + 512 = 8512 exceeds the window's 8192 bytes. The whole-file comparison below shows that
  // not even the 192 bytes that fit were written.
  EXPECT_LT(chain_write(d, w, reply), 0);
  w = write_list(4096, 0, std::vector<uint8_t>(512, 0xcc));
  EXPECT_EQ(chain_write(d, w, reply), 4);
  bd_close(d);
  auto after = read_file(p);
  auto want = disk;
  memset(want.data() + 8192 + 4096, 0xcc, 512);
  EXPECT_EQ(after, want);
}

TEST_F(ChainFill, ChainedRequestsGoThroughTheCipher) {
  bd_set_cipher(xor_open, xor_crypt, xor_free);
  std::string p = tmpdir() + "/enc.img";
  write_file(p, std::vector<uint8_t>(8192, 0));
  bd_dev *d = open(p + "?alg=xor&key=5a" + std::string(62, '0') + "&sector_off=2", 0x4);
  ASSERT_NE(d, nullptr);
  auto plain = pattern(1024, 8);
  std::vector<uint8_t> reply(4096);
  ASSERT_EQ(chain_write(d, write_list(512, 512, plain), reply), 4);
  auto raw = read_file(p);
  // Two 512-byte sectors of offset, then base 512 and extent offset 512, put the data at file byte
  // 2048.
  for (size_t i = 0; i < plain.size(); i++) ASSERT_EQ(raw[1024 + 1024 + i], plain[i] ^ 0x5a) << i;
  ASSERT_EQ(chain_read(d, read_list(1024, {{0, 1024}}), reply), 1028);
  EXPECT_EQ(0, memcmp(reply.data() + 4, plain.data(), 1024));
  bd_close(d);
}

TEST_F(ChainFill, FillWritesAddTheWindowOnceAndEncrypt) {
  bd_set_cipher(xor_open, xor_crypt, xor_free);
  std::string p = tmpdir() + "/fill.img";
  write_file(p, std::vector<uint8_t>(16384, 0x11));
  bd_dev *d = open(p + "?sector_off=8", 0x4);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(bd_pwritex_init(d, 0x41, 1024), 0);
  ASSERT_EQ(bd_pwritex(d, 0x41, 3000, 512), 0);
  bd_close(d);
  auto raw = read_file(p);
  std::vector<uint8_t> want(16384, 0x11);
  // The window starts at 8 * 512 = 4096. Adding it twice would put the fill at 8704 instead of
  // 4608.
  memset(want.data() + 4096 + 512, 0x41, 3000);
  EXPECT_EQ(raw, want);

  d = open(p + "?sector_off=8&alg=xor&key=0f" + std::string(62, '0'), 0x4);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(bd_pwritex_init(d, 0x41, 1024), 0);
  // Encrypting the shared buffer in place would XOR it again for the second piece and store plain
  // 0x41 there, which the raw comparison at the end would catch.
  ASSERT_EQ(bd_pwritex(d, 0x41, 4096, 0), 0);  // four pieces from one buffer
  std::vector<uint8_t> back(4096);
  ASSERT_EQ(bd_pread(d, back.data(), back.size(), 0), 4096);
  EXPECT_EQ(back, std::vector<uint8_t>(4096, 0x41));
  EXPECT_EQ(bd_pwritex_init(d, 257, 1024), VERR_INVALID_PARAMETER);
  EXPECT_LT(bd_pwritex(d, 1000, 512, 0), 0);
  bd_close(d);
  raw = read_file(p);
  EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 4096, raw.begin() + 8192), std::vector<uint8_t>(4096, 0x41 ^ 0x0f));
}

TEST_F(ChainFill, FillStopsAtThePartitionEndAndSaysSo) {
  bd_set_part_reader(part2);
  std::string p = tmpdir() + "/pfill.img";
  write_file(p, std::vector<uint8_t>(32768, 0));
  bd_dev *d = open(p + "?vol_idx=2", 0x4);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(bd_pwritex_init(d, 0xff, 4096), 0);
  // 4096 + 8192 = 12288 overruns the 8192-byte window. What became of the first half is left open;
  // only file bytes from 16384 on must stay zero.
  EXPECT_LT(bd_pwritex(d, 0xff, 8192, 4096), 0);  // the second half lies past the window
  bd_close(d);
  auto raw = read_file(p);
  EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 16384, raw.end()), std::vector<uint8_t>(16384, 0));
}

}  // namespace
