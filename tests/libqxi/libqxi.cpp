// The qxi cache over raw files: copy-on-write, read-fill, the project file,
// the default name, damaged caches.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libpal/hash/crc.h"
#include "libpal/os/os_file.h"
#include "libqxi/libqxi.h"
#include "support/fake_drv.h"
#include "support/log_capture.h"
#include "support/test_data.h"
#include "support/tmp_dir.h"

namespace {

using qxtest::pattern;
using qxtest::read_file;
using qxtest::write_file;

constexpr uint32_t kRW = OS_FILE_RDWR | BD_OPEN_PARSE_IMAGE;
constexpr uint32_t kRO = OS_FILE_READ | BD_OPEN_PARSE_IMAGE;
constexpr size_t MiB = 1024 * 1024;

void write_text(const std::string &p, const std::string &t) { std::ofstream(p, std::ios::trunc) << t; }

uint64_t le64(const std::vector<uint8_t> &f, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | f[off + i];
  return v;
}

class Qxi : public ::testing::Test {
protected:
  void SetUp() override {
    bd_init();
    raw = dir.file("raw.img");
  }
  void TearDown() override {
    unsetenv("QX_CACHE");
    bd_uninit();
  }
  bd_dev *open(const std::string &name, uint32_t fl, errp_t *e) { return bd_open2s(name.c_str(), fl, nullptr, e); }
  std::vector<uint8_t> read_all(bd_dev *d, size_t n, size_t step = 65536) {
    std::vector<uint8_t> out(n);
    for (size_t off = 0; off < n; off += step) {
      size_t k = std::min(step, n - off);
      EXPECT_EQ(bd_pread(d, out.data() + off, k, (int64_t)off), (int64_t)k) << errp_str(&d->error);
    }
    return out;
  }
  qxtest::TmpDir dir;
  std::string raw;
};

TEST_F(Qxi, FirstWriteCopiesTheWholeBlockAndTheRawDeviceStaysUnchanged) {
  auto data = pattern(MiB + MiB / 2, 1);
  write_file(raw, data);
  std::string cache = dir.file("c/a.cache");
  errp_t e{};
  bd_dev *d = open(raw + "?wcache=" + cache, kRW, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  EXPECT_EQ(bd_drv_type_of(d), BD_TYPE_QXI);
  EXPECT_EQ(bd_get_size(d), (int64_t)data.size());
  bd_info info;
  ASSERT_EQ(bd_get_info(d, &info), 0);
  EXPECT_STREQ(info.bd_type, "qxi");
  EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
  std::vector<uint8_t> sec(512, 0xEE);
  ASSERT_EQ(bd_pwrite(d, sec.data(), 512, MiB), 512) << errp_str(&d->error);
  auto want = data;
  memcpy(&want[MiB], sec.data(), 512);
  EXPECT_TRUE(read_all(d, data.size()) == want);
  ASSERT_EQ(bd_close(d), 0);
  EXPECT_TRUE(read_file(raw) == data);

  auto f = read_file(cache);
  ASSERT_EQ(f.size(), 24 + 16 + MiB);
  EXPECT_EQ(memcmp(f.data(), "QXI0", 4), 0);
  EXPECT_EQ(le64(f, 16), data.size());
  EXPECT_EQ(le64(f, 24), 0u);
  EXPECT_EQ(le64(f, 32), 40u);
  EXPECT_EQ(memcmp(&f[40], sec.data(), 512), 0);
  EXPECT_EQ(memcmp(&f[40 + 512], &data[MiB + 512], MiB / 2 - 512), 0);
  // The project file beside the cache opens the same view.
  auto proj = read_file(dir.file("c/a.qxi"));
  std::string ptext(proj.begin(), proj.end());
  EXPECT_EQ(ptext, "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" + raw + "\ncache_file=a.cache\n");
  d = open(dir.file("c/a.qxi"), kRO, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  EXPECT_TRUE(read_all(d, data.size()) == want);
  bd_close(d);
}

TEST_F(Qxi, ReadsWithoutFillLeaveTheCacheAloneReadFillStopsAtItsLimit) {
  auto data = pattern(8 * MiB, 2);
  write_file(raw, data);
  std::string cache = dir.file("r.cache");
  errp_t e{};
  bd_dev *d = open(raw + "?wcache=" + cache, kRW, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  EXPECT_TRUE(read_all(d, data.size(), 300 * 1024 + 512) == data);
  bd_close(d);
  EXPECT_EQ(read_file(cache).size(), 0u);
  remove(cache.c_str());

  d = open(raw + "?wcache=" + cache + "&wcache_read=1&wcache_max_size=4M", kRW, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  EXPECT_TRUE(read_all(d, data.size(), MiB) == data);
  EXPECT_TRUE(read_all(d, data.size(), 4096) == data);
  bd_close(d);
  auto f = read_file(cache);
  EXPECT_EQ(f.size(), 24 + 8 * 8 + 4 * MiB);
  for (int j = 0; j < 8; j++) EXPECT_EQ(le64(f, 24 + 8 * j) != 0, j < 4) << j;
}

TEST_F(Qxi, BadWritesAndChangedRawDevice) {
  write_file(raw, pattern(2 * MiB, 3));
  std::string cache = dir.file("b.cache");
  errp_t e{};
  bd_dev *d = open(raw + "?wcache=" + cache, kRW, &e);
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> buf(4096, 1);
  EXPECT_EQ(bd_pwrite(d, buf.data(), 100, 0), -1);
  EXPECT_EQ(d->error.code, VERR_INVALID_PARAMETER);
  EXPECT_EQ(bd_pwrite(d, buf.data(), 512, 100), -1);
  EXPECT_EQ(bd_pwrite(d, buf.data(), 4096, 4096), 4096);
  bd_close(d);
  write_file(raw, pattern(3 * MiB, 3));
  d = open(raw + "?wcache=" + cache, kRW, &e);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(e.code, VERR_VERSION_MISMATCH);
  EXPECT_NE(strstr(errp_str(&e), "mismatch file_size"), nullptr) << errp_str(&e);
}

TEST_F(Qxi, DeviceEndingInAPartialSector) {
  auto data = pattern(MiB + 1000, 12);
  write_file(raw, data);
  errp_t e{};
  bd_dev *d = open(raw + "?wcache=" + dir.file("t.cache"), kRW, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  std::vector<uint8_t> buf(MiB);
  EXPECT_EQ(bd_pread(d, buf.data(), MiB, MiB), 1000);
  EXPECT_EQ(memcmp(buf.data(), &data[MiB], 1000), 0);
  std::vector<uint8_t> tail(1000 - 512, 0x66);
  EXPECT_EQ(bd_pwrite(d, tail.data(), tail.size(), MiB + 512), (int64_t)tail.size()) << errp_str(&d->error);
  memcpy(&data[MiB + 512], tail.data(), tail.size());
  EXPECT_TRUE(read_all(d, data.size()) == data);
  bd_close(d);
}

TEST_F(Qxi, DefaultNameGoesToQxCacheWithItsProject) {
  auto data = pattern(MiB, 4);
  write_file(raw, data);
  std::string cdir = dir.file("cachedir");
  setenv("QX_CACHE", cdir.c_str(), 1);
  std::string name = raw + "?wcache=";
  char want_name[64];
  ASSERT_EQ(qxi_default_cache_name(name.c_str(), want_name, sizeof(want_name)), 0);
  char hex[16];
  snprintf(hex, sizeof(hex), "%x", hash_crc32(name.data(), name.size(), 0));
  EXPECT_EQ(std::string(want_name), std::string(hex) + ".cache");
  char via_ioctl[64];
  bd_cache_name_arg arg{name.c_str(), via_ioctl, sizeof(via_ioctl)};
  ASSERT_EQ(bd_ioctl(nullptr, BLOCK_CACHE_NAME, &arg, sizeof(arg)), 0);
  EXPECT_STREQ(via_ioctl, want_name);

  errp_t e{};
  bd_dev *d = open(name, kRW, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  std::vector<uint8_t> sec(4096, 0x5A);
  ASSERT_EQ(bd_pwrite(d, sec.data(), 4096, 8192), 4096);
  bd_close(d);
  struct stat st;
  EXPECT_EQ(stat((cdir + "/" + want_name).c_str(), &st), 0);
  std::string proj = cdir + "/" + hex + ".qxi";
  ASSERT_EQ(stat(proj.c_str(), &st), 0);
  d = open(proj, kRO, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  auto got = read_all(d, data.size());
  memcpy(&data[8192], sec.data(), 4096);
  EXPECT_TRUE(got == data);
  bd_close(d);
}

TEST_F(Qxi, ProjectFormRelativeQuotedNamesAndErrors) {
  std::string sub = dir.file("p q");
  mkdir(sub.c_str(), 0755);
  std::string rawp = sub + "/my disk.img";
  auto data = pattern(MiB, 5);
  write_file(rawp, data);
  std::string proj = sub + "/w.qxi";
  ASSERT_EQ(qxi_create_wcache_proj(proj.c_str(), "my disk.img", (sub + "/c;1.cache").c_str()), 0);
  auto t = read_file(proj);
  EXPECT_EQ(std::string(t.begin(), t.end()),
            "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=\"my disk.img\"\ncache_file=\"c;1.cache\"\n");
  errp_t e{};
  bd_dev *d = open(proj, kRW, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  std::vector<uint8_t> sec(512, 7);
  ASSERT_EQ(bd_pwrite(d, sec.data(), 512, 0), 512);
  bd_close(d);
  struct stat st;
  EXPECT_EQ(stat((sub + "/c;1.cache").c_str(), &st), 0);
  EXPECT_TRUE(read_file(rawp) == data);

  write_text(dir.file("bad.qxi"), "[base]\ntype=other\n");
  d = open(dir.file("bad.qxi"), kRO, &e);
  EXPECT_EQ(d, nullptr);
  EXPECT_STREQ(errp_str(&e), "Unsupported type=[other]");
  EXPECT_EQ(open(dir.file("none.qxi"), kRO, &e), nullptr);
  // A project that names itself is refused, not followed for ever.
  write_text(dir.file("self.qxi"), "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=self.qxi\ncache_file=s.cache\n");
  EXPECT_EQ(open(dir.file("self.qxi"), kRO, &e), nullptr);
  EXPECT_LT(e.code, 0);
}

TEST_F(Qxi, MemoryAndReadOnlyCaches) {
  auto data = pattern(3 * MiB, 6);
  write_file(raw, data);
  errp_t e{};
  bd_dev *d = open(raw + "?wcache=memory&wcache_read=1", kRW, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  std::vector<uint8_t> blk(MiB + 1024, 0x33);
  ASSERT_EQ(bd_pwrite(d, blk.data(), blk.size(), MiB / 2), (int64_t)blk.size());
  auto want = data;
  memcpy(&want[MiB / 2], blk.data(), blk.size());
  EXPECT_TRUE(read_all(d, data.size()) == want);
  EXPECT_TRUE(read_all(d, data.size()) == want);
  bd_close(d);
  EXPECT_TRUE(read_file(raw) == data);

  std::string cache = dir.file("ro.cache");
  d = open(raw + "?wcache=" + cache, kRO, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  EXPECT_TRUE(read_all(d, data.size()) == data);
  EXPECT_EQ(bd_pwrite(d, blk.data(), 512, 0), -1);
  bd_close(d);
  struct stat st;
  EXPECT_NE(stat(cache.c_str(), &st), 0);  // never created
}

TEST_F(Qxi, BigEndianCacheReads) {
  auto data = pattern(MiB + 4096, 7);
  write_file(raw, data);
  std::vector<uint8_t> f(24 + 16 + MiB, 0);
  memcpy(f.data(), "QXI1", 4);
  f[5] = 1;                           // major 1
  f[10] = 0x02;                       // sector_size 512
  f[13] = 0x10;                       // block_size 0x100000
  uint64_t rs = data.size();
  for (int i = 0; i < 8; i++) f[16 + i] = (uint8_t)(rs >> (56 - 8 * i));
  f[24 + 8 + 7] = 40;                 // block 1 at 40
  for (size_t i = 0; i < 4096; i++) f[40 + i] = 0xC3;
  std::string cache = dir.file("be.cache");
  write_file(cache, f);
  errp_t e{};
  bd_dev *d = open(raw + "?wcache=" + cache, kRO, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  auto got = read_all(d, data.size(), 4096);
  std::vector<uint8_t> want = data;
  memset(&want[MiB], 0xC3, 4096);
  EXPECT_TRUE(got == want);
  bd_close(d);
}

// Damaged and truncated caches: a clean error or a consistent open, never a
// crash, and never a write outside the copies.
TEST_F(Qxi, DamagedCachesAreRefusedCleanly) {
  auto data = pattern(4 * MiB, 8);
  write_file(raw, data);
  std::string cache = dir.file("g.cache");
  errp_t e{};
  bd_dev *d = open(raw + "?wcache=" + cache, kRW, &e);
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> sec(4096, 0x11);
  ASSERT_EQ(bd_pwrite(d, sec.data(), 4096, MiB), 4096);
  ASSERT_EQ(bd_pwrite(d, sec.data(), 4096, 3 * MiB), 4096);
  bd_close(d);
  auto good = read_file(cache);
  uint32_t seed = 99;
  std::string bad = dir.file("x.cache");
  for (int round = 0; round < 200; round++) {
    auto f = good;
    seed = seed * 1103515245u + 12345u;
    if (round % 4 == 0) {
      f.resize(seed % 80);
    } else {
      for (int k = 0; k < 3; k++) {
        seed = seed * 1103515245u + 12345u;
        f[seed % 56] ^= (uint8_t)(1u << ((seed >> 24) % 8));
      }
    }
    write_file(bad, f);
    qxtest::LogCapture quiet;
    d = open(raw + "?wcache=" + bad, kRW, &e);
    if (!d) {
      EXPECT_LT(e.code, 0);
      continue;
    }
    std::vector<uint8_t> buf(MiB);
    for (int64_t off = 0; off < (int64_t)data.size(); off += MiB) bd_pread(d, buf.data(), MiB, off);
    bd_pwrite(d, sec.data(), 4096, 2 * MiB);
    bd_close(d);
    auto after = read_file(bad);
    ASSERT_GE(after.size(), std::min<size_t>(f.size(), 24));
    EXPECT_EQ(memcmp(after.data(), f.data(), std::min<size_t>(f.size(), 24)), 0) << "header overwritten";
  }
  EXPECT_TRUE(read_file(raw) == data);
}

}  // namespace

// A cache over an encrypted device: the cipher is the named device's, once
// (a cipher on the raw device too decrypted twice), the cache holds cipher
// text, and the project file holds neither the key nor a password.
TEST_F(Qxi, CipherOfTheNamedDeviceAppliesOnceAndStaysOutOfTheProject) {
  const std::string key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const std::string opt = "alg=aes&key=" + key;
  auto plain = pattern(MiB, 9);
  write_file(raw, std::vector<uint8_t>(MiB, 0));
  errp_t e{};
  bd_dev *d = open(raw + "?" + opt, kRW, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  ASSERT_EQ(bd_pwrite(d, plain.data(), plain.size(), 0), (int64_t)plain.size());
  bd_close(d);
  auto enc = read_file(raw);
  ASSERT_FALSE(enc == plain);

  std::string cache = dir.file("ce.cache");
  d = open(raw + "?" + opt + "&wcache=" + cache, kRW, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  EXPECT_TRUE(read_all(d, MiB) == plain) << "decrypted once";
  std::vector<uint8_t> sec(512, 0x5c);
  ASSERT_EQ(bd_pwrite(d, sec.data(), 512, 4096), 512);
  bd_close(d);
  EXPECT_TRUE(read_file(raw) == enc);
  auto c = read_file(cache);
  std::string ctext(c.begin(), c.end());
  EXPECT_EQ(ctext.find(std::string(512, '\x5c')), std::string::npos) << "the cache holds cipher text";
  auto p = read_file(dir.file("ce.qxi"));
  std::string ptext(p.begin(), p.end());
  EXPECT_EQ(ptext.find(key), std::string::npos) << ptext;
  EXPECT_EQ(ptext.find("alg"), std::string::npos) << ptext;

  // The project reopened with the key: the plain data with the written sector.
  auto want = plain;
  memcpy(&want[4096], sec.data(), 512);
  d = open(dir.file("ce.qxi") + "?" + opt, kRO, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  EXPECT_TRUE(read_all(d, MiB) == want);
  bd_close(d);
}

TEST_F(Qxi, ProjectOfARemoteNameHoldsNoPassword) {
  qxtest::fake_drv_install();
  qxtest::fake_disk &f = qxtest::fake_disk_get("bob:hunter2@disk");
  f.data = pattern(65536, 3);
  std::string cache = dir.file("r.cache");
  errp_t e{};
  bd_dev *d = open("fake://bob:hunter2@disk/x?wcache=" + cache, kRW, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  std::vector<uint8_t> sec(512, 1);
  ASSERT_EQ(bd_pwrite(d, sec.data(), 512, 0), 512);
  bd_close(d);
  auto p = read_file(dir.file("r.qxi"));
  std::string ptext(p.begin(), p.end());
  EXPECT_EQ(ptext.find("hunter2"), std::string::npos) << ptext;
  EXPECT_NE(ptext.find("raw_file=fake://bob@disk/x\n"), std::string::npos) << ptext;
}
