// POSIX regular-expression helpers.
#include "libpal/regex/regex_ex.h"

#include <regex.h>
#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/string/str_buf.h"
#include "liblog/log2.h"

namespace {

// Matches text against POSIX extended regular expressions and replaces matches with a literal
// text. Each call compiles its pattern, uses it and frees it, so nothing is kept between calls.
// The two match functions differ only in the flag they pass here; cns_reg compiles without
// REG_NEWLINE, so there '^' matches at the start of the subject and not after each newline.
int match_imp(const char *text, const char *pattern, int flags) {
  regex_t re;
  if (regcomp(&re, pattern, REG_EXTENDED | REG_NEWLINE | REG_NOSUB | flags) != 0) {
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "regcomp");
    return 0;
  }
  int rc = regexec(&re, text, 0, NULL, 0);
  regfree(&re);
  return rc == 0 ? 1 : 0;
}

}  // namespace

int regmatch(const char *text, const char *pattern) { return match_imp(text, pattern, 0); }
int regmatch_icase(const char *text, const char *pattern) { return match_imp(text, pattern, REG_ICASE); }

char *cns_reg(const char *subject, const char *pattern, const char *replacement) {
  if (subject == NULL || pattern == NULL || replacement == NULL) return NULL;
  // This comes before the compile, so a pattern equal to its replacement gives a plain copy even
  // if it holds special characters or would not compile.
  if (strcmp(pattern, replacement) == 0) return os_strdup(subject);
  regex_t re;
  int rc = regcomp(&re, pattern, REG_EXTENDED);
  if (rc != 0) {
    char err[256];
    regerror(rc, &re, err, sizeof err);
    PAL_LOG(LOG2_ERR, "%s: regex '%s'\n", err, pattern);
    return NULL;
  }
  str_buf *out = str_buf_new();
  if (out == NULL) {
    regfree(&re);
    return NULL;
  }
  const char *p = subject;
  size_t rlen = strlen(replacement);
  bool ok = true;
  for (;;) {
    regmatch_t m;
    // After the first search the text no longer starts at a line start.
    rc = regexec(&re, p, 1, &m, p == subject ? 0 : REG_NOTBOL);
    if (rc == REG_NOMATCH) break;
    if (rc != 0) {
      char err[256];
      regerror(rc, &re, err, sizeof err);
      PAL_LOG(LOG2_ERR, "%s: regcomp('%s')\n", err, p);
      ok = false;
      break;
    }
    // The offsets in m count from p, not from subject.
    ok = str_buf_append(out, p, (size_t)m.rm_so) == 0 && str_buf_append(out, replacement, rlen) == 0;
    if (!ok) break;
    // With pattern "x*" and replacement "-", "abc" becomes "-a-b-c-": each empty match adds "-"
    // and one kept character, and the last one is found at the terminating NUL.
    if (m.rm_eo == m.rm_so) {
      // An empty match would be found again at the same place: keep one
      // character of the subject and search on after it.
      if (p[m.rm_eo] == 0) {
        p += m.rm_eo;
        break;
      }
      ok = str_buf_append(out, p + m.rm_eo, 1) == 0;
      if (!ok) break;
      p += m.rm_eo + 1;
    } else {
      p += m.rm_eo;
    }
  }
  regfree(&re);
  // p now points at the rest after the last match, or at the whole subject if nothing matched.
  if (ok) ok = str_buf_add_str(out, p) == 0;
  if (!ok) {
    str_buf_free(out);
    return NULL;
  }
  return str_buf_detach_dup(out);  // frees the record
}
