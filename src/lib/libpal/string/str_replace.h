// Substring and character replacement.
#pragma once

#include <stddef.h>
#include <wchar.h>

// Replaces the first count occurrences of old_text (0 = all, matches do not
// overlap) into out, or into a new string when out is none. Returns the result,
// or none when old_text is empty, allocation fails or out is too small.
char *str_replace_imp(const char *text, const char *old_text, const char *new_text, size_t count, char *out,
                      size_t out_size);
char *str_replace(const char *text, const char *old_text, const char *new_text);
char *str_replace_buf(const char *text, const char *old_text, const char *new_text, char *out, size_t out_size);
char *str_replace_chr(char *text, char from, char to);
char *str_replace_chr_n(char *text, size_t count, char from, char to);
wchar_t *wstr_replace_chr(wchar_t *text, wchar_t from, wchar_t to);
char *str_set_chr_tail(char *text, char c);
