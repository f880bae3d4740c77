// The engine's sector cipher from QX_CRYPT_NAME, QX_CRYPT_KEY and
// QX_CRYPT_ENC: what reaches the output is the cipher text of the input
// offsets, fill bytes stay readable, and the key is never shown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libcrypt/crypt_bs2.h"
#include "libdd/dd_ctx.h"
#include "libdd/libdd.h"
#include "support/fake_drv.h"
#include "support/tmp_dir.h"
#include "support/test_data.h"

namespace {

using bytes = std::vector<uint8_t>;
using qxtest::read_file;
using qxtest::write_file;

std::string tmpdir() { return qxtest::test_tmpdir(); }

struct run_result {
  int status;
  std::string err;
};

// Options with the defaults, and the names when given.
dd_opt opt_for(const std::string &in, const std::string &out) {
  dd_init(0);
  dd_opt opt;
  dd_opt_defaults(&opt);
  opt.in_file = const_cast<char *>(in.c_str());
  if (!out.empty()) opt.out_file = const_cast<char *>(out.c_str());
  return opt;
}

// Runs the job of opt to its end; its status and standard error.
run_result run_opt(const dd_opt &opt) {
  testing::internal::CaptureStderr();
  dd_ctx *ctx = dd_ctx_new();
  int st = 1;
  if (dd_work(ctx, &opt) == 0) st = dd_wait_stop(ctx);
  dd_close(ctx);
  return {st, testing::internal::GetCapturedStderr()};
}

run_result run(const std::string &in, const std::string &out, int bs, uint32_t flags = 0, int64_t skip = 0) {
  dd_opt opt = opt_for(in, out);
  opt.ibs = opt.obs = bs;
  opt.flags |= flags;
  opt.skip = skip;
  opt.bad_skip_sectors = 8;
  strcpy(opt.bad_fill_str, "0123456789abcdefghijklmnopqrstuv");
  return run_opt(opt);
}

// The key the engine takes from a key text: its first 32 bytes, zero-filled.
bytes key_of(const std::string &text) {
  bytes k(32, 0);
  memcpy(k.data(), text.data(), std::min<size_t>(32, text.size()));
  return k;
}

// Each block as the engine ciphers it: at its own input offset.
bytes cipher_blocks(const bytes &key, const bytes &data, int64_t first_off, size_t bs, bool enc) {
  cipher_bs_ctx *c = cipher_bs_open2("aes", 1);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(cipher_setkey(c, key.data()), 0);
  bytes out = data;
  for (size_t at = 0; at < out.size(); at += bs) {
    size_t n = std::min(bs, out.size() - at);
    int64_t off = first_off + (int64_t)at;
    if (enc)
      cipher_bs_encrypt(c, off, out.data() + at, n);
    else
      cipher_bs_decrypt(c, off, out.data() + at, n);
  }
  cipher_bs_close(c);
  return out;
}

const char *const kKeyText = "correct horse battery";  // shorter than 32: zero-filled

class EngineCipher : public ::testing::Test {
 protected:
  void SetUp() override {
    qxtest::fake_drv_install();
    unsetenv("QX_CRYPT_NAME");
    unsetenv("QX_CRYPT_KEY");
    unsetenv("QX_CRYPT_ENC");
  }
  void set(const char *name, const char *key, const char *enc) {
    if (name) setenv("QX_CRYPT_NAME", name, 1);
    if (key) setenv("QX_CRYPT_KEY", key, 1);
    if (enc) setenv("QX_CRYPT_ENC", enc, 1);
  }
};

}  // namespace

TEST_F(EngineCipher, OffWithoutAName) {
  std::string in = tmpdir() + "/off.in", out = tmpdir() + "/off.out";
  bytes data = qxtest::pattern(100000, 1);
  write_file(in, data);
  run_result r = run(in, out, 65536);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("QX_CRYPT"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(out), data);
}

// Blocks above 64 KiB go through the cipher's pool; the last one is short.
TEST_F(EngineCipher, EncryptsACopyAndTheSameKeyDecryptsIt) {
  std::string in = tmpdir() + "/e.in", enc = tmpdir() + "/e.enc", back = tmpdir() + "/e.back";
  bytes data = qxtest::pattern(3 * 131072 + 5000, 2);
  write_file(in, data);
  set("aes", kKeyText, "1");
  run_result r = run(in, enc, 131072);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("QX_CRYPT_NAME=aes\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("QX_CRYPT_ENC=1\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kKeyText), std::string::npos) << "the key text is never shown";
  EXPECT_EQ(getenv("QX_CRYPT_KEY"), nullptr) << "the key leaves the environment after use";
  bytes ct = read_file(enc);
  EXPECT_EQ(ct, cipher_blocks(key_of(kKeyText), data, 0, 131072, true));
  EXPECT_NE(ct, data);

  set(nullptr, kKeyText, "0");
  r = run(enc, back, 131072);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("QX_CRYPT_ENC=0\n"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(back), data);
}

// The data units follow the input offset, so only a copy whose input and
// output offsets agree can be decrypted where it lies; others are refused
// before the output is opened.
TEST_F(EngineCipher, OffsetsOfInputAndOutputMustAgree) {
  std::string in = tmpdir() + "/s.in", out = tmpdir() + "/s.out";
  bytes data = qxtest::pattern(20000, 4);
  write_file(in, data);
  set("aes", kKeyText, "1");
  unlink(out.c_str());
  run_result r = run(in, out, 4096, DD_FLAG_SKIP_BYTES, 100);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("input offset 100 differs from the output offset 0"), std::string::npos) << r.err;
  EXPECT_NE(access(out.c_str(), F_OK), 0) << "nothing is written";

  // Equal offsets in bytes, from blocks and from bytes: the output holds the
  // cipher text of its own offsets.
  write_file(out, bytes(512, 0));
  set(nullptr, kKeyText, nullptr);  // the key left the environment
  dd_opt opt = opt_for(in, out);
  opt.ibs = opt.obs = 512;
  opt.skip = 2;
  opt.seek = 1024;
  opt.flags |= DD_FLAG_SEEK_BYTES;
  run_result eq = run_opt(opt);
  ASSERT_EQ(eq.status, 0) << eq.err;
  bytes got = read_file(out);
  ASSERT_EQ(got.size(), data.size());
  bytes rest(data.begin() + 1024, data.end());
  bytes want = cipher_blocks(key_of(kKeyText), rest, 1024, 512, true);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + 1024));
}

// Fill bytes of unreadable sectors are no data of the input: they reach the
// output as the pattern (or zeros), never as cipher text.
TEST_F(EngineCipher, FillBytesStayReadable) {
  bytes data = qxtest::pattern(65536, 5);
  bytes key = key_of(kKeyText);
  bytes all = cipher_blocks(key, data, 0, 4096, true);
  const char *pat = "0123456789abcdefghijklmnopqrstuv";
  {
    qxtest::fake_disk &f = qxtest::fake_disk_get("cbad");
    f.data = data;
    f.read_errors.push_back({20000, 1000, VERR_DEVICE_IO_ERROR});
    std::string out = tmpdir() + "/fill.out";
    set("aes", kKeyText, "1");
    run_result r = run("fake://cbad", out, 32768, DD_FLAG_NOERROR | DD_FLAG_BAD_READ);
    ASSERT_EQ(r.status, 0) << r.err;
    bytes want = all;
    for (size_t i = 16384; i < 24576; i++) want[i] = (uint8_t)pat[(i - 16384) % 32];
    EXPECT_EQ(read_file(out), want);
  }
  {
    qxtest::fake_disk &f = qxtest::fake_disk_get("czero");
    f.data = data;
    f.read_errors.push_back({4096, 1, VERR_DEVICE_IO_ERROR});
    std::string out = tmpdir() + "/zero.out";
    set("aes", kKeyText, "1");
    run_result r = run("fake://czero", out, 4096, DD_FLAG_NOERROR);
    ASSERT_EQ(r.status, 0) << r.err;
    bytes want = all;
    memset(want.data() + 4096, 0, 4096);
    EXPECT_EQ(read_file(out), want);
  }
}

// Image to image would move compressed records unread; the cipher needs the
// plain bytes, so the copy goes through plain reads and the new image holds
// readable records of cipher text.
TEST_F(EngineCipher, ImageToImageCopiesCipherTextNotCompressedRecords) {
  std::string raw = tmpdir() + "/i.raw", img = tmpdir() + "/i.qxz", img2 = tmpdir() + "/i2.qxz",
              back = tmpdir() + "/i.back";
  for (const std::string &p : {img, img2, back, img + "_off", img2 + "_off"}) unlink(p.c_str());
  bytes data = qxtest::pattern(2 << 20, 6);
  memset(data.data() + (1 << 20), 0, 1 << 19);
  write_file(raw, data);
  run_result r = run(raw, img, 1 << 20);
  ASSERT_EQ(r.status, 0) << r.err;

  set("aes", kKeyText, "1");
  r = run(img, img2, 1 << 20);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("pack mode start"), std::string::npos) << r.err;

  unsetenv("QX_CRYPT_NAME");
  r = run(img2, back, 1 << 20);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(back), cipher_blocks(key_of(kKeyText), data, 0, 1 << 20, true));
}

TEST_F(EngineCipher, BadSettingsEndTheProcessWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string in = tmpdir() + "/d.in", out = tmpdir() + "/d.out";
  write_file(in, qxtest::pattern(4096, 7));
  auto start = [&] {
    dd_opt opt = opt_for(in, out);
    dd_ctx *ctx = dd_ctx_new();
    if (dd_work(ctx, &opt) == 0) dd_wait_stop(ctx);
    dd_close(ctx);
    _exit(0);
  };
  set("des", "secret-key-text", "1");
  EXPECT_EXIT(start(), testing::ExitedWithCode(1), "cipher_bs_open \\[des\\] failed");
  set("aes", "secret-key-text", "yes");
  EXPECT_EXIT(start(), testing::ExitedWithCode(1), "QX_CRYPT_ENC=\\[yes\\] is not a decimal number");
}

// No key would be a random one nobody learns, an empty one the all-zero
// key: both end the process before the output is opened.
TEST_F(EngineCipher, MissingOrEmptyKeyIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string in = tmpdir() + "/k.in", out = tmpdir() + "/k.out";
  write_file(in, qxtest::pattern(4096, 8));
  unlink(out.c_str());
  auto start = [&] {
    dd_opt opt = opt_for(in, out);
    dd_ctx *ctx = dd_ctx_new();
    if (dd_work(ctx, &opt) == 0) dd_wait_stop(ctx);
    dd_close(ctx);
    _exit(0);
  };
  set("aes", nullptr, "1");
  EXPECT_EXIT(start(), testing::ExitedWithCode(1), "QX_CRYPT_NAME=aes needs QX_CRYPT_KEY");
  set("aes", "", "1");
  EXPECT_EXIT(start(), testing::ExitedWithCode(1), "QX_CRYPT_KEY is empty, which is the all-zero key");
  EXPECT_NE(access(out.c_str(), F_OK), 0) << "nothing is written";

  // Modes other than copy never pass the cipher, so they need no key.
  unsetenv("QX_CRYPT_KEY");
  dd_opt opt = opt_for(in, "");
  opt.mode = DD_MODE_HASH;
  opt.hash_mode = 0x1;
  run_result h = run_opt(opt);
  EXPECT_EQ(h.status, 0) << h.err;
}
