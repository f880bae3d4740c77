// Rule filter: statement syntax, modes, includes, dumps, byte searches.
#include "libpal/qexpr/qexpr.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/qexpr/mem_find.h"
#include "libpal/value/value2.h"
#include "support/tmp_dir.h"

namespace {

// Tests the rule filter from text to verdict: statements are parsed and normalised, loaded into a
// context, evaluated against a record, and dumped to text that must load again. This record stands
// for the thing being filtered, with its text and numeric fields in separate maps. The resolver
// looks variables up in it while qexpr_filter_drop evaluates the rules, so changing a field
// between calls changes the verdict without reloading. Two seeded random tests add breadth to the
// hand-written cases.
struct rec {
  std::map<std::string, std::string> s;
  std::map<std::string, uint64_t> n;
};

// Looks in the numbers first, then the strings, and returns -1 for an unknown name. The string
// result is a borrowed pointer into the record, so the record must stay alive and unchanged during
// the evaluation.
int resolve(const char *name, qexpr_val *out, void *user) {
  auto *r = static_cast<rec *>(user);
  if (auto it = r->n.find(name); it != r->n.end()) {
    out->type = VALUE_TYPE_U8;
    out->num = it->second;
    return 0;
  }
  if (auto it = r->s.find(name); it != r->s.end()) {
    out->type = VALUE_TYPE_STRING;
    out->str = it->second.c_str();
    return 0;
  }
  return -1;
}

// Takes over the allocated dump and releases it; a null dump becomes an empty string.
std::string dump(qexpr_ctx *c) {
  char *d = qexpr_dump_rules_str(c);
  std::string s = d ? d : "";
  os_free(d);
  return s;
}

// Returns either the normal form or "ERR " plus the message, so one helper serves both accepted
// and refused texts.
std::string fmt(const char *t) {
  char err[QEXPR_ERR_SIZE];
  char *f = qparser_format(t, err);
  std::string s = f ? f : std::string("ERR ") + err;
  os_free(f);
  return s;
}

TEST(QParser, Syntax) {
  EXPECT_EQ(fmt("level<=4"), "level <= 4\n");
  EXPECT_EQ(fmt("level <= 4"), "level <= 4\n");
  EXPECT_EQ(fmt("level != 4"), "level != 4\n");
  // Without blanks the value is read into the operator, giving "!=4", whereas "<=4" above is
  // split.
  EXPECT_NE(fmt("level!=4").find("opcode=[!=4] Unsupported"), std::string::npos);
  // A semicolon ends a statement and # starts a note, which is dropped. The normal form puts each
  // statement on its own line and joins the negation to its name.
  EXPECT_EQ(fmt("! file endswith .c; tag find net # note\n~ tag == net"),
            "!file endswith .c\ntag find net\n~ tag == net\n");
  EXPECT_EQ(fmt("@rule_mode=and"), "@ rule_mode and\n");
  EXPECT_EQ(fmt("@rule_mode and"), "@ rule_mode and\n");
  // The equals sign of a command is accepted when attached, as above, but not standing alone.
  EXPECT_NE(fmt("@rule_mode = and").find("syntax error=6"), std::string::npos);
  EXPECT_EQ(fmt("msg == \"a b\""), "msg == \"a b\"\n");
  // Quoted text ahead of a statement is skipped whole, including the semicolon inside it.
  EXPECT_EQ(fmt("'skipped ; stuff' x == 1"), "x == 1\n");
  EXPECT_NE(fmt("1x == 2").find("Var must start with letter or underscore"), std::string::npos);
  EXPECT_NE(fmt("~ 1x == 2").find("ban_cmd character cannot appear"), std::string::npos);
  EXPECT_NE(fmt("level <=").find("Incomplete expression error"), std::string::npos);
  // A line end closes the statement, so the 4 on the next line does not complete it.
  EXPECT_NE(fmt("level <=\n4").find("syntax error=5"), std::string::npos);
  EXPECT_NE(fmt("lev,el == 4").find("syntax error=2"), std::string::npos);
  EXPECT_NE(fmt(("v == " + std::string(300, 'x')).c_str()).find("longer than"), std::string::npos);
  EXPECT_NE(fmt((std::string(300, 'v') + " == 1").c_str()).find("longer than"), std::string::npos);
  char err[QEXPR_ERR_SIZE];
  EXPECT_EQ(qparser_check_file("/nonexistent/rules", err), -1);
  EXPECT_STREQ(err, "file open failed");
}

TEST(QExpr, ModesAndVerdicts) {
  qexpr_ctx *c = qexpr_new(nullptr);
  char err[QEXPR_ERR_SIZE];
  rec r;
  r.n["level"] = 7;
  r.s["tag"] = "net";
  r.s["file"] = "src/a.c";
  // No active rule: "or" drops, "and" keeps.
  EXPECT_EQ(qexpr_filter_drop(c, resolve, &r), 1);
  qexpr_set_mode(c, 1);
  // A result of 1 means drop and 0 means keep.
  EXPECT_EQ(qexpr_filter_drop(c, resolve, &r), 0);
  ASSERT_EQ(qexpr_load_str(c, "@rule_mode=and\nlevel <= 7\ntag == net\n", err), 0) << err;
  EXPECT_EQ(c->rule_mode, 1);
  EXPECT_EQ(qexpr_filter_drop(c, resolve, &r), 0);
  r.n["level"] = 8;
  EXPECT_EQ(qexpr_filter_drop(c, resolve, &r), 1);
  // Level goes back to 7, so that the tag alone decides the next verdict.
  r.n["level"] = 7;
  r.s["tag"] = "bsv";
  EXPECT_EQ(qexpr_filter_drop(c, resolve, &r), 1);
  // A disabled rule is kept, dumped and never evaluated.
  ASSERT_EQ(qexpr_load_str(c, "~ tag == net\n", err), 0);
  // The earlier level and tag rules are gone: a load replaces the rules instead of adding to them.
  EXPECT_NE(dump(c).find("~ tag == net\n"), std::string::npos);
  EXPECT_FALSE(qexpr_has_rules(c));
  // Negation and "or".
  ASSERT_EQ(qexpr_load_str(c, "@rule_mode or\n! file endswith .c\n", err), 0);
  // "src/a.c" does end in .c, so the negated rule fails; with no other rule to match, the record
  // is dropped.
  EXPECT_EQ(qexpr_filter_drop(c, resolve, &r), 1);
  r.s["file"] = "a.h";
  EXPECT_EQ(qexpr_filter_drop(c, resolve, &r), 0);
  // Ignore case without an owner; glob lists; regex; whole words.
  r.s["msg"] = "Open Failed here";
  ASSERT_EQ(qexpr_load_str(c, "msg find failed", err), 0);
  EXPECT_EQ(qexpr_filter_drop(c, resolve, &r), 0);
  EXPECT_EQ(expr_operate_str("a.log", "*.txt|*.log", 30, 0, 0), 1);
  EXPECT_EQ(expr_operate_str("abc123", "^[a-z]+[0-9]+$", 34, 0, 0), 1);
  EXPECT_EQ(expr_operate_str("the net here", "net", 18, 0, 0), 1);
  EXPECT_EQ(expr_operate_str("the network", "net", 18, 0, 0), 0);
  EXPECT_EQ(expr_operate_str("ABC", "abc", 2, 0, 0), 0);
  EXPECT_EQ(expr_operate_str("ABC", "abc", 4, 0, 0), 1);
  // The pattern is hex text, 41 42 43 being "ABC", and may match anywhere in the value.
  EXPECT_EQ(expr_operate_str("xxABCyy", "414243", 0, 0, 0), 1);
  // The question mark stands for any one byte: "AzC" matches, while "AzD" below fails on its last
  // byte.
  EXPECT_EQ(expr_operate_str("xxAzCyy", "41?43", 0, 0, 0), 1);
  EXPECT_EQ(expr_operate_str("xxAzDyy", "41?43", 0, 0, 0), 0);
  // Bad commands.
  EXPECT_EQ(qexpr_load_str(c, "@rule_mode=xor", err), -1);
  EXPECT_NE(std::string(err).find("error, [or and]"), std::string::npos);
  EXPECT_EQ(qexpr_load_str(c, "@frobnicate=1", err), -1);
  EXPECT_NE(std::string(err).find("unsupprot cmd [frobnicate] error"), std::string::npos);
  EXPECT_EQ(qexpr_add_rules(c, 1, "x", "~=", "1", 0), -1);
  qexpr_free(c);
}

TEST(QExpr, IncludesCopyDumpAndCrc) {
  qxtest::TmpDir d;
  std::string inc = d.file("inc.rules"), inc2 = d.file("inc2.rules");
  // The temporary stream is destroyed at the end of the statement, so the rules are on disk before
  // the load.
  std::ofstream(inc) << "tag == net\n";
  // This file includes the first one, which makes loading it a second level of include.
  std::ofstream(inc2) << "@include " << inc << "\n";
  qexpr_ctx *c = qexpr_new(nullptr);
  char err[QEXPR_ERR_SIZE];
  setenv("QX_TEST_INC", inc.c_str(), 1);
  ASSERT_EQ(qexpr_load_str(c, "level <= 4\n@include ${QX_TEST_INC}\n", err), 0) << err;
  std::string s = dump(c);
  EXPECT_NE(s.find("#include-------------------\ntag == net\n"), std::string::npos) << s;
  // rfind with position 0 tests that the text starts with this header.
  EXPECT_EQ(s.rfind("# rule_mode=or\n#main----------------------\n", 0), 0u);
  qexpr_ctx *c2 = qexpr_new(nullptr);
  ASSERT_EQ(qexpr_copy(c2, c), 0);
  EXPECT_EQ(qexpr_crc64(c2), qexpr_crc64(c));
  EXPECT_EQ(qexpr_load_str(c2, ("@include " + inc2).c_str(), err), -1);
  EXPECT_NE(std::string(err).find("Only one level of include is supported"), std::string::npos);
  EXPECT_EQ(qexpr_crc64(c2), qexpr_crc64(c));  // a failed load changes nothing
  EXPECT_EQ(qexpr_load_str(c2, "@include /nonexistent/x", err), -1);
  EXPECT_NE(std::string(err).find("include [/nonexistent/x]"), std::string::npos);
  // The include statement counts as one main entry beside the level rule.
  EXPECT_EQ(qexpr_main_count(c), 2);
  qexpr_free(c);
  qexpr_free(c2);
  unsetenv("QX_TEST_INC");
}

TEST(MemFind, QuickMaskHex) {
  const char *h = "abcabcabd";
  EXPECT_EQ(mem_find_quick(h, 9, "abd", 3), h + 6);
  // An empty needle finds nothing, unlike std::string::find, which would return 0.
  EXPECT_EQ(mem_find_quick(h, 9, "", 0), nullptr);
  EXPECT_EQ(mem_find_quick(h, 2, "abc", 3), nullptr);
  EXPECT_EQ(mem_find_quick(h, 9, "abx", 3), nullptr);
  // The question mark in the mask ignores the middle byte, so "a?d" fails at 0 and 3 and matches
  // "abd" at 6.
  EXPECT_EQ(mem_find_mask(h, 9, "axd", 3, "_?_", 3), h + 6);
  // A mask of another length than the needle is refused.
  EXPECT_EQ(mem_find_mask(h, 9, "axd", 3, "_?", 2), nullptr);
  EXPECT_EQ(mem_findhex(h, 9, "zz"), nullptr);
  // Random data: the quick search agrees with the plain one.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; i++) {
    // Needles have 1 to 4 bytes, which leaves out the empty one where the two searches differ.
    // Three letters make matches and near matches frequent.
    std::string d(rng() % 64, 'a'), n(1 + rng() % 4, 'a');
    for (auto &ch : d) ch = (char)('a' + rng() % 3);
    for (auto &ch : n) ch = (char)('a' + rng() % 3);
    size_t at = d.find(n);
    const void *q = mem_find_quick(d.data(), d.size(), n.data(), n.size());
    EXPECT_EQ(q, at == std::string::npos ? nullptr : (const void *)(d.data() + at));
  }
}

// Every dump loads again to the same rules, whatever the values hold.
TEST(QExpr, DumpsReloadToTheSameRules) {
  // Covers separators, note marks, both quotes, a dollar sign, a backslash, control bytes and the
  // empty value, all of which quoting has to carry through.
  const char *values[] = {"a;b", "x#y", "say \"hi\"", "it's", "$HOME/x", "back\\t", "tab\there", "semi ;# both",
                          "'lead", "\"lead", "", "plain", "\x01ctl"};
  char err[QEXPR_ERR_SIZE];
  for (const char *v : values) {
    qexpr_ctx *c = qexpr_new(nullptr);
    ASSERT_EQ(qexpr_add_rules(c, 1, "msg", "==", v, QEXPR_PLAIN), 0) << v;
    ASSERT_EQ(qexpr_add_rules(c, 0, "tag", "!find", v, QEXPR_NEG), 0) << v;
    ASSERT_EQ(qexpr_commit(c, err), 0) << err;
    std::string d = dump(c);
    qexpr_ctx *c2 = qexpr_new(nullptr);
    ASSERT_EQ(qexpr_load_str(c2, d.c_str(), err), 0) << v << ": " << err << "\n" << d;
    // Equal dumps show the reload is stable; the walk below then compares the values themselves,
    // in case both dumps were wrong alike.
    EXPECT_EQ(dump(c2), d) << v;
    struct got_t {
      std::vector<std::string> v;
    } got;
    // The lambda captures nothing, so it can serve as a plain callback; the list arrives through
    // the user pointer, and the comma expression returns 0 after storing.
    qexpr_walk(
        c2, [](int, int, const char *, int, const char *value, int, void *u) { return static_cast<got_t *>(u)->v.push_back(value), 0; },
        &got);
    ASSERT_EQ(got.v.size(), 2u);
    EXPECT_EQ(got.v[0], v);
    EXPECT_EQ(got.v[1], v);
    // The parser's normal form reloads the same way.
    char *f = qparser_format(d.c_str(), err);
    ASSERT_NE(f, nullptr) << err;
    qexpr_ctx *c3 = qexpr_new(nullptr);
    EXPECT_EQ(qexpr_load_str(c3, f, err), 0) << f << err;
    EXPECT_EQ(dump(c3), d) << f;
    os_free(f);
    qexpr_free(c);
    qexpr_free(c2);
    qexpr_free(c3);
  }
}

// Random rule texts: the parser and the loader neither crash nor accept
// something they cannot dump again.
TEST(QExprFuzz, RandomTexts) {
  std::mt19937 rng(99);
  const char alpha[] = "ab_1 =!<>~@#;'\"\n\r\t.-lvfindgob$";
  // One context takes every text, so leftovers from an earlier load would also show up.
  qexpr_ctx *c = qexpr_new(nullptr);
  char err[QEXPR_ERR_SIZE];
  rec r;
  r.s["a"] = "x";
  for (int i = 0; i < 20000; i++) {
    std::string t;
    size_t n = rng() % 40;
    // The -1 leaves out the literal's terminator, which would cut the text short.
    for (size_t k = 0; k < n; k++) t += alpha[rng() % (sizeof alpha - 1)];
    if (qexpr_load_str(c, t.c_str(), err) == 0) {
      char *f = qexpr_dump_main_rules(c);
      ASSERT_NE(f, nullptr);
      // What loaded dumps to a text that loads to the same rules.
      std::string d = f;
      os_free(f);
      qexpr_ctx *again = qexpr_new(nullptr);
      // The mode is handed over separately, so the two contexts differ in nothing but the text
      // they were loaded from.
      qexpr_set_mode(again, c->rule_mode);
      ASSERT_EQ(qexpr_load_str(again, d.c_str(), err), 0) << t << "\n" << d << err;
      char *g = qexpr_dump_main_rules(again);
      EXPECT_EQ(std::string(g), d) << t;
      os_free(g);
      qexpr_free(again);
      // Run just to exercise evaluation; the verdict of a random rule has no expected value.
      qexpr_filter_drop(c, resolve, &r);
    }
    // Runs for refused texts as well.
    char *f = qparser_format(t.c_str(), err);
    os_free(f);
  }
  qexpr_free(c);
}

}  // namespace
