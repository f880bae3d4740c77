// Path editors, tests, full paths and dot folding.
#include "libpal/string/str_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>

#include "support/log_capture.h"

namespace {
// Checks path editing, path predicates, full-path building and dot folding against fixed tables,
// then feeds random text to several of these calls. edit() copies the input into a std::string of
// the given size, lets the callback change it in place and returns the text up to the first NUL.
// The size is also passed to the callback, so a small one tests the no-room cases, but the input
// itself must fit because the copy has no bound. Lambdas in the tests adapt editors with other
// signatures to that shape.
template <typename F>
std::string edit(F fn, const char *in, size_t size = 4096) {
  std::string buf(size, '\0');
  strcpy(buf.data(), in);
  fn(buf.data(), size);
  return buf.c_str();
}
}  // namespace

TEST(StrPath, CleanAndDrives) {
  struct {
    const char *in, *clean, *unix_form;
  } cases[] = {
      {"file:///tmp//a", "/tmp/a", "file:/tmp/a"},
      {"///", "/", "/"},
      {"  C:\\x\\y  ", "C:/x/y", "/C_/x/y"},
      {"C:\\data", "C:/data", "/C_/data"},
      {"/D:/x", "/D:/x", "/D_/x"},
      {"a\\\\b//c", "a/b/c", "a/b/c"},
      {"", "", ""},
  };
  for (auto &c : cases) {
    EXPECT_EQ(edit([](char *p, size_t) { path_clean(p); }, c.in), c.clean) << c.in;
    EXPECT_EQ(edit([](char *p, size_t n) { path_drive_to_unix(p, n); }, c.in), c.unix_form) << c.in;
  }
  char buf[8];
  EXPECT_STREQ(path_drive_to_unix_copy("C:\\ab", buf, sizeof buf), "/C_/ab");
  EXPECT_STREQ(path_clean_copy(" /a//b ", buf, sizeof buf), "/a/b");
  EXPECT_EQ(edit([](char *p, size_t) { path_merge_sep(p, '\\'); }, "a//b\\/c"), "a\\b\\c");
  wchar_t w[] = L"a//b\\c";
  EXPECT_STREQ(wpath_merge_backslash(w), L"a\\b\\c");
}

TEST(StrPath, Editors) {
  auto ed = [](auto fn, const char *in) { return edit([&](char *p, size_t) { fn(p); }, in); };
  // path_get_dir keeps the trailing separator and path_cut_name drops it. Without any separator
  // the first empties the text and the second leaves it alone.
  EXPECT_EQ(ed(path_get_dir, "/a/b"), "/a/");
  EXPECT_EQ(ed(path_get_dir, "b"), "");
  EXPECT_EQ(ed(path_cut_name, "/a/b"), "/a");
  EXPECT_EQ(ed(path_cut_name, "b"), "b");
  // Only the last extension goes, and a dot in a directory name does not count as one.
  EXPECT_EQ(ed(path_del_ext, "/a.b/c.tar.gz"), "/a.b/c.tar");
  EXPECT_EQ(ed(path_del_ext, "/a.b/c"), "/a.b/c");
  EXPECT_EQ(ed(path_del_sep_tail, "/a/"), "/a");
  // The root must keep its separator, since removing it would leave an empty path.
  EXPECT_EQ(ed(path_del_sep_tail, "/"), "/");
  EXPECT_EQ(ed(path_del_sep_tail, ""), "");
  EXPECT_STREQ(path_get_name("/a/b"), "b");
  EXPECT_STREQ(path_get_name("b"), "b");
  EXPECT_STREQ(path_get_dir_static("x\\y\\z"), "x\\y\\");

  auto addsep = [](const char *in, size_t size) {
    return edit([](char *p, size_t n) { path_add_sep_not_exist_tail(p, n); }, in, size);
  };
  EXPECT_EQ(addsep("/a", 16), "/a/");
  EXPECT_EQ(addsep("/a\\", 16), "/a\\");
  EXPECT_EQ(addsep("", 16), "/");
  EXPECT_EQ(addsep("abc", 4), "abc");  // no room: unchanged

  auto cat = [](const char *in, const char *name, size_t size = 64) {
    return edit([&](char *p, size_t n) { path_cat(p, n, name); }, in, size);
  };
  // Exactly one separator ends up at the joint, whether both sides bring one or neither does.
  EXPECT_EQ(cat("/a/", "/b"), "/a/b");
  EXPECT_EQ(cat("/a", "b"), "/a/b");
  EXPECT_EQ(cat("", "b"), "/b");
  {
    // On overflow path_cat empties the whole buffer, unlike path_add_sep_not_exist_tail above,
    // which leaves the text unchanged. Callers must not expect the old directory to survive.
    qxtest::LogCapture log;
    EXPECT_EQ(cat("abc", "d", 4), "");    // the "/" does not fit
    EXPECT_EQ(cat("ab", "def", 5), "");   // the name does not fit
  }
  char j[16];
  EXPECT_STREQ(path_join(j, sizeof j, "/d", "n"), "/d/n");
  {
    qxtest::LogCapture log;
    EXPECT_STREQ(path_join(j, sizeof j, "/a-very-long-directory", "n"), "");
  }
  char q[32] = "my file;x";
  // Quotes are added for text with a blank and ";", while plain text passes through unquoted.
  EXPECT_STREQ(path_quote(q, sizeof q), "\"my file;x\"");
  EXPECT_STREQ(path_quote_buf("plain", q, sizeof q), "plain");

  char u[64];
  // Escapes in the name are decoded while joining: octal 101 is 65, the letter A.
  EXPECT_STREQ(path_build_unescape_name(u, sizeof u, "/d", "\\101b"), "/d/Ab");
  EXPECT_STREQ(path_build_unescape_name(u, sizeof u, "/d/", "/c\\n"), "/d/c\n");
  {
    qxtest::LogCapture log;
    char small[8];
    // "/d/toolong" needs 11 bytes with the NUL and small has 8, so the result is empty and one
    // message is logged.
    EXPECT_STREQ(path_build_unescape_name(small, sizeof small, "/d", "toolong"), "");
    EXPECT_EQ(log.count("error: too long!!"), 1) << log.all();
  }
  // No size is passed to path_build_guid_name, so the caller has to provide ample room.
  char g[4096];
  path_build_guid_name("/data/img.raw", g);
  std::string gs = g;
  // The extension ".raw" is replaced by 38 characters: two braces around a 36-character GUID.
  ASSERT_EQ(gs.size(), strlen("/data/img") + 38) << gs;
  EXPECT_EQ(gs.rfind("/data/img{", 0), 0u);
  EXPECT_EQ(gs.back(), '}');
}

TEST(StrPath, Tests) {
  // A drive letter is enough, even without a slash after the colon, and so is a scheme with "://".
  // A digit before the colon, as in "1:x", is not a drive.
  for (const char *p : {"C:x", "\\\\server", "qxp://h", "/x", "\\x", "a:\\b"}) EXPECT_TRUE(path_is_absolute(p)) << p;
  for (const char *p : {"x/y", "", "1:x"}) EXPECT_FALSE(path_is_absolute(p)) << p;
  {
    qxtest::LogCapture log;
    EXPECT_FALSE(path_is_absolute(NULL));
    EXPECT_EQ(log.count("expr[path]: chk_assert failed"), 1) << log.all();
  }
  EXPECT_TRUE(path_is_drive("c:foo"));
  // A leading backslash counts as a drive path but a leading slash does not, so this test is not
  // interchangeable with path_is_absolute.
  EXPECT_TRUE(path_is_drive("\\x"));
  EXPECT_FALSE(path_is_drive("/x"));
  for (const char *p : {"\\\\.\\", "//?/", "\\\\\\", "//", "/"}) EXPECT_TRUE(path_is_root_only(p)) << p;
  EXPECT_FALSE(path_is_root_only("/a"));
  EXPECT_TRUE(path_is_sep_tail("a\\"));
  EXPECT_FALSE(path_is_sep_tail(""));
  EXPECT_TRUE(path_is_sep_head("/a"));
  EXPECT_TRUE(path_has_no_sep("abc"));
  EXPECT_FALSE(path_has_no_sep("a\\c"));
  EXPECT_EQ(path_count_sep("/a\\b/c"), 3);
  // The last component is ignored and doubled separators are folded before the directories are
  // compared.
  EXPECT_TRUE(path_is_same_dir("/a//b/x", "/a/b/y"));
  EXPECT_FALSE(path_is_same_dir("/a/x", "/b/x"));
  // Both comparisons treat separator variants as equal; only path_icmp ignores case as well.
  EXPECT_EQ(path_cmp("/A//b", "/A/b"), 0);
  EXPECT_NE(path_cmp("/A/b", "/a/b"), 0);
  EXPECT_EQ(path_icmp("/A\\b", "/a/B"), 0);
  char rp[4096];
  EXPECT_NE(path_realpath("/tmp/../tmp", rp), nullptr);
  EXPECT_EQ(path_realpath("/no/such/path/qx", rp), nullptr);
}

TEST(StrPath, FullPaths) {
  char out[4096];
  // The base is applied to a relative path, and the dots are folded after joining: /b/x/../y
  // becomes /b/y.
  EXPECT_STREQ(path_get_full("x/../y", "/b", out, sizeof out), "/b/y");
  EXPECT_STREQ(path_get_full("C:\\a\\..\\b", NULL, out, sizeof out), "C:/b");
  EXPECT_STREQ(path_get_full_unix("C:\\a\\..\\b", NULL, out, sizeof out), "/C_/b");
  EXPECT_STREQ(path_get_full("/x/./y/", NULL, out, sizeof out), "/x/y/");
  const char *home = getenv("HOME");
  // Kept as a copy, because setenv may invalidate the string that getenv returned.
  std::string saved = home ? home : "";
  setenv("HOME", "/home/qx", 1);
  EXPECT_STREQ(path_get_full("~/f", NULL, out, sizeof out), "/home/qx/f");
  EXPECT_STREQ(path_expand_home("~", out, sizeof out), "/home/qx");
  if (home) setenv("HOME", saved.c_str(), 1);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Without a base, a relative path is taken from the current directory.
  EXPECT_EQ(std::string(path_get_full("rel", NULL, out, sizeof out)), std::string(cwd) + "/rel");
  // Too long for the work buffer, in any part: a failure with out empty,
  // never "./" or a name under "/".
  std::string longp = "/" + std::string(5000, 'p'), longb = "/" + std::string(4200, 'b'), longh = "~" + longp;
  struct {
    const char *path, *base;
  } over[] = {{longp.c_str(), NULL}, {longp.c_str() + 1, "/b"}, {"x", longb.c_str()}, {longh.c_str(), NULL}};
  // The four rows overflow through an absolute path, a relative one (the +1 skips the slash), the
  // base and a home path. out is filled with "stale" before each call so that the check proves it
  // was emptied.
  for (auto &o : over) {
    strcpy(out, "stale");
    EXPECT_EQ(path_get_full(o.path, o.base, out, sizeof out), nullptr) << strlen(o.path);
    EXPECT_STREQ(out, "");
    strcpy(out, "stale");
    EXPECT_EQ(path_get_full_unix(o.path, o.base, out, sizeof out), nullptr);
    EXPECT_STREQ(out, "");
  }
  char small[8];
  EXPECT_EQ(path_get_full("/abc/defgh", NULL, small, sizeof small), nullptr);
  EXPECT_STREQ(small, "");
}

TEST(StrPath, ResolveDots) {
  struct {
    const char *in, *want;
  } cases[] = {{"a/./b/../c", "a/c"}, {"/../x", "/x"},   {"../a/../../b", "../../b"}, {"a/..", "./"},
               {"a/b/", "a/b/"},       {"//a///b", "/a/b"}, {"/", "/"},                 {"", "./"},
               {"./.", "./"},          {"a/b/..", "a/"},   {"/a/b/../../..", "/"}};
  char out[64];
  // At the root, extra ".." parts vanish, but in a relative path they must be kept: in
  // "../a/../../b" only a is cancelled, leaving "../../b". A relative path that folds to nothing
  // becomes "./", and a trailing slash survives.
  for (auto &c : cases) {
    ASSERT_NE(path_resolve_dots(out, sizeof out, c.in), nullptr) << c.in;
    EXPECT_STREQ(out, c.want) << c.in;
  }
  char small[6];
  EXPECT_EQ(path_resolve_dots(small, sizeof small, "abc/def/ghi"), nullptr);
  // After a failure only termination is required; the text left in the buffer is not specified
  // here.
  EXPECT_LT(strlen(small), sizeof small);
}

// Random path texts: the editors and the dot folding stay within their
// buffers and never crash (ASan watches the bounds).
TEST(StrPath, RandomTextsStayBounded) {
  std::mt19937 rng(7);
  const char alphabet[] = "/\\.a:~ *";
  for (int i = 0; i < 20000; i++) {
    size_t n = rng() % 40;
    std::string s;
    // The - 1 leaves out the terminating NUL of the alphabet, which would otherwise end some texts
    // early.
    for (size_t k = 0; k < n; k++) s += alphabet[rng() % (sizeof alphabet - 1)];
    char out[24], buf[24];
    if (path_resolve_dots(out, sizeof out, s.c_str())) {
      EXPECT_LT(strlen(out), sizeof out);
    }
    path_clean_copy(s.c_str(), buf, sizeof buf);
    path_drive_to_unix_copy(s.c_str(), buf, sizeof buf);
    EXPECT_LT(strlen(buf), sizeof buf);
    // The result is ignored on purpose: out must be terminated within its size on failure as well
    // as on success.
    path_get_full(s.c_str(), "/base", out, sizeof out);
    EXPECT_LT(strlen(out), sizeof out);
  }
}
