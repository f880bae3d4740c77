// Name resolution into the address value.
#pragma once

#include <stddef.h>

#include "libpal/network/ipaddr.h"

// addr carries the family (1 IPv4, 2 IPv6, else either) and port in; the
// first answer's address out. True when an address was stored.
bool os_addrinfo_addr(const char *name, os_ipaddr *addr);
// Reverse lookup; the buffer with the host name or NULL.
char *os_addrinfo_name(const os_ipaddr *addr, char *name, size_t maxn);
