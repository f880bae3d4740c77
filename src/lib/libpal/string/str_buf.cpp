// Growable string buffer and line ring.
#include "libpal/string/str_buf.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/string/str_replace.h"

namespace {
// Keeps a growing text in a heap record, and the newest lines of a log-like text in a fixed buffer
// of the caller. Additions to a str_buf go through str_buf_append, the one place where the block
// grows; growth may move it, so pointers from str_buf_data hold only until then. A str_buf ends
// with a free or a detach, and both release the record. The line ring never allocates and makes
// room by dropping old lines.
constexpr uint32_t kStartCap = 4096;
constexpr uint32_t kFastGrowBelow = 65536;
}  // namespace

str_buf *str_buf_new(void) {
  str_buf *b = (str_buf *)os_malloc(sizeof *b);
  if (b == NULL) return NULL;
  b->data = (char *)os_zalloc(kStartCap);
  if (b->data == NULL) {
    os_free(b);
    return NULL;
  }
  b->len = 0;
  b->cap = kStartCap;
  return b;
}

int str_buf_free(str_buf *b) {
  if (b) {
    os_free(b->data);
    os_free(b);
  }
  return 0;
}

// explicit_bzero is used because a compiler may remove a plain memset on memory that is about to
// be freed.
int str_buf_free_wipe(str_buf *b) {
  if (b && b->data) explicit_bzero(b->data, b->len);
  return str_buf_free(b);
}

// The record is gone afterwards in either case; the caller owns the returned block and frees it
// with os_free.
char *str_buf_detach(str_buf *b) {
  if (b == NULL) return NULL;
  char *d = b->data;
  if (b->len == 0) {
    os_free(d);
    d = NULL;
  }
  os_free(b);
  return d;
}

char *str_buf_detach_dup(str_buf *b) {
  char *d = str_buf_detach(b);
  return d ? d : os_strdup_empty();
}

void str_buf_clear(str_buf *b) {
  if (b == NULL) return;
  b->len = 0;
  b->data[0] = 0;
  b->data[1] = 0;  // an empty double-NUL list
}

char *str_buf_data(str_buf *b) { return b && b->len ? b->data : NULL; }

int str_buf_append(str_buf *b, const void *bytes, size_t n) {
  if (b == NULL) return -1;
  if (n == 0) return 0;
  uint64_t need = (uint64_t)n + b->len + 1;
  if (need > b->cap) {
    // Capacity grows fourfold below 64 KiB and doubles from there: 4096, 16384, 65536, 131072. A
    // need of 5000 bytes gives 16384.
    uint64_t cap = b->cap;
    while (cap <= need) cap *= cap < kFastGrowBelow ? 4 : 2;
    // The cap field has 32 bits; a refused or failed growth leaves the buffer as it was.
    if (cap > UINT32_MAX) return -1;
    // The source may lie inside the block that is about to move.
    const char *src = (const char *)bytes;
    // The offset has to be taken before os_realloc, as the old address is no longer valid after
    // it.
    bool inside = src >= b->data && src < b->data + b->cap;
    size_t off = inside ? (size_t)(src - b->data) : 0;
    char *d = (char *)os_realloc(b->data, (size_t)cap);
    if (d == NULL) return -1;
    memset(d + b->cap, 0, (size_t)cap - b->cap);
    b->data = d;
    b->cap = (uint32_t)cap;
    if (inside) bytes = d + off;
  }
  memmove(b->data + b->len, bytes, n);
  b->len += (uint32_t)n;
  b->data[b->len] = 0;
  return 0;
}

int str_buf_add_str(str_buf *b, const char *text) { return text ? str_buf_append(b, text, strlen(text)) : -1; }

int str_buf_add_chr(str_buf *b, int c) {
  char ch = (char)c;
  return str_buf_append(b, &ch, 1);
}

int str_buf_add_chr_not_exist_tail(str_buf *b, int c) {
  if (b && b->len && b->data[b->len - 1] == (char)c) return 0;
  return str_buf_add_chr(b, c);
}

int str_buf_vprintf(str_buf *b, const char *fmt, va_list ap) {
  if (b == NULL) return -1;
  char *s = NULL;
  // The text is formatted into a block of its own first, so the arguments may point into this
  // buffer.
  int n = os_vasprintf(&s, fmt, ap);
  if (n < 0) return -1;
  if (n > 0 && str_buf_append(b, s, (size_t)n) != 0) n = -1;
  os_free(s);
  return n;
}

int str_buf_printf(str_buf *b, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = str_buf_vprintf(b, fmt, ap);
  va_end(ap);
  return r;
}

// Returns the length before the deletion, 0 if there was nothing to delete, whereas
// str_buf_del_tail returns the length that is left.
int str_buf_del_chr_tail(str_buf *b) {
  if (b == NULL || b->len == 0) return 0;
  int before = (int)b->len;
  b->data[--b->len] = 0;
  return before;
}

int str_buf_del_tail(str_buf *b, size_t n) {
  if (b == NULL) return 0;
  if (n > b->len) n = b->len;
  b->len -= (uint32_t)n;
  memset(b->data + b->len, 0, n);
  return (int)b->len;
}

int str_buf_replace(str_buf *b, const char *old_text, const char *new_text) {
  if (b == NULL) return -1;
  // The result is a separate string, so the old text can be wiped before it is copied back. Both
  // steps work up to the first NUL, and bytes after an embedded NUL are lost.
  char *r = str_replace(b->data, old_text, new_text);
  if (r == NULL) return -1;
  size_t n = strlen(r);
  // Zero the old text so the tail stays clean, then put the result back.
  memset(b->data, 0, b->len);
  b->len = 0;
  int rc = str_buf_append(b, r, n);
  os_free(r);
  return rc;
}

// ---- line ring -------------------------------------------------------------

void str_line_ring_init(str_line_ring *ring, char *buffer, uint32_t size) {
  ring->buf = buffer;
  ring->size = size;
  ring->len = 0;
  // A ring without a buffer is allowed; str_line_ring_add then does nothing.
  if (buffer && size) buffer[0] = 0;
}

void str_line_ring_add(str_line_ring *ring, const char *text) {
  if (ring == NULL || ring->buf == NULL || ring->size == 0 || text == NULL) return;
  size_t n = strlen(text);
  if ((uint64_t)ring->len + n + 1 > ring->size) {
    // Drop the shortest run of whole oldest lines that is at least n bytes.
    size_t prefix = 0;
    // Dropping at least n bytes is enough because the old text and its NUL already fitted. With
    // size 16, "aa\nbbbb\ncc\n" and a new "ddddd\n" of 6 bytes, prefix goes from 3 to 8, and
    // "cc\nddddd\n" remains.
    while (prefix < n) {
      const char *lf = (const char *)memchr(ring->buf + prefix, '\n', ring->len - prefix);
      // Nothing has been moved yet, so the ring keeps its old text.
      if (lf == NULL) return;  // cannot make room at a line boundary
      prefix = (size_t)(lf - ring->buf) + 1;
    }
    size_t rest = ring->len - prefix;
    memmove(ring->buf, ring->buf + prefix, rest);
    ring->buf[rest] = 0;
    ring->len = (uint32_t)rest;
  }
  memcpy(ring->buf + ring->len, text, n + 1);
  ring->len += (uint32_t)n;
}
