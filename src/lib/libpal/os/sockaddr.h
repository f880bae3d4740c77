// Conversion between the address value and the system's socket addresses.
#pragma once

#include <stdint.h>

#include "libpal/network/ipaddr.h"

// A system socket address: IPv4 (16 bytes), IPv6 (28) or local socket (110).
typedef struct os_sockaddr {
  alignas(8) uint8_t data[128];
} os_sockaddr;

// The system address length (16, 28 or 110), or 0.
int os_sockaddr_load(os_sockaddr *saddr, const os_ipaddr *ipaddr);
int os_sockaddr_save(os_ipaddr *ipaddr, const os_sockaddr *saddr);
