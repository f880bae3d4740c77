// The hash and byte-count modes against the coreutils digests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "libdd/dd_ctx.h"
#include "libdd/libdd.h"
#include "libpal/tframe/file_hash.h"
#include "support/tmp_dir.h"

namespace {

// The result is the command's standard output alone. The exit status is dropped, so a test that
// needs it has the command echo it into the text.
std::string sh(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The static is set on the first call, so the tests in one process share a single file. It holds
// 3000000 random bytes and then 100001 zeros, 3100001 in total: 47 blocks of 65536 and a short
// last one of 19809. As the content is random, expected digests have to be taken from the file at
// run time.
std::string sample() {
  static std::string path = [] {
    std::string p = qxtest::test_tmpdir() + "/in.bin";
    sh("head -c 3000000 /dev/urandom > " + p + "; head -c 100001 /dev/zero >> " + p);
    return p;
  }();
  return path;
}

struct out {
  int status;
  std::string stdout_text, stderr_text;
};

// Runs the job inside the test process. A start that dd_work refuses counts as status 1, without
// waiting. The suffix is put straight after the sample's path, so it can carry a "?sector_off="
// window.
out run_hash(uint32_t bits, uint32_t flags = 0, int mode = DD_MODE_HASH, const std::string &suffix = "") {
  dd_init(0);
  dd_opt o;
  dd_opt_defaults(&o);
  o.mode = mode;
  o.hash_mode = (int32_t)bits;
  o.bs_count = 32;
  o.ibs = o.obs = 65536;
  o.flags |= flags;
  // o.in_file points into this string, which stays in scope until after dd_close.
  std::string in = sample() + suffix;
  o.in_file = const_cast<char *>(in.c_str());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  dd_ctx *ctx = dd_ctx_new();
  int st = dd_work(ctx, &o) == 0 ? dd_wait_stop(ctx) : 1;
  dd_close(ctx);
  // Both captures are read after dd_close, so text written while closing is included.
  std::string e = testing::internal::GetCapturedStderr();
  return {st, testing::internal::GetCapturedStdout(), e};
}

// The tools print the digest, then a space and the path; cutting at the first space leaves the hex
// digits.
std::string digest(const char *tool) { return sh(std::string(tool) + " " + sample()).substr(0, sh(std::string(tool) + " " + sample()).find(' ')); }

}  // namespace

TEST(HashMode, DigestsMatchCoreutilsInReportOrder) {
  out r = run_hash(FILE_HASH_MD5 | FILE_HASH_SHA256 | FILE_HASH_SHA1 | FILE_HASH_SHA512);
  ASSERT_EQ(r.status, 0) << r.stderr_text;
  // Captured standard output is no terminal: plain lines.
  std::string want = "MD5: " + digest("md5sum") + "\n" + "SHA1: " + digest("sha1sum") + "\n" + "SHA256: " +
                     digest("sha256sum") + "\n" + "SHA512: " + digest("sha512sum") + "\n";
  EXPECT_EQ(r.stdout_text.substr(0, want.size()), want);
  std::string tail = r.stdout_text.substr(want.size());
  // Compared from "/gui/" to the end of the output: what precedes it is not checked, but nothing
  // may follow the newline.
  EXPECT_EQ(tail.substr(tail.find("/gui/")), "/gui/file/" + digest("sha256sum") + "/detection\n");
}

TEST(HashMode, ParallelVariantFollowsItsWholeStreamTwin) {
  out r = run_hash(FILE_HASH_PXXH3 | FILE_HASH_XXH3);
  ASSERT_EQ(r.status, 0) << r.stderr_text;
  // "XXH3: " also matches inside "PXXH3: ", one character in. If the parallel line came first or
  // stood alone, a would be b + 1 and the order check below would fail.
  size_t a = r.stdout_text.find("XXH3: "), b = r.stdout_text.find("PXXH3: ");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
  // -H2 selects the 128-bit hash, hence the 32 hex digits compared.
  std::string x = sh("xxhsum -H2 " + sample());
  EXPECT_NE(r.stdout_text.find("XXH3: " + x.substr(0, 32)), std::string::npos)
      << r.stdout_text << " vs " << x;
  EXPECT_EQ(r.stdout_text.find("/gui/file/"), std::string::npos) << "no report page without SHA-256";
}

TEST(HashMode, OneTaskGivesTheSameParallelDigest) {
  out a = run_hash(FILE_HASH_PMD5);
  out b = run_hash(FILE_HASH_PMD5, DD_FLAG_CAL_ONE_TASK);
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.stdout_text, b.stdout_text);
}

// A sector window of a file is hashed from its start to the file's end, on
// the parallel readers as on one thread.
TEST(HashMode, SectorWindowIsHashedFromItsStart) {
  // tail counts bytes from 1, so +4097 starts at offset 4096, which is 8 sectors of 512 bytes.
  std::string want = sh("tail -c +4097 " + sample() + " | sha256sum").substr(0, 64);
  for (uint32_t flags : {0u, (uint32_t)DD_FLAG_CAL_ONE_TASK}) {
    out r = run_hash(FILE_HASH_SHA256, flags, DD_MODE_HASH, "?sector_off=8");
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_NE(r.stdout_text.find("SHA256: " + want + "\n"), std::string::npos) << r.stdout_text;
  }
}

TEST(HashMode, StatusNonePrintsNoDigest) {
  out r = run_hash(FILE_HASH_MD5, DD_FLAG_STATUS_NONE);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.stdout_text, "");
}

TEST(BcountMode, ReportsTheHistogram) {
  out r = run_hash(0, 0, DD_MODE_BCOUNT);
  ASSERT_EQ(r.status, 0) << r.stderr_text;
  EXPECT_NE(r.stderr_text.find("3100001 bytes"), std::string::npos) << r.stderr_text;
  EXPECT_NE(r.stderr_text.find("bcount"), std::string::npos);
}

namespace {

// A fill of 0 or 0xff is the byte to write, while 256, just above the byte range, gives random
// data. The block size stays at its default. Standard output is not captured, so stdout_text is
// left empty.
out run_clear(const std::string &path, int fill, int bs_count) {
  dd_init(0);
  dd_opt o;
  dd_opt_defaults(&o);
  o.mode = DD_MODE_CLEAR;
  o.clear_chr = fill;
  o.bs_count = bs_count;
  o.out_file = const_cast<char *>(path.c_str());
  testing::internal::CaptureStderr();
  dd_ctx *ctx = dd_ctx_new();
  int st = dd_work(ctx, &o) == 0 ? dd_wait_stop(ctx) : 1;
  dd_close(ctx);
  return {st, "", testing::internal::GetCapturedStderr()};
}

}  // namespace

TEST(ClearMode, FillsInStepsOfBsTimesCount) {
  std::string p = sample() + ".clear";
  // Random content first, so the zeros found later must come from the job.
  sh("head -c 10485760 /dev/urandom > " + p);
  out r = run_clear(p, 0, 4);
  ASSERT_EQ(r.status, 0) << r.stderr_text;
  // /dev/zero has no end, so -n bounds the comparison; "same" is printed only when cmp exits with
  // 0.
  EXPECT_EQ(sh("cmp -n 10485760 " + p + " /dev/zero && echo same"), "same\n");
  EXPECT_NE(r.stderr_text.find("10485760 bytes (10.0M) clear"), std::string::npos) << r.stderr_text;
  r = run_clear(p, 0xff, 1);
  ASSERT_EQ(r.status, 0);
  // tr deletes the 0xff bytes (octal 377), so a count of 0 means no other value is left.
  EXPECT_EQ(sh("tr -d '\\377' < " + p + " | wc -c"), "0\n");
}

TEST(ClearMode, RandomChunksDifferAndEmptyOutputsStayEmpty) {
  std::string p = sample() + ".rnd";
  sh("head -c 4194304 /dev/zero > " + p);
  out r = run_clear(p, 256, 1);
  ASSERT_EQ(r.status, 0) << r.stderr_text;
  // The file is 4 MiB, so these are its two halves; equal sums would mean the same random data was
  // written twice.
  std::string a = sh("head -c 2097152 " + p + " | md5sum"), b = sh("tail -c 2097152 " + p + " | md5sum");
  EXPECT_NE(a, b);
  EXPECT_NE(sh("cmp -n 4194304 " + p + " /dev/zero >/dev/null 2>&1 || echo differs"), "");
  std::string e = sample() + ".empty";
  // An output of length 0 leaves nothing to fill: the job must succeed without making the file
  // grow.
  sh(": > " + e);
  r = run_clear(e, 0xff, 1);
  EXPECT_EQ(r.status, 0) << r.stderr_text;
  EXPECT_EQ(sh("wc -c < " + e), "0\n");
}

TEST(HashMode, PipedInputEndsAtTheEndOfTheStream) {
  std::string bin = std::string(QX_BIN_DIR) + "/src/opt/qxdd/qxdd";
  // The built program is run here because its input has to be a real pipe. $? is the status of the
  // last command in the pipeline, so it is the program's and not cat's.
  std::string got = sh("cat " + sample() + " | " + bin + " hash_mode=md5 2>/dev/null; echo status=$?");
  EXPECT_NE(got.find("MD5: " + digest("md5sum")), std::string::npos) << got;
  EXPECT_NE(got.find("status=0"), std::string::npos) << got;
}
