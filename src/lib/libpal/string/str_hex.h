// Hex forms of binary data: lower-case output, either case on input.
#pragma once
#include <cstddef>
#include <cstdint>

uint8_t str_hex_val(char c);       // 0..15, or 255 for a non-digit
int str_hex_val_tab(char c);       // 0..15, or -1 for a non-digit
bool str_hex_digit(uint8_t *out, char c);

// n == -1 encodes a NUL-terminated text. Without out returns 2n + 1; -1 when
// size < 2n + 1; else 2n.
int str_bin_encode_hex(const void *bytes, int n, char *out, size_t size);
char *str_bin_encode_hex_alloc(const void *bytes, size_t n);
char *str_encode_hex_str(const char *text);
bool str_bin_to_hex_buf(const void *bytes, size_t n, char *out, size_t size);

// Pairs of hex digits. Without out returns the size needed (n/2, +1 with the
// NUL); -1 for an odd length, a non-hex digit or a small out; else the bytes.
int str_hex_decode_bin(const char *hex, bool add_nul, void *out, size_t size);
void *str_hex_decode_alloc(const char *hex, size_t *len_out);
void *str_hex_decode_alloc_trim(char *hex, size_t *len_out);
char *str_hex_decode_str_alloc(const char *hex);
char *str_hex_decode_digits_swap(const char *hex, bool keep_order);
// Pairs each followed by sep (when sep != 0); out must hold strlen(hex)/2
// bytes. 0 on success, 1 on a bad digit or separator.
int str_hex_decode_sep(const char *hex, char sep, void *out);
int str_hex_decode_loose(const char *hex, size_t n, void *out, size_t size);
bool str_hex_decode_exact(const char *hex, size_t n, void *out, size_t size, size_t *count_out);
// "41?42": values and a mask of '_' (fixed) and '?' (any). With no outputs
// returns the count; -1 for another character or a lone digit.
int str_hex_pattern_decode(const char *pattern, uint8_t *values, char *mask);
int str_hex_pattern_decode_alloc(const char *pattern, uint8_t **values_out, int *count_out, char **mask_out);
