// Substring and character replacement.
#include "libpal/string/str_replace.h"

#include <stdlib.h>
#include <string.h>

#include "libpal/env/malloc.h"

// Two passes do the substring work: the first counts the matches so the exact result size is known
// before a byte is written, the second copies the text between matches and puts new_text in the
// gaps. The character forms need no sizing and edit the text in place.
char *str_replace_imp(const char *text, const char *old_text, const char *new_text, size_t count, char *out,
                      size_t out_size) {
  if (text == NULL || old_text == NULL || new_text == NULL || old_text[0] == 0) return NULL;
  size_t lo = strlen(old_text), ln = strlen(new_text), lt = strlen(text);
  size_t k = 0;
  // Stepping by the whole match keeps matches apart: "aaa" holds "aa" once.
  for (const char *p = text; (p = strstr(p, old_text)) != NULL; p += lo) k++;
  if (count && count < k) k = count;
  // Replacing "-" by "::" in "a-b-c" gives 5 - 2 + 4 = 7, plus one byte for the NUL.
  size_t res = lt - k * lo + k * ln;
  char *r = out;
  if (r == NULL) {
    r = (char *)os_malloc(res + 1);
    if (r == NULL) return NULL;
  } else if (res + 1 > out_size) {
    return NULL;
  }
  char *w = r;
  const char *p = text;
  for (size_t i = 0; i < k; i++) {
    const char *m = strstr(p, old_text);
    // memmove lets out be the text itself while new_text is no longer than old_text, as writing
    // then never overtakes reading.
    memmove(w, p, (size_t)(m - p));
    w += m - p;
    memcpy(w, new_text, ln);
    w += ln;
    p = m + lo;
  }
  memmove(w, p, strlen(p) + 1);
  return r;
}

char *str_replace(const char *text, const char *old_text, const char *new_text) {
  return str_replace_imp(text, old_text, new_text, 0, NULL, 0);
}

char *str_replace_buf(const char *text, const char *old_text, const char *new_text, char *out, size_t out_size) {
  if (out == NULL) return NULL;
  return str_replace_imp(text, old_text, new_text, 0, out, out_size);
}

char *str_replace_chr_n(char *text, size_t count, char from, char to) {
  if (text == NULL) return NULL;
  size_t done = 0;
  for (char *p = text; *p && (count == 0 || done < count); p++)
    if (*p == from) {
      *p = to;
      done++;
    }
  return text;
}

char *str_replace_chr(char *text, char from, char to) { return str_replace_chr_n(text, 0, from, to); }

wchar_t *wstr_replace_chr(wchar_t *text, wchar_t from, wchar_t to) {
  if (text == NULL) return NULL;
  for (wchar_t *p = text; *p; p++)
    if (*p == from) *p = to;
  return text;
}

char *str_set_chr_tail(char *text, char c) {
  if (text && text[0]) text[strlen(text) - 1] = c;
  return text;
}
