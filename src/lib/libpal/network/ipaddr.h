// The network endpoint value: an IPv4 address, an IPv6 address with its scope
// or a local socket path, with a port and a family code. A value may carry a
// family and port before its address is resolved.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "libpal/network/ipv4.h"
#include "libpal/network/ipv6.h"
#include "libpal/network/unixaddr.h"

#define OS_IPADDR_CSTR_MAXN 80

// Family codes (the low 7 bits of flags).
#define OS_IPADDR_NONE 0
#define OS_IPADDR_IPV4 1
#define OS_IPADDR_IPV6 2
#define OS_IPADDR_UNIX 3
// Bit 7 of flags: an address is present.
#define OS_IPADDR_FLAG_ADDR 0x80

typedef struct os_ipaddr {
  uint8_t flags;
  uint16_t port;  // host order; 0 for local sockets
  union {
    os_ipv4 ipv4;
    os_ipv6 ipv6;
    os_unixaddr unixaddr;
  } u;
} os_ipaddr;

void os_ipaddr_clear(os_ipaddr *ipaddr);
void os_ipaddr_copy(os_ipaddr *dst, const os_ipaddr *src);
void os_ipaddr_ip_clear(os_ipaddr *ipaddr);
bool os_ipaddr_is_empty(const os_ipaddr *ipaddr);
bool os_ipaddr_ip_is_empty(const os_ipaddr *ipaddr);
bool os_ipaddr_ip_is_any(const os_ipaddr *ipaddr);
bool os_ipaddr_ip_is_loopback(const os_ipaddr *ipaddr);
// IPv4 equals its IPv4-mapped IPv6 form.
bool os_ipaddr_ip_is_equal(const os_ipaddr *a, const os_ipaddr *b);
bool os_ipaddr_is_equal(const os_ipaddr *a, const os_ipaddr *b);

char *os_ipaddr_ip_cstr(const os_ipaddr *ipaddr, char *data, size_t maxn);
// "a.b.c.d:port", "[v6]:port", the path, "0.0.0.0:port" without address.
char *os_ipaddr_cstr(const os_ipaddr *ipaddr, char *data, size_t maxn);
char *os_ipaddr_host_cstr(const os_ipaddr *ipaddr, char *data, size_t maxn);

bool os_ipaddr_ip_cstr_set(os_ipaddr *ipaddr, const char *cstr, int family);
bool os_ipaddr_set(os_ipaddr *ipaddr, const char *cstr, uint16_t port, int family);
bool os_ipaddr_ip_bin_set(os_ipaddr *ipaddr, const void *data, size_t len, int family);
bool os_ipaddr_bin_set(os_ipaddr *ipaddr, const void *data, size_t len, int family);
bool os_ipaddr_unix_set_cstr(os_ipaddr *ipaddr, const char *cstr, bool abstract);

// The address part of that kind or NULL; IPv4 and IPv4-mapped IPv6 convert
// in place.
os_ipv4 *os_ipaddr_ipv4(os_ipaddr *ipaddr);
os_ipv6 *os_ipaddr_ipv6(os_ipaddr *ipaddr);
os_unixaddr *os_ipaddr_unix(os_ipaddr *ipaddr);
void os_ipaddr_ipv4_set(os_ipaddr *ipaddr, const os_ipv4 *ipv4);
void os_ipaddr_ipv6_set(os_ipaddr *ipaddr, const os_ipv6 *ipv6);
void os_ipaddr_unix_set(os_ipaddr *ipaddr, const os_unixaddr *unixaddr);
void os_ipaddr_ip_set(os_ipaddr *ipaddr, const os_ipaddr *other);
// True with the last four bytes when ipv6 is ::ffff:a.b.c.d.
bool os_ipaddr_ipv6_to_ipv4(const os_ipv6 *ipv6, os_ipv4 *ipv4);

int os_ipaddr_family(const os_ipaddr *ipaddr);
void os_ipaddr_family_set(os_ipaddr *ipaddr, int family);
uint16_t os_ipaddr_port(const os_ipaddr *ipaddr);
void os_ipaddr_port_set(os_ipaddr *ipaddr, uint16_t port);

bool os_ipaddr_is_ipv4_cstr(const char *cstr);
bool os_ipaddr_is_ipv6_cstr(const char *cstr);
