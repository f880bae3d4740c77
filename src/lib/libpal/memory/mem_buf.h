// Growable byte buffer (capacity in multiples of 4096, NUL after the data
// once appended to) and a reader over a private copy of some bytes.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mem_buf {
  char *data;
  size_t len;
  size_t cap;
} mem_buf;

void mem_buf_init(mem_buf *b);
int mem_buf_init_cap(mem_buf *b, size_t cap);
int mem_buf_reserve(mem_buf *b, size_t n);
int mem_buf_append(mem_buf *b, const void *src, size_t len);
int mem_buf_set_len(mem_buf *b, size_t n);
void mem_buf_clear(mem_buf *b);
void mem_buf_exit(mem_buf *b);

mem_buf *mem_buf_new(void);
void mem_buf_free(mem_buf *b);
ssize_t mem_buf_write(mem_buf *b, const void *src, size_t len);
// Hands the data to the caller (NULL, freed, when empty); the buffer ends empty.
int mem_buf_detach(mem_buf *b, char **out);
int mem_buf_reset(mem_buf *b);

typedef struct mem_reader {
  char *data;
  size_t pos;
  size_t len;
} mem_reader;

mem_reader *mem_reader_new(const void *data, size_t len);
void mem_reader_free(mem_reader *r);
// Copies up to n bytes from the position and advances; 0 at the end.
size_t mem_reader_read(mem_reader *r, void *dst, size_t n);
// Takes over the buffer's data at position 0; the buffer ends empty.
void mem_reader_take_buf(mem_reader *r, mem_buf *b);

#ifdef __cplusplus
}
#endif
