// The colour printer's exact bytes.
#include "libpal/os/os_console.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

std::string printed(const std::function<void(FILE *)> &fn) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  fn(f);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(OsConsole, ColourTable) {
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
    EXPECT_EQ(printed([&](FILE *f) { EXPECT_EQ(os_color_fputs(f, c.code, "abc"), 0); }), c.bytes) << c.code;
  }
  EXPECT_STREQ(os_color_code(0), "");
  EXPECT_STREQ(os_color_code(8), "\033[01;31m");
}

TEST(OsConsole, FormattedAndLongTexts) {
  EXPECT_EQ(printed([](FILE *f) { os_color_fprintf(f, 2, "MD5: %s\n", "d41d8cd98f00b204e9800998ecf8427e"); }),
            "\033[07;37mMD5: d41d8cd98f00b204e9800998ecf8427e\n\033[0m");
  EXPECT_EQ(printed([](FILE *f) { os_color_fprintf(f, 0, "%d+%d records in\n", 3, 1); }), "3+1 records in\n");
  // Longer than the 8192-byte buffer: printed whole, not cut.
  std::string big(20000, 'x');
  big += "END";
  EXPECT_EQ(printed([&](FILE *f) { os_color_fprintf(f, 8, "%s", big.c_str()); }),
            "\033[01;31m" + big + "\033[0m");
  std::string edge(8191, 'y');
  EXPECT_EQ(printed([&](FILE *f) { os_color_fprintf(f, 0, "%s", edge.c_str()); }), edge);
  EXPECT_EQ(printed([](FILE *f) { os_color_fputs(f, 3, nullptr); }), "\033[32m\033[0m");
}

}  // namespace
