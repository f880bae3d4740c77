// Conversion between UTF-16LE and UTF-8 (partition names, remote file names).
#pragma once
#include <cstddef>
#include <cstdint>

enum str_utf_mode { STR_UTF16LE = 1, STR_UTF8 = 5 };

// Converts *inleft bytes at *in, advancing the pointers and counts. With out
// (or *out) NULL only counts. Returns the output bytes, or -1 with errno
// EILSEQ (illegal input), E2BIG (output full) or EBADF (unknown encoding);
// input that ends inside a character stops with errno EINVAL and the count.
long str_utf_convert(int from, int to, const char **in, size_t *inleft, char **out, size_t *outleft);

// units: zero-terminated UTF-16LE (read byte-wise, any alignment); sizes in bytes.
char *str_utf16_to_utf8(const void *units, char *out, size_t size);
size_t str_utf16_to_utf8_len(const void *units);  // terminator included; 0 on error
bool str_utf16_to_utf8_n(char *out, size_t *size, const void *units);
void *str_utf8_to_utf16(const char *text, void *out, size_t size);
size_t str_utf8_to_utf16_len(const char *text);  // bytes, terminator included; 0 on error

// Zero-terminated 16-bit texts; sizes in units including the terminator.
size_t wstr16_len(const uint16_t *s);
uint16_t *wstr16_copy(uint16_t *dst, size_t size, const uint16_t *src);
uint16_t *wstr16_cat(uint16_t *dst, size_t size, const uint16_t *src);

// No character sets are built in: converts nothing and returns NULL.
char *str_iconv_to_utf8(const char *charset, const void *in, size_t n);
