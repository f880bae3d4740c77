// Byte searches: Sunday's quick search, masked search, hex patterns.
#pragma once

#include <stddef.h>

const void *mem_find_quick(const void *data, size_t len, const void *needle, size_t nlen);
const void *mem_find_str(const void *data, size_t len, const char *needle);
// mask[i] == '?' lets needle byte i match anything.
const void *mem_find_mask(const void *data, size_t len, const void *needle, size_t nlen, const char *mask,
                          size_t mask_len);
const void *mem_find_seq(const void *data, size_t len, const void *needle, size_t nlen);
// A hex text such as "41?43" ('?' any byte); NULL when absent or malformed.
const void *mem_findhex(const void *data, size_t len, const char *hex);
