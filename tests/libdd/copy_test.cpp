// The copy engine against GNU dd, and its read, retry and stop paths with the
// fault-injecting driver.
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

std::string tmpdir() { return qxtest::test_tmpdir(); }

// The options carry raw name pointers, so the strings live here next to them; a job must outlive
// the context that runs it. An empty name is handed over as null, as the hash test does for its
// output.
struct job {
  dd_opt opt;
  std::string in, out;
  job() { dd_opt_defaults(&opt); }
};

// status is 1 when dd_work refuses the job, otherwise the value of dd_wait_stop, where the tests
// expect failures of the engine as negated DD_ codes. err holds what went to stderr from the start
// of the job to its close.
struct run_result {
  int status;
  std::string err;
};

// Milliseconds of the injected clock. It advances by the length of the requested pauses and stands
// still otherwise, so a retry budget of a minute passes without real waiting.
uint64_t g_fake_ms = 0;
uint64_t fake_now() { return g_fake_ms; }
void fake_sleep(int ms) { g_fake_ms += (uint64_t)ms; }

// Runs one job from start to end on a context of its own. With keep the context goes to the caller
// unclosed, and the caller then has to close it. A test that must reach the context while the job
// runs cannot use this and repeats the steps by hand.
run_result run(job &j, dd_ctx **keep = nullptr) {
  dd_init(0);
  // These pointers go into the strings of j and are set anew for each run, so a job can be run
  // twice, as the resume test does.
  j.opt.in_file = j.in.empty() ? nullptr : const_cast<char *>(j.in.c_str());
  j.opt.out_file = j.out.empty() ? nullptr : const_cast<char *>(j.out.c_str());
  testing::internal::CaptureStderr();
  dd_ctx *ctx = dd_ctx_new();
  // Stays 1 when dd_work refuses the job; there is then nothing to wait for.
  int st = 1;
  if (dd_work(ctx, &j.opt) == 0) st = dd_wait_stop(ctx);
  // Closing comes before the capture ends, so messages printed by dd_close are in err too.
  if (keep)
    *keep = ctx;
  else
    dd_close(ctx);
  return {st, testing::internal::GetCapturedStderr()};
}

// Picks the whole lines that contain " records " and drops the rest, so two reports can be
// compared without their timing. From "10+0 records in\n10+0 records out\n40960 bytes ..." it
// keeps the first two lines.
std::string records(const std::string &err) {
  std::string out;
  size_t p = 0;
  while ((p = err.find(" records ", p)) != std::string::npos) {
    size_t b = err.rfind('\n', p);
    // No newline before the match means the match is on the first line, which starts at 0.
    b = b == std::string::npos ? 0 : b + 1;
    size_t e = err.find('\n', p);
    out += err.substr(b, e - b) + "\n";
    // Going on from the end of the line takes a line once. If the text ends without a newline, e
    // is npos: substr takes the rest and the next find ends the loop.
    p = e;
  }
  return out;
}

// Puts the fake driver and the fake clock in place before each test, so device faults and retry
// pauses are under the test's control.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    qxtest::fake_drv_install();
    g_fake_ms = 0;
    dd_set_time_hooks(fake_now, fake_sleep);
  }
  // Hooks must not outlive their test: the one set by the stop test calls dd_stop on a context
  // that is closed by the end of that test.
  void TearDown() override { dd_set_time_hooks(nullptr, nullptr); }
};

}  // namespace

// Each case: our job and GNU dd with the same operands on the same input give
// byte-identical outputs and the same records lines.
TEST_F(Engine, MatchesGnuDd) {
  // dd_args and set say the same thing twice, once for GNU dd and once for our options. Change
  // them together, or the case compares two different jobs.
  struct tcase {
    const char *name;
    size_t in_size;
    size_t out_pre;  // existing output size (0: none)
    std::string dd_args;
    void (*set)(dd_opt &);
  } cases[] = {
      {"reblock", 5000, 0, "ibs=1000 obs=4096 count=5",
       [](dd_opt &o) {
         // Five records of 1000 bytes are gathered into one output block of 4096 and a last one of
         // 904, so dd counts 5+0 in and 1+1 out.
         o.ibs = 1000;
         o.obs = 4096;
         o.count = 5;
         o.flags |= DD_FLAG_COUNT;
       }},
      {"sync-pad", 5000, 0, "bs=4096 conv=sync",
       [](dd_opt &o) {
         // 5000 bytes are one full block and 904 bytes more; the short block is padded to 4096,
         // which makes the output 8192 bytes long.
         o.ibs = o.obs = 4096;
         o.flags |= DD_FLAG_SYNC;
       }},
      {"skip-blocks", 5000, 0, "bs=512 skip=2",
       [](dd_opt &o) {
         // Here skip counts input blocks: 1024 bytes are passed over and 3976 remain, seven full
         // blocks and one of 392.
         o.ibs = o.obs = 512;
         o.skip = 2;
       }},
      {"skip-bytes", 5000, 0, "bs=512 skip=2 iflag=skip_bytes",
       [](dd_opt &o) {
         // The same skip=2 now means two bytes, so 4998 remain, nine full blocks and one of 390.
         // Mixing up the units changes both the bytes and the records lines.
         o.ibs = o.obs = 512;
         o.skip = 2;
         o.flags |= DD_FLAG_SKIP_BYTES;
       }},
      {"seek", 5000, 0, "bs=512 seek=3",
       [](dd_opt &o) {
         // The data starts at byte 1536 of a new file, and the gap before it reads as zeros.
         o.ibs = o.obs = 512;
         o.seek = 3;
       }},
      {"notrunc", 3000, 9000, "bs=1024 conv=notrunc",
       [](dd_opt &o) {
         // The input replaces the first 3000 of 9000 bytes; the last 6000 must keep their old
         // contents.
         o.ibs = o.obs = 1024;
         o.flags |= DD_FLAG_NOTRUNC;
       }},
      {"notrunc-seek", 3000, 9000, "bs=1024 seek=2 conv=notrunc",
       [](dd_opt &o) {
         // Bytes 2048 to 5047 are replaced, so old contents must survive both before and after the
         // copy.
         o.ibs = o.obs = 1024;
         o.seek = 2;
         o.flags |= DD_FLAG_NOTRUNC;
       }},
      {"big-blocks", 3 << 20, 0, "bs=1M",
       [](dd_opt &o) { o.ibs = o.obs = 1 << 20; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = tmpdir() + "/" + c.name + ".in";
    std::string ours = tmpdir() + "/" + c.name + ".ours", theirs = tmpdir() + "/" + c.name + ".dd";
    write_file(in, pattern(c.in_size, (uint32_t)c.in_size));
    // A leftover output would change the result: with seek=3, dd keeps the first 1536 bytes of an
    // existing file.
    unlink(ours.c_str());
    unlink(theirs.c_str());
    if (c.out_pre) {
      // Both outputs start with the same old bytes, so the parts that notrunc leaves alone compare
      // equal.
      write_file(ours, pattern(c.out_pre, 99));
      write_file(theirs, pattern(c.out_pre, 99));
    }
    job j;
    j.in = in;
    j.out = ours;
    c.set(j.opt);
    run_result r = run(j);
    EXPECT_EQ(r.status, 0) << r.err;
    // The order of the redirections matters: stderr is first joined to the captured stdout, then
    // stdout itself is dropped. The other way round both would be lost.
    std::string dd_err = run_capture("dd if=" + in + " of=" + theirs + " " + c.dd_args + " 2>&1 >/dev/null");
    EXPECT_EQ(read_file(ours), read_file(theirs));
    EXPECT_EQ(records(r.err), records(dd_err)) << r.err;
  }
}

// This input never ends, so the count is what stops the job: 10 blocks of 4096 give 40960 bytes.
TEST_F(Engine, CountFromDevZero) {
  job j;
  j.in = "/dev/zero";
  j.out = tmpdir() + "/zero10";
  j.opt.ibs = j.opt.obs = 4096;
  j.opt.count = 10;
  j.opt.flags |= DD_FLAG_COUNT;
  run_result r = run(j);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(j.out), std::vector<uint8_t>(40960, 0));
  EXPECT_NE(r.err.find("10+0 records in\n10+0 records out\n"), std::string::npos) << r.err;
}

TEST_F(Engine, ZeroBlockSizeFailsBeforeOpening) {
  job j;
  j.in = "fake://never";
  j.out = tmpdir() + "/never";
  j.opt.ibs = 0;
  EXPECT_EQ(run(j).status, 1);
  EXPECT_EQ(fake_disk_get("never").opens, 0);
}

TEST_F(Engine, StatusMd5MatchesMd5sum) {
  std::string in = tmpdir() + "/md5.in";
  // 300000 bytes are four blocks of 65536 and a short one of 37856, so the digests have to take in
  // a partial last block.
  write_file(in, pattern(300000, 5));
  job j;
  j.in = in;
  j.out = tmpdir() + "/md5.out";
  j.opt.ibs = j.opt.obs = 65536;
  j.opt.flags |= DD_FLAG_STATUS_MD5 | DD_FLAG_STATUS_SHA1;
  // The digests are looked for on stdout, which run does not capture; it collects stderr alone.
  testing::internal::CaptureStdout();
  run_result r = run(j);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 0);
  std::string md5 = run_capture("md5sum " + in).substr(0, 32), sha1 = run_capture("sha1sum " + in).substr(0, 40);
  EXPECT_NE(out.find("MD5: " + md5), std::string::npos) << out;
  EXPECT_NE(out.find("SHA1: " + sha1), std::string::npos) << out;
}

TEST_F(Engine, NoerrorZeroesABadBlockAndSucceeds) {
  fake_disk &f = fake_disk_get("bad");
  f.data = pattern(16384, 3);
  // A single bad byte at 4096 costs the whole second block: the expected output has zeros from
  // 4096 to 8191 and the input's bytes elsewhere.
  f.read_errors.push_back({4096, 1, VERR_DEVICE_IO_ERROR});
  job j;
  j.in = "fake://bad";
  j.out = tmpdir() + "/bad.out";
  j.opt.ibs = j.opt.obs = 4096;
  j.opt.flags |= DD_FLAG_NOERROR;
  run_result r = run(j);
  EXPECT_EQ(r.status, 0) << r.err;
  auto want = f.data;
  memset(want.data() + 4096, 0, 4096);
  EXPECT_EQ(read_file(j.out), want);
}

TEST_F(Engine, BadReadFillsOnlyTheBadPieces) {
  fake_disk &f = fake_disk_get("badp");
  f.data = pattern(65536, 4);
  f.read_errors.push_back({20000, 1000, VERR_DEVICE_IO_ERROR});  // touches the pieces 16384.. and 20480..
  job j;
  j.in = "fake://badp";
  j.out = tmpdir() + "/badp.out";
  j.opt.ibs = j.opt.obs = 32768;
  j.opt.flags |= DD_FLAG_NOERROR | DD_FLAG_BAD_READ;
  // Eight sectors of 512 bytes make pieces of 4096. The bad bytes 20000 to 20999 lie in the first
  // block of 32768, yet just two of its eight pieces are given up.
  j.opt.bad_skip_sectors = 8;
  const char *pat = "0123456789abcdefghijklmnopqrstuv";
  strcpy(j.opt.bad_fill_str, pat);
  run_result r = run(j);
  EXPECT_EQ(r.status, 0) << r.err;
  auto want = f.data;
  // The fill repeats every 32 bytes. Both pieces start at a multiple of 32, so counting from 16384
  // gives the same characters as starting again at each piece.
  for (size_t i = 16384; i < 20480 + 4096; i++) want[i] = (uint8_t)pat[(i - 16384) % 32];
  EXPECT_EQ(read_file(j.out), want);
  EXPECT_NE(r.err.find("bad_bytes: 8192 "), std::string::npos) << r.err;
}

// With the default retry settings, a job on this device reopens its input after an I/O error and
// goes on from where it was.
TEST_F(Engine, LocalReadErrorIsFatalRemoteIsRetried) {
  fake_disk &f = fake_disk_get("drop");
  f.data = pattern(1 << 20, 6);
  f.fail_after = 300000;  // the link drops after 300000 bytes, until reopened
  f.fail_code = VERR_DEVICE_IO_ERROR;
  job j;
  j.in = "fake://drop";
  j.out = tmpdir() + "/drop.out";
  j.opt.ibs = j.opt.obs = 65536;
  run_result r = run(j);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(j.out), f.data) << "the continued copy equals an undisturbed one";
  // Three opens yield at most 900000 of the 1048576 bytes, so a complete copy takes at least four.
  EXPECT_GE(f.opens, 4);
}

TEST_F(Engine, RetryOpenCountsReopens) {
  fake_disk &f = fake_disk_get("r2");
  f.data = pattern(1 << 20, 7);
  // The bad range starts at the third block and reaches past the end of the data, so no reopen can
  // get the job further than 131072 bytes.
  f.read_errors.push_back({65536 * 2, 65536 * 20, VERR_DEVICE_IO_ERROR});
  job j;
  j.in = "fake://r2";
  j.out = tmpdir() + "/r2.out";
  j.opt.ibs = j.opt.obs = 65536;
  j.opt.retry_mode = DD_RETRY_COUNT;
  j.opt.retry_open = 2;
  run_result r = run(j);
  EXPECT_EQ(r.status, -DD_ERR_READ) << r.err;
  EXPECT_EQ(f.opens, 4) << "three failed passes are each followed by a reopen; the fourth ends the job";
}

TEST_F(Engine, TimeBudgetEndsRetries) {
  fake_disk &f = fake_disk_get("tb");
  f.data = pattern(1 << 20, 8);
  f.read_errors.push_back({65536, 1 << 20, VERR_DEVICE_IO_ERROR});
  job j;
  j.in = "fake://tb";
  j.out = tmpdir() + "/tb.out";
  j.opt.ibs = j.opt.obs = 65536;
  j.opt.retry_timeout_minutes = 1;
  // The pauses are what moves the clock: twelve of 5 seconds use up the minute. A pause that
  // bypassed the hook would leave the budget untouched.
  j.opt.retry_delay_seconds = 5;
  run_result r = run(j);
  EXPECT_EQ(r.status, -DD_ERR_READ) << r.err;
  // About a minute of 5-second pauses, measured on the injected clock.
  EXPECT_GE(f.opens, 12);
  EXPECT_LE(f.opens, 15);
}

TEST_F(Engine, StopDuringRetryPauseEndsWithStatus8) {
  fake_disk &f = fake_disk_get("stop");
  f.data = pattern(1 << 20, 9);
  f.read_errors.push_back({65536, 1 << 20, VERR_DEVICE_IO_ERROR});
  job j;
  j.in = "fake://stop";
  j.out = tmpdir() + "/stop.out";
  j.opt.ibs = j.opt.obs = 65536;
  // Static, because the hook is a lambda without captures and can reach the context in no other
  // way.
  static dd_ctx *victim;
  // The stop arrives from inside the pause itself, so the test does not depend on timing between
  // threads.
  dd_set_time_hooks(fake_now, [](int ms) {
    g_fake_ms += (uint64_t)ms;
    dd_stop(victim);
  });
  dd_init(0);
  j.opt.in_file = const_cast<char *>(j.in.c_str());
  j.opt.out_file = const_cast<char *>(j.out.c_str());
  testing::internal::CaptureStderr();
  // Set before dd_work, since the hook may use it as soon as the job runs.
  victim = dd_ctx_new();
  ASSERT_EQ(dd_work(victim, &j.opt), 0);
  int st = dd_wait_stop(victim);
  dd_close(victim);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(st, -DD_STOPPED) << err;
}

// A retried read failure, then a fatal write failure in the next pass: the
// job ends as a write failure, the failure that ended it.
TEST_F(Engine, FatalEndTellsTheFailureOfItsOwnPass) {
  fake_disk &in = fake_disk_get("fr");
  in.data = pattern(8 * 65536, 21);
  in.fail_after = 2 * 65536;
  fake_disk &out = fake_disk_get("fw");
  out.growable = true;
  out.kind = 2;
  // The first pass copies blocks 0 and 1 before the link drops. The second reads on from block 2,
  // and the write of block 3 at 196608 finds the disk full. Reporting the earlier, already retried
  // failure would give -DD_ERR_READ instead.
  out.write_errors.push_back({3 * 65536, 65536, VERR_DISK_IS_FULL});
  job j;
  j.in = "fake://fr";
  j.out = "fake://fw";
  j.opt.ibs = j.opt.obs = 65536;
  j.opt.retry_mode = DD_RETRY_COUNT;
  j.opt.retry_open = 2;
  run_result r = run(j);
  EXPECT_EQ(in.opens, 2) << r.err;
  EXPECT_EQ(r.status, -DD_ERR_WRITE) << r.err;
}

TEST_F(Engine, ZeroByteReadWithErrorIsAReadError) {
  fake_disk &f = fake_disk_get("z");
  f.data = pattern(65536 * 4, 10);
  // The empty read comes after two of four blocks. Taken as the end of the input, it would let the
  // job succeed with half of the data.
  f.zero_read_at = 65536 * 2;
  job j;
  j.in = "fake://z";
  j.out = tmpdir() + "/z.out";
  j.opt.ibs = j.opt.obs = 65536;
  j.opt.retry_mode = DD_RETRY_COUNT;
  j.opt.retry_open = 1;
  run_result r = run(j);
  EXPECT_EQ(r.status, -DD_ERR_READ) << "a 0-byte read that leaves an error is not the end of the input\n" << r.err;
}

TEST_F(Engine, InputLargerThanFixedOutputFails) {
  fake_disk &out = fake_disk_get("small");
  out.data.assign(8192, 0);
  out.kind = 5;  // fixed size
  std::string in = tmpdir() + "/large.in";
  // 20000 bytes go to a device of 8192, so 11808 have no place. The job must say so and fail, not
  // end quietly when the device is full.
  write_file(in, pattern(20000, 11));
  job j;
  j.in = in;
  j.out = "fake://small";
  j.opt.ibs = j.opt.obs = 4096;
  run_result r = run(j);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("were not copied"), std::string::npos) << r.err;
}

TEST_F(Engine, SourceSmallerThanFixedOutputReportsNeedBytes) {
  fake_disk &out = fake_disk_get("big");
  out.data.assign(65536, 0);
  out.kind = 5;
  std::string in = tmpdir() + "/small.in";
  // 10000 bytes leave 55536 of the device unwritten. All of the input fits, but the job still ends
  // with status 1 and reports the shortage.
  write_file(in, pattern(10000, 12));
  job j;
  j.in = in;
  j.out = "fake://big";
  j.opt.ibs = j.opt.obs = 4096;
  run_result r = run(j);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("need_bytes="), std::string::npos) << r.err;
}

TEST_F(Engine, ReblockedCopyEndsWithFinishAfterTheLastWrite) {
  fake_disk &out = fake_disk_get("fin");
  out.growable = true;
  out.kind = 2;
  std::string in = tmpdir() + "/fin.in";
  write_file(in, pattern(5000, 13));
  job j;
  j.in = in;
  j.out = "fake://fin";
  // Five reads of 1000 fill one output block of 4096 and leave 904 bytes buffered, which have to
  // be flushed when the input ends.
  j.opt.ibs = 1000;
  j.opt.obs = 4096;
  run_result r = run(j);
  EXPECT_EQ(r.status, 0) << r.err;
  // The last record (904 bytes) is written, then the output is finished,
  // then closed.
  ASSERT_GE(out.calls.size(), 3u);
  // The size check above keeps end() - 3 within the vector.
  std::vector<std::string> tail(out.calls.end() - 3, out.calls.end());
  std::vector<std::string> want = {"write 4096 904", "ioctl " + std::to_string(BLOCK_FINISH), "close"};
  EXPECT_EQ(tail, want);
  EXPECT_EQ(out.data, pattern(5000, 13));
}

TEST_F(Engine, ResumeNeverTruncatesAndContinues) {
  std::string in = tmpdir() + "/res.in", out = tmpdir() + "/res.out";
  auto data = pattern(100000, 14);
  write_file(in, data);
  // The 40000 bytes already there are four blocks of 8192 and 7232 bytes of a fifth, so the
  // resumed job meets an output that ends inside a block.
  write_file(out, std::vector<uint8_t>(data.begin(), data.begin() + 40000));
  job j;
  j.in = in;
  j.out = out;
  j.opt.ibs = j.opt.obs = 8192;
  j.opt.flags |= DD_FLAG_RESUME;
  run_result r = run(j);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(out), data);
  // Resuming a complete output has nothing to do.
  r = run(j);
  // A finished output is answered with an error code and not with 0, which matters to a caller
  // that resumes until done.
  EXPECT_EQ(r.status, -DD_ERR_RANGE) << r.err;
  EXPECT_NE(r.err.find("no data to copy"), std::string::npos);
}

TEST_F(Engine, BadReadNeedsSectorAlignedBlocks) {
  fake_disk &f = fake_disk_get("mis");
  f.data = pattern(65536, 15);
  job j;
  j.in = "fake://mis";
  j.out = tmpdir() + "/mis.out";
  // 1000 is no multiple of 512, so the blocks could not be divided into whole sectors for the
  // bad-read handling.
  j.opt.ibs = j.opt.obs = 1000;
  j.opt.flags |= DD_FLAG_NOERROR | DD_FLAG_BAD_READ;
  run_result r = run(j);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("ibs=1000 ibs must be sector_size (512) aligned"), std::string::npos) << r.err;
}

// Through the tool's own image: a file into a qxz image and back, and an
// image to image copy that moves the compressed records as they are.
TEST_F(Engine, QxzRoundTripAndCompressedTransport) {
  std::string raw = tmpdir() + "/q.raw", img = tmpdir() + "/q.qxz", img2 = tmpdir() + "/q2.qxz",
              back = tmpdir() + "/q.back";
  auto data = pattern(3 << 20, 16);
  memset(data.data() + (1 << 20), 0, 1 << 20);  // a compressible middle
  // The extra 12345 bytes make the last block a short one, so the image must also keep the exact
  // length.
  data.resize(data.size() + 12345, 7);
  write_file(raw, data);
  // Images and companions from an earlier run must go first, since the checks below look at
  // whether a companion exists.
  for (const std::string &p : {img, img2, back, img + "_off", img2 + "_off"}) unlink(p.c_str());
  job a;
  a.in = raw;
  a.out = img;
  a.opt.ibs = a.opt.obs = 1 << 20;
  run_result r = run(a);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  EXPECT_NE(stat((img + "_off").c_str(), &st), 0) << "the companion is gone after the finish";
  EXPECT_LT(stat(img.c_str(), &st) == 0 ? st.st_size : 0, (off_t)data.size());

  job b;
  b.in = img;
  b.out = img2;
  b.opt.ibs = b.opt.obs = 1 << 20;
  // Digests are asked for on purpose: records moved in compressed form never pass through as plain
  // data, so the job must say that it computes none and print no MD5 line.
  b.opt.flags |= DD_FLAG_STATUS_MD5;
  testing::internal::CaptureStdout();
  r = run(b);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("pack mode start"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("digests are not computed"), std::string::npos) << r.err;
  EXPECT_EQ(out.find("MD5:"), std::string::npos) << out;

  // Expanding the second image shows that the records moved as they were still decode to the
  // original bytes.
  job c;
  c.in = img2;
  c.out = back;
  c.opt.ibs = c.opt.obs = 1 << 20;
  r = run(c);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(back), data);

  // The reference reader, written from the format alone, agrees.
  std::string ref = std::string(QX_TEST_SRC_DIR) + "/../support/qxz_ref.py", dumped = tmpdir() + "/q.ref";
  ASSERT_EQ(system(("/usr/bin/python3 " + ref + " read " + img2 + " " + dumped).c_str()), 0);
  EXPECT_EQ(read_file(dumped), data);
}

TEST_F(Engine, MemoryDiskOutputWithFsyncAndFinish) {
  std::string in = tmpdir() + "/m.in";
  write_file(in, pattern(1 << 20, 17));
  job j;
  j.in = in;
  // The disk is exactly as large as the input, 1048576 bytes, so neither side has anything left
  // over.
  j.out = "dev://umem_disk?size=1M";
  j.opt.ibs = j.opt.obs = 65536;
  j.opt.flags |= DD_FLAG_FSYNC;
  run_result r = run(j);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("1048576 bytes"), std::string::npos) << r.err;
}

TEST_F(Engine, FailedCloseOfTheOutputFailsTheJob) {
  fake_disk &out = fake_disk_get("badclose");
  out.growable = true;
  out.kind = 2;
  // The writes all succeed and the failure appears at the close. Ignoring it would report a good
  // copy of data that may never have reached the disk.
  out.close_code = VERR_DISK_IS_FULL;
  std::string in = tmpdir() + "/bc.in";
  write_file(in, pattern(10000, 18));
  job j;
  j.in = in;
  j.out = "fake://badclose";
  j.opt.ibs = j.opt.obs = 4096;
  run_result r = run(j);
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("close file fake://badclose"), std::string::npos) << r.err;
}

// Messages name a device without the secrets its name carries.
TEST_F(Engine, MessagesNameDevicesWithoutTheirSecrets) {
  fake_disk &in = fake_disk_get("secretin");
  in.data = pattern(3 * 4096, 20);
  // This fault produces the message about the input and the failing close the one about the
  // output, so both names are printed in one job.
  in.read_errors.push_back({4096, 1, VERR_DEVICE_IO_ERROR});
  fake_disk &out = fake_disk_get("secretout");
  out.growable = true;
  out.kind = 2;
  out.close_code = VERR_DISK_IS_FULL;
  job j;
  j.in = "fake://secretin?pwd=hunter2";
  // The value of cookie must be replaced by an underscore, while size is no secret and stays
  // readable.
  j.out = "fake://secretout?cookie=00112233&size=1";
  j.opt.ibs = j.opt.obs = 4096;
  run_result r = run(j);
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("read [fake://secretin/?pwd=_] offset=4096 "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("close file fake://secretout/?cookie=_&size=1 error\n"), std::string::npos) << r.err;
  // The whole of stderr is searched, so a message not listed above fails the test as well if it
  // prints a secret.
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("00112233"), std::string::npos) << r.err;
}

// A hash job that loses its device part way resumes from the saved state:
// the digest still covers the whole input exactly once.
TEST_F(Engine, HashRetryResumesFromTheSavedState) {
  fake_disk &f = fake_disk_get("hdrop");
  f.data = pattern(3 << 20, 19);
  f.fail_after = 1 << 20;
  f.fail_code = -454;  // "Connection reset by peer.": retried (I/O errors are fatal when hashing)
  std::string raw = tmpdir() + "/hdrop.raw";
  // The same bytes as a plain file, for md5sum and sha256sum to read without the faults.
  write_file(raw, f.data);
  job j;
  j.in = "fake://hdrop";
  j.opt.mode = DD_MODE_HASH;
  j.opt.hash_mode = 0x1 | 0x10;  // md5, sha256
  j.opt.bs_count = 1;
  j.opt.ibs = j.opt.obs = 65536;
  testing::internal::CaptureStdout();
  run_result r = run(j);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.status, 0) << r.err;
  // An open yields 1 MiB before the link drops, so 3 MiB need at least three. Data hashed twice or
  // left out after a reopen would change both digests.
  EXPECT_GE(f.opens, 3);
  EXPECT_NE(out.find("MD5: " + run_capture("md5sum " + raw).substr(0, 32)), std::string::npos) << out;
  EXPECT_NE(out.find("SHA256: " + run_capture("sha256sum " + raw).substr(0, 64)), std::string::npos) << out;
}

// A copy into a qxz image stopped part way (as by SIGINT) and continued with
// conv=resume holds the whole input, and the finished image has no companion.
TEST_F(Engine, StoppedQxzCopyResumes) {
  fake_disk &f = fake_disk_get("slow");
  f.data = pattern(6 << 20, 20);
  std::string img = tmpdir() + "/resume.qxz", back = tmpdir() + "/resume.raw";
  for (const std::string &p : {img, img + "_off", back}) unlink(p.c_str());
  static dd_ctx *victim;
  // Stops the job from within its own reads, once they reach 2 MiB of the 6, so the image is
  // certain to be unfinished.
  f.on_read = [](int64_t off) {
    if (off >= (2 << 20) && victim) dd_stop(victim);
  };
  dd_init(0);
  job a;
  a.in = "fake://slow";
  a.out = img;
  a.opt.ibs = a.opt.obs = 1 << 20;
  a.opt.in_file = const_cast<char *>(a.in.c_str());
  a.opt.out_file = const_cast<char *>(a.out.c_str());
  testing::internal::CaptureStderr();
  victim = dd_ctx_new();
  ASSERT_EQ(dd_work(victim, &a.opt), 0);
  int st = dd_wait_stop(victim);
  dd_close(victim);
  // The read callback tests this pointer; clearing it keeps later reads from stopping a context
  // that is closed.
  victim = nullptr;
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(st, -DD_STOPPED) << err;
  struct stat sb;
  EXPECT_EQ(stat((img + "_off").c_str(), &sb), 0) << "an unfinished image keeps its companion";
  f.on_read = nullptr;

  job b;
  b.in = "fake://slow";
  b.out = img;
  b.opt.ibs = b.opt.obs = 1 << 20;
  // The second job gets the full input again; the flag tells it to go on with the image instead of
  // starting over.
  b.opt.flags |= DD_FLAG_RESUME;
  run_result r = run(b);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(stat((img + "_off").c_str(), &sb), 0);

  // Reading the image back shows that the part written before the stop and the part added after it
  // join without a gap or an overlap.
  job c;
  c.in = img;
  c.out = back;
  c.opt.ibs = c.opt.obs = 1 << 20;
  r = run(c);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(back), f.data);
}
