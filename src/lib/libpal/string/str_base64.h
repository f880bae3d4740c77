// Base64 in the standard ('+' '/' '=') and the URL-safe ('-' '_' ',')
// alphabets; both are padded to a multiple of 4 characters.
#pragma once
#include <cstddef>

#define PL_BASE64_ENCODE_LEN(n) (4 * (((size_t)(n) + 2) / 3) + 1)

// Returns the output length, or -1 for a NULL pointer, n > 1073741822 or
// size < PL_BASE64_ENCODE_LEN(n).
int str_base64_encode_imp(const void *bytes, size_t n, char *out, size_t size, int url_safe);
int str_base64_encode(const void *bytes, size_t n, char *out, size_t size);
int str_base64url_encode(const void *bytes, size_t n, char *out, size_t size);
// Encode a text with its terminating NUL; out is left empty on failure.
char *str_base64_encode_buf(const char *text, char *out, size_t size);
char *str_base64url_encode_buf(const char *text, char *out, size_t size);
char *str_base64_encode_alloc(const void *bytes, size_t n);
char *str_base64url_encode_alloc(const void *bytes, size_t n);
// Standard Base64 of a text without its NUL, appended to out.
char *str_base64_encode_str(const char *text, char *out, size_t size);

// Decodes either alphabet; the byte count or -1. A NUL follows the bytes when
// there is room for it.
int str_base64_decode(const char *text, void *out, size_t size);
void *str_base64_decode_alloc(const char *text, size_t *len_out);
char *str_base64_decode_buf(const char *text, char *out, size_t size);
