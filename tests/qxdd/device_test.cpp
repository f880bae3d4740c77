// The tool reads devices through the block layer: windows and partitions of
// an image give exactly the bytes that dd gives for the same range.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/tmp_dir.h"
#include "support/skip.h"

namespace {

const std::string kQxdd = std::string(QX_BIN_DIR) + "/src/opt/qxdd/qxdd";

std::string tmpdir() { return qxtest::test_tmpdir(); }

int sh(const std::string &cmd) { return WEXITSTATUS(system(cmd.c_str())); }

std::vector<char> slurp(const std::string &p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

TEST(QxddDevices, SectorWindowEqualsDdSkip) {
  std::string img = tmpdir() + "/w.img", a = tmpdir() + "/w.qx", b = tmpdir() + "/w.dd";
  ASSERT_EQ(sh("head -c 3000000 /dev/urandom > " + img), 0);
  ASSERT_EQ(sh(kQxdd + " 'if=" + img + "?sector_off=8' of=" + a + " bs=64k 2>/dev/null"), 0);
  ASSERT_EQ(sh("dd if=" + img + " of=" + b + " bs=512 skip=8 status=none"), 0);
  EXPECT_EQ(slurp(a), slurp(b));
}

TEST(QxddDevices, PartitionByIndexEqualsDdRange) {
  if (access("/usr/sbin/sfdisk", X_OK) != 0) QX_SKIP() << "sfdisk not installed";
  std::string img = tmpdir() + "/p.img", a = tmpdir() + "/p.qx", b = tmpdir() + "/p.dd";
  ASSERT_EQ(sh("head -c 16777216 /dev/urandom > " + img), 0);
  ASSERT_EQ(sh("printf 'label: dos\\nstart=2048, size=4096, type=83\\nstart=8192, size=16384, type=7\\n' | "
               "/usr/sbin/sfdisk -q " + img),
            0);
  ASSERT_EQ(sh(kQxdd + " 'if=" + img + "?vol_idx=2' of=" + a + " bs=1M 2>/dev/null"), 0);
  ASSERT_EQ(sh("dd if=" + img + " of=" + b + " bs=512 skip=8192 count=16384 status=none"), 0);
  EXPECT_EQ(slurp(a), slurp(b));
  EXPECT_NE(sh(kQxdd + " 'if=" + img + "?vol_idx=3' of=" + a + " 2>/dev/null"), 0);
}

TEST(QxddDevices, HashModeOnStdoutMatchesMd5sum) {
  std::string src = tmpdir() + "/m.src", out = tmpdir() + "/m.out";
  ASSERT_EQ(sh("head -c 1048576 /dev/urandom > " + src), 0);
  ASSERT_EQ(sh(kQxdd + " if=" + src + " hash_mode=md5 2>/dev/null > " + out), 0);
  FILE *p = popen(("md5sum " + src).c_str(), "r");
  char want[33] = {0};
  ASSERT_EQ(fread(want, 1, 32, p), 32u);
  pclose(p);
  std::vector<char> got = slurp(out);
  EXPECT_EQ(std::string(got.begin(), got.end()), std::string("MD5: ") + want + "\n");
}
