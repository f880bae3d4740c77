// The colour printer's exact bytes: coloured on a terminal, plain in a file,
// a pipe or with NO_COLOR.
#include "libpal/os/os_console.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/pty.h"
#include "support/skip.h"

namespace {

std::string printed(const std::function<void(FILE *)> &fn) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  fn(f);
  // The buffer and its length are dependable only after the stream is flushed or closed, so the
  // string is built after this. The memory belongs to the caller and is freed below.
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

// What a terminal receives.
std::string on_terminal(qxtest::Pty &t, const std::function<void(FILE *)> &fn) {
  // The stream gets a duplicate descriptor, so closing it flushes the text but leaves the
  // terminal's own slave end open for the next call.
  FILE *f = fdopen(dup(t.slave()), "w");
  fn(f);
  fclose(f);
  return t.drain();
}

class OsConsole : public testing::Test {
 protected:
  void SetUp() override {
    if (getenv("NO_COLOR")) {
      // The value is copied before the variable is removed, as the pointer from getenv may not
      // stay valid. had_ tells a variable that was set to an empty text from one that was not set.
      saved_ = getenv("NO_COLOR");
      had_ = true;
    }
    unsetenv("NO_COLOR");
  }
  void TearDown() override {
    if (had_)
      setenv("NO_COLOR", saved_.c_str(), 1);
    else
      unsetenv("NO_COLOR");
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(OsConsole, ColourTableOnATerminal) {
  qxtest::Pty t;
  if (!t.ok()) QX_SKIP() << "no pseudo-terminal here";
  const struct {
    int code;
    const char *bytes;
  } cases[] = {
      {0, "abc"},
      {1, "\033[37mabc\033[0m"},
      {2, "\033[07;37mabc\033[0m"},
      {3, "\033[32mabc\033[0m"},
      {4, "\033[37mabc\033[0m"},
      {5, "\033[36mabc\033[0m"},
      {6, "\033[37mabc\033[0m"},
      {7, "\033[01;33mabc\033[0m"},
      {8, "\033[01;31mabc\033[0m"},
      {9, "\033[01;07;31mabc\033[0m"},
      {-1, "\033[37mabc\033[0m"},
  };
  for (const auto &c : cases) {
    // Code 0 adds no escapes at all, and -1 prints like code 1. The inner expectation also checks
    // the return value while the stream is still open.
    EXPECT_EQ(on_terminal(t, [&](FILE *f) { EXPECT_EQ(os_color_fputs(f, c.code, "abc"), 0); }), c.bytes) << c.code;
  }
  EXPECT_EQ(on_terminal(t, [](FILE *f) { os_color_fprintf(f, 2, "MD5: %s\n", "d41d8cd98f00b204e9800998ecf8427e"); }),
            "\033[07;37mMD5: d41d8cd98f00b204e9800998ecf8427e\n\033[0m");
  // A null text prints nothing between the two escapes.
  EXPECT_EQ(on_terminal(t, [](FILE *f) { os_color_fputs(f, 3, nullptr); }), "\033[32m\033[0m");
  EXPECT_STREQ(os_color_code(0), "");
  EXPECT_STREQ(os_color_code(8), "\033[01;31m");
}

// Escapes in a file or a pipe would be part of what a script reads.
TEST_F(OsConsole, PlainOffATerminalAndUnderNoColor) {
  for (int code : {0, 1, 2, 8, 9, -1}) {
    EXPECT_EQ(printed([&](FILE *f) { os_color_fputs(f, code, "abc\n"); }), "abc\n") << code;
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE *w = fdopen(fds[1], "w");
  os_color_fprintf(w, 2, "SHA1: %s\n", "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // Closing flushes the line into the pipe before the read. The line is short enough for the pipe
  // to hold, so writing does not block although nobody is reading yet.
  fclose(w);
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  // A failed read gives -1, which would turn into a huge length if it were cast directly.
  EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "SHA1: da39a3ee5e6b4b0d3255bfef95601890afd80709\n");
  EXPECT_EQ(os_color_on(nullptr), 0);

  qxtest::Pty t;
  if (!t.ok()) QX_SKIP() << "no pseudo-terminal here";
  // Any value, even an empty one, turns colour off.
  for (const char *v : {"1", "", "0"}) {
    // The fixture's TearDown puts the variable back, so the last value set here does not leak into
    // other tests.
    setenv("NO_COLOR", v, 1);
    EXPECT_EQ(on_terminal(t, [](FILE *f) { os_color_fputs(f, 8, "boom\n"); }), "boom\n") << "NO_COLOR=" << v;
  }
}

TEST_F(OsConsole, LongTextsArePrintedWhole) {
  EXPECT_EQ(printed([](FILE *f) { os_color_fprintf(f, 0, "%d+%d records in\n", 3, 1); }), "3+1 records in\n");
  // Longer than the 8192-byte buffer: printed whole, not cut.
  std::string big(20000, 'x');
  big += "END";
  EXPECT_EQ(printed([&](FILE *f) { os_color_fprintf(f, 8, "%s", big.c_str()); }), big);
  // 8191 characters and the terminator fill the 8192 bytes exactly, the boundary between fitting
  // and not fitting.
  std::string edge(8191, 'y');
  EXPECT_EQ(printed([&](FILE *f) { os_color_fprintf(f, 0, "%s", edge.c_str()); }), edge);
}

}  // namespace
