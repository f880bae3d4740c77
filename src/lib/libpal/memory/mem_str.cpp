// Gathering into a bounded buffer.
#include "libpal/memory/mem_str.h"

#include <stdarg.h>
#include <string.h>

#include "libpal/os/os_panic.h"

namespace {

// Copies one piece at buf[off]; false (checked assert) when it does not fit.
bool add_piece(char *buf, size_t size, size_t &off, const void *src, size_t slen) {
  size_t blen = size - off;
  chk_assert(slen <= blen, false);
  memcpy(buf + off, src, slen);
  off += slen;
  return true;
}

// Copies what fits; when the piece is cut, the buffer's last byte becomes NUL
// and false ends the copying.
bool put_piece(char *buf, size_t size, size_t &off, const void *src, size_t slen) {
  size_t blen = size - off;
  if (slen <= blen) {
    memcpy(buf + off, src, slen);
    off += slen;
    return true;
  }
  memcpy(buf + off, src, blen);
  off = size;
  if (size) buf[size - 1] = 0;
  return false;
}

}  // namespace

extern "C" {

ssize_t mem_add_strs(void *buf, size_t size, ...) {
  char *b = static_cast<char *>(buf);
  size_t off = 0;
  va_list ap;
  va_start(ap, size);
  const char *s;
  ssize_t res = 0;
  while ((s = va_arg(ap, const char *)) != nullptr) {
    if (!add_piece(b, size, off, s, strlen(s) + 1)) {
      res = -1;
      break;
    }
  }
  va_end(ap);
  return res < 0 ? -1 : (ssize_t)off;
}

ssize_t mem_put_strs(void *buf, size_t size, ...) {
  char *b = static_cast<char *>(buf);
  size_t off = 0;
  va_list ap;
  va_start(ap, size);
  const char *s;
  while ((s = va_arg(ap, const char *)) != nullptr)
    if (!put_piece(b, size, off, s, strlen(s) + 1)) break;
  va_end(ap);
  return (ssize_t)off;
}

ssize_t mem_add_iov(void *buf, size_t size, const struct iovec *items, int count) {
  char *b = static_cast<char *>(buf);
  size_t off = 0;
  for (int i = 0; i < count; i++)
    if (!add_piece(b, size, off, items[i].iov_base, items[i].iov_len)) return -1;
  return (ssize_t)off;
}

ssize_t mem_put_iov(void *buf, size_t size, const struct iovec *items, int count) {
  char *b = static_cast<char *>(buf);
  size_t off = 0;
  for (int i = 0; i < count; i++)
    if (!put_piece(b, size, off, items[i].iov_base, items[i].iov_len)) break;
  return (ssize_t)off;
}

}  // extern "C"
