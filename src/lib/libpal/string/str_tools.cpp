// Small text operations.
#include "libpal/string/str_tools.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "libpal/string/str_text_priv.h"
#include "libpal/string/str_safe.h"

// Most functions here edit a NUL-terminated text in place and return the same pointer, so calls
// can be nested. They only shorten it or keep its length, unless a size is passed for growth;
// results that may be longer are newly allocated through txt_malloc. Searches return a pointer
// into the given text, or null when nothing is found. Everything works on bytes, and the letter
// case changes touch only A to Z and a to z. A few private helpers carry the trimming, deleting
// and word search for several public names.
const char STR_KEY_BAD_CHARS[] = ";/\\\"'?:@# ";

namespace {

// Codes 9 to 13 run from tab to carriage return, so the answer does not depend on the locale.
inline bool is_ws(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }
inline bool is_word(unsigned char c) { return isalnum(c) || c == '_'; }
inline int lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

template <class Pred>
char *trim_if(char *text, Pred drop) {
  if (!text) return text;
  // The tail goes first, which leaves fewer bytes to move for the head. For "  ab " n drops to 4
  // and s becomes 2, so 4 - 2 + 1 = 3 bytes move, NUL included.
  size_t n = strlen(text);
  while (n && drop(static_cast<unsigned char>(text[n - 1]))) n--;
  text[n] = 0;
  size_t s = 0;
  while (s < n && drop(static_cast<unsigned char>(text[s]))) s++;
  if (s) memmove(text, text + s, n - s + 1);
  return text;
}

char *del_if_set(char *text, const char *set) {
  if (!text || !set) return text;
  char *w = text;
  // The loop ends before the NUL, which strchr would otherwise find in every set.
  for (char *r = text; *r; r++)
    if (!strchr(set, *r)) *w++ = *r;
  *w = 0;
  return text;
}

const char *find_word(const char *text, const char *word, bool icase) {
  if (!text || !word || !*word) return nullptr;
  size_t wl = strlen(word);
  for (const char *p = text; *p; p++) {
    if ((icase ? strncasecmp(p, word, wl) : strncmp(p, word, wl)) != 0) continue;
    // A match counts only with no letter, digit or underscore on either side. Looking for "cat" in
    // "concat cat", the match at 3 is refused because of the 'n' before it, and the one at 7 is
    // returned.
    bool before = p > text && is_word(static_cast<unsigned char>(p[-1]));
    // Reading p[wl] stays inside the text: wl characters have matched, so at worst this is the
    // NUL.
    bool after = is_word(static_cast<unsigned char>(p[wl]));
    if (!before && !after) return p;
  }
  return nullptr;
}

}  // namespace

char *str_trim(char *text) { return trim_if(text, is_ws); }

char *str_trim_quote(char *text) {
  return trim_if(text, [](unsigned char c) { return c == '"' || c == '\''; });
}

char *str_trim_chr(char *text, char c) {
  return trim_if(text, [c](unsigned char x) { return x == static_cast<unsigned char>(c); });
}

char *str_trim_fn(char *text, int (*test)(int), char c) {
  return trim_if(text, [test, c](unsigned char x) { return x == static_cast<unsigned char>(c) || (test && test(x)); });
}

char *str_rtrim_set(char *text, const char *set) {
  if (!text || !set) return text;
  // Bytes from 128 up stop the trimming even when set contains them, so the end of a multi-byte
  // UTF-8 character is not cut apart.
  size_t n = strlen(text);
  while (n && static_cast<unsigned char>(text[n - 1]) < 128 && strchr(set, text[n - 1])) n--;
  text[n] = 0;
  return text;
}

// CR and LF are not in the set, so blanks in front of a line end stay.
char *str_rtrim_blank(char *text) { return str_rtrim_set(text, " \t\v\f"); }

char *str_rtrim_chr(char *text, char c) {
  if (!text) return text;
  size_t n = strlen(text);
  while (n && text[n - 1] == c) n--;
  text[n] = 0;
  return text;
}

char *str_tolower(char *text) {
  for (char *p = text; p && *p; p++) *p = static_cast<char>(lower(static_cast<unsigned char>(*p)));
  return text;
}

char *str_toupper(char *text) {
  for (char *p = text; p && *p; p++)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 32);
  return text;
}

void str_wipe(char *text) {
  if (!text) return;
  // The volatile writes keep the compiler from dropping the clearing of a text that is not read
  // again. Wiping ends at the first NUL, so bytes behind it keep their values.
  volatile char *p = text;
  while (*p) *p++ = 0;
}

char *str_delchar(char *text, char c) {
  if (!text) return text;
  char *w = text;
  for (char *r = text; *r; r++)
    if (*r != c) *w++ = *r;
  *w = 0;
  return text;
}

char *str_delchr_set(char *text, const char *set) { return del_if_set(text, set); }

char *str_delchars(char *text, const char *set) {
  for (const char *s = set; s && *s; s++) str_delchar(text, *s);
  return text;
}

char *str_rdelchar(char *text, char c) {
  const char *str = text;
  TXT_ASSERT(str != NULL);
  char *p = strrchr(text, c);
  // For c of 0, strrchr returns the terminator itself; the second test keeps p + 1 from pointing
  // behind the text.
  if (p && c) memmove(p, p + 1, strlen(p + 1) + 1);
  return text;
}

char *str_squeeze_chr(char *text, char c) {
  if (!text) return text;
  char *w = text;
  // Each byte is compared with the last one kept, not the last one read, so a run of any length
  // leaves one c.
  for (char *r = text; *r; r++)
    if (!(*r == c && w > text && w[-1] == c)) *w++ = *r;
  *w = 0;
  return text;
}

char *str_del_head_tail(char *text) {
  if (!text) return text;
  size_t n = strlen(text);
  // With two characters or fewer nothing lies between head and tail, and n - 2 below would wrap
  // for shorter texts.
  if (n <= 2) {
    text[0] = 0;
    return text;
  }
  memmove(text, text + 1, n - 2);
  text[n - 2] = 0;
  return text;
}

char *str_strip_pair(char *text, char open, char close) {
  // The check refuses null and texts shorter than two characters, so no test is needed here.
  if (str_is_enclosed(text, open, close)) str_del_head_tail(text);
  return text;
}

char *str_unquote(char *text) {
  if (!text) return text;
  size_t before;
  // Repeats until a round removes nothing, which peels nested quotes and the blanks between them.
  // Every step can only shorten the text, so an equal length means no change and the loop ends.
  do {
    before = strlen(text);
    for (int k = 0; k < 2; k++) {
      str_trim(text);
      str_strip_pair(text, '"', '"');
      str_strip_pair(text, '\'', '\'');
    }
  } while (strlen(text) != before);
  return text;
}

char *str_del_tail_str(char *text, const char *suffix) {
  // str_ends_with has already ruled out null and a suffix longer than the text, so the subtraction
  // cannot wrap.
  if (str_ends_with(text, suffix)) text[strlen(text) - strlen(suffix)] = 0;
  return text;
}

char *str_del_range(char *text, size_t pos, size_t n) {
  if (!text) return text;
  size_t len = strlen(text);
  if (pos >= len) return text;
  // Compared with the remainder instead of adding pos + n, which could overflow. Deleting 3 at 2
  // from "abcdef" moves 6 - 2 - 3 + 1 = 2 bytes and leaves "abf".
  if (n > len - pos) n = len - pos;
  memmove(text + pos, text + pos + n, len - pos - n + 1);
  return text;
}

char *str_copy_del_range(char *dst, const char *text, size_t pos, size_t n) {
  if (!dst || !text) return dst;
  size_t len = strlen(text);
  if (pos > len) pos = len;
  if (n > len - pos) n = len - pos;
  // memmove allows dst to be text itself. dst comes without a size, so it must hold the remaining
  // text and its NUL.
  memmove(dst, text, pos);
  memmove(dst + pos, text + pos + n, len - pos - n + 1);
  return dst;
}

bool str_del_substr(char *text, const char *sub) {
  if (!text || !sub || !*sub) return false;
  // Only the first occurrence is removed; the result tells whether there was one.
  char *p = strstr(text, sub);
  if (!p) return false;
  size_t sl = strlen(sub);
  memmove(p, p + sl, strlen(p + sl) + 1);
  return true;
}

int str_reverse(char *text) {
  if (!text) return 0;
  size_t n = strlen(text);
  int swaps = 0;
  // The middle byte of an odd length stays in place, so the count returned is half the length,
  // rounded down.
  for (size_t i = 0, j = n ? n - 1 : 0; i < j; i++, j--, swaps++) {
    char t = text[i];
    text[i] = text[j];
    text[j] = t;
  }
  return swaps;
}

char *str_resep(char *text, const char *sep) {
  if (!text || !sep || !*sep) return text;
  // The result is held to the original length, as no larger buffer is promised. sep is both the
  // set of characters to split at and the text put between pieces. With ",;" the text "a,b;c" has
  // room for 5 characters and becomes "a,;b,": the second separator is cut and "c" dropped.
  size_t size = strlen(text) + 1;
  char *copy = txt_strdup(text);
  if (!copy) return text;
  text[0] = 0;
  size_t pos = 0, sl = strlen(sep);
  const char *p = copy;
  for (bool first = true;; first = false) {
    size_t n = strcspn(p, sep);
    if (!first) {
      size_t k = sl < size - 1 - pos ? sl : size - 1 - pos;
      memcpy(text + pos, sep, k);
      pos += k;
    }
    size_t k = n < size - 1 - pos ? n : size - 1 - pos;
    memcpy(text + pos, p, k);
    pos += k;
    text[pos] = 0;
    if (!p[n]) break;
    // Steps over one separator character only, so neighbouring separators give an empty piece
    // between them.
    p += n + 1;
  }
  txt_free(copy);
  return text;
}

char *str_to_crlf(const char *text) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  // The worst case is a text made of line ends alone, where each byte becomes two.
  char *out = static_cast<char *>(txt_malloc(2 * n + 1));
  if (!out) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < n; i++) {
    if (text[i] == '\r') {
      out[o++] = '\r';
      out[o++] = '\n';
      // An existing CR LF pair is taken as one line end. Looking ahead is fine at the last
      // character, where the NUL is read.
      if (text[i + 1] == '\n') i++;
    } else if (text[i] == '\n') {
      out[o++] = '\r';
      out[o++] = '\n';
    } else {
      out[o++] = text[i];
    }
  }
  out[o] = 0;
  return out;
}

int str_add_chr_not_exist_tail(char *text, size_t size, char c) {
  if (!text) return -1;
  size_t len = strnlen(text, size);
  size_t slen = size;
  // Needs a NUL within size and space for at least one character beside it. Otherwise the failed
  // check is logged and text stays unchanged.
  if (!(len + 1 <= slen && slen >= 2)) {
    TXT_CHK_FAIL("len+1 <= slen || slen >= 2");
    return -1;
  }
  if (len && text[len - 1] == c) return 0;
  if (len + 1 >= size) {
    // A full buffer gets c in place of its last character.
    text[size - 2] = c;
    text[size - 1] = 0;
    return 0;
  }
  text[len] = c;
  text[len + 1] = 0;
  return 0;
}

char *str_add_head(char *text, size_t size, const char *head) {
  if (!text || !head) return text;
  size_t hl = strlen(head), tl = strlen(text);
  if (hl + tl + 1 > size) {
    // Reported like any bounded append; the text is kept.
    char *scratch = static_cast<char *>(txt_malloc(size));
    if (scratch) {
      // The head is cut silently if need be, leaving the append below as the call that logs. text
      // itself is only read.
      str_safecopy2(scratch, size, head);
      str_safecat(scratch, size, text);
      txt_free(scratch);
    }
    return text;
  }
  // The old text moves out of the way with its NUL before head is written over its start.
  memmove(text + hl, text, tl + 1);
  memcpy(text, head, hl);
  return text;
}

char *str_concat_dup(const char *a, const char *b) {
  if (!a) return nullptr;
  // The two arguments differ: a null b gives a plain copy of a, while a null a gives null.
  if (!b) return txt_strdup(a);
  size_t al = strlen(a), bl = strlen(b);
  char *out = static_cast<char *>(txt_malloc(al + bl + 1));
  if (!out) return nullptr;
  memcpy(out, a, al);
  memcpy(out + al, b, bl + 1);
  return out;
}

char *str_add_chr_dup(const char *text, char c) {
  if (!text || !c) return nullptr;
  char tail[2] = {c, 0};
  return str_concat_dup(text, tail);
}

bool str_starts_with(const char *text, const char *prefix) {
  // strncmp stops at the NUL of a shorter text, so no length test is needed. An empty prefix
  // matches every text.
  return text && prefix && strncmp(text, prefix, strlen(prefix)) == 0;
}

bool str_istarts_with(const char *text, const char *prefix) {
  return text && prefix && strncasecmp(text, prefix, strlen(prefix)) == 0;
}

bool str_ends_with(const char *text, const char *suffix) {
  if (!text || !suffix) return false;
  size_t n = strlen(text), s = strlen(suffix);
  // The length test must come first, as it keeps text + n - s from pointing before the text.
  return s <= n && memcmp(text + n - s, suffix, s) == 0;
}

bool str_iends_with(const char *text, const char *suffix) {
  if (!text || !suffix) return false;
  size_t n = strlen(text), s = strlen(suffix);
  return s <= n && strncasecmp(text + n - s, suffix, s) == 0;
}

const char *str_istr(const char *text, const char *sub) {
  const char *pstr = text, *psubstr = sub;
  TXT_ASSERT(pstr != NULL);
  TXT_ASSERT(psubstr != NULL);
  size_t sl = strlen(sub);
  for (const char *p = text;; p++) {
    // Compared before the end test, so an empty sub matches at once, even in an empty text.
    if (strncasecmp(p, sub, sl) == 0) return p;
    if (!*p) return nullptr;
  }
}

const char *str_rstr(const char *text, const char *sub) {
  const char *dst = text, *src = sub;
  TXT_ASSERT(dst);
  TXT_ASSERT(src);
  const char *last = nullptr;
  if (!*sub) return text + strlen(text);
  // Advancing by one byte also finds overlapping matches: "aa" in "aaa" is last found at 1.
  for (const char *p = strstr(text, sub); p; p = strstr(p + 1, sub)) last = p;
  return last;
}

const char *str_find_word(const char *text, const char *word) { return find_word(text, word, false); }
const char *str_ifind_word(const char *text, const char *word) { return find_word(text, word, true); }

const char *str_find_any_chr(const char *text, const char *set) {
  if (!text || !set) return nullptr;
  // The order of set decides, not the position in text: for "a:b/c" and "/:" the slash at 3 is
  // returned although the colon comes earlier.
  for (const char *s = set; *s; s++) {
    const char *p = strchr(text, *s);
    if (p) return p;
  }
  return nullptr;
}

const char *str_find_last_any_chr(const char *text, const char *set) {
  if (!text || !set) return nullptr;
  const char *last = nullptr;
  for (const char *p = text; *p; p++)
    if (strchr(set, *p)) last = p;
  return last;
}

// n counts from 1, so the second ',' of "a,b,c" is the one at 3.
const char *str_find_nth_chr(const char *text, char c, int n) {
  if (!text || n < 1) return nullptr;
  for (const char *p = text; *p; p++)
    if (*p == c && --n == 0) return p;
  return nullptr;
}

int str_count_chr(const char *text, char c) {
  int n = 0;
  for (const char *p = text; p && *p; p++) n += *p == c;
  return n;
}

int str_count_chr_set(const char *text, const char *set) {
  int n = 0;
  for (const char *p = text; p && *p && set; p++) n += strchr(set, *p) != nullptr;
  return n;
}

int str_in_list(const char *text, const char *list, char sep) {
  if (!text || !list) return -1;
  size_t tl = strlen(text);
  for (const char *p = list;;) {
    const char *e = strchr(p, sep);
    size_t n = e ? static_cast<size_t>(e - p) : strlen(p);
    // Whole items are compared, so "ab" is not found in "abc,abd". An empty text matches an empty
    // item, as in "a,,b". Found is 0 and not found is -1, so the result must not be used as a
    // truth value.
    if (n == tl && memcmp(p, text, n) == 0) return 0;
    if (!e) return -1;
    p = e + 1;
  }
}

bool str_is_enclosed(const char *text, char first, char last) {
  if (!text) return false;
  size_t n = strlen(text);
  // At least two characters are required, so a lone quote does not serve as both ends.
  return n >= 2 && text[0] == first && text[n - 1] == last;
}

bool str_is_all_chr(const char *text, char c) {
  // An empty text gives false here, whereas str_is_digits gives true for an empty or null text.
  if (!text || !*text) return false;
  for (const char *p = text; *p; p++)
    if (*p != c) return false;
  return true;
}

bool str_is_digits(const char *text) {
  for (const char *p = text; p && *p; p++)
    if (*p < '0' || *p > '9') return false;
  return true;
}

bool str_has_multi_colon(const char *text) { return str_count_chr(text, ':') >= 2; }

bool str_name_is_valid(const char *name) { return !name || strpbrk(name, STR_KEY_BAD_CHARS) == nullptr; }

bool str_name_check(const char *name, int flags, char *err, size_t err_size) {
  // Cleared first, so a name that passes leaves an empty message. err may be null, but if given it
  // needs a size above 0, because the print and copy calls stop the process otherwise.
  if (err && err_size) err[0] = 0;
  const char *n = name ? name : "";
  if ((flags & STR_NAME_NOT_EMPTY) && !*n) {
    if (err) str_safecopy2(err, err_size, "Can't be empty");
    return false;
  }
  static const struct { int flag; const char *set; } rules[] = {
      {STR_NAME_KEY, STR_KEY_BAD_CHARS}, {STR_NAME_NO_AMP_EQ, "&="}, {STR_NAME_NO_AMP, "&"}, {STR_NAME_NO_BRACKET, "[]"}};
  // The first rule broken, in table order, supplies the message. With both ampersand flags set,
  // "a&b" is reported with the set "&=".
  for (const auto &r : rules) {
    if ((flags & r.flag) && strpbrk(n, r.set)) {
      if (err) str_sprintf_s2(err, err_size, "Can't Contain [%s]", r.set);
      return false;
    }
  }
  return true;
}

const char *str_skip_utf8_bom(const char *text) {
  if (text && strlen(text) >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0) return text + 3;
  return text;
}

const char *str_skip_to_space(const char *text) {
  if (!text) return text;
  const char *p = text;
  while (*p && !is_ws(static_cast<unsigned char>(*p))) p++;
  return p;
}

int str_cmp_show_dbg(const char *a, const char *b) {
  if (!a || !b) return 0;
  size_t la = strlen(a), lb = strlen(b), n = la > lb ? la : lb;
  for (size_t i = 0; i < n; i++) {
    // Past its end the shorter text counts as 0, so each extra character of the longer one is
    // logged too. The return value is 0 whether or not they differ.
    char x = i < la ? a[i] : 0, y = i < lb ? b[i] : 0;
    if (x != y) TXT_ERR("off=%u %c=%c\n", static_cast<unsigned>(i), x, y);
  }
  return 0;
}

const char *str_ctok(const char *text, const char *set, char *dst, size_t size) {
  if (!text || !dst || size == 0) return nullptr;
  // The piece ends at the delimiter, and the pointer returned stands on it. For "ab,cd" dst gets
  // "ab" and the rest is ",cd", so the caller has to step over the comma or the next piece is
  // empty.
  size_t n = set ? strcspn(text, set) : strlen(text);
  if (n + 1 > size) {
    char head[32];
    str_get_head(text, head, sizeof head);
    TXT_ERR("need_len=%d req_len=%d head=[%s]\n", static_cast<int>(n + 1), static_cast<int>(size), head);
    txt_dump_stack();
    dst[0] = 0;
    return nullptr;
  }
  memcpy(dst, text, n);
  dst[n] = 0;
  return text + n;
}

char *str_copy_from_mem(char *dst, size_t size, const void *bytes, size_t n) {
  if (!dst || size == 0) return dst;
  // One byte is kept for the NUL: too many bytes are logged and cut to size - 1, and the copy
  // still goes ahead.
  if (n >= size) {
    TXT_ERR("len >= bsize len=%u bsize=%u", static_cast<unsigned>(n), static_cast<unsigned>(size));
    txt_dump_stack();
    n = size - 1;
  }
  // Skipping the copy for n of 0 lets bytes be null then.
  if (n) memcpy(dst, bytes, n);
  dst[n] = 0;
  return dst;
}
