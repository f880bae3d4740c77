// Growable string buffer and the line ring that keeps the newest whole lines.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "libpal/string/str_safe.h"

// Heap record. data[len] is NUL; bytes between len and cap are zero after any
// growth; cap starts at 4096. The record owns data until str_buf_detach.
struct str_buf {
  char *data;
  uint32_t len;
  uint32_t cap;
};

str_buf *str_buf_new(void);
int str_buf_free(str_buf *b);
int str_buf_free_wipe(str_buf *b);  // zeroes the used bytes first (key material)
char *str_buf_detach(str_buf *b);      // none when empty
char *str_buf_detach_dup(str_buf *b);  // "" when empty
void str_buf_clear(str_buf *b);
char *str_buf_data(str_buf *b);        // none when empty
int str_buf_append(str_buf *b, const void *bytes, size_t n);
int str_buf_add_str(str_buf *b, const char *text);
int str_buf_add_chr(str_buf *b, int c);
int str_buf_add_chr_not_exist_tail(str_buf *b, int c);
int str_buf_printf(str_buf *b, const char *fmt, ...) QX_PRINTF(2, 3);
int str_buf_vprintf(str_buf *b, const char *fmt, va_list ap);
int str_buf_del_chr_tail(str_buf *b);
int str_buf_del_tail(str_buf *b, size_t n);
int str_buf_replace(str_buf *b, const char *old_text, const char *new_text);

// Caller-owned ring over the caller's buffer: buf holds a NUL-terminated text
// of len bytes, len < size.
struct str_line_ring {
  char *buf;
  uint32_t size;
  uint32_t len;
};

void str_line_ring_init(str_line_ring *ring, char *buffer, uint32_t size);
// Appends text, dropping whole oldest lines to make room; a text that cannot
// fit that way is dropped and the ring left unchanged.
void str_line_ring_add(str_line_ring *ring, const char *text);
