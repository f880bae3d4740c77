// Memory disk at page boundaries and past its end; the difference record
// against cmp -l.
#include "libpal/memory/mem_disk.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "libpal/memory/mem_diff.h"
#include "support/tmp_dir.h"

namespace {

// Binary units, each 1024 times the one before, held in 64 bits because PiB is 2^50.
constexpr uint64_t KiB = 1024, MiB = KiB * KiB, GiB = MiB * KiB, TiB = GiB * KiB, PiB = TiB * KiB;

int allocated_pages(const mem_disk *d) {
  int n = 0;
  // A null entry stands for a page that has not been written, so this count shows how much of the
  // disk is really backed by memory.
  for (uint64_t i = 0; i < d->page_count; i++) n += d->pages[i] != nullptr;
  return n;
}

TEST(MemDisk, PageSizeBySize) {
  struct {
    uint64_t size;
    int page;
  } cases[] = {{0, 64 * KiB},          {512 * MiB, 64 * KiB}, {GiB - 1, 64 * KiB}, {GiB, 256 * KiB},
               {2 * GiB, 256 * KiB},   {2 * TiB, MiB},        {2 * PiB, 16 * MiB}, {8 * PiB, 32 * MiB},
               {UINT64_MAX, -1}};
  // The page grows with the disk, which keeps the number of pages down: 2 TiB in 1 MiB pages is
  // 2^21 pages, and 8 PiB in 32 MiB pages is 2^28. The pair GiB - 1 and GiB pins down the exact
  // size at which the first step happens.
  for (auto &c : cases) EXPECT_EQ(mem_disk_page_size(c.size), c.page) << c.size;
  EXPECT_EQ(mem_disk_alloc(UINT64_MAX), nullptr);  // page size would reach 2^31
  mem_disk *d = mem_disk_alloc(512 * MiB);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->page_count, 8192u);
  mem_disk_free(d);
}

TEST(MemDisk, SparseReadsAndWritesAcrossPages) {
  const uint64_t size = 3 * 64 * KiB + 100;  // last page partly used
  mem_disk *d = mem_disk_alloc(size);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->page_count, 4u);
  // The 0xee filling makes sure that the zeros checked below were stored by the read. Pages
  // without memory read as zeros, and reading them allocates none.
  std::vector<uint8_t> buf(size, 0xee);
  EXPECT_EQ(mem_disk_pread(d, buf.data(), buf.size(), 0), (ssize_t)size);
  EXPECT_EQ(buf, std::vector<uint8_t>(size, 0));
  EXPECT_EQ(allocated_pages(d), 0);

  uint8_t one = 0x42;
  // Offset 70000 lies in page 1, which covers 65536 to 131071, so a single byte brings in one
  // page.
  EXPECT_EQ(mem_disk_pwrite(d, &one, 1, 70000), 1);
  EXPECT_EQ(allocated_pages(d), 1);

  // A write straddling two page boundaries, then read back with an offset.
  std::vector<uint8_t> pat(2 * 64 * KiB + 10);
  std::mt19937 rng(5);
  for (auto &b : pat) b = (uint8_t)rng();
  // The write starts at 65531 and is 131082 bytes long, so it ends at 196613. It covers the last 5
  // bytes of page 0, pages 1 and 2 in full, and the first 5 bytes of page 3.
  const uint64_t at = 64 * KiB - 5;
  ASSERT_EQ(mem_disk_pwrite(d, pat.data(), pat.size(), at), (ssize_t)pat.size());
  std::vector<uint8_t> back(pat.size() + 20);
  ASSERT_EQ(mem_disk_pread(d, back.data(), back.size(), at - 10), (ssize_t)back.size());
  EXPECT_EQ(std::vector<uint8_t>(back.begin() + 10, back.begin() + 10 + pat.size()), pat);
  // This byte lies at 65521, in a page that the write touched but before its first byte. A page
  // allocated for a partial write must therefore start out zeroed.
  EXPECT_EQ(back[0], 0);
  mem_disk_free(d);
}

TEST(MemDisk, RangesCutAtTheEnd) {
  const uint64_t size = 64 * KiB + 7;
  mem_disk *d = mem_disk_alloc(size);
  std::vector<uint8_t> buf(100, 0x11);
  // An offset equal to the size is already an error and gives -1, not a count of 0.
  EXPECT_EQ(mem_disk_pread(d, buf.data(), buf.size(), size), -1);
  EXPECT_EQ(mem_disk_pwrite(d, buf.data(), buf.size(), size), -1);
  EXPECT_EQ(mem_disk_pwrite(d, buf.data(), buf.size(), size + 1000), -1);
  // The length really handled, not the length asked for.
  EXPECT_EQ(mem_disk_pwrite(d, buf.data(), buf.size(), size - 3), 3);
  std::vector<uint8_t> back(100, 0x99);
  // The read starts at 65538 and the disk ends at 65543. Two bytes come from before the write at
  // 65540, three are the written ones, and the rest of the buffer keeps its 0x99.
  EXPECT_EQ(mem_disk_pread(d, back.data(), back.size(), size - 5), 5);
  EXPECT_EQ(back[0], 0);
  EXPECT_EQ(back[1], 0);
  EXPECT_EQ(back[2], 0x11);
  EXPECT_EQ(back[4], 0x11);
  EXPECT_EQ(back[5], 0x99);  // nothing written past what was read
  mem_disk_free(d);
}

std::vector<mem_diff_byte> byte_records(mem_diff *m) {
  // The records are copied out, so the result outlives the mem_diff. The cast fits byte mode only;
  // in block mode the list holds mem_diff_block records.
  std::vector<mem_diff_byte> out;
  lbuf_iter it;
  lbuf_iter_init(mem_diff_list(m), &it);
  while (void *p = lbuf_iter_next(&it)) out.push_back(*static_cast<mem_diff_byte *>(p));
  return out;
}

// Five differing positions in 64 bytes.
struct five {
  uint8_t a[64], b[64];
  five() {
    for (int i = 0; i < 64; i++) a[i] = b[i] = (uint8_t)i;
    // Flipping the top bit changes the byte whatever its value, for example 3 becomes 0x83.
    for (int i : {3, 10, 11, 40, 63}) b[i] ^= 0x80;
  }
};

TEST(MemDiff, ByteModeMaximumWithAndWithoutStop) {
  five f;
  mem_diff *stop = mem_diff_new(MDIFF_STOP, 2);
  // Comparing ends as soon as the second record is stored, so the differences at 11, 40 and 63 are
  // not counted. Offsets in the records are the base plus the position: 1000 + 3 and 1000 + 10.
  EXPECT_EQ(mem_diff_cmp(stop, 1000, f.a, 64, f.b, 64), MDIFF_STOPPED);
  EXPECT_EQ(mem_diff_status(stop), MDIFF_STOPPED);
  EXPECT_EQ(mem_diff_list_count(stop), 2u);
  EXPECT_EQ(mem_diff_count(stop), 2u);
  auto r = byte_records(stop);
  EXPECT_EQ(r[0].offset, 1003u);
  EXPECT_EQ(r[0].a, 3);
  EXPECT_EQ(r[0].b, 0x83);
  EXPECT_EQ(r[1].offset, 1010u);
  mem_diff_free(stop);

  mem_diff *go = mem_diff_new(0, 2);
  // Without MDIFF_STOP a full list does not end the comparison. Two records are kept, all five
  // differences are counted, and the end reaches 64.
  EXPECT_EQ(mem_diff_cmp(go, 0, f.a, 64, f.b, 64), 0);
  EXPECT_EQ(mem_diff_list_count(go), 2u);
  EXPECT_EQ(mem_diff_count(go), 5u);
  EXPECT_EQ(mem_diff_status(go), MDIFF_FOUND);
  EXPECT_EQ(mem_diff_end(go), 64u);
  mem_diff_free(go);
}

TEST(MemDiff, ADifferenceAtTheMaximumIsStillFound) {
  // Maximum 1 (and 0): the one stored record reaches it at once; the status
  // must still say that something differs.
  for (int max : {0, 1}) {
    uint8_t a[4] = {1, 2, 3, 4}, b[4] = {1, 9, 3, 4};
    mem_diff *m = mem_diff_new(0, max);
    EXPECT_EQ(mem_diff_cmp(m, 0, a, 4, b, 4), 0);
    EXPECT_EQ(mem_diff_status(m), MDIFF_FOUND) << max;
    EXPECT_EQ(mem_diff_list_count(m), 1u);
    mem_diff_free(m);
  }
}

TEST(MemDiff, LengthsAndEqualBuffers) {
  uint8_t a[100] = {}, b[100] = {};
  mem_diff *m = mem_diff_new(0, 10);
  EXPECT_EQ(mem_diff_cmp(m, 0, a, 100, b, 99), MDIFF_ERR_LENGTH);
  EXPECT_EQ(mem_diff_status(m), MDIFF_ERR_LENGTH);
  // The length error stays in the status, so it is cleared before the next comparison is judged.
  mem_diff_set_status(m, 0);
  EXPECT_EQ(mem_diff_cmp_scan(m, 500, a, 100, b, 100), 0);
  EXPECT_EQ(mem_diff_status(m), 0);
  EXPECT_EQ(mem_diff_end(m), 600u);
  mem_diff_free(m);

  mem_diff *bs = mem_diff_new(MDIFF_BS_MODE, 10);
  EXPECT_EQ(mem_diff_cmp(bs, 4096, a, 100, b, 100), 0);
  EXPECT_EQ(mem_diff_list_count(bs), 0u);
  EXPECT_EQ(mem_diff_count(bs), 0u);
  // The end moves on by the compared length even when nothing differs: 4096 + 100.
  EXPECT_EQ(mem_diff_end(bs), 4196u);
  mem_diff_free(bs);
}

TEST(MemDiff, BlockMode) {
  uint8_t a[16] = {}, b[16] = {};
  b[7] = 1;
  mem_diff *m = mem_diff_new(MDIFF_BS_MODE | MDIFF_STOP, 2);
  // In block mode the whole range becomes one record at its base offset, 0 here, not at the
  // differing byte 7. The equal range at 16 adds nothing, and the one at 32 reaches the maximum of
  // 2 and stops.
  EXPECT_EQ(mem_diff_cmp(m, 0, a, 16, b, 16), 0);
  EXPECT_EQ(mem_diff_status(m), MDIFF_FOUND);
  EXPECT_EQ(mem_diff_cmp(m, 16, a, 16, a, 16), 0);
  EXPECT_EQ(mem_diff_cmp(m, 32, a, 16, b, 16), MDIFF_STOPPED);
  EXPECT_EQ(mem_diff_add_bs(m, 48, 16), 0);  // full: only counted
  EXPECT_EQ(mem_diff_count(m), 3u);
  EXPECT_EQ(mem_diff_list_count(m), 2u);
  EXPECT_EQ(mem_diff_end(m), 64u);
  lbuf_iter it;
  lbuf_iter_init(mem_diff_list(m), &it);
  EXPECT_EQ(static_cast<mem_diff_block *>(lbuf_iter_next(&it))->offset, 0u);
  EXPECT_EQ(static_cast<mem_diff_block *>(lbuf_iter_next(&it))->offset, 32u);
  mem_diff_free(m);
  mem_diff *bytes = mem_diff_new(0, 2);
  // The death test runs the call in a child process, so the object still exists here and must be
  // freed.
  EXPECT_DEATH(mem_diff_add_bs(bytes, 0, 1), "MDIFF_BS_MODE");
  mem_diff_free(bytes);
}

std::string write_temp(const std::vector<uint8_t> &data) {
  std::string path = qxtest::test_tmpdir() + "/mem_diff_XXXXXX";
  // mkstemp replaces the X characters inside the string itself, so path then holds the real name.
  // The caller has to unlink the file.
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
  close(fd);
  return path;
}

TEST(MemDiff, AgreesWithCmpL) {
  std::mt19937 rng(99);
  std::vector<uint8_t> a(300000), b;
  for (auto &x : a) x = (uint8_t)rng();
  b = a;
  // The XOR value lies between 1 and 255, so no edit leaves its byte unchanged. Two edits may hit
  // the same position, which is why the check below asks for more than 600 differences rather than
  // 700.
  for (int i = 0; i < 700; i++) b[rng() % b.size()] ^= (uint8_t)(1 + rng() % 255);
  b[0] ^= 1;
  b.back() ^= 0xff;
  std::string pa = write_temp(a), pb = write_temp(b);
  std::string cmd = "cmp -l " + pa + " " + pb;
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<mem_diff_byte> want;
  unsigned long long off;
  unsigned x, y;
  while (fscanf(p, "%llu %o %o", &off, &x, &y) == 3) want.push_back({off - 1, (uint8_t)x, (uint8_t)y});
  pclose(p);
  unlink(pa.c_str());
  unlink(pb.c_str());
  ASSERT_GT(want.size(), 600u);

  // Fed in pieces as the engine does, through both entry points.
  for (bool scan : {false, true}) {
    mem_diff *m = mem_diff_new(0, 1 << 20);
    // 300000 bytes make four full pieces and a last one of 37856. Passing at as the base keeps the
    // recorded offsets relative to the whole buffer, and the maximum of 2^20 exceeds the number of
    // bytes, so the list cannot fill up.
    const size_t piece = 65536;
    for (size_t at = 0; at < a.size(); at += piece) {
      size_t n = std::min(piece, a.size() - at);
      int r = scan ? mem_diff_cmp_scan(m, at, &a[at], n, &b[at], n) : mem_diff_cmp(m, at, &a[at], n, &b[at], n);
      ASSERT_EQ(r, 0);
    }
    auto got = byte_records(m);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(mem_diff_count(m), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      ASSERT_EQ(got[i].offset, want[i].offset) << i;
      ASSERT_EQ(got[i].a, want[i].a) << i;
      ASSERT_EQ(got[i].b, want[i].b) << i;
    }
    EXPECT_EQ(mem_diff_end(m), a.size());
    mem_diff_free(m);
  }
}

}  // namespace
