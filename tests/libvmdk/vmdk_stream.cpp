// The stream-optimised VMDK writer through the block layer, checked against
// qemu-img, which must read back exactly what was written.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libpal/os/os_file.h"
#include "support/log_capture.h"
#include "support/test_data.h"
#include "support/tmp_dir.h"

namespace {

using qxtest::pattern;
using qxtest::read_file;

// Returns the raw wait status, not the exit code: 0 still means success, but other values need the
// wait macros. The output includes stderr, which the callers print when a check fails.
int sh(const std::string &cmd, std::string *out = nullptr) {
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  std::string s;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) s.append(buf, n);
  int rc = pclose(p);
  if (out) *out = s;
  return rc;
}

uint32_t le32(const std::vector<uint8_t> &f, size_t off) {
  // The top byte is cast before its shift, because a value of 128 or more shifted by 24 does not
  // fit an int. Offsets are not checked, so the vector must reach off + 3.
  return f[off] | f[off + 1] << 8 | f[off + 2] << 16 | (uint32_t)f[off + 3] << 24;
}
uint64_t le64(const std::vector<uint8_t> &f, size_t off) {
  // The high half is widened before the shift; shifting a 32-bit value by 32 is undefined.
  return le32(f, off) | (uint64_t)le32(f, off + 4) << 32;
}

// New images and resumed ones are opened with the same flags; which of the two happens depends on
// the file already there.
constexpr uint32_t kOut = OS_FILE_WRITE | OS_FILE_CREATE | BD_OPEN_PARSE_IMAGE;

// Each test gets its own fixture object, and so its own folder and its own bd_init and bd_uninit
// pair. Images are made by write_all and then judged by expect_qemu_reads or by reading header
// fields at fixed offsets.
class Vmdk : public ::testing::Test {
protected:
  void SetUp() override { bd_init(); }
  void TearDown() override { bd_uninit(); }

  // The name carries the options after a '?', such as fsize. The caller closes the device.
  bd_dev *open_out(const std::string &name, errp_t *e) { return bd_open2s(name.c_str(), kOut, nullptr, e); }

  // Writes data in chunks of step bytes starting at from; closes.
  void write_all(const std::string &name, const std::vector<uint8_t> &data, size_t step, size_t from = 0,
                 size_t until = SIZE_MAX) {
    errp_t e{};
    bd_dev *d = open_out(name, &e);
    ASSERT_NE(d, nullptr) << errp_str(&e);
    // The default until means the end of data. A smaller one stops early and leaves an unfinished
    // image, which the resume tests rely on.
    if (until > data.size()) until = data.size();
    for (size_t off = from; off < until; off += step) {
      // The last chunk may be short: 300001 bytes in steps of 70000 end with one of 20001.
      size_t n = std::min(step, until - off);
      ASSERT_EQ(bd_pwrite(d, data.data() + off, n, (int64_t)off), (int64_t)n) << errp_str(&d->error);
    }
    ASSERT_EQ(bd_close(d), 0);
  }

  // qemu-img's raw view of the image equals data, padded to whole sectors.
  void expect_qemu_reads(const std::string &img, const std::vector<uint8_t> &data) {
    std::string raw = img + ".raw", out;
    ASSERT_EQ(sh("qemu-img convert -f vmdk -O raw '" + img + "' '" + raw + "'", &out), 0) << out;
    auto got = read_file(raw);
    std::vector<uint8_t> want = data;
    // The image holds whole sectors, so 100000 bytes become 196 sectors or 100352 bytes, the last
    // 352 of them zero.
    want.resize((data.size() + 511) / 512 * 512, 0);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "qemu-img reads other bytes than were written";
    ASSERT_EQ(sh("qemu-img info -f vmdk '" + img + "'", &out), 0) << out;
    EXPECT_NE(out.find("streamOptimized"), std::string::npos) << out;
    // The size is matched with its bracket and unit, so that a longer number ending in the same
    // digits does not pass.
    EXPECT_NE(out.find("(" + std::to_string(want.size()) + " bytes)"), std::string::npos) << out;
    remove(raw.c_str());
  }

  qxtest::TmpDir dir;
};

TEST_F(Vmdk, SmallImageLayoutAndQemuReadsIt) {
  std::string img = dir.file("a.vmdk");
  auto data = pattern(100000, 3);
  write_all(img + "?fsize=100000", data, 4096);
  auto f = read_file(img);
  // Guards the fixed offsets below: sector 0 is the header, 1 to 20 the descriptor, 21 the grain
  // directory and 22 to 25 the one grain table, whose 512 entries of 4 bytes fill 4 sectors.
  ASSERT_GE(f.size(), 26u * 512);
  EXPECT_EQ(memcmp(f.data(), "KDMV", 4), 0);
  EXPECT_EQ(le32(f, 4), 3u);
  EXPECT_EQ(le32(f, 8), 0x30001u);
  EXPECT_EQ(le64(f, 12), 196u);   // capacity
  EXPECT_EQ(le64(f, 20), 128u);   // grainSize
  EXPECT_EQ(le64(f, 28), 1u);     // descriptorOffset
  EXPECT_EQ(le64(f, 36), 20u);    // descriptorSize
  EXPECT_EQ(le32(f, 44), 512u);   // numGTEsPerGT
  EXPECT_EQ(le64(f, 56), 21u);    // gdOffset
  EXPECT_EQ(le64(f, 64), 26u);    // overHead = 21 + 1 + 4
  EXPECT_EQ(memcmp(&f[73], "\n \r\n", 4), 0);
  EXPECT_EQ(f[77], 1);
  EXPECT_EQ(le32(f, 21 * 512), 22u);     // GD entry 0 -> first GT
  EXPECT_EQ(le32(f, 22 * 512), 26u);     // grain 0 at the overhead
  // 100000 bytes fill grain 0 and leave 34464 bytes for grain 1, whose first sector is 65536 / 512
  // = 128, the lba checked below.
  uint32_t g1 = le32(f, 22 * 512 + 4);   // the partial grain follows
  EXPECT_GT(g1, 26u);
  EXPECT_EQ(le64(f, (size_t)g1 * 512), 128u);  // marker lba
  // The length is bounded by the 20 descriptor sectors, so a text without a closing zero cannot
  // run on into the tables.
  std::string desc((const char *)&f[512], strnlen((const char *)&f[512], 20 * 512));
  EXPECT_EQ(desc.rfind("# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=", 0), 0u);
  // The extent names the bare file, without its folder or the options after the '?'.
  EXPECT_NE(desc.find("\nRW 196 SPARSE \"a.vmdk\"\n"), std::string::npos);
  EXPECT_NE(desc.find("ddb.geometry.cylinders = \"1\""), std::string::npos);
  std::string last = "\nddb.toolsVersion = \"2147483647\"";
  // The text must end right here, without a final newline.
  EXPECT_EQ(desc.substr(desc.size() - last.size()), last);
  expect_qemu_reads(img, data);
}

TEST_F(Vmdk, CompressedImageWithZeroGrainsAndOddWrites) {
  // Zero grains are not stored; writes of odd lengths cross grain bounds.
  std::string img = dir.file("b.vmdk");
  // 48 whole grains and a partial one of 4608 bytes, or 9 sectors.
  size_t n = 3 * 1024 * 1024 + 4096 + 512;
  auto data = pattern(n, 9);
  memset(data.data() + 65536, 0, 3 * 65536);  // grains 1-3 zero
  // Each full write is 1000 bytes longer than a grain, so the second starts 1000 bytes into grain
  // 1 and the grain bounds fall at shifting places within the writes.
  write_all(img + "?fsize=" + std::to_string(n) + "&pack_level=6", data, 65536 + 1000);
  auto f = read_file(img);
  // Table entries are 4 bytes each, so offset 4 is grain 1 and offset 12 is grain 3, the first and
  // last of the zeroed ones.
  EXPECT_EQ(le32(f, 22 * 512 + 4), 0u);  // grain 1 not allocated
  EXPECT_EQ(le32(f, 22 * 512 + 12), 0u);
  expect_qemu_reads(img, data);
  std::string out;
  EXPECT_EQ(sh("qemu-img check -f vmdk '" + img + "'", &out), 0) << out;
}

TEST_F(Vmdk, SkippedBytesReadAsZerosAndZeroGrainsAllocateNothing) {
  std::string img = dir.file("c.vmdk");
  std::vector<uint8_t> zeros(65536, 0);
  size_t n = 4 * 65536;
  errp_t e{};
  bd_dev *d = open_out(img + "?fsize=" + std::to_string(n), &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  EXPECT_EQ(bd_pwrite(d, zeros.data(), 65536, 0), 65536);
  auto tail = pattern(1000, 5);
  // A write that skips ahead: the rest of grain 1 before it becomes zeros.
  EXPECT_EQ(bd_pwrite(d, tail.data(), 1000, 65536 + 3000), 1000);
  // Skips the rest of grain 1, all of grain 2 and most of grain 3, then ends exactly at the disk
  // end: 196608 + 64536 + 1000 = 262144.
  EXPECT_EQ(bd_pwrite(d, tail.data(), 1000, 3 * 65536 + 64536), 1000);
  ASSERT_EQ(bd_close(d), 0);
  std::vector<uint8_t> want(n, 0);
  memcpy(&want[65536 + 3000], tail.data(), 1000);
  memcpy(&want[3 * 65536 + 64536], tail.data(), 1000);
  auto f = read_file(img);
  EXPECT_EQ(le32(f, 22 * 512), 0u);
  // Sector 26 is the first one behind the tables, so the zero grain written before took no space
  // in the file.
  EXPECT_EQ(le32(f, 22 * 512 + 4), 26u);  // grain 1 is the first stored
  expect_qemu_reads(img, want);
}

TEST_F(Vmdk, InterruptedCopyResumesAtTheLastWholeGrain) {
  std::string img = dir.file("r.vmdk");
  size_t n = 1024 * 1024;
  auto data = pattern(n, 11);
  std::string name = img + "?fsize=" + std::to_string(n) + "&pack_level=1";
  // Stops at 200000 bytes: three whole grains, 196608 bytes, and 3392 bytes of a fourth.
  write_all(name, data, 50000, 0, 200000);
  auto f = read_file(img);
  // The lower-case magic marks an unfinished image; a finished one has KDMV.
  EXPECT_EQ(memcmp(f.data(), "kdmv", 4), 0);
  EXPECT_EQ(le64(f, 79), 196608u);  // 3 whole grains
  EXPECT_EQ(f[91], 1);

  qxtest::LogCapture log;
  errp_t e{};
  // The stored level wins over another one asked for.
  bd_dev *d = open_out(img + "?fsize=" + std::to_string(n) + "&pack_level=5", &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  EXPECT_EQ(log.count("zflag=5 !=old_zflag=1"), 1);
  // An unfinished image reports the offset to go on from, not its final size. The 3392 bytes of
  // the partial grain are not counted and must be written again.
  EXPECT_EQ(bd_get_size(d), 196608);
  bd_info info;
  ASSERT_EQ(bd_get_info(d, &info), 0);
  EXPECT_EQ(info.size_type, BLOCK_SIZE_EXTENSIBLE);
  // Writing below the resume point fails, yet the handle stays usable: the loop below finishes the
  // image through it.
  EXPECT_EQ(bd_pwrite(d, data.data(), 512, 0), -1);
  EXPECT_NE(strstr(errp_str(&d->error), "Only supports tail write data"), nullptr);
  for (size_t off = 196608; off < n; off += 65536)
    ASSERT_EQ(bd_pwrite(d, data.data() + off, 65536, (int64_t)off), 65536);
  ASSERT_EQ(bd_close(d), 0);
  expect_qemu_reads(img, data);

  // A complete image opens fixed-size, takes no writes and stays untouched.
  auto before = read_file(img);
  d = open_out(name, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  EXPECT_EQ(bd_get_size(d), (int64_t)n);
  ASSERT_EQ(bd_get_info(d, &info), 0);
  EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
  EXPECT_EQ(bd_pwrite(d, data.data(), 512, 0), -1);
  dev_info di;
  ASSERT_EQ(bd_ioctl(d, BLOCK_GET_DRV_INFO, &di, sizeof(di)), 0);
  EXPECT_STREQ(di.info, "bd_type=vmdk2");
  ASSERT_EQ(bd_close(d), 0);
  EXPECT_TRUE(read_file(img) == before);
}

TEST_F(Vmdk, OddSizeImageResumes) {
  std::string img = dir.file("odd.vmdk");
  // One byte past 300000, so the size is no multiple of a sector and the image ends in a padded
  // sector, number 586.
  size_t n = 300001;
  auto data = pattern(n, 13);
  std::string name = img + "?fsize=" + std::to_string(n);
  write_all(name, data, 70000, 0, 140000);
  // 140000 bytes hold two whole grains, so the copy goes on from 2 * 65536 = 131072 and sends the
  // 8928 bytes after it again.
  write_all(name, data, 70000, 131072);
  expect_qemu_reads(img, data);
}

TEST_F(Vmdk, LibraryBackedReaderReadsWhatWasWritten) {
  std::string img = dir.file("l.vmdk");
  // 33 whole grains and one sector. As n is a multiple of 512, no padding is added and the
  // reported size can equal n.
  size_t n = 2 * 1024 * 1024 + 65536 + 512;
  auto data = pattern(n, 21);
  write_all(img + "?fsize=" + std::to_string(n) + "&pack_level=9", data, 1 << 20);
  errp_t e{};
  bd_dev *d = bd_open2s(img.c_str(), OS_FILE_READ | BD_OPEN_PARSE_IMAGE, nullptr, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  // The read open must land on another driver than the writer's, otherwise the writer would only
  // be checked against itself.
  EXPECT_NE(bd_drv_type_of(d), BD_TYPE_VMDK2);
  ASSERT_EQ(bd_get_size(d), (int64_t)n);
  std::vector<uint8_t> got(n);
  ASSERT_EQ(bd_pread(d, got.data(), n, 0), (int64_t)n);
  EXPECT_TRUE(got == data);
  bd_close(d);
}

TEST_F(Vmdk, OpenErrors) {
  errp_t e{};
  // Without fsize in the name a new image cannot be made.
  EXPECT_EQ(open_out(dir.file("n.vmdk"), &e), nullptr);
  EXPECT_NE(strstr(errp_str(&e), "Only supports read-only"), nullptr) << errp_str(&e);
  // Read opens are not this driver's.
  EXPECT_NE(bd_drv_probe(dir.file("n.vmdk").c_str(), OS_FILE_READ | BD_OPEN_PARSE_IMAGE),
            bd_drv_probe(dir.file("n.vmdk").c_str(), OS_FILE_WRITE | BD_OPEN_PARSE_IMAGE));
  // A file with the right magic but only 4 bytes long must be refused as an existing image, not
  // overwritten as a new one.
  std::string small = dir.file("s.vmdk");
  FILE *fp = fopen(small.c_str(), "wb");
  fwrite("KDMV", 1, 4, fp);
  fclose(fp);
  e = errp_t{};
  EXPECT_EQ(open_out(small + "?fsize=1000", &e), nullptr);
  EXPECT_EQ(e.code, -147);

  // An image reopened with another size is refused.
  std::string img = dir.file("m.vmdk");
  auto data = pattern(200000, 1);
  // Stops at 70000 of 200000 bytes, so the image is still unfinished when it is opened with the
  // other size.
  write_all(img + "?fsize=200000", data, 65536, 0, 70000);
  qxtest::LogCapture log;
  e = errp_t{};
  EXPECT_EQ(open_out(img + "?fsize=300000", &e), nullptr);
  EXPECT_EQ(log.count("n_fize=300000 != o_fize="), 1);
}

TEST_F(Vmdk, CylindersFollowTheCapacity) {
  // 16065 sectors, 255 heads times 63 sectors, make one cylinder; a single sector more must round
  // up to 2.
  for (auto [sectors, cyl] : {std::pair<uint64_t, int>{16065, 1}, {16066, 2}}) {
    std::string img = dir.file("cyl" + std::to_string(sectors) + ".vmdk");
    errp_t e{};
    bd_dev *d = open_out(img + "?fsize=" + std::to_string(sectors * 512), &e);
    ASSERT_NE(d, nullptr);
    // No data is written: the descriptor must be in the file after a bare open and close.
    ASSERT_EQ(bd_close(d), 0);
    auto f = read_file(img);
    std::string desc((const char *)&f[512], strnlen((const char *)&f[512], 20 * 512));
    EXPECT_NE(desc.find("ddb.geometry.cylinders = \"" + std::to_string(cyl) + "\""), std::string::npos) << desc;
  }
}

// Damaged or truncated incomplete images are refused cleanly or, when the
// damage is harmless, opened; never a crash or a wrong write.
TEST_F(Vmdk, DamagedImagesAreRefusedCleanly) {
  std::string img = dir.file("d.vmdk");
  size_t n = 40 * 65536;
  auto data = pattern(n, 2);
  std::string opts = "?fsize=" + std::to_string(n);
  // Five whole grains and 10 bytes, so the image is unfinished and each round below takes the
  // resume path.
  write_all(img + opts, data, 65536, 0, 5 * 65536 + 10);
  auto good = read_file(img);
  // A fixed seed and a plain generator make every round repeatable, so a failing one can be run
  // again.
  uint32_t seed = 77;
  for (int round = 0; round < 300; round++) {
    auto f = good;
    seed = seed * 1103515245u + 12345u;
    if (round % 5 == 0) {
      // The new length is anywhere from 0 to one byte less than the whole file, so cuts can fall
      // inside the header, the descriptor, the tables or the grains.
      f.resize(seed % good.size());
    } else {
      for (int k = 0; k < 4; k++) {
        seed = seed * 1103515245u + 12345u;
        // Odd rounds damage the header sector, even ones the five sectors of directory and table.
        // The descriptor between them has a test of its own below.
        size_t at = (round % 2) ? seed % 512 : 21 * 512 + seed % (5 * 512);
        // Flips one bit, chosen from the top bits of the seed, since the low bits of such a
        // generator repeat after a few steps.
        f[at] ^= (uint8_t)(1u << (seed >> 28) % 8);
      }
    }
    std::string p = dir.file("dd.vmdk");
    std::ofstream(p, std::ios::binary | std::ios::trunc).write((const char *)f.data(), (std::streamsize)f.size());
    qxtest::LogCapture quiet;
    errp_t e{};
    bd_dev *d = open_out(p + opts, &e);
    if (!d) {
      // A refusal must say why: a negative code and a message that is not empty.
      EXPECT_LT(e.code, 0);
      EXPECT_STRNE(errp_str(&e), "");
      continue;
    }
    int64_t at = bd_get_size(d);
    if (at >= 0 && (uint64_t)at < n) bd_pwrite(d, data.data() + at, 65536, at);
    bd_close(d);
  }
}

// A writer killed outright leaves what its last checkpoint recorded: an
// image made a moment ago resumes from 0, one written for longer from the
// grains before its last checkpoint; both finish to what qemu-img reads back.
TEST_F(Vmdk, KilledWriterLeavesAResumableImage) {
  size_t n = 16 * 65536;
  auto data = pattern(n, 31);
  std::string opts = "?fsize=" + std::to_string(n);
  // -1 stands for a writer that ends right after the open, 3 for one that writes three grains,
  // pauses and starts a fourth.
  for (int grains_before_pause : {-1, 3}) {
    std::string img = dir.file("k" + std::to_string(grains_before_pause) + ".vmdk");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      errp_t e{};
      bd_dev *d = open_out(img + opts, &e);
      // The child reports by exit code, 2 for the open and 3 for a write. A failed ASSERT would
      // instead return into the test runner and carry on there as a second process.
      if (!d) _exit(2);
      if (grains_before_pause > 0) {
        for (int g = 0; g < grains_before_pause; g++)
          if (bd_pwrite(d, data.data() + g * 65536, 65536, g * 65536) != 65536) _exit(3);
        // The pause lets enough time go by for the next change of grain to record a checkpoint.
        usleep(700 * 1000);
        // The move to the next grain records the ones before it.
        size_t at = (size_t)grains_before_pause * 65536;
        if (bd_pwrite(d, data.data() + at, 100, (int64_t)at) != 100) _exit(3);
      }
      // _exit also skips destructors and the fixture's TearDown, which belong to the parent that
      // still uses the folder.
      _exit(0);  // no close, no finish: as if killed
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    auto f = read_file(img);
    ASSERT_GE(f.size(), 512u);
    EXPECT_EQ(memcmp(f.data(), "kdmv", 4), 0);
    // The 100 bytes begun in grain 3 do not count, so the resume point is 3 * 65536 = 196608.
    size_t resume = grains_before_pause > 0 ? (size_t)grains_before_pause * 65536 : 0;
    EXPECT_EQ(le64(f, 79), resume);
    errp_t e{};
    bd_dev *d = open_out(img + opts, &e);
    ASSERT_NE(d, nullptr) << errp_str(&e);
    EXPECT_EQ(bd_get_size(d), (int64_t)resume);
    // Closing without a write must keep the resume point, because write_all opens the image again
    // and starts there.
    bd_close(d);
    write_all(img + opts, data, 65536, resume);
    expect_qemu_reads(img, data);
  }
}

// A resumed image whose descriptor was damaged is refused; one that is
// taken finishes to an image qemu-img reads back whole.
TEST_F(Vmdk, DamagedDescriptorIsNeverResumedIntoAnUnreadableImage) {
  size_t n = 8 * 65536;
  auto data = pattern(n, 41);
  std::string opts = "?fsize=" + std::to_string(n);
  std::string img = dir.file("g.vmdk");
  write_all(img + opts, data, 65536, 0, 3 * 65536);
  auto good = read_file(img);
  // Length of the descriptor text; the rest of its 20 sectors is padding.
  size_t text = strnlen((const char *)&good[512], 20 * 512);
  uint32_t seed = 5;
  int refused = 0;
  for (int round = 0; round < 50; round++) {
    auto f = good;
    seed = seed * 1103515245u + 12345u;
    // Mostly the text, now and then the padding behind it.
    size_t at = 512 + (round % 10 == 9 ? text + seed % (20 * 512 - text) : seed % text);
    // Rounds 9, 19, 29, 39 and 49 hit the padding and the other 45 the text, with one flipped bit
    // each.
    f[at] ^= (uint8_t)(1u << (seed >> 28) % 8);
    std::string p = dir.file("gd.vmdk");
    std::ofstream(p, std::ios::binary | std::ios::trunc).write((const char *)f.data(), (std::streamsize)f.size());
    qxtest::LogCapture quiet;
    errp_t e{};
    bd_dev *d = open_out(p + opts, &e);
    if (!d) {
      // The refusal must come from the descriptor check itself, not from some other failure.
      EXPECT_NE(strstr(errp_str(&e), "descriptor damaged"), nullptr) << errp_str(&e);
      refused++;
      continue;
    }
    int64_t from = bd_get_size(d);
    bd_close(d);
    // Names the flipped byte in any failure inside the helpers, which do not know the round.
    SCOPED_TRACE("accepted flip at byte " + std::to_string(at));
    // A flip may be accepted only if it does no harm, so the copy is finished and the whole image
    // read back.
    write_all(p + opts, data, 65536, (size_t)from);
    expect_qemu_reads(p, data);
  }
  // Of the 50 rounds at least 41 must be refused; a driver that took damaged text would fail here
  // even if qemu-img could still read the results.
  EXPECT_GT(refused, 40);
}

}  // namespace
