// Text tools, variable expansion, quoting and command lines; the command-line
// split is checked against Python's list2cmdline and the shell quote form
// against /bin/sh.
#include "libpal/string/str_tools.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_expand.h"
#include "support/py_oracle.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Feeds fixed inputs to the text helpers and compares the results, the returned pointers and, for
// bounded calls, the message captured from stderr. Helpers that edit in place get a writable
// buffer, since a literal must not be changed; the one here is local, so the result leaves it as a
// std::string copy. The two round trips work differently: quoted text passes through a real shell
// and must come back unchanged, and command lines joined by Python must split into the arguments
// they were made from. Such lines are split in two passes, one to measure and one to fill.
std::string run(char *(*fn)(char *), const char *in) {
  char buf[256];
  strcpy(buf, in);
  return fn(buf);
}

TEST(Trim, InPlaceEdits) {
  EXPECT_EQ(run(str_trim, " \t\r\nab c\v\f "), "ab c");
  EXPECT_EQ(run(str_trim, "  \xa0x \xa0  "), "\xa0x \xa0");  // high bytes stop the trim
  // Quotes of both kinds come off both ends, whatever their nesting.
  EXPECT_EQ(run(str_trim_quote, "\"'ab'\""), "ab");
  EXPECT_EQ(run(str_unquote, "  \" 'x' \"  "), "x");
  // One character goes from each end without looking at what it is, so a two-character text
  // becomes empty.
  EXPECT_EQ(run(str_del_head_tail, "ab"), "");
  EXPECT_EQ(run(str_del_head_tail, "[ab]"), "ab");
  EXPECT_EQ(run(str_tolower, "AbC1"), "abc1");
  EXPECT_EQ(run(str_toupper, "AbC1"), "ABC1");
  EXPECT_EQ(run(str_rtrim_blank, "ab \t\v\f"), "ab");
  char b[64];
  strcpy(b, "xxaxx");
  EXPECT_STREQ(str_trim_chr(b, 'x'), "a");
  strcpy(b, "a,,b,,,c");
  // The next edits build on each other: squeezing leaves "a,b,c" in b, and the delete after it
  // starts from that text.
  EXPECT_STREQ(str_squeeze_chr(b, ','), "a,b,c");
  EXPECT_STREQ(str_delchar(b, ','), "abc");
  strcpy(b, "a-b_c-d");
  EXPECT_STREQ(str_delchr_set(b, "-_"), "abcd");
  strcpy(b, "a.b.c");
  // Just the last dot goes; the first one stays.
  EXPECT_STREQ(str_rdelchar(b, '.'), "a.bc");
  strcpy(b, "file.txt.bak");
  EXPECT_STREQ(str_del_tail_str(b, ".bak"), "file.txt");
  // The count is cut to what is left: "file.txt" loses everything from index 4. The next call
  // starts at 10, past the end of "file", and changes nothing.
  EXPECT_STREQ(str_del_range(b, 4, 100), "file");
  EXPECT_STREQ(str_del_range(b, 10, 1), "file");
  strcpy(b, "aXYb");
  EXPECT_TRUE(str_del_substr(b, "XY"));
  // The first call has left "ab", so there is nothing more to delete and the result is false.
  EXPECT_FALSE(str_del_substr(b, "XY"));
  EXPECT_EQ(str_reverse(b), 1);
  EXPECT_STREQ(b, "ba");
  char d[16];
  EXPECT_STREQ(str_copy_del_range(d, "abcdef", 1, 2), "adef");
  strcpy(b, "<x>");
  EXPECT_STREQ(str_strip_pair(b, '<', '>'), "x");
  strcpy(b, "a;b;;c");
  EXPECT_STREQ(str_resep(b, ";"), "a;b;;c");
  strcpy(b, "a,b c");  // joined with the whole separator, cut to the text's size
  EXPECT_STREQ(str_resep(b, ", "), "a, b,");
  char *crlf = str_to_crlf("a\nb\r\nc\rd");
  // A lone LF, a CRLF pair and a lone CR each become one CRLF; the pair is not doubled. The result
  // is a new block that the caller frees with os_free.
  EXPECT_STREQ(crlf, "a\r\nb\r\nc\r\nd");
  os_free(crlf);
  strcpy(b, "secret");
  str_wipe(b);
  EXPECT_EQ(b[0], 0);
  // Index 5 is the last letter of "secret", so this shows that the wipe reaches beyond the first
  // byte.
  EXPECT_EQ(b[5], 0);
}

TEST(Append, BoundedForms) {
  char b[5] = "ab";
  EXPECT_EQ(str_add_chr_not_exist_tail(b, sizeof b, '/'), 0);
  EXPECT_STREQ(b, "ab/");
  // The tail is already '/', so the call succeeds without adding a second one.
  EXPECT_EQ(str_add_chr_not_exist_tail(b, sizeof b, '/'), 0);
  EXPECT_STREQ(b, "ab/");
  strcpy(b, "abcd");
  // "abcd" and its NUL fill the five bytes. The last character is overwritten to make room, giving
  // "abc/", and the call still reports success.
  EXPECT_EQ(str_add_chr_not_exist_tail(b, sizeof b, '/'), 0);
  EXPECT_STREQ(b, "abc/");
  // A one-byte buffer holds just the NUL, so there is no character to overwrite and the call
  // fails.
  char one[1] = "";
  CaptureStderr();
  EXPECT_EQ(str_add_chr_not_exist_tail(one, 1, '/'), -1);
  EXPECT_NE(GetCapturedStderr().find("chk_assert failed"), std::string::npos);
  char h[8] = "def";
  EXPECT_STREQ(str_add_head(h, sizeof h, "abc"), "abcdef");
  CaptureStderr();
  // The joined text would need 10 bytes with its NUL and h has 8. The old text is returned whole,
  // not cut.
  EXPECT_STREQ(str_add_head(h, sizeof h, "xyz"), "abcdef");  // kept when it does not fit
  EXPECT_NE(GetCapturedStderr().find("buf_size=8"), std::string::npos);
  // A null second part counts as nothing to add, while a null first part or a zero character gives
  // a null result.
  char *c = str_concat_dup("a", nullptr);
  EXPECT_STREQ(c, "a");
  os_free(c);
  EXPECT_EQ(str_concat_dup(nullptr, "b"), nullptr);
  EXPECT_EQ(str_add_chr_dup("a", 0), nullptr);
}

TEST(Search, Table) {
  EXPECT_TRUE(str_istarts_with("HTTP://x", "http"));
  EXPECT_FALSE(str_starts_with("HTTP://x", "http"));
  EXPECT_TRUE(str_iends_with("a.QXZ", ".qxz"));
  EXPECT_FALSE(str_ends_with("z", "az"));
  const char *t = "foobar foo";
  // The "foo" at 0 is followed by a letter and so is no whole word; the match is the one at 7.
  EXPECT_EQ(str_find_word(t, "foo"), t + 7);
  const char *w = "x FOO_ FOO";
  // An underscore counts as part of a word, which rules out the "FOO_" at 2.
  EXPECT_EQ(str_ifind_word(w, "foo"), w + 7);
  const char *s = "a;b c";
  // The ';' at 1 comes earlier in the text, yet the space at 3 is returned: the space stands first
  // in the set, so do not expect the leftmost match here.
  EXPECT_EQ(str_find_any_chr(s, " ;"), s + 3);
  EXPECT_EQ(str_find_last_any_chr(s, " ;"), s + 3);
  const char *p = "a/b/c";
  // Occurrences are counted from 1: the slashes are at 1 and 3, so the second is p + 3 and a third
  // does not exist.
  EXPECT_EQ(str_find_nth_chr(p, '/', 2), p + 3);
  EXPECT_EQ(str_find_nth_chr(p, '/', 3), nullptr);
  const char *x = "xAbCx";
  EXPECT_EQ(str_istr(x, "abc"), x + 1);
  EXPECT_EQ(str_istr(x, "abd"), nullptr);
  const char *r = "a::b::c";
  EXPECT_EQ(str_rstr(r, "::"), r + 4);
  EXPECT_EQ(str_count_chr("a.b.c", '.'), 2);
  EXPECT_EQ(str_count_chr_set("a.b-c", ".-"), 2);
  // Zero means found and -1 not found, so the result must not be used as a truth value. Items are
  // compared whole and with case: "tcp" does not match "tcps".
  EXPECT_EQ(str_in_list("https", "tcp|tcps|http|https", '|'), 0);
  EXPECT_EQ(str_in_list("HTTP", "tcp|tcps|http|https", '|'), -1);
  EXPECT_EQ(str_in_list("tcp", "tcps", '|'), -1);
  EXPECT_TRUE(str_is_enclosed("[x]", '[', ']'));
  // A single character cannot serve as both the opening and the closing mark.
  EXPECT_FALSE(str_is_enclosed("[", '[', '['));
  EXPECT_TRUE(str_is_all_chr("---", '-'));
  // The two checks differ on empty text: it is not "all dashes", but it does pass as digits.
  EXPECT_FALSE(str_is_all_chr("", '-'));
  EXPECT_TRUE(str_is_digits(""));
  EXPECT_FALSE(str_is_digits("12a"));
  EXPECT_TRUE(str_has_multi_colon("fe80::1"));
  EXPECT_EQ(str_skip_utf8_bom("\xEF\xBB\xBFini"), std::string("ini"));
  EXPECT_STREQ(str_skip_to_space("ab\tc"), "\tc");
}

TEST(Names, Checks) {
  char err[4096];
  EXPECT_FALSE(str_name_check("a=b", STR_NAME_NO_AMP_EQ, err));
  EXPECT_STREQ(err, "Can't Contain [&=]");
  EXPECT_FALSE(str_name_check("", STR_NAME_NOT_EMPTY, err));
  EXPECT_STREQ(err, "Can't be empty");
  EXPECT_FALSE(str_name_check("a[1]", STR_NAME_NO_BRACKET, err));
  // The mask applies the five low flag bits together, except the one taken out.
  EXPECT_TRUE(str_name_check("sector_size", 0x1f & ~STR_NAME_NO_AMP, err));
  EXPECT_TRUE(str_name_is_valid(nullptr));
  // Each text has one forbidden character between two letters, so a failure points at that
  // character.
  for (const char *bad : {"a;b", "a/b", "a\\b", "a\"b", "a'b", "a?b", "a:b", "a@b", "a#b", "a b"})
    EXPECT_FALSE(str_name_is_valid(bad)) << bad;
}

TEST(Tokens, CtokAndCopyFromMem) {
  // Room for three characters and the NUL; the cases below depend on this size.
  char dst[4];
  const char *t = "ab&cdef";
  // The return value points at the separator, so the caller goes on one past it, at t + 3.
  EXPECT_EQ(str_ctok(t, "&", dst, sizeof dst), t + 2);
  EXPECT_STREQ(dst, "ab");
  CaptureStderr();
  // Null means that no separator follows, not that the copy failed. "cdef" needs 5 bytes with its
  // NUL and dst has 4, which is logged.
  EXPECT_EQ(str_ctok(t + 3, "&", dst, sizeof dst), nullptr);
  EXPECT_NE(GetCapturedStderr().find("need_len=5 req_len=4 head=[cdef]"), std::string::npos);
  CaptureStderr();
  str_copy_from_mem(dst, sizeof dst, "wxyz", 4);
  EXPECT_NE(GetCapturedStderr().find("len >= bsize len=4 bsize=4"), std::string::npos);
  // Four characters do not leave room for the NUL in four bytes, so the copy is cut to three and
  // stays terminated.
  EXPECT_STREQ(dst, "wxy");
}

TEST(Expand, DollarAndPercent) {
  setenv("QX_T_HOME", "/home/q", 1);
  unsetenv("QX_T_UNSET");
  // An unset name is kept but written in braces, and an unclosed brace stays as it was; both are
  // logged. A '$' with no name after it disappears silently. The field logs says whether stderr
  // must have received something.
  struct { const char *in, *out; bool logs; } cases[] = {
      {"$QX_T_HOME/x", "/home/q/x", false},     {"${QX_T_HOME}/x", "/home/q/x", false},
      {"$QX_T_UNSET-x", "${QX_T_UNSET}-x", true}, {"${QX_T_HOME", "${QX_T_HOME", true},
      {"a$-b", "a-b", false},                   {"x$", "x", false},
      {"${}y", "y", false},                     {"$QX_T_HOME$QX_T_HOME", "/home/q/home/q", false},
      {"pre$QX_T_HOME", "pre/home/q", false},
  };
  for (auto &c : cases) {
    CaptureStderr();
    char *r = str_expand_vars(c.in);
    std::string err = GetCapturedStderr();
    EXPECT_STREQ(r, c.out) << c.in;
    EXPECT_EQ(!err.empty(), c.logs) << c.in << ": " << err;
    os_free(r);
  }
  CaptureStderr();
  char *u = str_expand_vars("$QX_T_UNSET-x");
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("var=[QX_T_UNSET] get_failed"), std::string::npos);
  os_free(u);
  char *g = str_expand_vars_glob("/log/$APP-%d.log");
  // The variable becomes the pattern "?*", and the "%d" passes through untouched.
  EXPECT_STREQ(g, "/log/?*-%d.log");
  os_free(g);
  setenv("QX_T_PCT", "C:", 1);
  // An empty name between percent signs vanishes, so "100%%" gives "100". An unknown name and an
  // unclosed one stay as written.
  struct { const char *in, *out; } pct[] = {
      {"%QX_T_PCT%\\x", "C:\\x"}, {"100%%", "100"}, {"%NOPE_QX%", "%NOPE_QX%"}, {"a%QX_T_PCT", "a%QX_T_PCT"}};
  for (auto &c : pct) {
    char *r = str_expand_pct_vars(c.in);
    EXPECT_STREQ(r, c.out) << c.in;
    os_free(r);
  }
  char small[6];
  CaptureStderr();
  // "/home/q" needs 8 bytes and small has 6; the result is empty, not a cut path.
  EXPECT_STREQ(str_expand_vars_buf("$QX_T_HOME", small, sizeof small), "");
  // The text is dropped, but the call is needed: gtest allows one stderr capture at a time.
  GetCapturedStderr();
  // A name too long for the 4096-byte area is kept as written.
  std::string longname = "$" + std::string(5000, 'N');
  char *l = str_expand_vars(longname.c_str());
  EXPECT_EQ(std::string(l), longname);
  os_free(l);
}

TEST(Quote, Forms) {
  char b[64];
  EXPECT_STREQ(str_quote_dq("a b", b, sizeof b), "\"a b\"");
  EXPECT_STREQ(str_quote_dq("", b, sizeof b), "\"\"");
  // Text that begins with a quote is taken as already quoted, even without a closing one. Text
  // with nothing to protect, such as "ab" below, is not quoted.
  EXPECT_STREQ(str_quote_dq("\"a b", b, sizeof b), "\"a b");
  EXPECT_STREQ(str_quote_dq("ab", b, sizeof b), "ab");
  EXPECT_STREQ(str_quote_sq("a;b", b, sizeof b), "'a;b'");
  EXPECT_STREQ(str_quote_dq_vars("$x", b, sizeof b), "\"$x\"");
  EXPECT_STREQ(str_quote_dq_comment("a#b", b, sizeof b), "\"a#b\"");
  // The helper receives no size and the text grows by two characters, so the array must have room
  // beyond the text.
  char in[8192] = "x y";
  EXPECT_STREQ(str_quote_sq_inplace(in), "'x y'");
  // The return value points at the terminating NUL, hence the empty string here; the quoted text
  // is read from b.
  EXPECT_STREQ(str_escape_shell_sq("it's", b, sizeof b), "");
  EXPECT_STREQ(b, "'it'\\''s'");
  EXPECT_NE(str_escape_shell_sq("a''b", b, sizeof b), nullptr);
  // A run of single quotes goes inside double quotes as one piece, where a lone quote is written
  // as '\'' instead.
  EXPECT_STREQ(b, "'a'\"''\"'b'");
  EXPECT_NE(str_escape_shell_sq("", b, sizeof b), nullptr);
  EXPECT_STREQ(b, "''");
  // Six letters, two quotes and the NUL make 9 bytes. Five letters just fit in 8, and the returned
  // end minus b gives the length 7.
  EXPECT_EQ(str_escape_shell_sq("abcdef", b, 8), nullptr);  // needs 9
  EXPECT_EQ(str_escape_shell_sq("abcde", b, 8) - b, 7);
}

TEST(Quote, ShellRoundTrip) {
  auto texts = qxtest::random_texts(120, 16, "ab '\"$`\\!*?;&|<>(){}~#\t%", 17);
  texts.push_back("");
  texts.push_back("'''");
  std::string script;
  for (auto &t : texts) {
    char b[256];
    ASSERT_NE(str_escape_shell_sq(t.c_str(), b, sizeof b), nullptr);
    // The shell's printf turns \0 into a NUL byte. No argument can contain one, so it separates
    // the results clearly even when a text holds newlines or blanks.
    script += std::string("printf '%s\\0' ") + b + "\n";
  }
  qxtest::temp_file f("qxsh");
  f.write(script.data(), script.size());
  int st = 0;
  std::string out = qxtest::run_capture("/bin/sh " + f.path(), &st);
  ASSERT_EQ(st, 0);
  std::vector<std::string> got;
  size_t pos = 0;
  for (size_t z; (z = out.find('\0', pos)) != std::string::npos; pos = z + 1) got.push_back(out.substr(pos, z - pos));
  // Stops here on a mismatch, since the loop below indexes got by the size of texts.
  ASSERT_EQ(got.size(), texts.size());
  for (size_t i = 0; i < texts.size(); i++) EXPECT_EQ(got[i], texts[i]);
}

// Splits in two passes: null arrays first to learn the sizes, then the real arrays, with both
// passes having to agree. The argument count includes the closing null pointer, so "prog a" would
// give 3.
std::vector<std::string> split(const char *line, int *argc_out = nullptr) {
  int argc = 0;
  size_t nch = 0;
  str_split_cmdline(line, nullptr, nullptr, &argc, &nch);
  std::vector<char *> argv(argc);
  // The extra element keeps the vector non-empty when nch is 0; data() of an empty vector may be
  // null.
  std::vector<char> chars(nch + 1);
  int argc2 = 0;
  size_t nch2 = 0;
  str_split_cmdline(line, argv.data(), chars.data(), &argc2, &nch2);
  EXPECT_EQ(argc, argc2);
  EXPECT_EQ(nch, nch2);
  EXPECT_EQ(argv[argc - 1], nullptr);
  if (argc_out) *argc_out = argc;
  // Leaves out the closing null, which cannot be made into a std::string.
  return std::vector<std::string>(argv.begin(), argv.end() - 1);
}

TEST(CmdLine, SplitKnownCases) {
  int argc = 0;
  // Without the C++ escapes the line ends in d\"e "f""g". A backslash before a quote makes it
  // literal, and a doubled quote inside quotes yields one quote. Five arguments and the null give
  // 6.
  auto v = split("prog a \"b c\" d\\\"e \"f\"\"g\"", &argc);
  EXPECT_EQ(argc, 6);
  EXPECT_EQ(v, (std::vector<std::string>{"prog", "a", "b c", "d\"e", "f\"g"}));
  // Single quotes group words too. Backslashes are halved just in front of a double quote, so
  // c\\\"d becomes c\"d while e\\f keeps both.
  EXPECT_EQ(split("\"C:\\Program Files\\x\" 'a b' c\\\\\\\"d e\\\\f"),
            (std::vector<std::string>{"C:\\Program Files\\x", "a b", "c\\\"d", "e\\\\f"}));
  EXPECT_TRUE(split("  ").empty());
}

TEST(CmdLine, SplitMatchesPythonList2cmdline) {
  auto args = qxtest::random_texts(200, 8, "ab \t\"\\x", 23);
  std::vector<std::string> lines;
  // Each input is a NUL-separated argument list.
  std::vector<std::vector<std::string>> want;
  // Takes the texts in threes; the bound keeps args[i + 2] inside the vector.
  for (size_t i = 0; i + 3 < args.size(); i += 3) {
    std::vector<std::string> w = {"prog", args[i], args[i + 1], args[i + 2]};
    want.push_back(w);
    // Adding '\0' as a char keeps the NUL in the string; a literal "\0" would add nothing.
    lines.push_back(w[0] + '\0' + w[1] + '\0' + w[2] + '\0' + w[3]);
  }
  auto joined = qxtest::py_oracle("    return subprocess.list2cmdline(b.decode().split('\\0')).encode()\n", lines);
  ASSERT_EQ(joined.size(), lines.size());
  for (size_t i = 0; i < joined.size(); i++) EXPECT_EQ(split(joined[i].c_str()), want[i]) << joined[i];
}

TEST(CmdLine, JoinCutReplace) {
  const char *argv[] = {"a", "b c"};
  char b[64];
  // Each argument is followed by a blank, the last one too, and quotes appear just where the text
  // needs them.
  EXPECT_STREQ(str_join_argv(2, argv, b, sizeof b), "a \"b c\" ");
  char line[] = "\"my prog\" -x y";
  // The quoted name takes indexes 0 to 8. The result points at index 9, where the blank has become
  // the NUL that ends the name; the remaining arguments start one further on.
  EXPECT_EQ(str_cut_first_arg(line), line + 9);
  EXPECT_STREQ(line, "\"my prog\"");
  char l2[] = "prog";
  EXPECT_EQ(str_cut_first_arg(l2), nullptr);
  EXPECT_STREQ(str_get_first_word("qxdd if=a", b, sizeof b), "qxdd");
  EXPECT_STREQ(str_replace_first_arg("qxdd if=a of=b", "/bin/qxdd", b, sizeof b), "/bin/qxdd if=a of=b");
}

}  // namespace
