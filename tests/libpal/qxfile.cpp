// Buffered virtual file: against stdio, modes, byte-order marks, CR LF,
// drivers over pipes, and the fault cases.
#include "libpal/vfile/qxfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/libpal.h"
#include "support/log_capture.h"
#include "support/tmp_dir.h"

namespace {

// Compares the buffered file layer with stdio and with the raw bytes on disk. Tests write input
// with plain streams, work through a VFILE, close it so that buffered data goes out, and read the
// result back here, bypassing the layer under test. Later tests replace parts of a driver table or
// install a cipher hook, to see what happens between the buffer and the target. Binary mode keeps
// these helpers from altering line ends.
std::string slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
// The stream is closed on return, so the bytes are in place before a test opens the file.
void spit(const std::string &p, const std::string &s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

// Initialises the library before each test and gives it a directory of its own.
class QxFile : public testing::Test {
 protected:
  void SetUp() override { pl_init(); }
  qxtest::TmpDir dir;
};

// Random write/read/seek/tell/flush sequences on a qxfile and on a FILE* over
// twin files give the same results and the same bytes.
TEST_F(QxFile, MatchesStdioOnRandomOperations) {
  for (int round = 0; round < 12; round++) {
    // The seed depends on the round alone, so a failing round can be replayed.
    std::mt19937 rng(1000 + round);
    std::string a = dir.file("a" + std::to_string(round)), b = dir.file("b" + std::to_string(round));
    // Even rounds update an existing file, which "r+b" requires; odd rounds start from an empty
    // one.
    const char *mode = round % 2 ? "w+b" : "r+b";
    if (round % 2 == 0) {
      // At least 300000 bytes, more than the 256 KiB (262144 byte) buffer, so reads must refill
      // it.
      std::string seed(300000 + round * 1000, 'x');
      for (auto &c : seed) c = (char)(rng() & 0xff);
      spit(a, seed);
      spit(b, seed);
    }
    VFILE *q = qxfile_open(a.c_str(), mode);
    FILE *s = fopen(b.c_str(), mode);
    ASSERT_NE(q, nullptr);
    ASSERT_NE(s, nullptr);
    // The largest request is 200000 + 399999 = 599999 bytes, which fits.
    std::vector<char> wb(700000), rq(700000), rs(700000);
    for (int step = 0; step < 300; step++) {
      int op = (int)(rng() % 5);
      // Sizes around the 256 KiB buffer, small ones most of the time.
      size_t n = rng() % 8 == 0 ? 200000 + rng() % 400000 : rng() % 5000;
      switch (op) {
        case 0: {
          for (size_t i = 0; i < n; i++) wb[i] = (char)(rng() & 0xff);
          // stdio needs a positioning call between reading and writing.
          fseeko(s, 0, SEEK_CUR);
          size_t x = qxfile_write(wb.data(), 1, n, q), y = fwrite(wb.data(), 1, n, s);
          ASSERT_EQ(x, y) << "write at step " << step;
          break;
        }
        case 1: {
          fseeko(s, 0, SEEK_CUR);
          size_t x = qxfile_read(rq.data(), 1, n, q), y = fread(rs.data(), 1, n, s);
          ASSERT_EQ(x, y) << "read at step " << step;
          ASSERT_EQ(0, memcmp(rq.data(), rs.data(), x)) << "read bytes at step " << step;
          // Reaching the end sets a sticky flag; both are cleared so that it cannot affect later
          // steps.
          clearerr(s);
          qxfile_clearerr(q);
          break;
        }
        case 2: {
          int wh = (int)(rng() % 3);
          int64_t off = wh == SEEK_SET ? (int64_t)(rng() % 600000) : (int64_t)(rng() % 20000) - 10000;
          if (wh == SEEK_END) off = -(int64_t)(rng() % 1000);
          int64_t cur = ftello(s);
          // The end is found by moving the stdio stream there, and the next line puts it back; the
          // file under test is not touched.
          int64_t end = (fseeko(s, 0, SEEK_END), ftello(s));
          fseeko(s, cur, SEEK_SET);
          int64_t target = wh == SEEK_SET ? off : wh == SEEK_CUR ? cur + off : end + off;
          // A target before the start is skipped: at 3000, an offset of -5000 would give -2000.
          if (target < 0) break;
          int x = qxfile_seek(q, off, wh), y = fseeko(s, off, wh);
          ASSERT_EQ(x, y) << "seek at step " << step;
          break;
        }
        case 3:
          ASSERT_EQ(qxfile_tell(q), (int64_t)ftello(s)) << "tell at step " << step;
          break;
        case 4:
          ASSERT_EQ(qxfile_flush(q), fflush(s));
          break;
      }
    }
    ASSERT_EQ(qxfile_tell(q), (int64_t)ftello(s));
    // Both streams are closed before the comparison, because the last writes may still be in their
    // buffers.
    ASSERT_EQ(qxfile_close(q), 0);
    fclose(s);
    ASSERT_EQ(slurp(a), slurp(b)) << "round " << round;
  }
}

TEST_F(QxFile, ModeTable) {
  struct row {
    const char *mode;
    uint32_t oflags;
    int vflags;
    int result;
  } rows[] = {
      {"r", 0x1, VF_NO_WRITE, 0},
      {"rb", 0x1, VF_NO_WRITE | VF_BINARY, 0},
      {"r+b", 0x4, VF_BINARY, 0},
      {"rw", 0x1, VF_NO_WRITE, 0},  // 'w' ends the modifiers
      {"w", 0x2a, VF_NO_READ, 0},
      {"w+", 0x2c, 0, 0},
      {"ab+", 0x1c, VF_APPEND | VF_BINARY, 0},
      {"a", 0x1a, VF_NO_READ | VF_APPEND, 0},
      {"rbt", 0x1, VF_NO_WRITE | VF_BINARY, 0},
      {"x", 0, 0, -1},
      {"", 0, 0, -1},
  };
  for (const row &r : rows) {
    uint32_t of = 0;
    int vf = 0;
    // Refused modes are checked by the result alone; the flags matter just for accepted ones.
    EXPECT_EQ(qxfile_mode_parse(r.mode, &of, &vf), r.result) << r.mode;
    if (r.result == 0) {
      EXPECT_EQ(of, r.oflags) << r.mode;
      EXPECT_EQ(vf, r.vflags) << r.mode;
    }
  }
  EXPECT_EQ(qxfile_open(dir.file("n").c_str(), "x"), nullptr);
  uint32_t of = 0;
  EXPECT_EQ(qxfile_share_parse(20, 0, &of), -2);
  EXPECT_EQ(qxfile_open_share(dir.file("n").c_str(), "w", 20), nullptr);
}

TEST_F(QxFile, ReadOnlyAndWriteOnlyRefuse) {
  std::string p = dir.file("f");
  spit(p, "abc");
  VFILE *r = qxfile_open(p.c_str(), "r");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(qxfile_write("x", 1, 1, r), 0u);
  // The refusal shows twice: a count of 0 and an error flag that stays until cleared.
  EXPECT_TRUE(qxfile_error(r));
  qxfile_close(r);
  VFILE *w = qxfile_open(p.c_str(), "w");
  char c;
  EXPECT_EQ(qxfile_read(&c, 1, 1, w), 0u);
  EXPECT_TRUE(qxfile_error(w));
  qxfile_clearerr(w);
  EXPECT_EQ(qxfile_write("0123456789", 1, 10, w), 10u);
  // The position includes bytes that are still in the buffer.
  EXPECT_EQ(qxfile_tell(w), 10);
  qxfile_close(w);
  EXPECT_EQ(slurp(p), "0123456789");
}

TEST_F(QxFile, AppendWritesAtTheEnd) {
  std::string p = dir.file("ap");
  spit(p, "head\n");
  VFILE *f = qxfile_open(p.c_str(), "a+");
  ASSERT_NE(f, nullptr);
  qxfile_seek(f, 0, SEEK_SET);
  char buf[5];
  EXPECT_EQ(qxfile_read(buf, 1, 4, f), 4u);
  // The read left the position at 4, yet the line goes to the end of the file. puts adds the
  // newline and returns it.
  EXPECT_EQ(qxfile_puts("tail", f), '\n');
  qxfile_close(f);
  EXPECT_EQ(slurp(p), "head\ntail\n");
}

TEST_F(QxFile, ByteOrderMarkAndCrLf) {
  std::string p = dir.file("bom");
  spit(p, "\xEF\xBB\xBFone\r\ntw\ro\r\nlast\r");
  VFILE *f = qxfile_open(p.c_str(), "r");
  ASSERT_NE(f, nullptr);
  // 65001 is the code page number of UTF-8, taken from the three-byte mark, which text mode then
  // leaves out of the data.
  EXPECT_EQ(qxfile_code_page(f), 65001);
  char line[64];
  ASSERT_NE(qxfile_gets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "one\n");
  char rest[64] = {};
  size_t n = qxfile_read(rest, 1, sizeof rest, f);
  EXPECT_EQ(std::string(rest, n), "two\nlast");  // every CR dropped
  EXPECT_TRUE(qxfile_eof(f));
  qxfile_close(f);

  f = qxfile_open(p.c_str(), "rb");
  n = qxfile_read(rest, 1, 3, f);
  // Binary mode delivers the mark as data and, below, keeps CR LF.
  EXPECT_EQ(std::string(rest, n), "\xEF\xBB\xBF");
  ASSERT_NE(qxfile_gets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "one\r\n");
  qxfile_close(f);

  f = qxfile_open(p.c_str(), "r");
  // Size 1 has room for the terminator alone: an empty string and no input used. Size 0 has not
  // even that, so the result is null.
  EXPECT_STREQ(qxfile_gets(line, 1, f), "");
  EXPECT_EQ(qxfile_gets(line, 0, f), nullptr);
  qxfile_gets(line, sizeof line, f);
  qxfile_gets(line, sizeof line, f);
  ASSERT_NE(qxfile_gets(line, sizeof line, f), nullptr);
  // gets drops a CR at the end of the line here, while the block read above removes each one.
  EXPECT_STREQ(line, "last");  // a final lone CR removed
  EXPECT_EQ(qxfile_gets(line, sizeof line, f), nullptr);
  qxfile_close(f);
}

TEST_F(QxFile, StringStreamAndUngetc) {
  VFILE *f = qxfile_open_str("ab\ncd");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qxfile_getc(f), 'a');
  EXPECT_EQ(qxfile_ungetc('a', f), 'a');
  // Pushing the byte back also steps the position back from 1 to 0.
  EXPECT_EQ(qxfile_tell(f), 0);
  char *line = nullptr;
  size_t cap = 0;
  // The count includes the newline, so "ab\n" is 3; the last line has none and gives 2, then -1 at
  // the end.
  EXPECT_EQ(qxfile_getline(&line, &cap, f), 3);
  EXPECT_STREQ(line, "ab\n");
  EXPECT_EQ(qxfile_getline(&line, &cap, f), 2);
  EXPECT_EQ(qxfile_getline(&line, &cap, f), -1);
  // The line buffer is grown by getline, reused between calls and owned by the caller.
  free(line);
  EXPECT_EQ(qxfile_write("x", 1, 1, f), 0u);
  qxfile_close(f);
}

// The BOM check must not eat the first bytes of a pipe.
TEST_F(QxFile, DescriptorDriverOverPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Seven bytes fit in the pipe, so this write needs no reader yet; closing the write end supplies
  // the end of file.
  ASSERT_EQ(write(fds[1], "abcdef\n", 7), 7);
  close(fds[1]);
  // The handle is the descriptor plus one, so descriptor 0 becomes 1; fileno gives the original
  // number back.
  VFILE *f = qxfile_fdopen((uintptr_t)fds[0] + 1, "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qxfile_fileno(f), fds[0]);
  char line[32];
  ASSERT_NE(qxfile_gets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "abcdef\n");
  qxfile_close(f);

  ASSERT_EQ(pipe(fds), 0);
  VFILE *w = qxfile_fdopen((uintptr_t)fds[1] + 1, "w");
  EXPECT_EQ(qxfile_printf(w, "n=%d\n", 42), 5);
  // The close has to push out the buffered text before the pipe is read.
  EXPECT_EQ(qxfile_close(w), 0);
  char got[16] = {};
  EXPECT_EQ(read(fds[0], got, sizeof got), 5);
  EXPECT_STREQ(got, "n=42\n");
  close(fds[0]);

  // The file driver over a FIFO, opened for reading.
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading waits for a writer, so a second process has to open the other end.
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(fifo.c_str(), O_WRONLY);
    // _exit leaves without running the exit handlers or flushing the stdio buffers inherited from
    // the test process.
    if (write(fd, "xyz", 3) != 3) _exit(1);
    _exit(0);
  }
  VFILE *r = qxfile_open(fifo.c_str(), "r");
  ASSERT_NE(r, nullptr);
  char b3[4] = {};
  EXPECT_EQ(qxfile_read(b3, 1, 3, r), 3u);
  EXPECT_STREQ(b3, "xyz");
  qxfile_close(r);
  int st;
  waitpid(pid, &st, 0);
}

TEST_F(QxFile, CommandOutput) {
  // The doubled backslashes reach the shell's printf as \r and \n; text mode then removes the CR.
  VFILE *f = qxfile_popen("printf 'one\\r\\ntwo\\n'", "r");
  ASSERT_NE(f, nullptr);
  char line[32];
  ASSERT_NE(qxfile_gets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "one\n");
  ASSERT_NE(qxfile_gets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "two\n");
  EXPECT_EQ(qxfile_gets(line, sizeof line, f), nullptr);
  qxfile_close(f);
  // Nothing on the output: the error text is read instead.
  f = qxfile_popen("echo oops >&2", "r");
  ASSERT_NE(f, nullptr);
  ASSERT_NE(qxfile_gets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "oops\n");
  qxfile_close(f);
  // A big output goes through whole, with the error pipe busy too.
  f = qxfile_popen("yes | head -c 300000; yes | head -c 100000 >&2", "rb");
  ASSERT_NE(f, nullptr);
  std::string buf(400000, 1);
  // The buffer has room for all 400000 bytes, so 300000 shows that error text is not mixed into
  // the output.
  EXPECT_EQ(qxfile_read(buf.data(), 1, buf.size(), f), 300000u);
  qxfile_close(f);
  EXPECT_EQ(qxfile_popen("true", "w"), nullptr);
}

TEST_F(QxFile, ReopenMovesTheStream) {
  std::string a = dir.file("a"), b = dir.file("b");
  spit(b, "\xEF\xBB\xBFsecond\n");
  VFILE *f = qxfile_open(a.c_str(), "w");
  qxfile_puts("first", f);
  // The same handle comes back, now on the other file, with the mode and byte-order mark worked
  // out afresh.
  ASSERT_EQ(qxfile_reopen(b.c_str(), "r", f), f);
  EXPECT_EQ(slurp(a), "first\n");  // flushed before the move
  char line[32];
  ASSERT_NE(qxfile_gets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "second\n");
  // A failed reopen has already closed the stream, so no close follows.
  EXPECT_EQ(qxfile_reopen(dir.file("none/x").c_str(), "r", f), nullptr);  // closed
}

TEST_F(QxFile, TempFileReadsBack) {
  VFILE *f = qxfile_tmpfile();
  ASSERT_NE(f, nullptr);
  // More than two buffers' worth, so part has gone to disk before the rewind and the rest must
  // follow it.
  std::string big(600000, 'q');
  EXPECT_EQ(qxfile_write(big.data(), 1, big.size(), f), big.size());
  qxfile_rewind(f);
  std::string back(big.size(), 0);
  EXPECT_EQ(qxfile_read(back.data(), 1, back.size(), f), big.size());
  EXPECT_EQ(back, big);
  qxfile_close(f);
}

// Paths that would silently open some other file are refused.
TEST_F(QxFile, RefusesCutNamesAndQueries) {
  qxtest::LogCapture cap;
  // 5000 characters exceed the path limit on Linux; a shortened name would create a different
  // file.
  std::string longp = dir.path() + "/" + std::string(5000, 'a');
  EXPECT_EQ(qxfile_open(longp.c_str(), "w"), nullptr);
  std::string q = dir.file("plain") + "?opt=1";
  EXPECT_EQ(qxfile_open(q.c_str(), "w"), nullptr);
  // Even with "w", the refused query must not create the file named before the question mark.
  EXPECT_NE(access(dir.file("plain").c_str(), F_OK), 0);
}

// A driver that takes nothing ends the write with an error, not a loop.
ssize_t zero_write(void *, const void *, size_t) { return 0; }
// A driver that fails after a while: the count says what went out.
int g_budget;
// Passes on at most the remaining budget to the real file driver, so one call may take part of the
// data and a later one fails.
ssize_t short_write(void *h, const void *buf, size_t len) {
  if (g_budget <= 0) return -1;
  size_t n = std::min(len, (size_t)g_budget);
  ssize_t r = qxfile_get_drv(VFILE_DRV_FILE)->write(h, buf, n);
  if (r > 0) g_budget -= (int)r;
  return r;
}
TEST_F(QxFile, FailedLargeWriteCountsWhatWentOut) {
  // A copy of the table, so that replacing write here leaves the shared driver as it was.
  vfile_drv d = *qxfile_get_drv(VFILE_DRV_FILE);
  d.write = short_write;
  g_budget = 100000;
  std::string p = dir.file("short");
  VFILE *f = qxfile_open_drv(p.c_str(), "wb", &d);
  ASSERT_NE(f, nullptr);
  std::string big(300000, 'b');
  // 300000 bytes are more than the buffer holds, so the driver is reached during the call; the
  // count is what it took, not what was asked.
  EXPECT_EQ(qxfile_write(big.data(), 1, big.size(), f), 100000u);
  EXPECT_TRUE(qxfile_error(f));
  qxfile_close(f);
  EXPECT_EQ(slurp(p).size(), 100000u);
}

TEST_F(QxFile, DriverWriteOfZeroIsAnError) {
  vfile_drv d = *qxfile_get_drv(VFILE_DRV_FILE);
  d.write = zero_write;
  std::string p = dir.file("z");
  VFILE *f = qxfile_open_drv(p.c_str(), "w", &d);
  ASSERT_NE(f, nullptr);
  std::string big(300000, 'z');
  // Larger than the buffer, so the driver's 0 is met inside this call.
  EXPECT_EQ(qxfile_write(big.data(), 1, big.size(), f), 0u);
  EXPECT_TRUE(qxfile_error(f));
  // Three bytes just go into the buffer and count as written, despite the earlier error; the
  // failure appears at the flush.
  EXPECT_EQ(qxfile_write("abc", 1, 3, f), 3u);  // buffered
  EXPECT_NE(qxfile_flush(f), 0);
  qxfile_close(f);
}

// The cipher hook sees a copy: the caller's buffer stays plain.
uintptr_t c_open(const char *, const char *) { return 7; }
void c_close(uintptr_t) {}
// XOR with a value taken from the file position undoes itself, so one function serves both
// directions. At position 2 the value is 0x5c, turning 0x0e into 0x52 and back. Using the absolute
// position lets reading split the data differently from writing.
int c_crypt(uintptr_t, int, void *data, size_t len, int64_t pos) {
  unsigned char *p = (unsigned char *)data;
  for (size_t i = 0; i < len; i++) p[i] ^= (unsigned char)(0x5a + pos + i);
  return 0;
}
TEST_F(QxFile, CipherWorksOnACopy) {
  qxfile_set_crypt_func(c_open, c_close, c_crypt);
  std::string p = dir.file("enc");
  VFILE *f = qxfile_open(p.c_str(), "wb");
  ASSERT_EQ(qxfile_crypt_attach(f, "", "k"), 0);
  std::string data(400000, 0);
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7);
  std::string copy = data;
  // Larger than the buffer, so data may go to the driver straight from the caller's memory; the
  // comparison with copy shows it was not encrypted in place.
  EXPECT_EQ(qxfile_write(data.data(), 1, data.size(), f), data.size());
  EXPECT_EQ(qxfile_write("tail", 1, 4, f), 4u);
  EXPECT_EQ(data, copy);
  qxfile_close(f);
  std::string raw = slurp(p);
  ASSERT_EQ(raw.size(), data.size() + 4);
  EXPECT_NE(raw.substr(0, 16), data.substr(0, 16));
  // Read back through the hook: plain again.
  std::string q = p + "?key=k";
  // Here the key comes from the query part of the path, instead of an attach call after the open.
  VFILE *r = qxfile_open(q.c_str(), "rb");
  ASSERT_NE(r, nullptr);
  std::string back(data.size() + 4, 0);
  EXPECT_EQ(qxfile_read(back.data(), 1, back.size(), r), back.size());
  EXPECT_EQ(back, data + "tail");
  qxfile_close(r);
}

int vol_umounts;
void *v_mount(void *, const char *, char *, size_t) { return (void *)1; }
int v_umount(void *) { return ++vol_umounts, 0; }
TEST_F(QxFile, VolumeIndexBeyondMounted) {
  // Static storage keeps the table valid after the test returns.
  static vfile_drv vd = {v_mount, v_umount, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  qxfile_vfs_set_drv(&vd);
  qxtest::LogCapture cap;
  // The number before the colon selects a volume; none is mounted, so index 3 is refused with a
  // single message.
  EXPECT_EQ(qxfile_open("3:inner.txt", "r"), nullptr);
  EXPECT_EQ(cap.count("vol_idx=3 > max_vol_count=0"), 1);
}

}  // namespace
