// IPv4 addresses: 4 bytes in network order, the first dotted number first.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define OS_IPV4_CSTR_MAXN 16

typedef struct os_ipv4 {
  uint8_t addr[4];
} os_ipv4;

void os_ipv4_clear(os_ipv4 *ipv4);
bool os_ipv4_is_any(const os_ipv4 *ipv4);
// Exactly 127.0.0.1.
bool os_ipv4_is_loopback(const os_ipv4 *ipv4);
bool os_ipv4_is_equal(const os_ipv4 *a, const os_ipv4 *b);
// "%u.%u.%u.%u"; maxn at least OS_IPV4_CSTR_MAXN. The buffer, or NULL.
char *os_ipv4_cstr(const os_ipv4 *ipv4, char *data, size_t maxn);
// Dotted text: empty parts count as 0, each part at most 255, exactly four
// parts. out (may be NULL) gets the bytes gathered even when invalid.
bool os_ipv4_cstr_set(os_ipv4 *out, const char *text);
// -1 when a text is invalid, 1 when a & mask == b & mask, else 0.
int os_ipv4_cstr_same_net(const char *a, const char *mask, const char *b);
