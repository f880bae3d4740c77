// INI back end: the dialect's cases, saving, and agreement with Python's
// configparser set up for the same dialect.
#include "libconf/ini/ini_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "libconf/conf.h"
#include "libconf/ini/iniparser.h"
#include "libpal/libpal.h"
#include "libpal/string/str_vector.h"
#include "support/log_capture.h"
#include "support/tmp_dir.h"
#include "support/tool_run.h"

namespace {

using dict_t = std::map<std::string, std::map<std::string, std::string>>;

// Tests the INI back end by loading text or files, reading values through the store and saving
// them again. Most round trips flatten a store into nested maps, section to key to value, so that
// two loads can be compared in one step. Python's configparser serves as an independent reader and
// writer of the same dialect; names and values pass between it and the tests in hex, so that
// blanks, quotes and non-ASCII bytes survive the shell and the pipe. Log output is captured where
// a refusal has to be reported.
std::string slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
void spit(const std::string &p, const std::string &s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

dict_t dump(conf_handle *c) {
  dict_t d;
  str_vector *secs = conf_get_sections(c);
  for (uint32_t i = 0; secs && i < secs->top; i++) {
    str_vector *keys = conf_get_keys(c, secs->items[i]);
    // Taking the reference creates the entry even when the section has no keys, so empty sections
    // count in a comparison.
    auto &m = d[secs->items[i]];
    for (uint32_t j = 0; keys && j < keys->top; j++)
      m[keys->items[j]] = conf_get_str(c, secs->items[i], keys->items[j], "?");
    str_vector_free(keys);
  }
  str_vector_free(secs);
  // Keys before the first section are listed under the empty name. The "" entry appears only if
  // there are such keys, so stores without them compare equal to maps that never mention it.
  str_vector *top = conf_get_keys(c, "");
  for (uint32_t j = 0; top && j < top->top; j++) d[""][top->items[j]] = conf_get_str(c, "", top->items[j], "?");
  str_vector_free(top);
  return d;
}

// configparser in this dialect: '=' only, inline comments, no interpolation,
// case kept, enclosing quotes removed as our reader does.
const char *kReadPy = R"(
import configparser, sys
cp = configparser.ConfigParser(interpolation=None, delimiters=('=',), comment_prefixes=('#', ';'),
                               inline_comment_prefixes=(';', '#'), strict=False, default_section='\x01')
cp.optionxform = str
cp.read_string(open(sys.argv[1], encoding='utf-8-sig').read())
for s in cp.sections():
    for k in cp[s]:
        v = cp[s][k]
        if len(v) >= 2 and v[0] == v[-1] and v[0] in '"\'':
            v = v[1:-1]
        print(s.encode().hex(), k.encode().hex(), v.encode().hex())
)";

// Each input line holds section, key and value in hex. It is split at single blanks, so an empty
// value still yields a third field. The odd default_section keeps a section called DEFAULT from
// being special.
const char *kWritePy = R"(
import configparser, sys
cp = configparser.ConfigParser(interpolation=None, delimiters=('=',), strict=False, default_section='\x01')
cp.optionxform = str
for line in open(sys.argv[1]):
    s, k, v = [bytes.fromhex(x).decode() for x in line.split(' ')]
    if not cp.has_section(s):
        cp.add_section(s)
    cp[s][k] = v
with open(sys.argv[2], 'w') as f:
    cp.write(f)
)";

std::string run_py(const char *prog, const std::string &args) {
  // The script file has to live until run_capture returns, as the interpreter opens it by path.
  qxtest::temp_file script("qxpy");
  script.write(prog, strlen(prog));
  int st = -1;
  std::string out = qxtest::run_capture("/usr/bin/python3 " + script.path() + " " + args, &st);
  // A failing script marks the test as failed but does not stop it; the output is still returned.
  EXPECT_EQ(st, 0) << out;
  return out;
}

dict_t parse_hex_lines(const std::string &out) {
  dict_t d;
  std::istringstream in(out);
  std::string hs, hk, hv;
  auto unhex = [](const std::string &h) {
    std::string b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    return b;
  };
  // Section and key must not be empty: >> skips blanks and would take the next field in their
  // place.
  while (in >> hs >> hk) {
    // An empty value prints as nothing: the rest of the line.
    std::getline(in, hv);
    while (!hv.empty() && hv[0] == ' ') hv.erase(0, 1);
    d[unhex(hs)][unhex(hk)] = unhex(hv);
  }
  return d;
}

class Ini : public testing::Test {
 protected:
  void SetUp() override { pl_init(); }
  qxtest::TmpDir dir;
};

TEST_F(Ini, DialectCases) {
  qxtest::LogCapture cap;
  conf_handle *c = conf_load_str(
      "[a]\nx = 1 ; note\ny='2'\nz\ne=\"\"\nk=\nq = \"p;w\" # c\nr = v \\\nw\ndup=1\ndup=2\n#tail\n", 0);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(conf_get_str(c, "a", "x", "-"), "1");
  EXPECT_STREQ(conf_get_str(c, "a", "y", "-"), "2");
  EXPECT_STREQ(conf_get_str(c, "a", "z", "-"), "-");
  // A line without '=' is reported by its number and text and then skipped; the lines after it
  // still load.
  EXPECT_EQ(cap.count("syntax error in (4):\n-> z"), 1);
  EXPECT_STREQ(conf_get_str(c, "a", "e", "-"), "");
  EXPECT_STREQ(conf_get_str(c, "a", "k", "-"), "");
  // Inside quotes ';' belongs to the value, while the '#' after the closing quote starts a
  // comment.
  EXPECT_STREQ(conf_get_str(c, "a", "q", "-"), "p;w");
  // A backslash at the end joins the next line: "v " and "w" become "v w".
  EXPECT_STREQ(conf_get_str(c, "a", "r", "-"), "v w");
  EXPECT_STREQ(conf_get_str(c, "a", "dup", "-"), "2");
  EXPECT_STREQ(conf_get_str(c, "a", "", "-"), "-");
  EXPECT_STREQ(conf_get_str(c, "A", "x", "-"), "-");  // case kept
  EXPECT_EQ(conf_set_str(c, "a\tb", "k", "v"), -1);  // TAB joins the names
  EXPECT_EQ(conf_set_str(c, "a", "k\tj", "v"), -1);
  EXPECT_EQ(conf_save(c), -1);  // loaded from text: no file
  conf_close(c);
}

TEST_F(Ini, TabInANameIsASyntaxError) {
  qxtest::LogCapture cap;
  conf_handle *c = conf_load_str("[a\tb]\nk=1\n[a]\nx\ty=2\nz=3\n", 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(cap.count("syntax error in (1)"), 1);
  EXPECT_EQ(cap.count("syntax error in (4)"), 1);
  str_vector *keys = conf_get_keys(c, "a");
  // Only z is left: k=1 after the refused header did not slip into section a either.
  ASSERT_EQ(keys->top, 1u);
  EXPECT_STREQ(keys->items[0], "z");
  str_vector_free(keys);
  conf_close(c);
}

// Section and key are looked up joined and cut to 1024 bytes: longer names
// are refused when set or loaded, never stored where no lookup finds them.
TEST_F(Ini, OverLongNamesAreRefused) {
  qxtest::LogCapture cap;
  conf_handle *c = conf_load_str("[s]\nk=1\n", 0);
  ASSERT_NE(c, nullptr);
  std::string sec(600, 's'), key(600, 'k');
  // 600 + TAB + 600 is 1201 bytes, over the bound though each name alone would fit. Repeating the
  // call shows that a refusal leaves nothing behind that would let a later one pass.
  for (int i = 0; i < 3; i++) EXPECT_LT(conf_set_str(c, sec.c_str(), key.c_str(), "v"), 0);
  EXPECT_GE(cap.count("a section name and a key name together may have at most 1023"), 3);
  EXPECT_FALSE(conf_has_section(c, sec.c_str()));  // not half made
  std::string big(1100, 'x');
  EXPECT_LT(conf_set_str(c, big.c_str(), "k", "v"), 0);
  EXPECT_LT(conf_set_str(c, "s", big.c_str(), "v"), 0);
  str_vector *secs = conf_get_sections(c);
  EXPECT_EQ(secs->top, 1u);
  str_vector_free(secs);
  // Just within the bound: stored and found again; a longer lookup that
  // shares its first 1024 bytes finds nothing.
  std::string fit(1024 - 2, 'f');  // "s", TAB and 1022 bytes
  EXPECT_EQ(conf_set_str(c, "s", fit.c_str(), "in"), 0);
  EXPECT_STREQ(conf_get_str(c, "s", fit.c_str(), "-"), "in");
  // Cutting this lookup to the bound would give exactly the stored name, so the length must be
  // checked before the search.
  EXPECT_STREQ(conf_get_str(c, "s", (fit + "zz").c_str(), "-"), "-");
  conf_close(c);
  // From a file: the over-long key is named and skipped, the rest loads.
  std::string text = "[" + std::string(700, 'a') + "]\n" + std::string(500, 'b') + "=1\nok=2\n";
  c = conf_load_str(text.c_str(), 0);
  ASSERT_NE(c, nullptr);
  // 700 + TAB + 500 is 1201 bytes, so that key is dropped; "ok" in the same section needs only 703
  // and stays.
  EXPECT_EQ(cap.count("line 2: section and key names too long; the key is skipped"), 1);
  EXPECT_STREQ(conf_get_str(c, std::string(700, 'a').c_str(), "ok", "-"), "2");
  conf_close(c);
}

TEST_F(Ini, CrLfWithBomAndLineLimit) {
  std::string p = dir.file("w.ini");
  spit(p, "\xEF\xBB\xBF[s]\r\nk = v\r\n\r\nn=2\r\n");
  conf_handle *c = conf_load(p.c_str());
  ASSERT_NE(c, nullptr);
  // Neither the BOM nor the carriage return may end up in a name or value: the section is "s" and
  // the value is "v".
  EXPECT_STREQ(conf_get_str(c, "s", "k", "-"), "v");
  EXPECT_EQ(conf_get_int(c, "s", "n", 0), 2);
  conf_close(c);

  qxtest::LogCapture cap;
  for (const char *end : {"\n", "\r\n"}) {
    std::string ok = "[s]\nk=" + std::string(1021, 'v') + end + "z=1\n";  // 1023 characters
    c = conf_load_str(ok.c_str(), 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(strlen(conf_get_str(c, "s", "k", "")), 1021u);
    EXPECT_STREQ(conf_get_str(c, "s", "z", ""), "1");
    conf_close(c);
    std::string bad = "[s]\nk=" + std::string(1022, 'v') + end + "z=1\n";
    // "k=" and 1022 make 1024 characters, one too many. Unlike an over-long name, this fails the
    // whole load.
    EXPECT_EQ(conf_load_str(bad.c_str(), 0), nullptr);
  }
  // One report for each kind of line end: neither "\n" nor "\r\n" counts towards the limit.
  EXPECT_EQ(cap.count("input line too long in (2)"), 2);
}

TEST_F(Ini, SaveKeepsCommentsQuotesAndTopKeys) {
  std::string p = dir.file("s.ini");
  spit(p, "top=1\n; about a\n[a]\n# before x\n\nx=1\n[b]\ny=2\n; end\n");
  chmod(p.c_str(), 0640);
  conf_handle *c = conf_load(p.c_str());
  ASSERT_NE(c, nullptr);
  // Written bare, these would read back changed: "p;w" would lose its tail to a comment, " lead"
  // its blank, "'s'" its quotes, and "x\" would swallow the next line. The save has to quote them
  // where needed.
  const char *vals[] = {"p;w", " lead", "trail ", "\"q\"", "'s'", "a#b", "x\\", "\"", "mixed\"and;", "''", ""};
  for (size_t i = 0; i < sizeof vals / sizeof *vals; i++)
    ASSERT_EQ(conf_set_str(c, "b", ("v" + std::to_string(i)).c_str(), vals[i]), 0);
  dict_t before = dump(c);
  ASSERT_EQ(conf_save(c), 0);
  conf_close(c);
  std::string text = slurp(p);
  // The file began without a BOM; the save adds one.
  EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  // Comments and blank lines stay in front of the section or key they preceded.
  EXPECT_NE(text.find("; about a\n[a]\n# before x\n\nx=1\n"), std::string::npos) << text;
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // Saving over an existing file keeps its mode.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  c = conf_load(p.c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(dump(c), before);
  EXPECT_STREQ(conf_get_str(c, "", "top", "-"), "1");
  conf_close(c);
  // No temporary file left beside it.
  int files = 0;
  for (auto &e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(Ini, SaveRefusesWhatCannotReadBack) {
  std::string p = dir.file("r.ini");
  spit(p, "[a]\nx=1\n");
  conf_handle *c = conf_load(p.c_str());
  qxtest::LogCapture cap;
  // Setting accepts line breaks; it is the save that refuses them, since written out this value
  // would open a section [admin] of its own.
  ASSERT_EQ(conf_set_str(c, "a", "inj", "1\n[admin]\npassword=x"), 0);
  EXPECT_EQ(conf_save(c), -1);
  conf_close(c);
  EXPECT_EQ(slurp(p), "[a]\nx=1\n");  // old file whole
  // A line longer than a file line may hold would make the file unloadable.
  c = conf_load(p.c_str());
  ASSERT_EQ(conf_set_str(c, "a", "long", std::string(1018, 'v').c_str()), 0);
  EXPECT_EQ(conf_save(c), 0);  // "long=" and 1018: 1023 characters
  ASSERT_EQ(conf_set_str(c, "a", "long", (std::string(1017, 'v') + ";").c_str()), 0);
  // The ';' forces quotes: 5 for "long=", 1018 for the value and 2 quotes.
  EXPECT_EQ(conf_save(c), -1);  // quoted: 1025
  conf_close(c);
  c = conf_load(p.c_str());
  ASSERT_NE(c, nullptr);
  // The refused save left the file of the successful one before it, so the value without ';' is
  // read.
  EXPECT_EQ(strlen(conf_get_str(c, "a", "long", "")), 1018u);
  conf_close(c);
  // Keys without any section are written "k = v": the blanks count too.
  c = conf_load_str(("k=" + std::string(1021, 'v') + "\n").c_str(), 0);
  ASSERT_NE(c, nullptr);
  conf_close(c);
  std::string t = dir.file("top.ini");
  spit(t, "k=" + std::string(1021, 'v') + "\n");
  c = conf_load(t.c_str());
  ASSERT_NE(c, nullptr);
  // Read as "k=" and 1021 the line has 1023 characters; written as "k = " it would have 1025, so
  // even an unchanged store cannot be saved here.
  EXPECT_EQ(conf_save(c), -1);
  conf_close(c);
  c = conf_load(t.c_str());
  // The refusal left the file as it was, and it still loads.
  EXPECT_NE(c, nullptr);
  conf_close(c);
}

TEST_F(Ini, NewFileWithPasswordIsPrivate) {
  std::string p = dir.file("new.ini");
  conf_handle *c = conf_create_load(p.c_str());
  ASSERT_NE(c, nullptr);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  conf_close(c);
  unlink(p.c_str());
  c = conf_create_load(p.c_str());
  // With the file gone, the save has no mode to take over and must choose 0600 itself.
  unlink(p.c_str());  // saved as a new file below
  conf_set_str(c, "srv", "password", "p;w");
  ASSERT_EQ(conf_save(c), 0);
  conf_close(c);
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  c = conf_load(p.c_str());
  EXPECT_STREQ(conf_get_str(c, "srv", "password", "-"), "p;w");
  conf_close(c);
}

TEST_F(Ini, SectionsRenameDeleteProbe) {
  conf_handle *c = conf_load_str("[a]\nk=1\n[b]\nk=2\n[session/x]\nk=3\n", 0);
  ASSERT_NE(c, nullptr);
  qxtest::LogCapture cap;
  EXPECT_EQ(conf_rename_section(c, "a", "b"), -1);
  EXPECT_EQ(cap.count("nsec=b exist error"), 1);
  // A rename onto an existing section is refused with -1 and the source keeps its keys; a missing
  // source gives -2 instead.
  EXPECT_STREQ(conf_get_str(c, "a", "k", "-"), "1");
  EXPECT_EQ(conf_rename_section(c, "a", "c"), 0);
  EXPECT_STREQ(conf_get_str(c, "c", "k", "-"), "1");
  EXPECT_EQ(conf_rename_section(c, "zz", "yy"), -2);
  str_vector *m = conf_get_sections_match(c, "session/*");
  ASSERT_EQ(m->top, 1u);
  EXPECT_STREQ(m->items[0], "session/x");
  str_vector_free(m);
  EXPECT_EQ(conf_del_section(c, "b"), 0);
  // Deleting is not silent about a missing section: the second call gives -2.
  EXPECT_EQ(conf_del_section(c, "b"), -2);
  EXPECT_FALSE(conf_has_section(c, "b"));
  EXPECT_TRUE(conf_has_key(c, "c", "k"));
  EXPECT_EQ(conf_rename_key(c, "c", "k", "j"), 0);
  EXPECT_EQ(cap.count("noimpl"), 1);
  conf_close(c);
  // The probe returns 0 for a name it takes, whatever the case of the extension, and 1 for one it
  // does not.
  EXPECT_EQ(ini_conf_probe("X.CFG"), 0);
  EXPECT_EQ(ini_conf_probe("x.txt"), 1);
  EXPECT_EQ(conf_load(dir.file("x.txt").c_str()), nullptr);
  EXPECT_EQ(conf_load(dir.file("missing.ini").c_str()), nullptr);
}

TEST_F(Ini, ConfigparserReadsWhatWeWrite) {
  std::string p = dir.file("ours.ini");
  conf_handle *c = conf_create_load(p.c_str());
  ASSERT_NE(c, nullptr);
  const char *vals[] = {"plain", "p;w", "a#b", " lead", "trail ", "\"dq\"", "'sq'", "with spaces", "http://h:80/p?q=1&r=2",
                        "C:\\dir\\", "=x", "\xC3\xBCnic", ""};
  for (int s = 0; s < 3; s++)
    for (size_t i = 0; i < sizeof vals / sizeof *vals; i++)
      conf_set_str(c, ("sec" + std::to_string(s)).c_str(), ("Key" + std::to_string(i)).c_str(), vals[i]);
  // Taken before the save, so the comparison is with what was set and not with what our own reader
  // makes of the file.
  dict_t ours = dump(c);
  ASSERT_EQ(conf_save(c), 0);
  conf_close(c);
  // The script lists keys by section and shows none outside, so the maps can match only because no
  // key is set without a section.
  EXPECT_EQ(parse_hex_lines(run_py(kReadPy, p)), ours);
}

TEST_F(Ini, WeReadWhatConfigparserWrites) {
  std::string in = dir.file("in.txt"), p = dir.file("theirs.ini");
  dict_t want;
  // configparser writes values without quoting, so values with enclosing quotes, comment marks,
  // outer blanks or a final backslash are left out: our reader would rightly change them.
  const char *vals[] = {"plain", "with spaces inside", "a=b", "http://h:80/p?q=1&r=2", "C:\\dir\\x", "\xC3\xBCnic", ""};
  std::string lines;
  for (int s = 0; s < 3; s++)
    for (size_t i = 0; i < sizeof vals / sizeof *vals; i++) {
      std::string sec = "S" + std::to_string(s), key = "k" + std::to_string(i);
      want[sec][key] = vals[i];
      // An empty value leaves the line ending in a blank, which the script's split turns into an
      // empty third field.
      lines += qxtest::to_hex(sec) + " " + qxtest::to_hex(key) + " " + qxtest::to_hex(vals[i]) + "\n";
    }
  spit(in, lines);
  run_py(kWritePy, in + " " + p);
  conf_handle *c = conf_load(p.c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(dump(c), want);
  conf_close(c);
}

// Malformed input: every load either fails or gives a store whose save reads
// back the same, and never crashes.
TEST_F(Ini, RandomMalformedInputRoundTrips) {
  qxtest::LogCapture cap;
  // A fixed seed makes the cases repeatable, so the case number in a failure message is enough to
  // find it again.
  std::mt19937 rng(7);
  // Mostly characters with a meaning in the dialect, plus the three BOM bytes, so that short
  // random texts hit the parser's special cases often. No NUL is among them, as c_str() would end
  // the text there.
  const std::string alpha = "[]=;#'\"\\ \t\r\nab=k\x01\xef\xbb\xbf";
  std::string p = dir.file("fz.ini");
  for (int i = 0; i < 400; i++) {
    std::string t;
    size_t n = rng() % 300;
    for (size_t k = 0; k < n; k++) t += alpha[rng() % alpha.size()];
    // Every 50th text ends in a run of 1100 to 1299 letters, past the 1023 a line may hold, to
    // reach the line limit too.
    if (i % 50 == 0) t += std::string(1100 + rng() % 200, 'x');
    conf_handle *c = conf_load_str(t.c_str(), 0);
    if (!c) continue;
    dict_t d = dump(c);
    conf_close(c);
    spit(p, t);
    c = conf_load(p.c_str());
    // Text that loaded from memory must also load from a file, so a null here is a failure and not
    // a case to skip.
    ASSERT_NE(c, nullptr);
    int saved = conf_save(c);
    conf_close(c);
    if (saved != 0) continue;  // a value that no quoting can carry
    c = conf_load(p.c_str());
    ASSERT_NE(c, nullptr) << i;
    // The first load, from memory, is the reference: loading from the file, saving and loading
    // again must not change any value.
    EXPECT_EQ(dump(c), d) << "case " << i << ": " << qxtest::to_hex(t);
    conf_close(c);
  }
}

}  // namespace
