// Growable byte buffer and memory reader.
#include "libpal/memory/mem_buf.h"

#include <stdint.h>
#include <string.h>

#include "libpal/env/malloc.h"

namespace {

constexpr size_t kPage = 4096;

}  // namespace

extern "C" {

void mem_buf_init(mem_buf *b) { memset(b, 0, sizeof *b); }

int mem_buf_init_cap(mem_buf *b, size_t cap) {
  mem_buf_init(b);
  return mem_buf_reserve(b, cap);
}

// Grows only, in whole pages: a request for 4097 bytes gives 8192. On failure the old data and
// capacity stay valid, since both are replaced only after the reallocation succeeded.
int mem_buf_reserve(mem_buf *b, size_t n) {
  if (b->cap >= n) return 0;
  // Keeps the rounding sum below from wrapping to a tiny capacity.
  if (n > SIZE_MAX - kPage) return -1;
  size_t cap = (n + kPage - 1) / kPage * kPage;
  char *p = static_cast<char *>(os_realloc(b->data, cap));
  if (!p) return -1;
  b->data = p;
  b->cap = cap;
  return 0;
}

// src must not point into the buffer's own data, because growing may move that data before the
// copy.
int mem_buf_append(mem_buf *b, const void *src, size_t len) {
  // Ensures that even an append of zero bytes to an empty buffer leaves a terminated string.
  if (b->cap == 0 && mem_buf_reserve(b, kPage) < 0) return -1;
  // Bounds need to SIZE_MAX / 2, so that doubling it cannot overflow.
  if (len > SIZE_MAX / 2 - b->len - 1) return -1;
  size_t need = len + b->len + 1;
  // Doubling keeps repeated small appends from reallocating each time: 4096 bytes into an empty
  // buffer need 4097, which asks for 8194 and gets 12288.
  if (need > b->cap && mem_buf_reserve(b, need * 2) < 0) return -1;
  if (len) memcpy(b->data + b->len, src, len);
  b->len += len;
  b->data[b->len] = 0;
  return 0;
}

// Neither fills the new bytes nor writes a NUL; at n = 4096 the buffer may have no room for one.
// The caller fills the range itself.
int mem_buf_set_len(mem_buf *b, size_t n) {
  if (mem_buf_reserve(b, n) < 0) return -1;
  b->len = n;
  return 0;
}

void mem_buf_clear(mem_buf *b) {
  b->len = 0;
  if (b->data) b->data[0] = 0;
}

void mem_buf_exit(mem_buf *b) {
  os_free(b->data);
  mem_buf_init(b);
}

mem_buf *mem_buf_new(void) {
  mem_buf *b = static_cast<mem_buf *>(os_zalloc(sizeof(mem_buf)));
  if (!b) return nullptr;
  if (mem_buf_reserve(b, kPage) < 0) {
    os_free(b);
    return nullptr;
  }
  return b;
}

void mem_buf_free(mem_buf *b) {
  if (!b) return;
  mem_buf_exit(b);
  os_free(b);
}

ssize_t mem_buf_write(mem_buf *b, const void *src, size_t len) {
  return mem_buf_append(b, src, len) < 0 ? -1 : (ssize_t)len;
}

// A non-empty block passes to the caller, who must free it; clearing the struct afterwards keeps
// the buffer from freeing it again.
int mem_buf_detach(mem_buf *b, char **out) {
  if (b->len == 0) {
    os_free(b->data);
    *out = nullptr;
  } else {
    *out = b->data;
  }
  mem_buf_init(b);
  return 0;
}

int mem_buf_reset(mem_buf *b) {
  mem_buf_clear(b);
  return 0;
}

mem_reader *mem_reader_new(const void *data, size_t len) {
  mem_reader *r = static_cast<mem_reader *>(os_zalloc(sizeof(mem_reader)));
  if (!r) return nullptr;
  // An empty source leaves data NULL, which mem_reader_read never touches because pos already
  // equals len.
  if (len) {
    r->data = static_cast<char *>(os_memdup(data, len));
    if (!r->data) {
      os_free(r);
      return nullptr;
    }
  }
  r->len = len;
  return r;
}

void mem_reader_free(mem_reader *r) {
  if (!r) return;
  os_free(r->data);
  os_free(r);
}

size_t mem_reader_read(mem_reader *r, void *dst, size_t n) {
  if (r->pos >= r->len) return 0;
  size_t k = r->len - r->pos;
  if (k > n) k = n;
  memcpy(dst, r->data + r->pos, k);
  r->pos += k;
  return k;
}

void mem_reader_take_buf(mem_reader *r, mem_buf *b) {
  // The reader's own copy is freed before the buffer's block replaces it, and the buffer is then
  // cleared so that the block has one owner.
  os_free(r->data);
  r->data = b->data;
  r->len = b->len;
  r->pos = 0;
  mem_buf_init(b);
}

}  // extern "C"
