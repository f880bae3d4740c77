// Partition tables made by sfdisk and sgdisk (and by hand where no tool makes
// them), read back through the block layer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libpart/libpart.h"
#include "support/tmp_dir.h"
#include "support/skip.h"

namespace {

std::string tmpdir() { return qxtest::test_tmpdir(); }

int sh(const std::string &cmd) { return system(cmd.c_str()); }

std::string out_of(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

struct part {
  uint64_t start, n;
};

std::vector<part> read_parts(const std::string &path, int *kind = nullptr, std::vector<std::string> *names = nullptr) {
  libpart_list l;
  char err[4096] = "";
  EXPECT_EQ(libpart_get(path.c_str(), &l, err), 0) << err;
  std::vector<part> v;
  for (int i = 0; i < l.count; i++) {
    v.push_back({l.entries[i]->start_sector, l.entries[i]->nsectors});
    if (names) names->push_back(l.entries[i]->name);
  }
  if (kind) *kind = l.kind;
  libpart_free(&l);
  return v;
}

bool have(const char *tool) { return sh(std::string("command -v ") + tool + " >/dev/null 2>&1 || test -x /usr/sbin/" + tool) == 0; }

void put_le32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + i] = (uint8_t)(v >> (8 * i));
}

void put_le64(std::vector<uint8_t> &b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; i++) b[off + i] = (uint8_t)(v >> (8 * i));
}

// IEEE CRC-32, bit by bit (the form GPT uses).
uint32_t crc32_of(const uint8_t *p, size_t n) {
  uint32_t c = 0xFFFFFFFF;
  for (size_t i = 0; i < n; i++) {
    c ^= p[i];
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320 & (0u - (c & 1)));
  }
  return ~c;
}

// Sets a GPT header's array CRC (over count * size bytes at its array LBA)
// and then its own CRC; lba_bytes is the table's sector size.
void seal_gpt(std::vector<uint8_t> &d, size_t hdr, size_t lba_bytes) {
  uint64_t array = 0;
  for (int i = 7; i >= 0; i--) array = array << 8 | d[hdr + 72 + i];
  uint32_t count = 0, size = 0;
  for (int i = 3; i >= 0; i--) count = count << 8 | d[hdr + 80 + i], size = size << 8 | d[hdr + 84 + i];
  put_le32(d, hdr + 88, crc32_of(d.data() + array * lba_bytes, (size_t)count * size));
  put_le32(d, hdr + 16, 0);
  put_le32(d, hdr + 16, crc32_of(d.data() + hdr, 92));
}

std::vector<uint8_t> slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
}

void spill(const std::string &p, const std::vector<uint8_t> &d) {
  FILE *f = fopen(p.c_str(), "wb");
  fwrite(d.data(), 1, d.size(), f);
  fclose(f);
}

// The error libpart_get gives, or "" when it reads a table.
std::string part_error(const std::string &path) {
  libpart_list l;
  char err[4096] = "";
  int r = libpart_get(path.c_str(), &l, err);
  if (r == 0) libpart_free(&l);
  return r == 0 ? std::string() : std::string(err[0] ? err : "(no text)");
}

class Part : public ::testing::Test {
 protected:
  void SetUp() override { bd_init(); }
};

}  // namespace

TEST_F(Part, MbrWithLogicalPartitionsMatchesSfdisk) {
  if (!have("sfdisk")) QX_SKIP() << "sfdisk not installed";
  std::string img = tmpdir() + "/mbr.img";
  sh("rm -f " + img + " && truncate -s 64M " + img);
  ASSERT_EQ(sh("printf 'label: dos\\nstart=2048, size=8192, type=83\\nstart=12288, size=40960, type=5\\n"
               "start=14336, size=4096, type=83\\nstart=20480, size=4096, type=82\\nstart=26624, size=8192, type=7\\n'"
               " | /usr/sbin/sfdisk -q " + img),
            0);
  int kind = -1;
  std::vector<std::string> names;
  auto got = read_parts(img, &kind, &names);
  EXPECT_EQ(kind, LIBPART_MBR);
  // sfdisk's view, without the extended container itself.
  std::string dump = out_of("/usr/sbin/sfdisk -d " + img);
  std::vector<part> want;
  size_t p = 0;
  while ((p = dump.find("start=", p)) != std::string::npos) {
    unsigned long long s = 0, n = 0;
    char type[16] = "";
    sscanf(dump.c_str() + p, "start=%llu, size=%llu, type=%15[0-9a-f]", &s, &n, type);
    if (strcmp(type, "5") != 0) want.push_back({s, n});
    p += 6;
  }
  ASSERT_EQ(got.size(), want.size()) << dump;
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].start, want[i].start) << i;
    EXPECT_EQ(got[i].n, want[i].n) << i;
  }
  EXPECT_EQ(names[0], "Linux (EXT2fs/xiafs)");
  EXPECT_EQ(names[2], "Linux Swap partition");
  EXPECT_EQ(names[3], "HPFS, NTFS");

  // vol_idx=3 addresses the swap partition: the window equals dd's range.
  std::string fill = tmpdir() + "/fill";
  sh("head -c 2097152 /dev/urandom > " + fill + " && dd if=" + fill + " of=" + img +
     " bs=512 seek=20480 conv=notrunc status=none");
  errp_t e{};
  bd_dev *d = bd_open2s((img + "?vol_idx=3").c_str(), 0x8001, nullptr, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  EXPECT_EQ(bd_get_size(d), 4096 * 512);
  std::vector<uint8_t> buf(2097152);
  ASSERT_EQ(bd_pread(d, buf.data(), buf.size(), 0), (int64_t)buf.size());
  std::ifstream f(fill, std::ios::binary);
  std::vector<uint8_t> want_data((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(buf, want_data);
  bd_close(d);
  e = errp_t{};
  EXPECT_EQ(bd_open2s((img + "?vol_idx=5").c_str(), 0x8001, nullptr, &e), nullptr);
  EXPECT_STREQ(errp_str(&e), "vol_idx=5 valid values: 1-4");
}

TEST_F(Part, GptMatchesSgdisk) {
  if (!have("sgdisk")) QX_SKIP() << "sgdisk not installed";
  std::string img = tmpdir() + "/gpt.img";
  sh("rm -f " + img + " && truncate -s 64M " + img);
  ASSERT_EQ(sh("/usr/sbin/sgdisk -o -n 1:2048:+4M -c 1:alpha -n 2:0:+8M -c 2:beta -n 3:0:+1M -c 3:gamma " + img +
               " >/dev/null"),
            0);
  int kind = -1;
  std::vector<std::string> names;
  auto got = read_parts(img, &kind, &names);
  EXPECT_EQ(kind, LIBPART_GPT);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].start, 2048u);
  EXPECT_EQ(got[0].n, 8192u);
  EXPECT_EQ(got[1].start, 2048u + 8192u);
  EXPECT_EQ(got[1].n, 16384u);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma"}));
}

// A GPT written for 4096-byte sectors, read through a 512-byte device: found
// at the eighth sector and given in 512-byte units.
TEST_F(Part, FourKGptOnA512Device) {
  std::string img = tmpdir() + "/gpt4k.img";
  std::vector<uint8_t> d(8 << 20, 0);
  d[510] = 0x55;
  d[511] = 0xAA;
  d[446 + 4] = 0xEE;
  put_le32(d, 446 + 8, 1);
  uint8_t *h = d.data() + 4096;
  memcpy(h, "EFI PART", 8);
  put_le32(d, 4096 + 12, 92);
  h[24] = 1;  // its own LBA
  h[72] = 2;  // array at LBA 2 (of 4096 bytes)
  put_le32(d, 4096 + 80, 4);
  put_le32(d, 4096 + 84, 128);
  uint8_t *e = d.data() + 8192;
  e[0] = 1;  // a non-zero type
  e[32] = 10;   // first LBA 10
  e[40] = 19;   // last LBA 19
  const char *nm = "four";
  for (int i = 0; nm[i]; i++) e[56 + 2 * i] = (uint8_t)nm[i];
  seal_gpt(d, 4096, 4096);
  FILE *f = fopen(img.c_str(), "wb");
  fwrite(d.data(), 1, d.size(), f);
  fclose(f);
  std::vector<std::string> names;
  auto got = read_parts(img, nullptr, &names);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].start, 80u);
  EXPECT_EQ(got[0].n, 80u);
  EXPECT_EQ(names[0], "four");
}

TEST_F(Part, BareVolumeAndLoopingChains) {
  std::string img = tmpdir() + "/bare.img";
  sh("head -c 1048576 /dev/zero > " + img);
  int kind = -1;
  std::vector<std::string> names;
  auto got = read_parts(img, &kind, &names);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(kind, LIBPART_VOLUME);
  EXPECT_EQ(got[0].n, 2048u);
  EXPECT_EQ(names[0], "disk or volume");

  // An EBR that links to itself, and one chain of 200 EBRs: both end.
  std::string loop = tmpdir() + "/loop.img";
  std::vector<uint8_t> d(4 << 20, 0);
  auto table = [&](uint64_t sector, uint8_t type1, uint32_t lba1, uint32_t n1, uint8_t type2, uint32_t lba2) {
    uint8_t *t = d.data() + sector * 512;
    t[510] = 0x55;
    t[511] = 0xAA;
    t[446 + 4] = type1;
    for (int i = 0; i < 4; i++) t[446 + 8 + i] = (uint8_t)(lba1 >> (8 * i)), t[446 + 12 + i] = (uint8_t)(n1 >> (8 * i));
    t[462 + 4] = type2;
    for (int i = 0; i < 4; i++) t[462 + 8 + i] = (uint8_t)(lba2 >> (8 * i));
  };
  table(0, 0x05, 100, 1000, 0, 0);
  table(100, 0x83, 10, 5, 0x05, 0);  // links back to itself
  {
    FILE *f = fopen(loop.c_str(), "wb");
    fwrite(d.data(), 1, d.size(), f);
    fclose(f);
  }
  got = read_parts(loop);
  EXPECT_EQ(got.size(), 1u);

  std::fill(d.begin(), d.end(), 0);
  table(0, 0x05, 1, 8000, 0, 0);
  for (uint32_t i = 1; i < 200; i++) table(i, 0x83, 1, 1, 0x05, i);  // each links to the next
  {
    FILE *f = fopen(loop.c_str(), "wb");
    fwrite(d.data(), 1, d.size(), f);
    fclose(f);
  }
  got = read_parts(loop);
  EXPECT_EQ(got.size(), 127u);  // the MBR and 127 EBRs: 128 tables
}

// A GPT's primary header or entry array damaged: the backup at the disk's
// end gives the same partitions, as sgdisk finds; both damaged: refused.
TEST_F(Part, DamagedGptUsesTheBackupOrIsRefused) {
  if (!have("sgdisk")) QX_SKIP() << "sgdisk not installed";
  std::string good = tmpdir() + "/gptgood.img", img = tmpdir() + "/gptbad.img";
  sh("rm -f " + good + " && truncate -s 32M " + good);
  ASSERT_EQ(sh("/usr/sbin/sgdisk -o -n 1:2048:+4M -n 2:0:+8M " + good + " >/dev/null"), 0);
  auto want = read_parts(good);
  ASSERT_EQ(want.size(), 2u);
  std::vector<uint8_t> d0 = slurp(good);
  const size_t entry1 = 2 * 512, backup_entry1 = d0.size() - 33 * 512;
  struct {
    const char *what;
    std::vector<std::pair<size_t, size_t>> zero;  // {offset, length} to zero
    bool refused;
  } cases[] = {
      {"entry 1 end LBA", {{entry1 + 40, 8}}, false},
      {"entry 1 start LBA", {{entry1 + 32, 8}}, false},
      {"primary header CRC", {{512 + 16, 4}}, false},
      {"primary signature", {{512, 8}}, false},
      {"both entries", {{entry1 + 40, 8}, {backup_entry1 + 40, 8}}, true},
      {"both headers", {{512 + 16, 4}, {d0.size() - 512 + 16, 4}}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> d = d0;
    for (const auto &z : c.zero) memset(d.data() + z.first, 0, z.second);
    spill(img, d);
    // The peer sees the damage.
    std::string v = out_of("/usr/sbin/sgdisk -v " + img + " 2>&1");
    EXPECT_TRUE(v.find("rror") != std::string::npos || v.find("amaged") != std::string::npos ||
                v.find("roblem") != std::string::npos || v.find("nvalid") != std::string::npos)
        << v;
    if (c.refused) {
      std::string err = part_error(img);
      EXPECT_NE(err.find("GPT is damaged"), std::string::npos) << err;
      errp_t e{};
      bd_dev *dev = bd_open2s((img + "?vol_idx=1").c_str(), 0x8001, nullptr, &e);
      EXPECT_EQ(dev, nullptr);
      if (dev) bd_close(dev);
      EXPECT_NE(std::string(errp_str(&e)).find("GPT is damaged"), std::string::npos) << errp_str(&e);
      continue;
    }
    auto got = read_parts(img);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(got[i].start, want[i].start) << i;
      EXPECT_EQ(got[i].n, want[i].n) << i;
    }
  }

  // Entry arrays that lie past the disk's end: the cause is named.
  std::vector<uint8_t> d = d0;
  put_le64(d, 512 + 72, 1u << 30);
  put_le32(d, 512 + 16, 0);
  put_le32(d, 512 + 16, crc32_of(d.data() + 512, 92));
  d.resize(d.size() - 512);  // the backup header goes with the end
  spill(img, d);
  std::string err = part_error(img);
  EXPECT_NE(err.find("runs past the end of the disk"), std::string::npos) << err;
}

// A partition that runs past the end of the disk is refused, with its end
// and the disk's size, never cut short.
TEST_F(Part, PartitionsPastTheDiskEndAreRefused) {
  std::string img = tmpdir() + "/pastend.img";
  std::vector<uint8_t> d(8 << 20, 0);
  d[510] = 0x55;
  d[511] = 0xAA;
  d[446 + 4] = 0x83;
  put_le32(d, 446 + 8, 2048);
  put_le32(d, 446 + 12, 0x7ffffff0);
  d[462 + 4] = 0x83;
  put_le32(d, 462 + 8, 4096);
  put_le32(d, 462 + 12, 2048);
  spill(img, d);
  errp_t e{};
  bd_dev *dev = bd_open2s((img + "?vol_idx=1").c_str(), 0x8001, nullptr, &e);
  EXPECT_EQ(dev, nullptr);
  if (dev) bd_close(dev);
  EXPECT_NE(std::string(errp_str(&e)).find("past the end of the disk (8388608 bytes)"), std::string::npos)
      << errp_str(&e);
  dev = bd_open2s((img + "?vol_idx=2").c_str(), 0x8001, nullptr, &e);
  ASSERT_NE(dev, nullptr) << errp_str(&e);
  EXPECT_EQ(bd_get_size(dev), 2048 * 512);
  bd_close(dev);

  // A disk cut inside its last partition.
  if (!have("sfdisk")) QX_SKIP() << "sfdisk not installed";
  sh("rm -f " + img + " && truncate -s 16M " + img);
  ASSERT_EQ(sh("printf 'label: dos\nstart=2048, size=8192\nstart=10240, size=20480\n' | /usr/sbin/sfdisk -q " +
               img),
            0);
  sh("truncate -s 12M " + img);
  e = errp_t{};
  dev = bd_open2s((img + "?vol_idx=2").c_str(), 0x8001, nullptr, &e);
  EXPECT_EQ(dev, nullptr);
  if (dev) bd_close(dev);
  EXPECT_NE(std::string(errp_str(&e)).find("ends at byte 15728640, past the end of the disk (12582912 bytes)"),
            std::string::npos)
      << errp_str(&e);
}

// Chains that loop back end at the first table already read: no entry twice.
TEST_F(Part, LoopingChainsGiveEachEntryOnce) {
  std::string img = tmpdir() + "/loop2.img";
  std::vector<uint8_t> d(4 << 20, 0);
  auto mbr = [&](uint64_t sector, uint8_t type1, uint32_t lba1, uint32_t n1, uint8_t type2, uint32_t lba2) {
    size_t t = sector * 512;
    d[t + 510] = 0x55;
    d[t + 511] = 0xAA;
    d[t + 446 + 4] = type1;
    put_le32(d, t + 446 + 8, lba1);
    put_le32(d, t + 446 + 12, n1);
    d[t + 462 + 4] = type2;
    put_le32(d, t + 462 + 8, lba2);
  };
  // Two EBRs that link to each other.
  mbr(0, 0x05, 100, 1000, 0, 0);
  mbr(100, 0x83, 10, 5, 0x05, 100);  // links to the EBR at 200
  mbr(200, 0x83, 10, 6, 0x05, 0);    // and back to the one at 100
  spill(img, d);
  auto got = read_parts(img);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].start, 110u);
  EXPECT_EQ(got[1].start, 210u);

  // Amiga PART blocks 2 -> 3 -> 2.
  std::fill(d.begin(), d.end(), 0);
  auto put_be32 = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) d[off + i] = (uint8_t)(v >> (24 - 8 * i));
  };
  auto block = [&](size_t sector, const char *id, uint32_t link, uint32_t low, uint32_t high) {
    size_t b = sector * 512;
    memcpy(d.data() + b, id, 4);
    put_be32(b + 4, 64);
    put_be32(b + (strcmp(id, "RDSK") == 0 ? 28 : 16), link);
    if (strcmp(id, "PART") == 0) {
      put_be32(b + 140, 2);   // surfaces
      put_be32(b + 148, 16);  // blocks per track
      put_be32(b + 164, low);
      put_be32(b + 168, high);
    }
    uint32_t sum = 0;
    for (int i = 0; i < 64; i++)
      sum += (uint32_t)d[b + 4 * i] << 24 | (uint32_t)d[b + 4 * i + 1] << 16 | (uint32_t)d[b + 4 * i + 2] << 8 |
             d[b + 4 * i + 3];
    put_be32(b + 8, 0u - sum);
  };
  block(0, "RDSK", 2, 0, 0);
  block(2, "PART", 3, 2, 9);
  block(3, "PART", 2, 10, 19);
  spill(img, d);
  int kind = -1;
  got = read_parts(img, &kind);
  EXPECT_EQ(kind, LIBPART_AMIGA);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].start, 64u);
  EXPECT_EQ(got[1].start, 320u);

  // An Apple map whose third entry repeats the first ends there.
  std::fill(d.begin(), d.end(), 0);
  d[0] = 0x45, d[1] = 0x52, d[2] = 0x02, d[3] = 0x00;  // "ER", 512-byte blocks
  auto entry = [&](size_t block, uint32_t start, uint32_t n, const char *name) {
    size_t b = block * 512;
    d[b] = 0x50, d[b + 1] = 0x4D;
    put_be32(b + 4, 4);
    put_be32(b + 8, start);
    put_be32(b + 12, n);
    memcpy(d.data() + b + 16, name, strlen(name));
  };
  entry(1, 64, 100, "one");
  entry(2, 200, 100, "two");
  entry(3, 64, 100, "one");
  entry(4, 400, 100, "four");
  spill(img, d);
  got = read_parts(img, &kind);
  EXPECT_EQ(kind, LIBPART_APPLE);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].start, 200u);
}

TEST_F(Part, KindNames) {
  EXPECT_STREQ(libpart_kind_name(2), "GPT");
  EXPECT_STREQ(libpart_kind_name(9), "UNKOWN");
  EXPECT_STREQ(mbr_type_name(0x8e), "Linux LVM2 Container");
  EXPECT_STREQ(mbr_type_name(0x13), "unknown type or empty");
}
