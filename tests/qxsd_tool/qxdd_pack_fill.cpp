// A damaged record of a qxz source under compressed transport is a bad
// sector like any other: with conv=noerror,bad_read its block is filled and
// written plain, to a remote file and to another qxz image, and every other
// block arrives intact.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "qxsd_server.h"
#include "test_data.h"
#include "tmp_dir.h"

namespace {

const std::string kQxdd = std::string(QX_BIN_DIR) + "/src/opt/qxdd/qxdd";
const std::string kRef = "/usr/bin/python3 " + std::string(QX_TEST_SRC_DIR) + "/../support/qxz_ref.py";

using Bytes = std::vector<uint8_t>;

using qxtest::run_capture;
Bytes bytes(const std::string &p) { return qxtest::read_file(p); }

void put(const std::string &p, const Bytes &b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write((const char *)b.data(), (std::streamsize)b.size());
}

uint32_t le32(const Bytes &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

TEST(QxddPackFill, DamagedRecordIsFilledAndWrittenPlain) {
  qxtest::TmpDir dir;
  qxtest::QxsdServerConf conf;
  conf.root = dir.path();
  qxtest::QxsdServer srv(conf);
  ASSERT_TRUE(srv.ok());
  const size_t M = 1 << 20;
  Bytes src(4 * M);
  uint32_t x = 99;
  for (size_t i = 0; i < src.size(); i++) {
    x = x * 1103515245u + 12345u;
    src[i] = (i / 4096) % 3 ? (uint8_t)(x >> 24) : (uint8_t)(i / 512);
  }
  put(dir.file("src.raw"), src);
  int st = 0;
  std::string out =
      run_capture(kQxdd + " if=" + dir.file("src.raw") + " of=" + dir.file("bad.qxz") + " bs=1M 2>&1", &st);
  ASSERT_EQ(st, 0) << out;
  // Damage the start of the second record's data (its first tokens, so that
  // it no longer unpacks to a whole block); both length words stay.
  Bytes img = bytes(dir.file("bad.qxz"));
  size_t first = le32(img, 64);
  size_t second = 64 + 4 + (first + 3) / 4 * 4 + 4;
  ASSERT_LT(second + 300, img.size());
  for (size_t i = 0; i < 64; i++) img[second + 4 + i] = 0xff;
  put(dir.file("bad.qxz"), img);

  Bytes want = src;
  memset(want.data() + M, 0, M);  // the default fill pattern is zeros
  std::string remote = "'qxp://127.0.0.1:" + std::to_string(srv.port()) + "/bad.bin'";
  for (const std::string &of : {remote, dir.file("copy.qxz")}) {
    SCOPED_TRACE(of);
    out = run_capture(kQxdd + " if=" + dir.file("bad.qxz") + " of=" + of + " conv=noerror,bad_read 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_NE(out.find("bad_bytes: 1048576"), std::string::npos) << out;
  }
  EXPECT_TRUE(bytes(dir.file("bad.bin")) == want);
  out = run_capture(kRef + " read " + dir.file("copy.qxz") + " " + dir.file("copy.raw") + " 2>&1", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_TRUE(bytes(dir.file("copy.raw")) == want);
}

}  // namespace
