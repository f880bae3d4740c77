// The block layer over the fake driver, the file driver and memory disks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libpart/libpart.h"
#include "libqxcli/client.h"
#include "support/fake_drv.h"
#include "support/test_data.h"
#include "support/tmp_dir.h"

using qxtest::fake_disk;
using qxtest::fake_disk_get;

using qxtest::pattern;
using qxtest::read_file;
using qxtest::run_capture;
using qxtest::write_file;

namespace {

std::string tmpdir() { return qxtest::test_tmpdir(); }

class Block : public ::testing::Test {
 protected:
  void SetUp() override { qxtest::fake_drv_install(); }
  bd_dev *open(const std::string &name, uint32_t flags, errp_t *e = nullptr) {
    // Takes the error of callers that pass none; its text is lost when the function returns, so
    // tests that check a failure must pass their own.
    errp_t local{};
    bd_dev *d = bd_open2s(name.c_str(), flags, nullptr, e ? e : &local);
    return d;
  }
};

}  // namespace

// 4 + 8 + 8 + 4 + 128 = 152. With natural alignment of the 64-bit fields the size would be 160, so
// this breaks the build if the packing is lost.
static_assert(sizeof(dev_info) == 152, "dev_info is a 152-byte wire record");

// Fills the struct with the values given to Python's struct.pack and compares the two as hex text,
// which checks field order, offsets and byte order together. The size assertion alone would miss
// two swapped fields.
TEST(DevInfo, LayoutMatchesLittleEndianPackedRecord) {
  // struct.pack('<iqqi128s', 5, 0x1122334455667788, 4096, 512, b'bd_type=x')
  std::string hex = run_capture(
      "/usr/bin/python3 -c \"import struct,sys;sys.stdout.write(struct.pack('<iqqi128s',5,0x1122334455667788,4096,512,"
      "b'bd_type=x').hex())\"");
  // 152 bytes make 304 digits. This also stops the test when the Python command printed nothing.
  ASSERT_EQ(hex.size(), 304u);
  dev_info di;
  // struct.pack pads the 128-byte text with zeros, so the bytes after the copied string have to be
  // zero here as well.
  memset(&di, 0, sizeof(di));
  di.type = 5;
  di.len = 0x1122334455667788LL;
  di.offset = 4096;
  di.sector_bytes = 512;
  strcpy(di.info, "bd_type=x");
  const auto *b = reinterpret_cast<const uint8_t *>(&di);
  char got[305];
  // Each call writes two digits and a terminator, and the next call overwrites that terminator.
  // The last one lands in got[304], hence the size of 305.
  for (size_t i = 0; i < 152; i++) snprintf(got + 2 * i, 3, "%02x", b[i]);
  EXPECT_EQ(std::string(got), hex);
}

// Checks selection by name and flags together. The same x.qxz goes to "qxz" with 0x8001 but to
// "file" with 0x0001, and a.vmdk changes driver between 0x8001 and 0x8002, so neither input
// decides alone.
TEST_F(Block, ProbePicksDriversInOrder) {
  struct {
    const char *name;
    uint32_t flags;
    const char *drv;
  } cases[] = {
      {"x.qxz", 0x8001, "qxz"},
      {"x.qxz", 0x0001, "file"},
      {"X.QXZ", 0x8001, "qxz"},
      {"qxp://h/p", 0x0001, "qxsd"},
      {"qxps://h/p", 0x8001, "qxsd"},
      {"ftp://h/f", 0x0001, "curl"},
      {"https://h/f", 0x0001, "curl"},
      {"dev://UMEM_DISK?size=1M", 0x0001, "mem"},
      {"dev://kmem_disk?size=1M", 0x0001, "kmem"},
      {"a.vmdk", 0x8002, "vmdk2"},
      {"a.vmdk", 0x8001, "smif"},
      {"disk.E01", 0x8001, "smif"},
      {"x.img?wcache=1", 0x8001, "qxi"},
      {"x.img?wcache=1", 0x0001, "file"},  // no image parsing: the file driver
      {"a.vdi", 0x8001, "vdi"},
      {"a.aff4", 0x8001, "aff4"},
      {"/dev/null", 0x8002, "file"},
      {"fake://d", 0x0001, "fake"},
  };
  for (const auto &c : cases) {
    // The test creates none of the image files it names, so selection has to work without opening
    // them.
    bd_drv *d = bd_drv_select(c.name, c.flags);
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_STREQ(d->name, c.drv) << c.name << " flags=" << std::hex << c.flags;
  }
  EXPECT_EQ(bd_get_drv_type("dev://umem_disk?size=1M"), BD_TYPE_MEM);
  EXPECT_EQ(bd_get_drv_type("dev://kmem_disk?size=1M"), BD_TYPE_KMEM);
  EXPECT_STREQ(bd_get_drv_name("qxp://h/x"), "qxsd");
}

// Uses a loopback port where no server is expected and a one-second connect timeout, so the
// failure comes quickly. The caller must get both a nonzero code and a text.
TEST_F(Block, RemoteDeviceWithoutServerFailsWithAClearError) {
  errp_t e{};
  EXPECT_EQ(open("qxp://127.0.0.1:1/p?connect_timeout=1", 1, &e), nullptr);
  EXPECT_NE(e.code, 0);
  EXPECT_STRNE(errp_str(&e), "");
}

TEST_F(Block, OptionErrorsAreRefusedAndNeverShowTheKey) {
  fake_disk &d = fake_disk_get("opt");
  // The disk is 4096 bytes long, so sector_off=8 begins at 8 * 512 = 4096, exactly its end. A
  // window with nothing in it is refused, not opened with size 0.
  d.data = pattern(4096);
  // knonhex is 4 + 60 = 64 characters long, so it has the right length and only its non-hex
  // letters can make it fail. The other two keys fail on their length.
  std::string k130(130, 'a'), kodd = "abc", knonhex = "zz11" + std::string(60, '1');
  // Anything but exactly 64 digits: a short key was zero-filled unnoticed.
  std::string k66(66, 'b'), k62(62, 'c'), kshort = "ab";
  struct {
    std::string name;
    const char *msg;
  } cases[] = {
      {"fake://opt?alg=aes&key=" + k130, "invalid encryption key: 130 hex digits, need exactly 64"},
      {"fake://opt?alg=aes&key=" + kodd, "invalid encryption key: 3 hex digits"},
      {"fake://opt?alg=aes&key=" + knonhex, "invalid encryption key: not a hexadecimal text"},
      {"fake://opt?alg=aes&key=" + k66, "invalid encryption key: 66 hex digits"},
      {"fake://opt?alg=aes&key=" + k62, "followed by zero digits up to 64"},
      {"fake://opt?alg=aes&key=" + kshort, "invalid encryption key: 2 hex digits"},
      {"fake://opt?alg=aes&key=", "invalid encryption key: 0 hex digits"},
      {"fake://opt?alg=aes", "invalid encryption key: 0 hex digits"},
      {"fake://opt?key=" + std::string(64, 'd'), "the option key is given without alg"},
      {"fake://opt?sector_size=520", "Unsupported sector_size=520"},
      {"fake://opt?sector_off=8", "dev_offset=4096 >= 4096"},
      {"fake://opt?vol_idx=2", "vol_idx=2"},
      {"dev://kmem_disk?size=1M&alg=aes&key=00", "KMEM_DISK Unsupported encryption"},
  };
  // Messages are matched by substring because they may carry more text around the reason.
  // Whichever case is running, neither the long key nor the start of the non-hex key may appear in
  // the message.
  for (const auto &c : cases) {
    errp_t e{};
    EXPECT_EQ(open(c.name, 1, &e), nullptr) << c.name;
    std::string m = errp_str(&e);
    EXPECT_NE(m.find(c.msg), std::string::npos) << c.name << " -> " << m;
    EXPECT_EQ(m.find(k130), std::string::npos);
    EXPECT_EQ(m.find("zz11"), std::string::npos);
    EXPECT_NE(e.code, 0);
  }
}

// A session name the client configuration cannot resolve: its reason, under
// the step that failed.
TEST_F(Block, UnresolvedSessionNameGivesTheReasonAfterSessionPath) {
  qxtest::TmpDir dir;
  // Drops any configuration an earlier test has loaded. The environment variable and the ini file
  // must both be in place before qx_conf_find_path looks for them.
  qx_conf_reset_for_test();
  setenv("QX_ENV_CONF_DIR", dir.path().c_str(), 1);
  std::ofstream(dir.file("qx_client.ini")) << "[session/odd]\nprot=ftp\n";
  ASSERT_EQ(qx_conf_find_path(), 0);
  struct {
    const char *name;
    const char *msg;
  } cases[] = {
      {"///nosuch/x", "session path: 'nosuch' does not exist"},
      {"///odd/x", "session path: Unsupported protocol [ftp]"},
  };
  for (const auto &c : cases) {
    errp_t e{};
    EXPECT_EQ(open(c.name, 1, &e), nullptr) << c.name;
    // The whole text is compared, so the failed step may appear only once, as the prefix before
    // the reason.
    EXPECT_STREQ(errp_str(&e), c.msg);
    EXPECT_EQ(e.code, VERR_GENERAL_FAILURE) << c.name;
  }
  // The environment and the loaded configuration belong to the whole process; left as they are,
  // later tests would resolve session names from this test's directory.
  unsetenv("QX_ENV_CONF_DIR");
  qx_conf_reset_for_test();
}

// Text after a '?' is read as options, so this name would be cut to ".../what". The open must fail
// and name the character, instead of writing to the shorter path.
TEST_F(Block, LocalNameWhoseParseDropsTextIsRefused) {
  errp_t e{};
  std::string p = tmpdir() + "/what?.img";
  EXPECT_EQ(open(p, 0x0002 | 0x0008, &e), nullptr);
  EXPECT_NE(std::string(errp_str(&e)).find("'?'"), std::string::npos) << errp_str(&e);
  struct stat st;
  EXPECT_NE(stat((tmpdir() + "/what").c_str(), &st), 0) << "a write must not land in another file";
}

TEST_F(Block, SectorOffsetWindowMatchesDdSkip) {
  std::string p = tmpdir() + "/win.img";
  auto data = pattern(64 * 1024, 7);
  write_file(p, data);
  bd_dev *d = open(p + "?sector_off=8", 1);
  ASSERT_NE(d, nullptr);
  // Eight sectors of 512 bytes are hidden in front, so 65536 - 4096 = 61440 bytes remain and
  // offset 0 of the device is byte 4096 of the file.
  EXPECT_EQ(bd_get_size(d), (int64_t)data.size() - 4096);
  std::vector<uint8_t> buf(8192);
  ASSERT_EQ(bd_pread(d, buf.data(), buf.size(), 0), 8192);
  std::string ref = tmpdir() + "/win.ref";
  // dd serves as an independent reference: it skips 8 sectors and copies 16, which is 16 * 512 =
  // 8192 bytes, the same range as the read above.
  run_capture("dd if=" + p + " of=" + ref + " bs=512 skip=8 count=16 status=none");
  EXPECT_EQ(buf, read_file(ref));
  EXPECT_EQ(bd_close(d), 0);
}

// An offset of -1 means the current position. The first half checks a driver without a position of
// its own, the second half the file driver, which has one.
TEST_F(Block, ReadAtCurrentPosition) {
  fake_disk &f = fake_disk_get("pos");
  f.data = pattern(4096, 3);
  bd_dev *d = open("fake://pos", 1);
  ASSERT_NE(d, nullptr);
  uint8_t b[100];
  ASSERT_EQ(bd_seek(d, 1000), 0);
  ASSERT_EQ(bd_pread(d, b, sizeof(b), -1), 100);  // no drv_pos: the layer's offset
  EXPECT_EQ(0, memcmp(b, f.data.data() + 1000, 100));
  // Here -1 is not a "current position" marker: a negative seek target is an invalid parameter.
  EXPECT_EQ(bd_seek(d, -1), -1);
  EXPECT_EQ(bd_get_errno(d), VERR_INVALID_PARAMETER);
  bd_close(d);

  std::string p = tmpdir() + "/pos.img";
  write_file(p, f.data);
  d = open(p, 1);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(bd_pread(d, b, 50, -1), 50);  // the file keeps its own position
  ASSERT_EQ(bd_pread(d, b, 50, -1), 50);
  // The second read has overwritten the buffer, so matching bytes 50 to 99 shows that the first
  // read moved the position by 50.
  EXPECT_EQ(0, memcmp(b, f.data.data() + 50, 50));
  bd_close(d);
}

TEST_F(Block, PreadBufReadsWholeSectorsAndStopsAtTheEnd) {
  fake_disk &f = fake_disk_get("pb");
  f.data = pattern(2048, 9);
  bd_dev *d = open("fake://pb", 1);
  ASSERT_NE(d, nullptr);
  // Clears what the open may have logged, so that the exact comparison below sees only the reads
  // of bd_pread_buf.
  f.calls.clear();
  uint8_t b[10];
  // Bytes 1020 to 1029 cross the sector border at 1024, so the call needs the sectors at 512 and
  // 1024. The driver gets two whole-sector reads, and only the ten wanted bytes are copied out.
  ASSERT_EQ(bd_pread_buf(d, b, 10, 1020), 10);
  EXPECT_EQ(0, memcmp(b, f.data.data() + 1020, 10));
  std::vector<std::string> want = {"read 512 512", "read 1024 512"};
  EXPECT_EQ(f.calls, want);
  uint8_t big[4096];
  // Only 2048 - 1000 = 1048 bytes are left, so the result is a short count and not an error.
  EXPECT_EQ(bd_pread_buf(d, big, sizeof(big), 1000), 1048);  // ends at the device end, no endless loop
  bd_close(d);
}

// Runs the same calls over a local and a remote flavour of the fake driver. The driver logs the
// codes that reach it, so the log tells which calls the layer answered by itself.
TEST_F(Block, ControlCodeRouting) {
  for (const char *scheme : {"fake://", "fakesd://"}) {
    bool remote = std::string(scheme) == "fakesd://";
    fake_disk &f = fake_disk_get("rt");
    f.data = pattern(8192);
    bd_dev *d = open(std::string(scheme) + "rt", 1);
    ASSERT_NE(d, nullptr) << scheme;
    // The log is emptied before each group of calls, since a code left over from the open or from
    // an earlier group would spoil the comparisons.
    f.ioctls.clear();
    int64_t v64 = 0;
    int32_t v32 = 0;
    bd_info info;
    errp_t e;
    const char *path = nullptr;
    bd_vol vol;
    dev_info di;
    // Codes the layer answers for every device (28, 29 and 6-10 ask the
    // driver's code 28 or 6 underneath).
    EXPECT_EQ(bd_ioctl(d, BLOCK_GET_OFFSET, &v64, sizeof(v64)), 0);
    EXPECT_EQ(bd_ioctl(d, BLOCK_GET_SECTOR_SIZE, &v32, sizeof(v32)), 0);
    EXPECT_EQ(v32, 512);
    EXPECT_EQ(bd_ioctl(d, BLOCK_GET_SIZE_TYPE, &v32, sizeof(v32)), 0);
    EXPECT_EQ(v32, BLOCK_SIZE_FIXED);
    EXPECT_EQ(bd_ioctl(d, BLOCK_GET_VOL, &vol, sizeof(vol)), 0);
    EXPECT_EQ(bd_ioctl(d, GET_DEV_INFO, &info, sizeof(info)), 0);
    EXPECT_STREQ(info.bd_type, "fake");
    EXPECT_STREQ(info.info, "");
    EXPECT_EQ(info.size, 8192);
    EXPECT_EQ(bd_ioctl(d, BLOCK_GET_DRV_INFO, &di, sizeof(di)), 0);
    EXPECT_EQ(bd_ioctl(d, BLOCK_GET_LAST_ERROR, &e, sizeof(e)), 0);
    EXPECT_EQ(bd_ioctl(d, BLOCK_GET_PATH, &path, sizeof(path)), 0);
    EXPECT_STREQ(path, (std::string(scheme) + "rt").c_str());
    // BLOCK_GET_DRV_INFO is the one code the layer may pass down here, because it builds some of
    // its own answers from it.
    for (int c : f.ioctls) EXPECT_EQ(c, BLOCK_GET_DRV_INFO) << "layer code leaked to the driver";
    f.ioctls.clear();
    // Codes the layer answers only for local devices.
    int r = bd_ioctl(d, BLOCK_GET_HASH_ALGO, &v64, sizeof(v64));
    int r2 = bd_ioctl(d, BLOCK_IS_FILE, &v32, sizeof(v32));
    if (remote) {
      EXPECT_EQ(f.ioctls, (std::vector<int>{BLOCK_GET_HASH_ALGO, BLOCK_IS_FILE}));
      EXPECT_EQ(r, VERR_NOT_SUPPORTED);
    } else {
      EXPECT_TRUE(f.ioctls.empty());
      EXPECT_EQ(r, 0);
      EXPECT_EQ(v64, 4095);
      EXPECT_EQ(r2, 0);
      EXPECT_EQ(v32, 0);
    }
    (void)r2;
    // Codes that always go to the driver.
    f.ioctls.clear();
    int64_t sz = 8192;
    // The return values are ignored on purpose: only the arrival of the codes, and their order, is
    // checked.
    bd_ioctl(d, BLOCK_SYNC, nullptr, 0);
    bd_ioctl(d, BLOCK_TRUNCATE, &sz, sizeof(sz));
    bd_ioctl(d, BLOCK_FINISH, nullptr, 0);
    bd_ioctl(d, BLOCK_GET_PACK_CAP, &v32, sizeof(v32));
    EXPECT_EQ(f.ioctls, (std::vector<int>{BLOCK_SYNC, BLOCK_TRUNCATE, BLOCK_FINISH, BLOCK_GET_PACK_CAP}));
    EXPECT_EQ(bd_pwritex(d, 0, 512, -1), VERR_INVALID_PARAMETER);
    bd_close(d);
  }
}

// Finishing must treat the two kinds of file differently: one that existed keeps its length
// however little was written, while a new one ends after the last byte written, even if that byte
// is zero.
TEST_F(Block, FileFinishKeepsExistingSizeAndEndsNewFilesAtLastByte) {
  std::string p = tmpdir() + "/ten.img";
  write_file(p, std::vector<uint8_t>(10 << 20, 0x5a));
  bd_dev *d = open(p, 0x4);
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> blk = pattern(4096);
  ASSERT_EQ(bd_pwrite(d, blk.data(), blk.size(), 0), 4096);
  ASSERT_EQ(bd_ioctl(d, BLOCK_FINISH, nullptr, 0), 0);
  ASSERT_EQ(bd_close(d), 0);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // Only the first 4096 bytes were written, so a finish that cut the file at the last write would
  // leave 4096 here instead of 10485760.
  EXPECT_EQ(st.st_size, 10 << 20);

  std::string n = tmpdir() + "/new.img";
  // Removes a file left by an earlier run, since the second half is about a file that did not
  // exist before.
  unlink(n.c_str());
  d = open(n, 0x2 | 0x8 | 0x20);
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> zeros(65536, 0);
  ASSERT_EQ(bd_pwrite(d, blk.data(), blk.size(), 0), 4096);
  ASSERT_EQ(bd_pwrite(d, zeros.data(), zeros.size(), 4096), 65536);  // trailing zeros: a hole, but counted
  ASSERT_EQ(bd_ioctl(d, BLOCK_FINISH, nullptr, 0), 0);
  ASSERT_EQ(bd_close(d), 0);
  ASSERT_EQ(stat(n.c_str(), &st), 0);
  // 4096 bytes of data plus 65536 zeros give 69632. If the skipped zeros were not counted, the
  // file would end at 4096.
  EXPECT_EQ(st.st_size, 4096 + 65536);
  auto back = read_file(n);
  EXPECT_EQ(0, memcmp(back.data(), blk.data(), 4096));
}

// /dev/null has no length to set, so finish has to succeed without one; a copy to it would
// otherwise fail at its very last step.
TEST_F(Block, FinishOnPseudoDeviceIsNotAnError) {
  bd_dev *d = open("/dev/null", 0x2);
  ASSERT_NE(d, nullptr);
  uint8_t b[512] = {1};
  EXPECT_EQ(bd_pwrite(d, b, sizeof(b), 0), 512);
  EXPECT_EQ(bd_ioctl(d, BLOCK_FINISH, nullptr, 0), 0);
  // True even for this character device, so callers cannot use the answer as a test for a regular
  // file.
  EXPECT_TRUE(bd_is_plain_file(d));
  bd_close(d);
}

// A fixed 1000 MiB in place of the machine's real free memory makes the percentage size below come
// out the same everywhere.
static uint64_t fake_avail() { return 1000ull << 20; }

// Covers a size with a unit, a size as a percentage and a zero size, along with the rule that
// transfers are cut at the end of the disk.
TEST_F(Block, MemoryDiskSizes) {
  bd_mem_set_available_fn(fake_avail);
  bd_dev *d = open("dev://umem_disk?size=1M", 0x4);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(bd_get_size(d), 1 << 20);
  std::vector<uint8_t> b(4096, 0xff);
  ASSERT_EQ(bd_pread(d, b.data(), b.size(), 8192), 4096);
  EXPECT_EQ(b, std::vector<uint8_t>(4096, 0));  // never written: zeros
  auto w = pattern(4096);
  // The write starts 1000 bytes before the end, so 1000 of the 4096 bytes are stored and the short
  // count is returned. Callers must compare the count with what they asked for.
  ASSERT_EQ(bd_pwrite(d, w.data(), w.size(), (1 << 20) - 1000), 1000);  // cut at the end
  ASSERT_EQ(bd_pread(d, b.data(), b.size(), (1 << 20) - 1000), 1000);
  EXPECT_EQ(0, memcmp(b.data(), w.data(), 1000));
  EXPECT_EQ(bd_pread(d, b.data(), b.size(), 1 << 20), 0);
  bd_info info;
  ASSERT_EQ(bd_ioctl(d, GET_DEV_INFO, &info, sizeof(info)), 0);
  EXPECT_STREQ(info.bd_type, "mem");
  EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
  // The Part leaves sync and finish unsupported on memory disks.
  EXPECT_EQ(bd_sync(d), VERR_NOT_SUPPORTED);
  bd_close(d);

  // A number without a unit is a percentage of the available memory: 50 percent of 1000 MiB is 500
  // MiB.
  d = open("dev://umem_disk?size=50", 0x4);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(bd_get_size(d), (int64_t)(500ull << 20));
  bd_close(d);

  errp_t e{};
  EXPECT_EQ(open("dev://umem_disk?size=0", 0x4, &e), nullptr);
  EXPECT_STREQ(errp_str(&e), "failed to get mem disk size");
  // The memory function is set for the whole process, so it is taken out again before other tests
  // run.
  bd_mem_set_available_fn(nullptr);
}

// The disk reports its full size, but only a 512-byte read at offset 0 succeeds. A longer read
// fails even though it starts in the first sector, and writing fails there too.
TEST_F(Block, KmemAnswersOnlyTheFirstSector) {
  bd_mem_set_available_fn([]() -> uint64_t { return 4ull << 30; });
  bd_dev *d = open("dev://kmem_disk?size=1G", 0x1);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(bd_get_size(d), 1ll << 30);
  // Filled with 0xee first, so the zeros expected below prove that the read wrote to the buffer.
  std::vector<uint8_t> b(512, 0xee);
  EXPECT_EQ(bd_pread(d, b.data(), 512, 0), 512);
  EXPECT_EQ(b, std::vector<uint8_t>(512, 0));
  EXPECT_EQ(bd_pread(d, b.data(), 512, 512), -1);
  EXPECT_EQ(bd_pread(d, b.data(), 1024, 0), -1);
  EXPECT_EQ(bd_pwrite(d, b.data(), 512, 0), -1);
  bd_close(d);
  errp_t e{};
  // 8 GiB is more than the 4 GiB reported as available, so the open itself fails with the
  // allocation code.
  EXPECT_EQ(open("dev://kmem_disk?size=8G", 0x1, &e), nullptr);
  EXPECT_EQ(e.code, VERR_MEMORY_ALLOCATION_FAILED);
  bd_mem_set_available_fn(nullptr);
}

// A partition window from an injected reader: transfers stop at its end.
static int fake_part(const char *, int idx, int64_t *start, int64_t *size, errp_t *e) {
  // Index 2 is the only partition; any other index sets the error whose text the failed open must
  // hand to its caller unchanged. The window given for index 2 covers disk bytes 1024 to 3071.
  if (idx != 2) {
    errp_set(e, __FILE__, __LINE__, __func__, VERR_INVALID_PARAMETER, "no partition %d", idx);
    return -1;
  }
  *start = 1024;
  *size = 2048;
  return 0;
}

TEST_F(Block, PartitionWindowIsEnforced) {
  bd_set_part_reader(fake_part);
  fake_disk &f = fake_disk_get("part");
  f.data = pattern(8192, 5);
  bd_dev *d = open("fake://part?vol_idx=2", 0x4);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(bd_get_size(d), 2048);
  std::vector<uint8_t> b(4096);
  // Device offset 0 is disk byte 1024, and the 4096 bytes asked for are cut to the 2048 in the
  // window. At the window's end a read gives 0.
  EXPECT_EQ(bd_pread(d, b.data(), b.size(), 0), 2048);
  EXPECT_EQ(0, memcmp(b.data(), f.data.data() + 1024, 2048));
  EXPECT_EQ(bd_pread(d, b.data(), 512, 2048), 0);
  // 1536 + 1024 = 2560 is past the window's 2048 bytes. Unlike the memory disk, which stores what
  // fits, the window refuses the whole write.
  EXPECT_EQ(bd_pwrite(d, b.data(), 1024, 1536), -1);  // would cross into the next partition
  // Disk byte 3072 is the first after the window. The refused write would have covered disk bytes
  // 2560 to 3583, so these 512 bytes would show any spill.
  EXPECT_EQ(0, memcmp(f.data.data() + 3072, pattern(8192, 5).data() + 3072, 512));
  bd_close(d);
  errp_t e{};
  EXPECT_EQ(open("fake://part?vol_idx=3", 0x1, &e), nullptr);
  EXPECT_STREQ(errp_str(&e), "no partition 3");
  libpart_register();
}

// An XOR "cipher" shows that writes are encrypted into a scratch buffer.
static cipher_bs_ctx *xor_open(const char *alg, const uint8_t key[64], errp_t *) {
  // Any other algorithm name gives null, which the open reports as an unsupported algorithm.
  if (strcmp(alg, "xor") != 0) return nullptr;
  // One static byte holds the key for all contexts, so a second open would replace the first one's
  // key. It also means that xor_free has nothing to release.
  static uint8_t k;
  k = key[0];
  return reinterpret_cast<cipher_bs_ctx *>(&k);
}
// Changes the data in place, which is why the layer must give it a copy when writing. XOR with the
// same byte undoes itself, so one function serves both directions and the unnamed arguments can be
// ignored.
static int xor_crypt(cipher_bs_ctx *c, int, uint8_t *data, size_t len, uint64_t) {
  uint8_t k = *reinterpret_cast<uint8_t *>(c);
  for (size_t i = 0; i < len; i++) data[i] ^= k;
  return 0;
}
static void xor_free(cipher_bs_ctx *) {}

TEST_F(Block, CipherNeverChangesTheCallersBuffer) {
  bd_set_cipher(xor_open, xor_crypt, xor_free);
  fake_disk &f = fake_disk_get("enc");
  f.data.assign(4096, 0);
  // The key has the required 64 digits, and its first byte, 0x5a, is the only one xor_open keeps.
  bd_dev *d = open("fake://enc?alg=xor&key=5a" + std::string(62, '0'), 0x4);
  ASSERT_NE(d, nullptr);
  auto plain = pattern(1024);
  auto copy = plain;
  ASSERT_EQ(bd_pwrite(d, copy.data(), copy.size(), 512), 1024);
  // The write must leave the caller's data as it was; encrypting straight in the buffer would show
  // up here as a difference from plain.
  EXPECT_EQ(copy, plain);
  // The disk started as zeros, so this value shows that the data was really encrypted and landed
  // at the right offset.
  EXPECT_EQ(f.data[512], plain[0] ^ 0x5a);
  std::vector<uint8_t> back(1024);
  ASSERT_EQ(bd_pread(d, back.data(), back.size(), 512), 1024);
  EXPECT_EQ(back, plain);
  // With a cipher both length and offset must be multiples of 512. 1000 fails on length here, and
  // 100 fails on offset in the read below.
  EXPECT_EQ(bd_pwrite(d, copy.data(), 1000, 0), -1);
  EXPECT_STREQ(bd_errstr(d), "len=1000 crypt must 512 alignment");
  EXPECT_EQ(bd_pread(d, back.data(), 512, 100), -1);
  EXPECT_STREQ(bd_errstr(d), "offset=100 crypt must 512 alignment");
  bd_close(d);
  errp_t e{};
  // 64 digits pass the length check, so the failure can only be about the algorithm, which
  // xor_open does not know.
  EXPECT_EQ(open("fake://enc?alg=aes&key=" + std::string(64, '0'), 0x1, &e), nullptr);
  EXPECT_STREQ(errp_str(&e), "Unsupported encryption algorithm: aes");
  bd_set_cipher(nullptr, nullptr, nullptr);
}

// The options the caller left out are added to the address the driver gets: connect_timeout=6 and
// write_timeout=8. The caller's read_timeout=60 stays and no read_timeout=15 joins it.
TEST_F(Block, TimeoutOptionsAreAddedButNotReplaced) {
  fake_disk &f = fake_disk_get("to");
  f.data = pattern(512);
  bd_dev *d = open("fake://to?read_timeout=60", 1);
  ASSERT_NE(d, nullptr);
  // The device keeps the name as the caller gave it; the added options appear only in the address
  // passed to the driver.
  EXPECT_STREQ(d->path, "fake://to?read_timeout=60");
  EXPECT_NE(f.last_url.find("read_timeout=60"), std::string::npos) << f.last_url;
  EXPECT_EQ(f.last_url.find("read_timeout=15"), std::string::npos) << f.last_url;
  EXPECT_NE(f.last_url.find("connect_timeout=6"), std::string::npos) << f.last_url;
  EXPECT_NE(f.last_url.find("write_timeout=8"), std::string::npos) << f.last_url;
  bd_close(d);
}
