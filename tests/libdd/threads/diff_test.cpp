// The diff and sync modes against cmp, stat and sha256sum: verdicts and exit
// statuses, reports, moved blocks, the md5 fallback, read errors, sync of
// longer and shorter inputs and into a partition window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "libdd/dd_ctx.h"
#include "libdd/libdd.h"
#include "support/fake_drv.h"
#include "support/test_data.h"

using qxtest::fake_disk;
using qxtest::fake_disk_get;

using qxtest::pattern;
using qxtest::read_file;
using qxtest::run_capture;
using qxtest::write_file;

namespace {

constexpr size_t MiB = 1 << 20;

std::string tmpdir() { return qxtest::test_tmpdir(); }

struct result {
  int status;
  std::string out;  // without colour codes
  std::string err;
};

enum class mode { bs, byte, bin, sync };

// One job as the command line would set it up: diff_mode=bs|byte|bin or
// sync_mode=auto, with small hash blocks per step so files span many steps.
result run(const std::string &in, const std::string &out, mode m, void (*more)(dd_opt &) = nullptr) {
  dd_init(0);
  dd_opt o;
  dd_opt_defaults(&o);
  o.in_file = const_cast<char *>(in.c_str());
  o.out_file = const_cast<char *>(out.c_str());
  o.hash_mode = 0;
  o.diff_max = 8;
  o.hash_bs = 65536;
  o.bs_count = 16;  // 1 MiB steps
  o.ibs = o.obs = 262144;
  switch (m) {
    case mode::bs: o.mode = DD_MODE_DIFF; o.diff_unit = DD_DIFF_BLOCKS; break;
    case mode::byte: o.mode = DD_MODE_DIFF; o.diff_unit = DD_DIFF_BYTES; break;
    case mode::bin: o.mode = DD_MODE_DIFF_BIN; o.diff_unit = DD_DIFF_BYTES; break;
    case mode::sync: o.mode = DD_MODE_SYNC; break;
  }
  if (more) more(o);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  dd_ctx *ctx = dd_ctx_new();
  int st = 1;
  if (dd_work(ctx, &o) == 0) st = dd_wait_stop(ctx);
  dd_close(ctx);
  std::string err = testing::internal::GetCapturedStderr();
  std::string outp = testing::internal::GetCapturedStdout();
  return {st, outp, err};
}

std::vector<std::string> offsets(const std::string &out) {
  std::vector<std::string> v;
  size_t p = out.find("Offsets:\n");
  if (p == std::string::npos) return v;
  p += 9;
  while (p < out.size() && out.compare(p, 2, "0x") == 0) {
    size_t e = out.find('\n', p);
    v.push_back(out.substr(p, e - p));
    p = e + 1;
  }
  return v;
}

uint64_t g_ms = 0;
uint64_t fake_now() { return g_ms; }
void fake_sleep(int ms) { g_ms += (uint64_t)ms; }

class Diff : public ::testing::Test {
 protected:
  // A fake clock: retry pauses pass at once.
  void SetUp() override {
    qxtest::fake_drv_install();
    dd_set_time_hooks(fake_now, fake_sleep);
  }
  void TearDown() override { dd_set_time_hooks(nullptr, nullptr); }
  std::string a = tmpdir() + "/a", b = tmpdir() + "/b";
};

}  // namespace

TEST_F(Diff, EqualFilesAreSameInEveryMode) {
  auto d = pattern(3 * MiB + 1000, 5);
  write_file(a, d);
  write_file(b, d);
  for (mode m : {mode::bs, mode::byte, mode::bin}) {
    result r = run(a, b, m);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("diff_same=[YES]\n"), std::string::npos) << r.out;
    EXPECT_TRUE(offsets(r.out).empty());
  }
}

// Byte records name the same bytes as cmp -l (which counts from 1, in
// octal); block records the hash block holding them.
TEST_F(Diff, ByteAndBlockRecordsAgreeWithCmp) {
  auto d = pattern(3 * MiB, 6);
  write_file(a, d);
  std::vector<size_t> at = {0x123456, 0x123457, 2 * MiB + 5};
  for (size_t i : at) d[i] ^= 0x5a;
  write_file(b, d);
  std::string cmp = run_capture("cmp -l " + a + " " + b);
  std::vector<std::string> want;
  for (size_t p = 0; p < cmp.size();) {
    size_t e = cmp.find('\n', p);
    unsigned long long off;
    unsigned x, y;
    ASSERT_EQ(sscanf(cmp.substr(p, e - p).c_str(), "%llu %o %o", &off, &x, &y), 3);
    char buf[64];
    snprintf(buf, sizeof(buf), "0x%llx:\t %02x %02x", off - 1, x, y);
    want.push_back(buf);
    p = e + 1;
  }
  ASSERT_EQ(want.size(), 3u);
  for (mode m : {mode::byte, mode::bin}) {
    result r = run(a, b, m);
    EXPECT_EQ(r.status, -DD_DIFF_NOT_SAME) << r.err;
    EXPECT_NE(r.out.find("diff_same=[NO not same!!!]\n"), std::string::npos);
    EXPECT_EQ(offsets(r.out), want) << r.out;
    EXPECT_NE(r.out.find("3 Show, 3 (3) difference(s) found"), std::string::npos) << r.out;
  }
  result r = run(a, b, mode::bs);
  EXPECT_EQ(r.status, -DD_DIFF_NOT_SAME);
  EXPECT_EQ(offsets(r.out), (std::vector<std::string>{"0x120000", "0x200000"})) << r.out;
  // Two of 48 hash blocks.
  EXPECT_NE(r.out.find("2 Show, 2 (2) difference(s) found, 4.167%"), std::string::npos) << r.out;
}

TEST_F(Diff, MoreDifferencesThanTheMaximumAreAllCounted) {
  auto d = pattern(2 * MiB, 7);
  write_file(a, d);
  for (size_t i = 0; i < 20; i++) d[1000 + 97 * i] ^= 1;
  write_file(b, d);
  result r = run(a, b, mode::byte);
  EXPECT_EQ(r.status, -DD_DIFF_NOT_SAME);
  EXPECT_EQ(offsets(r.out).size(), 8u) << r.out;
  EXPECT_NE(r.out.find("8 Show, 20 (20) difference(s) found"), std::string::npos) << r.out;
}

TEST_F(Diff, UnequalLengthsCompareTheCommonPart) {
  auto big = pattern(12 * MiB, 8);
  write_file(a, std::vector<uint8_t>(big.begin(), big.begin() + 10 * MiB));
  write_file(b, big);
  result r = run(a, b, mode::bs);
  EXPECT_EQ(r.status, -DD_DIFF_LEN) << r.err;
  EXPECT_NE(r.out.find("diff_same=[Unequal length]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("10485760 bytes"), std::string::npos) << r.err;
}

// The fold of per-block digests ignores their order: blocks that changed
// places must still be found.
TEST_F(Diff, SwappedBlocksAreDifferent) {
  auto d = pattern(2 * MiB, 9);
  write_file(a, d);
  std::vector<uint8_t> tmp(d.begin() + 65536, d.begin() + 131072);
  std::copy(d.begin() + 196608, d.begin() + 262144, d.begin() + 65536);
  std::copy(tmp.begin(), tmp.end(), d.begin() + 196608);
  write_file(b, d);
  for (mode m : {mode::bs, mode::byte}) {
    result r = run(a, b, m);
    EXPECT_EQ(r.status, -DD_DIFF_NOT_SAME) << r.out;
    EXPECT_EQ(r.out.find("diff_same=[YES]"), std::string::npos);
  }
  result r = run(a, b, mode::bs);
  EXPECT_EQ(offsets(r.out), (std::vector<std::string>{"0x10000", "0x30000"})) << r.out;
}

// A device without pxxh3 makes the job use md5, which has no block lists:
// differing chunks are then compared byte by byte, never skipped.
TEST_F(Diff, DeviceWithoutBlockListsFallsBackToBytes) {
  auto d = pattern(3 * MiB, 10);
  write_file(a, d);
  for (bool same : {true, false}) {
    fake_disk &f = fake_disk_get("md5only");
    f.data = d;
    if (!same) f.data[MiB + 77] ^= 0xff;
    f.hash_algo = 0x1;
    for (mode m : {mode::bs, mode::byte}) {
      result r = run(a, "fakesd://md5only", m, [](dd_opt &o) { o.flags |= DD_FLAG_CAL_FORCE_LOCAL; });
      EXPECT_NE(r.err.find("real_hash_mode=md5"), std::string::npos) << r.err;
      EXPECT_EQ(r.status, same ? 0 : 5) << r.out << r.err;
      if (!same) {
        char want[64];
        if (m == mode::bs)
          snprintf(want, sizeof(want), "0x100000");
        else
          snprintf(want, sizeof(want), "0x10004d:\t %02x %02x", d[MiB + 77], (uint8_t)(d[MiB + 77] ^ 0xff));
        EXPECT_EQ(offsets(r.out), std::vector<std::string>{want}) << r.out;
      }
    }
  }
}

// A read error ends the comparison with that error; with noerror the report
// names what could not be compared. Neither says "same".
TEST_F(Diff, ReadErrorsNeverGiveSame) {
  auto d = pattern(3 * MiB, 11);
  write_file(a, d);
  fake_disk &f = fake_disk_get("bad");
  f.data = d;
  f.read_errors.push_back({(int64_t)MiB + 4096, 1, VERR_DEVICE_IO_ERROR});
  for (mode m : {mode::bs, mode::byte, mode::bin}) {
    result r = run(a, "fake://bad", m);
    EXPECT_TRUE(r.status == 1 || r.status == -DD_ERR_READ) << r.status << r.out << r.err;
    EXPECT_EQ(r.out.find("diff_same=[YES]"), std::string::npos) << r.out;
    r = run(a, "fake://bad", m, [](dd_opt &o) { o.flags |= DD_FLAG_NOERROR; });
    EXPECT_EQ(r.status, -DD_ERR_READ) << r.out << r.err;
    EXPECT_NE(r.out.find("Not compared (unreadable):\n0x1"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("diff_same=[YES]"), std::string::npos) << r.out;
  }
}

TEST_F(Diff, SyncLongerAndShorterInputs) {
  auto big = pattern(12 * MiB, 12);
  std::vector<uint8_t> small(big.begin(), big.begin() + 10 * MiB);
  // Two separate chunks differ.
  small[100] ^= 1;
  small[5 * MiB + 3] ^= 1;
  std::string s = tmpdir() + "/small", l = tmpdir() + "/large";
  write_file(l, big);
  write_file(s, small);
  result r = run(l, s, mode::sync);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run_capture("cmp " + l + " " + s + " && echo same"), "same\n");
  EXPECT_EQ(run_capture("stat -c %s " + s), "12582912\n");
  // Two hash blocks and the 2 MiB tail were written, nothing more.
  EXPECT_NE(r.err.find("Sync 2228224 (2.1M) Bytes"), std::string::npos) << r.err;

  write_file(s, std::vector<uint8_t>(big.begin(), big.begin() + 10 * MiB));
  r = run(s, l, mode::sync);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run_capture("cmp " + l + " " + s + " && echo same"), "same\n");
  EXPECT_EQ(run_capture("stat -c %s " + l), "10485760\n");
  EXPECT_NE(r.err.find("Sync 0 (0) Bytes"), std::string::npos) << r.err;
}

// Sync into one partition of a disk image: the partitions around it keep
// their sha256.
int part_2(const char *, int idx, int64_t *start, int64_t *size, errp_t *e) {
  if (idx != 2) {
    errp_set(e, __FILE__, __LINE__, __func__, VERR_INVALID_PARAMETER, "no partition %d", idx);
    return -1;
  }
  *start = 2 * MiB;
  *size = 3 * MiB;
  return 0;
}

TEST_F(Diff, SyncIntoAPartitionWindowStaysInside) {
  std::string disk = tmpdir() + "/disk.img", src = tmpdir() + "/vol.img";
  auto img = pattern(8 * MiB, 13);
  write_file(disk, img);
  auto vol = pattern(3 * MiB, 14);
  write_file(src, vol);
  auto sum = [&](size_t off, size_t len) {
    return run_capture("dd if=" + disk + " bs=1M skip=" + std::to_string(off / MiB) +
                       " count=" + std::to_string(len / MiB) + " status=none | sha256sum");
  };
  std::string before_head = sum(0, 2 * MiB), before_tail = sum(5 * MiB, 3 * MiB);
  dd_init(0);
  bd_set_part_reader(part_2);
  result r = run(src, disk + "?vol_idx=2", mode::sync);
  bd_set_part_reader(nullptr);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sum(0, 2 * MiB), before_head);
  EXPECT_EQ(sum(5 * MiB, 3 * MiB), before_tail);
  EXPECT_EQ(run_capture("stat -c %s " + disk), "8388608\n");
  auto after = read_file(disk);
  EXPECT_TRUE(std::equal(vol.begin(), vol.end(), after.begin() + 2 * MiB));

  // The same through a sector offset window, where the input is shorter
  // than the window: nothing before it changes and the disk is not cut.
  write_file(disk, img);
  write_file(src, std::vector<uint8_t>(vol.begin(), vol.begin() + MiB));
  r = run(src, disk + "?sector_off=4096", mode::sync);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sum(0, 2 * MiB), before_head);
  EXPECT_EQ(run_capture("stat -c %s " + disk), "8388608\n");
  after = read_file(disk);
  EXPECT_TRUE(std::equal(vol.begin(), vol.begin() + MiB, after.begin() + 2 * MiB));
}

// A byte-by-byte pass that fails part way is retried after a reopen from the
// piece where it stopped: no difference is counted twice.
TEST_F(Diff, RetriedByteComparisonCountsEachDifferenceOnce) {
  auto d = pattern(3 * MiB, 15);
  write_file(a, d);
  fake_disk &f = fake_disk_get("flaky");
  f.data = d;
  for (size_t at : {MiB + 10, MiB + 300000, MiB + 900000}) f.data[at] ^= 0x33;
  f.hash_algo = 0x1;
  f.fail_after = 2 * MiB + 256 * 1024 + 1000;
  f.fail_code = VERR_TIMEOUT;
  result r = run(a, "fakesd://flaky", mode::byte, [](dd_opt &o) { o.flags |= DD_FLAG_CAL_FORCE_LOCAL; });
  EXPECT_EQ(r.status, -DD_DIFF_NOT_SAME) << r.err;
  EXPECT_GT(fake_disk_get("flaky").opens, 1);
  EXPECT_NE(r.out.find("3 Show, 3 (3) difference(s) found"), std::string::npos) << r.out;
  EXPECT_EQ(offsets(r.out).size(), 3u) << r.out;
}
