// Wildcard matching with one backtrack point.
#include "libpal/string/str_glob.h"

#include <ctype.h>
#include <string.h>

#include "liblog/log2.h"

namespace {

// Matches a whole text against one wildcard pattern, or against the '|' pieces of a list until one
// fits. The matcher walks pattern and text side by side and, on a mismatch, returns to the latest
// '*' and lets it take one more character. The list form copies each piece to a stack buffer for
// the matcher, and its four wrappers only fix the fold and debug flags. A null argument gives
// false.
int low(unsigned char c) { return tolower(c); }

}  // namespace

bool pl_glob_match(const char *pattern, const char *text, bool fold, bool debug) {
  if (pattern == NULL || text == NULL) return false;
  const char *p = pattern, *t = text;
  const char *back_pat = NULL, *back_txt = NULL;
  for (;;) {
    unsigned char c = (unsigned char)*t;
    unsigned char d = (unsigned char)*p;
    bool matched;
    switch (d) {
      case '*':
        if (p[1] == 0) return true;  // the rest matches at once
        // A later '*' replaces the earlier point: "a*bc" on "abbc" fails at the second 'b',
        // restarts "bc" there and matches.
        back_pat = ++p;
        back_txt = t;
        continue;
      case '?':
        // No retry here: what follows the last '*' needs a fixed number of characters, and a later
        // start has even fewer left.
        if (c == 0) {
          if (debug) PAL_LOG(LOG2_DBG, "Wildcard: anything but nul");
          return false;
        }
        p++;
        t++;
        continue;
      case '[': {
        const char *q = p + 1;
        bool neg = *q == '!';
        if (neg) q++;
        // Find the closing bracket; the first member may be ']'.
        const char *end = q + (*q == ']' ? 1 : 0);
        while (*end && *end != ']') end++;
        if (*end == 0) {
          matched = c == d;  // no closing ']': an ordinary '['
          if (matched) {
            p++;
            t++;
            continue;
          }
          break;
        }
        if (c == 0) {
          if (debug) PAL_LOG(LOG2_DBG, "Character class: No possible match");
          return false;
        }
        bool in = false;
        for (const char *m = q; m < end; m++) {
          unsigned char lo = (unsigned char)*m, hi = lo;
          // A '-' just before the ']' is no range, so "[a-]" takes 'a' or '-'.
          if (m[1] == '-' && m + 2 < end) {
            hi = (unsigned char)m[2];
            m += 2;
          }
          if (fold ? (low(c) >= low(lo) && low(c) <= low(hi)) : (c >= lo && c <= hi)) in = true;
        }
        if (in != neg) {
          p = end + 1;
          t++;
          continue;
        }
        break;
      }
      case '\\':
        // The escaped character is compared as plain text, so "\*" needs a real '*'; a backslash
        // ending the pattern stands for itself.
        if (p[1]) {
          p++;
          d = (unsigned char)*p;
        }
        [[fallthrough]];
      default:
        // Both must end together; a pattern that ends first counts as a mismatch and may retry
        // from the '*'.
        if (d == 0 && c == 0) return true;
        if (c != 0 && (fold ? low(c) == low(d) : c == d)) {
          p++;
          t++;
          continue;
        }
        break;
    }
    // Mismatch: retry from the backtrack point one text character later.
    if (back_pat == NULL || *back_txt == 0) {
      if (debug) PAL_LOG(LOG2_DBG, "d=[%c] c=[%c] back_pat=%d return false", d ? d : '0', c ? c : '0', back_pat != NULL);
      return false;
    }
    p = back_pat;
    t = ++back_txt;
  }
}

bool pl_glob_list_match_imp(const char *text, const char *patterns, bool fold, bool debug) {
  if (text == NULL || patterns == NULL) return false;
  char one[4096];
  const char *s = patterns;
  for (;;) {
    const char *bar = strchr(s, '|');
    size_t n = bar ? (size_t)(bar - s) : strlen(s);
    // A piece that does not fit with its NUL is passed over; an empty piece matches only an empty
    // text.
    if (n < sizeof one) {
      memcpy(one, s, n);
      one[n] = 0;
      if (pl_glob_match(one, text, fold, debug)) return true;
    }
    if (!bar) return false;
    s = bar + 1;
  }
}

bool pl_glob_list_match(const char *text, const char *patterns) {
  return pl_glob_list_match_imp(text, patterns, false, false);
}
bool pl_glob_list_imatch(const char *text, const char *patterns) {
  return pl_glob_list_match_imp(text, patterns, true, false);
}
bool pl_glob_list_match_dbg(const char *text, const char *patterns) {
  return pl_glob_list_match_imp(text, patterns, false, true);
}
bool pl_glob_list_imatch_dbg(const char *text, const char *patterns) {
  return pl_glob_list_match_imp(text, patterns, true, true);
}
