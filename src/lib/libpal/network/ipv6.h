// IPv6 addresses with their scope (interface index for link-local ones).
#pragma once

#include <stddef.h>
#include <stdint.h>

#define OS_IPV6_CSTR_MAXN 60

typedef struct os_ipv6 {
  uint32_t scope_id;
  uint8_t addr[16];  // network order
} os_ipv6;

void os_ipv6_clear(os_ipv6 *ipv6);
bool os_ipv6_is_any(const os_ipv6 *ipv6);
bool os_ipv6_is_loopback(const os_ipv6 *ipv6);
bool os_ipv6_is_linklocal(const os_ipv6 *ipv6);    // fe80::/10
bool os_ipv6_is_sitelocal(const os_ipv6 *ipv6);    // fec0::/10
bool os_ipv6_is_multicast(const os_ipv6 *ipv6);    // ff00::/8
bool os_ipv6_is_mc_linklocal(const os_ipv6 *ipv6); // ff?2::
// Bytes equal; for link-local (multicast) a the scopes must match as well.
bool os_ipv6_is_equal(const os_ipv6 *a, const os_ipv6 *b);
// Eight full groups, lower case, "%scope" for link-local; maxn >= 60.
char *os_ipv6_cstr(const os_ipv6 *ipv6, char *data, size_t maxn);
// Parses a text (with "::", "%scope", ::ffff:a.b.c.d, ::a.b.c.d); out may be
// NULL to test validity only.
bool os_ipv6_cstr_set(os_ipv6 *out, const char *cstr);
