// AFF4 images through the run-time library: reads, the read-only rule, and a
// library that cannot be loaded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "support/tmp_dir.h"

namespace {

std::string make_image(std::vector<uint8_t> &data) {
  std::string p = qxtest::test_tmpdir() + "/disk.AFF4";
  data.resize(3000000);
  // i * 131 alone repeats each 256 bytes, so a read from a wrong sector could still compare equal.
  // The second term adds 1 per 512 bytes: byte 0 is 0 and byte 512 is 1.
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 131 + (i >> 9));
  FILE *f = fopen(p.c_str(), "wb");
  // Seven letters plus the literal's terminating NUL make the 8-byte header that AFF4_open checks.
  fwrite("QXAFF4T", 1, 8, f);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  return p;
}

}  // namespace

TEST(Aff4, ReadsThroughTheLibrary) {
  bd_init();
  std::vector<uint8_t> data;
  std::string img = make_image(data);
  errp_t e{};
  EXPECT_EQ(bd_open2s(img.c_str(), 0x8002, nullptr, &e), nullptr);
  EXPECT_STREQ(errp_str(&e), "Only read-only operations are supported");
  // Cleared so that a failure message below can't show the text of the refused open.
  e = errp_t{};
  bd_dev *d = bd_open2s(img.c_str(), 0x8001, nullptr, &e);
  ASSERT_NE(d, nullptr) << errp_str(&e);
  EXPECT_STREQ(d->drv->name, "aff4");
  // The size counts the stream without the 8 header bytes.
  EXPECT_EQ(bd_get_size(d), (int64_t)data.size());
  std::vector<uint8_t> buf(1 << 20);
  // 1 MiB from 100 bytes before the end gives those 100 bytes.
  EXPECT_EQ(bd_pread(d, buf.data(), buf.size(), (int64_t)data.size() - 100), 100);
  EXPECT_EQ(0, memcmp(buf.data(), data.data() + data.size() - 100, 100));
  EXPECT_EQ(bd_pread(d, buf.data(), buf.size(), 4096), (int64_t)buf.size());
  EXPECT_EQ(0, memcmp(buf.data(), data.data() + 4096, buf.size()));
  bd_info info;
  // An ASSERT, since info is uninitialized and must not be read if the call fails.
  ASSERT_EQ(bd_ioctl(d, GET_DEV_INFO, &info, sizeof(info)), 0);
  EXPECT_STREQ(info.bd_type, "aff4");
  bd_close(d);
}

TEST(Aff4, ToolCopiesAnImageAndFailsCleanlyWithoutTheLibrary) {
  std::vector<uint8_t> data;
  std::string img = make_image(data);
  std::string out = img + ".raw";
  std::string qxdd = std::string(QX_BIN_DIR) + "/src/opt/qxdd/qxdd";
  ASSERT_EQ(system((qxdd + " if=" + img + " of=" + out + " 2>/dev/null").c_str()), 0);
  // tail -c +9 starts at the ninth byte, which skips the header, so cmp compares the bare stream
  // with the tool's output.
  std::string cmp = "tail -c +9 " + img + " | cmp - " + out;
  EXPECT_EQ(system(cmp.c_str()), 0);
  // Without LD_LIBRARY_PATH the tool is expected not to find the library. 2>&1 brings its error
  // text into the pipe.
  std::string cmd = "env -u LD_LIBRARY_PATH " + qxdd + " if=" + img + " of=" + out + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  std::string text;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof(b), p)) > 0) text.append(b, n);
  int st = pclose(p);
  EXPECT_NE(WEXITSTATUS(st), 0);
  EXPECT_NE(text.find("libaff4 init failed"), std::string::npos) << text;
}
