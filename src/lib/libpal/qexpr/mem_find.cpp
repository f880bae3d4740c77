// Byte searches.
#include "libpal/qexpr/mem_find.h"

#include <stdint.h>
#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/string/str_hex.h"

// Finds the first place in a buffer where a byte pattern occurs, or gives null, also for an empty
// or too long pattern. Plain searches use a shift table: on a mismatch the byte just after the
// window tells how far to move, so with "abc" a following 'b' moves 2 and an 'x' moves 4. Hex
// patterns are decoded first and go to the masked search if they hold a wildcard.
const void *mem_find_quick(const void *data, size_t len, const void *needle, size_t nlen) {
  if (!data || !needle || nlen == 0 || nlen > len) return nullptr;
  auto *d = static_cast<const unsigned char *>(data);
  auto *n = static_cast<const unsigned char *>(needle);
  size_t shift[256];
  for (size_t &s : shift) s = nlen + 1;
  // Later positions overwrite earlier ones, so a repeated byte keeps its smallest shift and no
  // match is jumped over: in "abca" the 'a' gets 1, not 4.
  for (size_t i = 0; i < nlen; i++) shift[n[i]] = nlen - i;
  size_t pos = 0;
  while (pos + nlen <= len) {
    if (memcmp(d + pos, n, nlen) == 0) return d + pos;
    if (pos + nlen >= len) break;  // no byte after the window
    pos += shift[d[pos + nlen]];
  }
  return nullptr;
}

const void *mem_find_str(const void *data, size_t len, const char *needle) {
  return needle ? mem_find_quick(data, len, needle, strlen(needle)) : nullptr;
}

const void *mem_find_mask(const void *data, size_t len, const void *needle, size_t nlen, const char *mask,
                          size_t mask_len) {
  // The mask may be longer than the needle but not shorter, as it is read at each needle index.
  if (!data || !needle || !mask || mask_len < nlen || nlen == 0 || nlen > len) return nullptr;
  auto *d = static_cast<const unsigned char *>(data);
  auto *n = static_cast<const unsigned char *>(needle);
  for (size_t pos = 0; pos + nlen <= len; pos++) {
    size_t i = 0;
    while (i < nlen && (mask[i] == '?' || d[pos + i] == n[i])) i++;
    if (i == nlen) return d + pos;
  }
  return nullptr;
}

// Tries each position in turn, which avoids filling the 256-entry table.
const void *mem_find_seq(const void *data, size_t len, const void *needle, size_t nlen) {
  if (!data || !needle || nlen == 0 || nlen > len) return nullptr;
  auto *d = static_cast<const unsigned char *>(data);
  for (size_t pos = 0; pos + nlen <= len; pos++)
    if (memcmp(d + pos, needle, nlen) == 0) return d + pos;
  return nullptr;
}

const void *mem_findhex(const void *data, size_t len, const char *hex) {
  if (!hex) return nullptr;
  uint8_t *vals = nullptr;
  char *mask = nullptr;
  int count = 0;
  if (str_hex_pattern_decode_alloc(hex, &vals, &count, &mask) < 0 || count <= 0) {
    os_free(vals);
    os_free(mask);
    return nullptr;
  }
  // The shift table needs exact bytes, so a single '?' forces the masked search.
  const void *r = memchr(mask, '?', (size_t)count)
                      ? mem_find_mask(data, len, vals, (size_t)count, mask, (size_t)count)
                      : mem_find_quick(data, len, vals, (size_t)count);
  os_free(vals);
  os_free(mask);
  return r;
}
