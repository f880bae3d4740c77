// Fill writer: pieces of the buffer size, constant and random fills, short
// writes, refused fills, and the os_file target.
#include "libpal/tframe/pwritex.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/os/os_file.h"
#include "support/tmp_dir.h"

namespace {

// Drives the fill writer against a memory target that records what arrives, then against a real
// file. pwritex_init takes the target, the fill and the buffer size; pwritex_exec cuts a length
// into pieces of that size and hands them to the write callback. The sink keeps the resulting
// bytes and the offset and length of each piece, so tests can check content and splitting
// separately.
struct Sink {
  std::vector<uint8_t> data;
  std::vector<std::pair<uint64_t, uint32_t>> pieces;
  int64_t short_at = -1;  // this piece index comes back half written
};

int64_t sink_write(void *t, const void *buf, uint32_t len, uint64_t off) {
  auto *s = static_cast<Sink *>(t);
  // The count before the push is the index of this piece; a halved length is both recorded and
  // returned.
  if ((int64_t)s->pieces.size() == s->short_at) len /= 2;
  s->pieces.push_back({off, len});
  // Grown before the copy; a gap before off is filled with zeros.
  if (s->data.size() < off + len) s->data.resize(off + len);
  memcpy(s->data.data() + off, buf, len);
  return len;
}
void sink_err(void *, errp_t *e) { ERRP_SET(e, VERR_WRITE_ERROR, "sink failed"); }

// Sets just the callbacks; the target itself is supplied later through pwritex_init.
pwritex make(Sink *s) {
  pwritex p{};
  p.write = sink_write;
  p.vperror = sink_err;
  (void)s;
  return p;
}

TEST(Pwritex, ConstantFillInBufferSizedPieces) {
  Sink s;
  pwritex p = make(&s);
  ASSERT_EQ(pwritex_init(&p, &s, 0x41, 4096), 0);
  EXPECT_EQ(pwritex_exec(&p, 10000, 0), 10000);
  ASSERT_EQ(s.pieces.size(), 3u);
  EXPECT_EQ(s.pieces[0].second, 4096u);
  EXPECT_EQ(s.pieces[1].second, 4096u);
  EXPECT_EQ(s.pieces[2].second, 1808u);
  EXPECT_EQ(s.data, std::vector<uint8_t>(10000, 'A'));
  // A short piece, then a long one: the buffer is whole again.
  s = Sink{};
  EXPECT_EQ(pwritex_once(&p, &s, 0x42, 100, 0), 100);
  // If the 100-byte call had refilled just 100 bytes of the buffer, the rest would still hold 'A'
  // here.
  EXPECT_EQ(pwritex_exec(&p, 4096, 100), 4096);
  EXPECT_EQ(s.data, std::vector<uint8_t>(4196, 'B'));
  pwritex_free(&p);
}

TEST(Pwritex, RandomFillIsFreshEveryPiece) {
  Sink s;
  pwritex p = make(&s);
  ASSERT_EQ(pwritex_init(&p, &s, PWRITEX_RANDOM, 4096), 0);
  EXPECT_EQ(pwritex_exec(&p, 3 * 4096, 0), 3 * 4096);
  EXPECT_NE(0, memcmp(s.data.data(), s.data.data() + 4096, 4096));
  EXPECT_NE(0, memcmp(s.data.data() + 4096, s.data.data() + 8192, 4096));
  EXPECT_NE(s.data, std::vector<uint8_t>(3 * 4096, 0));
  pwritex_free(&p);
}

TEST(Pwritex, ShortWriteEndsWithTheBytesWritten) {
  Sink s;
  s.short_at = 1;
  pwritex p = make(&s);
  ASSERT_EQ(pwritex_init(&p, &s, 0, 4096), 0);
  // Piece 0 gives 4096 and piece 1 gives 2048. The run stops there, with no retry of the missing
  // half.
  EXPECT_EQ(pwritex_exec(&p, 5 * 4096, 0), 4096 + 2048);
  EXPECT_EQ(s.pieces.size(), 2u);
  pwritex_free(&p);
}

TEST(Pwritex, FillsOutsideTheRangeAreRefused) {
  Sink s;
  pwritex p = make(&s);
  for (int fill : {-1, 257, 1000}) {
    EXPECT_EQ(pwritex_init(&p, &s, fill, 4096), -1) << fill;
    EXPECT_EQ(p.own_err.code, VERR_INVALID_PARAMETER);
    // A refused init leaves the writer refusing too, and nothing reaches the sink.
    EXPECT_EQ(pwritex_exec(&p, 100, 0), -1);
    EXPECT_EQ(pwritex_once(&p, &s, fill, 100, 0), -1);
  }
  EXPECT_EQ(pwritex_init(&p, &s, 1, 0), -1);
  EXPECT_TRUE(s.pieces.empty());
  pwritex_free(&p);
}

TEST(Pwritex, OsFileTargetAndFailure) {
  std::string tp = qxtest::test_tmpdir() + "/fillXXXXXX";
  // mkstemp fills in the name in place, hence data(); the descriptor is closed because just the
  // name is needed.
  int fd = mkstemp(tp.data());
  const char *t = tp.c_str();
  close(fd);
  os_file *f = os_file_open(t, OS_FILE_RDWR);
  ASSERT_NE(f, nullptr);
  // With no callbacks set, the target is taken as an os_file.
  pwritex p{};
  ASSERT_EQ(pwritex_init(&p, f, 0xee, 1000), 0);
  EXPECT_EQ(pwritex_exec(&p, 2500, 10), 2500);
  os_file_close(f);
  FILE *r = fopen(t, "rb");
  // Larger than the expected 2510 bytes, so surplus output would be noticed.
  std::vector<uint8_t> got(3000);
  got.resize(fread(got.data(), 1, got.size(), r));
  fclose(r);
  std::vector<uint8_t> want(2510, 0xee);
  // The fill began at offset 10, and the hole before it reads as zeros.
  memset(want.data(), 0, 10);
  EXPECT_EQ(got, want);
  f = os_file_open(t, OS_FILE_READ);
  ASSERT_NE(f, nullptr);
  // Swapping the target keeps the buffer and fill from the earlier init.
  p.target = f;
  EXPECT_EQ(pwritex_exec(&p, 100, 0), -1);  // read-only
  EXPECT_NE(p.own_err.code, 0);
  os_file_close(f);
  pwritex_free(&p);
  unlink(t);
}

}  // namespace
