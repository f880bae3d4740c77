// Chained extent I/O: merging, batched and direct passes over real files,
// the list executors, and malformed lists and replies.
#include "libpal/tframe/file_chain.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/memory/mem_diff.h"
#include "libpal/os/os_file.h"
#include "support/test_data.h"
#include "support/tmp_dir.h"

namespace {

using qxtest::pattern;

// mkstemp rewrites the XXXXXX in t in place, so the returned string is the real path. The file
// outlives the call, and the caller unlinks it.
std::string tmpfile_with(const std::vector<uint8_t> &d) {
  std::string t = qxtest::test_tmpdir() + "/chainXXXXXX";
  int fd = mkstemp(t.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, d.data(), d.size()), (ssize_t)d.size());
  close(fd);
  return t;
}

std::vector<uint8_t> slurp(const std::string &p) {
  std::vector<uint8_t> v;
  FILE *f = fopen(p.c_str(), "rb");
  // An int, because a data byte of 0xff stored in a char could look like EOF and end the read
  // early.
  int c;
  while ((c = fgetc(f)) != EOF) v.push_back((uint8_t)c);
  fclose(f);
  return v;
}

// The chain hands dev through untouched. Here it must be an os_file, so tests that pass a null
// device have to swap this callback or set dry_run.
int64_t f_read(void *dev, void *buf, uint32_t len, uint64_t off) {
  return os_file_pread(static_cast<os_file *>(dev), buf, len, off);
}
int64_t f_write(void *dev, void *buf, uint32_t len, uint64_t off) {
  return os_file_pwrit(static_cast<os_file *>(dev), buf, len, off);
}
// The batched callbacks below run their lists through these same two functions, so both kinds of
// pass reach the file by the same calls.
const file_chain_ops kOps = {f_read, f_write, nullptr};

// Counts of batched requests, which tell a test whether data went in batches or directly. They are
// globals that keep growing, so a test resets them before the pass it measures.
int calls_cread = 0, calls_cwrite = 0;
// Plays the device end of a batched read: the executor walks the list in memory, calls f_read for
// its entries and packs counts and data into reply. lbs is the size of the list in bytes and cap
// the room in reply.
int64_t f_cread(void *dev, void *list, uint32_t lbs, void *reply, uint32_t cap) {
  calls_cread++;
  return file_chain_cpread_buf(dev, &kOps, list, lbs, reply, cap, nullptr);
}
int64_t f_cwrite(void *dev, void *list, uint32_t lbs, void *reply, uint32_t cap) {
  calls_cwrite++;
  return file_chain_cpwrite_buf(dev, &kOps, list, lbs, reply, cap, nullptr);
}

file_chain make_chain(bool two, bool chained, uint32_t bs) {
  // Value-initialised, so the error and progress callbacks start null and dry_run starts at 0.
  // Tests that need them set them afterwards.
  file_chain c{};
  c.two_sided = two;
  c.chain_read = c.chain_write = chained;
  c.read = f_read;
  c.write = f_write;
  // Set even when chained is false, so that a direct pass which wrongly sent a batch would show up
  // in the counters.
  c.cread = f_cread;
  c.cwrite = f_cwrite;
  c.buf_size = bs;
  return c;
}

struct Ext {
  uint32_t off, len;
};

// Copies one side's extents in the order the chain stores them, after merging and sorting.
std::vector<Ext> extents(file_chain &c, int side) {
  std::vector<Ext> v;
  file_chain_side *s = file_chain_side_of(&c, side);
  for (int i = 0; i < s->extents->count; i++) {
    auto *e = static_cast<file_chain_extent *>(s->extents->items[i]);
    v.push_back({e->offset, e->len});
  }
  return v;
}

TEST(FileChain, NeighboursMergeAndListsSortByLength) {
  file_chain c = make_chain(true, false, 4096);
  ASSERT_EQ(file_chain_init(&c), 0);
  ASSERT_EQ(file_chain_begin(&c), 0);
  // The first three extents touch end to start (0+4096, 4096+4096, 8192+4096) and become one of
  // 12288 bytes. The zero-length add closes the list and leaves no extent of its own, hence two
  // entries, the 100-byte one first because it is shorter.
  for (Ext e : {Ext{0, 4096}, Ext{4096, 4096}, Ext{8192, 4096}, Ext{20000, 100}, Ext{0, 0}})
    ASSERT_EQ(file_chain_add(&c, e.off, e.len), 0);
  // A two-sided chain is filled by one series of adds, and both sides must hold the same list.
  for (int side : {0, 1}) {
    auto v = extents(c, side);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].off, 20000u);
    EXPECT_EQ(v[0].len, 100u);
    EXPECT_EQ(v[1].off, 0u);
    EXPECT_EQ(v[1].len, 12288u);
  }
  file_chain_end(&c);
  file_chain_exit(&c);
}

// Copies scattered extents from one file into another, batched (many
// extents a request, several requests) and direct, then checks every byte.
TEST(FileChain, RoundTripOverFilesAcrossBatches) {
  const uint32_t kBuf = 4096;
  // The first two touch and merge into 150 bytes. A read reply needs 4 bytes plus the data per
  // extent, so in length order 1, 3, 150, 700 and 2000 take 2874 bytes; 3000 would pass 4096 and
  // starts the second batch. 4092 and 9000 are too big to share a buffer.
  const std::vector<Ext> adds = {{0, 100},     {100, 50},  {1000, 700},  {3000, 4092}, {9000, 1},
                                 {9500, 2000}, {20000, 9000}, {40000, 3}, {40010, 3000}};
  for (bool chained : {true, false}) {
    SCOPED_TRACE(chained ? "chained" : "direct");
    // The two files get different contents, so a byte that was not copied shows up in the final
    // comparison.
    auto src = pattern(64 * 1024, 11), dst0 = pattern(64 * 1024, 12);
    std::string a = tmpfile_with(src), b = tmpfile_with(dst0);
    os_file *fa = os_file_open(a.c_str(), OS_FILE_READ);
    os_file *fb = os_file_open(b.c_str(), OS_FILE_RDWR);
    ASSERT_TRUE(fa && fb);
    file_chain c = make_chain(false, chained, kBuf);
    ASSERT_EQ(file_chain_init(&c), 0);
    ASSERT_EQ(file_chain_begin(&c), 0);
    for (Ext e : adds) ASSERT_EQ(file_chain_add(&c, e.off, e.len), 0);
    ASSERT_EQ(file_chain_add(&c, 0, 0), 0);
    calls_cread = calls_cwrite = 0;
    uint32_t got = 0, put = 0;
    // Added to the extent offsets on both passes. The farthest byte touched is at 512+40010+3000 =
    // 43522, inside the 64 KiB files.
    const uint64_t base = 512;
    ASSERT_EQ(file_chain_pread(fa, &c, base, &got), 0);
    ASSERT_EQ(file_chain_pwrite(fb, &c, base, &put), 0);
    // Summed over the extents as added, 18946 bytes; merging changes their number but not their
    // bytes.
    uint32_t total = 0;
    for (Ext e : adds) total += e.len;
    EXPECT_EQ(got, total);
    EXPECT_EQ(put, total);
    EXPECT_EQ(file_chain_first_short(&c, 0, 1), nullptr);
    if (chained) {
      EXPECT_EQ(calls_cread, 2);  // two batches; the two largest extents go direct
      EXPECT_EQ(calls_cwrite, 2);
    } else {
      EXPECT_EQ(calls_cread + calls_cwrite, 0);
    }
    // Starts from the old destination and overlays just the extents, so a stray write into a gap
    // between them fails too.
    std::vector<uint8_t> want = dst0;
    for (Ext e : adds) memcpy(want.data() + base + e.off, src.data() + base + e.off, e.len);
    file_chain_end(&c);
    file_chain_exit(&c);
    os_file_close(fa);
    os_file_close(fb);
    EXPECT_EQ(slurp(b), want);
    unlink(a.c_str());
    unlink(b.c_str());
  }
}

// A reply whose entry says 0 bytes leaves that extent empty; the diff still
// compares what both sides read and says the extent was short.
int64_t zero_reply(void *, void *list, uint32_t, void *reply, uint32_t) {
  (void)list;
  // One 4-byte count with no data after it is a complete reply, so this is a successful call that
  // delivered nothing, not a failed one.
  memset(reply, 0, 4);
  return 4;
}

TEST(FileChain, TwoSidedDiffComparesOnlyBytesRead) {
  auto x = pattern(8192, 3), y = x;
  // One flipped bit and one fully inverted byte, each inside an extent: 100 lies in 0..4095 and
  // 5000 in 4608..5631. Each must count as a single differing byte.
  y[100] ^= 1;
  y[5000] ^= 0xff;
  std::string a = tmpfile_with(x), b = tmpfile_with(y);
  os_file *fa = os_file_open(a.c_str(), OS_FILE_READ);
  os_file *fb = os_file_open(b.c_str(), OS_FILE_READ);
  file_chain c = make_chain(true, true, 16384);
  ASSERT_EQ(file_chain_init(&c), 0);
  ASSERT_EQ(file_chain_begin(&c), 0);
  file_chain_add(&c, 0, 4096);
  file_chain_add(&c, 4608, 1024);
  file_chain_add(&c, 0, 0);
  uint32_t n1 = 0, n2 = 0;
  // pread fills side 0 and pread2 fills side 1; the diff needs both passes done first.
  ASSERT_EQ(file_chain_pread(fa, &c, 0, &n1), 0);
  ASSERT_EQ(file_chain_pread2(fb, &c, 0, &n2), 0);
  EXPECT_EQ(n1, 5120u);
  EXPECT_EQ(n2, 5120u);
  mem_diff *d = mem_diff_new(0, 8);
  EXPECT_EQ(file_chain_diff(&c, d, nullptr), 0);
  EXPECT_EQ(mem_diff_count(d), 2u);
  lbuf_iter it;
  lbuf_iter_init(mem_diff_list(d), &it);
  std::vector<uint64_t> offs;
  while (auto *r = static_cast<mem_diff_byte *>(lbuf_iter_next(&it))) offs.push_back(r->offset);
  // Offsets are positions in the file, 5000 and not 392 within its extent. They are expected in
  // ascending order although the shorter extent, which holds 5000, is stored first.
  EXPECT_EQ(offs, (std::vector<uint64_t>{100, 5000}));
  mem_diff_free(d);
  // End closes one round of adds and passes. The chain can then begin another without a new init;
  // exit comes once, after the last round.
  file_chain_end(&c);

  // Second side answered "0 bytes" for its first extent.
  ASSERT_EQ(file_chain_begin(&c), 0);
  file_chain_add(&c, 0, 4096);
  file_chain_add(&c, 0, 0);
  ASSERT_EQ(file_chain_pread(fa, &c, 0, &n1), 0);
  // Swapped between the two passes, so side 0 holds real data and only side 1 comes up short.
  c.cread = zero_reply;
  // A short answer does not fail the pass. It is the diff below that returns -1 for it.
  ASSERT_EQ(file_chain_pread2(fb, &c, 0, &n2), 0);
  EXPECT_EQ(n2, 0u);
  ASSERT_NE(file_chain_first_short(&c, 1, 0), nullptr);
  d = mem_diff_new(0, 8);
  // The short extent starts at 0, so a starting value of 99 proves that the diff wrote the offset.
  uint64_t short_off = 99;
  EXPECT_EQ(file_chain_diff(&c, d, &short_off), -1);
  EXPECT_EQ(short_off, 0u);
  // Byte 100 differs in the files, but side 1 read nothing, so there is nothing to compare.
  EXPECT_EQ(mem_diff_count(d), 0u);
  mem_diff_free(d);
  file_chain_end(&c);
  file_chain_exit(&c);
  os_file_close(fa);
  os_file_close(fb);
  unlink(a.c_str());
  unlink(b.c_str());
}

TEST(FileChain, ExtentReachingTheBufferIsReadDirectlyInPieces) {
  auto x = pattern(20000, 9);
  std::string a = tmpfile_with(x);
  os_file *fa = os_file_open(a.c_str(), OS_FILE_READ);
  file_chain c = make_chain(false, true, 4096);
  ASSERT_EQ(file_chain_init(&c), 0);
  ASSERT_EQ(file_chain_begin(&c), 0);
  // With its 4-byte count this extent takes 4096 bytes, exactly the buffer. Such an extent already
  // goes direct, so no batched call is expected.
  file_chain_add(&c, 0, 4092);
  file_chain_add(&c, 0, 0);
  calls_cread = 0;
  uint32_t n = 0;
  ASSERT_EQ(file_chain_pread(fa, &c, 0, &n), 0);
  EXPECT_EQ(n, 4092u);
  EXPECT_EQ(calls_cread, 0);
  file_chain_end(&c);
  ASSERT_EQ(file_chain_begin(&c), 0);
  file_chain_add(&c, 100, 10000);
  file_chain_add(&c, 0, 0);
  // Cleared so that the sums below cover this pass alone.
  c.side->rd_payload = c.side->rd_buf_bytes = 0;
  ASSERT_EQ(file_chain_pread(fa, &c, 0, &n), 0);
  EXPECT_EQ(n, 10000u);
  EXPECT_EQ(calls_cread, 0);
  EXPECT_EQ(c.side->rd_payload, 10000u);
  // 10000 bytes go as 4096, 4096 and 1808. The payload counter adds the bytes wanted, while this
  // one adds a whole buffer for each piece.
  EXPECT_EQ(c.side->rd_buf_bytes, 3u * 4096);  // three pieces
  auto *e = static_cast<file_chain_extent *>(c.side->extents->items[0]);
  EXPECT_EQ(0, memcmp(e->data, x.data() + 100, 10000));
  file_chain_end(&c);
  file_chain_exit(&c);
  os_file_close(fa);
  unlink(a.c_str());
}

// Builds a request list: an 8-byte base, then per extent a signed 4-byte offset and a 4-byte
// length, followed by the data for a write. {0,10} and {20,30} give 24 bytes without data and 64
// with it. Fields go in by memcpy because data of odd length leaves the next entry unaligned.
std::vector<uint8_t> list_of(uint64_t base, std::vector<std::pair<int32_t, uint32_t>> ents, bool with_data) {
  std::vector<uint8_t> l(8);
  memcpy(l.data(), &base, 8);
  for (auto [off, len] : ents) {
    size_t p = l.size();
    l.resize(p + 8);
    memcpy(l.data() + p, &off, 4);
    memcpy(l.data() + p + 4, &len, 4);
    if (with_data) l.resize(l.size() + len, 0x5a);
  }
  return l;
}

TEST(FileChain, MalformedListsAreRefused) {
  std::vector<uint8_t> reply(4096);
  errp_t e{};
  struct Case {
    const char *what;
    std::vector<uint8_t> list;
    bool write;
    uint32_t cap;
  };
  // The sizes miss by small amounts: 5000 bytes of data cannot fit a 4096-byte reply, base 10 with
  // offset -20 lands at -10, a 116-byte write list is cut to 115, 3 stray bytes follow a whole
  // entry, and two write entries need 8 bytes of reply where 4 are offered.
  std::vector<Case> cases = {
      {"header only half", std::vector<uint8_t>(4), false, 4096},
      {"4 bytes after the header", std::vector<uint8_t>(12), false, 4096},
      {"reply too small", list_of(0, {{0, 5000}}, false), false, 4096},
      {"offset before the device", list_of(10, {{-20, 4}}, false), false, 4096},
      {"write header only half", std::vector<uint8_t>(7), true, 4096},
      {"write data past the list", [] { auto l = list_of(0, {{0, 100}}, true); l.resize(l.size() - 1); return l; }(),
       true, 4096},
      {"write entry cut", [] { auto l = list_of(0, {{0, 4}}, true); l.resize(l.size() + 3); return l; }(), true, 4096},
      {"write reply too small", list_of(0, {{0, 4}, {4, 4}}, true), true, 4},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    int64_t r = c.write ? file_chain_cpwrite_buf(nullptr, nullptr, c.list.data(), (uint32_t)c.list.size(),
                                                 reply.data(), c.cap, &e)
                        : file_chain_cpread_buf(nullptr, nullptr, c.list.data(), (uint32_t)c.list.size(),
                                                reply.data(), c.cap, &e);
    EXPECT_EQ(r, -1);
  }
  auto l = std::vector<uint8_t>(12);
  file_chain_cpread_buf(nullptr, nullptr, l.data(), 12, reply.data(), 4096, &e);
  EXPECT_STREQ(errp_str(&e), "invalid param lbs=12 <8");
  // Without ops every extent counts as done in full.
  auto ok = list_of(0, {{0, 10}, {20, 30}}, false);
  // Each extent answers with a 4-byte count and its data: (4+10) + (4+30) = 48.
  EXPECT_EQ(file_chain_cpread_buf(nullptr, nullptr, ok.data(), (uint32_t)ok.size(), reply.data(), 4096, &e), 48);
  auto okw = list_of(0, {{0, 10}, {20, 30}}, true);
  // A write answers with the counts alone, 4 bytes for each of the two extents.
  EXPECT_EQ(file_chain_cpwrite_buf(nullptr, nullptr, okw.data(), (uint32_t)okw.size(), reply.data(), 4096, &e), 8);
}

// Replies are checked against the batch they answer.
std::vector<uint8_t> g_reply;
// Answers any request with g_reply, which the test must set before the pass. The replies used here
// are at most 40 bytes, so a refusal comes from the chain's own checks and not from the cap test.
int64_t canned(void *, void *, uint32_t, void *reply, uint32_t cap) {
  if (g_reply.size() > cap) return -1;
  memcpy(reply, g_reply.data(), g_reply.size());
  return (int64_t)g_reply.size();
}

std::vector<uint8_t> u32s(std::vector<uint32_t> v) {
  std::vector<uint8_t> o(v.size() * 4);
  memcpy(o.data(), v.data(), o.size());
  return o;
}

TEST(FileChain, MalformedRepliesFailThePass) {
  struct Case {
    const char *what;
    std::vector<uint8_t> reply;
    bool write;
  };
  // n is the count the reply claims and data the number of bytes that really follow, so the two
  // can be made to disagree.
  auto read_reply = [](uint32_t n, size_t data) {
    auto r = u32s({n});
    r.resize(4 + data, 1);
    return r;
  };
  // The chain asks for one extent of 16 bytes, so a good read reply is the count 16 plus 16 bytes,
  // and a good write reply is one count of at most 16. Each case breaks one of these rules.
  std::vector<Case> cases = {
      {"2 bytes", {1, 0}, false},
      {"length beyond the data", read_reply(16, 8), false},
      {"length beyond the extent", read_reply(17, 17), false},
      {"more entries than asked", [&] {
         auto r = read_reply(16, 16);
         auto more = read_reply(16, 16);
         r.insert(r.end(), more.begin(), more.end());
         return r;
       }(), false},
      {"write: 3 bytes", {0, 0, 0}, true},
      {"write: more entries", u32s({16, 16}), true},
      {"write: more than read", u32s({17}), true},
  };
  for (auto &cs : cases) {
    SCOPED_TRACE(cs.what);
    file_chain c = make_chain(false, true, 4096);
    c.cread = canned;
    c.cwrite = canned;
    ASSERT_EQ(file_chain_init(&c), 0);
    ASSERT_EQ(file_chain_begin(&c), 0);
    file_chain_add(&c, 0, 16);
    file_chain_add(&c, 0, 0);
    uint32_t n = 0;
    if (cs.write) {
      // A write sends what an earlier read left in the extents, so a good read has to come first;
      // only then is the bad reply put in place.
      g_reply = read_reply(16, 16);
      ASSERT_EQ(file_chain_pread(nullptr, &c, 0, &n), 0);
      g_reply = cs.reply;
      EXPECT_EQ(file_chain_pwrite(nullptr, &c, 0, &n), -1);
    } else {
      g_reply = cs.reply;
      EXPECT_EQ(file_chain_pread(nullptr, &c, 0, &n), -1);
    }
    file_chain_end(&c);
    file_chain_exit(&c);
  }
}

// A failed device call fills the side's failure record and the error
// callback's code is what the pass gives.
int64_t bad_read(void *, void *, uint32_t, uint64_t) { return -1; }
// The code travels in the side's err field, not in the return value: the callback returns 0 and
// the pass still gives -42.
int on_error(file_chain *c, int side) {
  file_chain_side_of(c, side)->err = -42;
  return 0;
}
// A nonzero result ends the pass, and file_chain_stopped hands that same value back.
int stop_at_once(file_chain *, int) { return 7; }

TEST(FileChain, ErrorCallbackAndStop) {
  for (bool chained : {false, true}) {
    file_chain c = make_chain(false, chained, 4096);
    c.read = bad_read;
    c.cread = [](void *, void *, uint32_t, void *, uint32_t) -> int64_t { return -5; };
    c.error = on_error;
    ASSERT_EQ(file_chain_init(&c), 0);
    ASSERT_EQ(file_chain_begin(&c), 0);
    file_chain_add(&c, 512, 16);
    file_chain_add(&c, 0, 0);
    uint32_t n = 0;
    EXPECT_EQ(file_chain_pread(nullptr, &c, 1024, &n), -42);
    EXPECT_STREQ(c.side->fail.op, chained ? "cpread" : "pread");
    EXPECT_EQ(c.side->fail.kind, 1);
    // A direct read fails on one extent, so its own position is recorded: 1024+512 = 1536. A batch
    // covers a whole list, so the base is recorded.
    EXPECT_EQ(c.side->fail.offset, chained ? 1024u : 1536u);
    file_chain_end(&c);
    file_chain_exit(&c);
  }
  file_chain c = make_chain(false, false, 4096);
  c.progress = stop_at_once;
  ASSERT_EQ(file_chain_init(&c), 0);
  ASSERT_EQ(file_chain_begin(&c), 0);
  file_chain_add(&c, 0, 16);
  file_chain_add(&c, 100, 16);
  file_chain_add(&c, 0, 0);
  // No device call is made in a dry run, which is why the null device is fine with f_read still
  // installed. The extents count as transferred all the same.
  c.dry_run = 1;
  uint32_t n = 0;
  // Being stopped is not a failure: the pass returns 0, and the count tells how far it got.
  EXPECT_EQ(file_chain_pread(nullptr, &c, 0, &n), 0);
  EXPECT_EQ(n, 16u);  // stopped after the first extent
  EXPECT_EQ(file_chain_stopped(&c), 7);
  file_chain_end(&c);
  file_chain_exit(&c);
}

}  // namespace
