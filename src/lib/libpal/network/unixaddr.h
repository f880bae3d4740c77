// Local (unix) socket addresses: a path, or a name in the abstract namespace.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define OS_UNIXADDR_CSTR_MAXN 108

typedef struct os_unixaddr {
  uint8_t abstract;  // non-zero: abstract-namespace name
  char path[108];    // NUL-terminated, at most 107 characters
} os_unixaddr;

// Zeroes the path, keeps the abstract byte.
void os_unixaddr_clear(os_unixaddr *unixaddr);
bool os_unixaddr_is_abstract(const os_unixaddr *unixaddr);
// Paths compared as texts; the abstract bytes are not compared.
bool os_unixaddr_is_equal(const os_unixaddr *a, const os_unixaddr *b);
char *os_unixaddr_cstr(const os_unixaddr *unixaddr, char *data, size_t maxn);
// False when the text has 108 characters or more.
bool os_unixaddr_cstr_set(os_unixaddr *unixaddr, const char *cstr, bool abstract);
