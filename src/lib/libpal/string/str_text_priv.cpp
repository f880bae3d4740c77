// Allocation and growable text for the text units.
#include "libpal/string/str_text_priv.h"

#include <cstring>

#include "libpal/env/malloc.h"

// Requests are never for zero bytes, so null means failure. TxtOut grows its buffer through these
// functions, and after one failed growth it ignores further additions.
void *txt_malloc(size_t n) { return os_malloc(n ? n : 1); }
void *txt_realloc(void *p, size_t n) { return os_realloc(p, n ? n : 1); }
void txt_free(void *p) { os_free(p); }

char *txt_strdup(const char *s) { return s ? txt_strndup(s, strlen(s)) : nullptr; }

char *txt_strndup(const char *s, size_t n) {
  if (!s) return nullptr;
  char *p = static_cast<char *>(txt_malloc(n + 1));
  if (!p) return nullptr;
  memcpy(p, s, n);
  p[n] = 0;
  return p;
}

TxtOut &TxtOut::add(const char *s, size_t n) {
  if (failed) return *this;
  if (len + n + 1 > cap) {
    // Doubling from 256: adding 300 bytes to an empty text gives 512.
    size_t ncap = cap ? cap : 256;
    while (ncap < len + n + 1) ncap *= 2;
    char *d = static_cast<char *>(txt_realloc(data, ncap));
    if (!d) {
      failed = true;
      return *this;
    }
    // Replaced only after success, so the destructor still frees the old buffer otherwise.
    data = d;
    cap = ncap;
  }
  memcpy(data + len, s, n);
  len += n;
  data[len] = 0;
  return *this;
}

TxtOut &TxtOut::add(const char *s) { return add(s, strlen(s)); }
