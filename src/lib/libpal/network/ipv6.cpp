// IPv6 addresses.
#include "libpal/network/ipv6.h"

#include <stdio.h>
#include <string.h>

#include "libpal/network/ipv4.h"
#include "libpal/os/os_panic.h"

// Classifies, compares, prints and parses IPv6 addresses held as 16 bytes plus a scope number. The
// scope matters for link-local unicast and multicast addresses: equality compares it and printing
// appends it for those alone. The parser first tries the two forms with an embedded IPv4 address,
// then reads hexadecimal groups from left to right and writes the result after the whole text has
// been accepted.
void os_ipv6_clear(os_ipv6 *ipv6) {
  chk_assert(ipv6, );
  memset(ipv6, 0, sizeof *ipv6);
}

bool os_ipv6_is_any(const os_ipv6 *ipv6) {
  chk_assert(ipv6, true);
  for (uint8_t b : ipv6->addr)
    if (b) return false;
  return true;
}

bool os_ipv6_is_loopback(const os_ipv6 *ipv6) {
  chk_assert(ipv6, true);
  for (int i = 0; i < 15; i++)
    if (ipv6->addr[i]) return false;
  return ipv6->addr[15] == 1;
}

bool os_ipv6_is_linklocal(const os_ipv6 *ipv6) {
  chk_assert(ipv6, true);
  // The prefix is 10 bits long, so the second byte counts with its top two bits: fe80 to febf
  // match.
  return ipv6->addr[0] == 0xFE && (ipv6->addr[1] & 0xC0) == 0x80;
}

bool os_ipv6_is_sitelocal(const os_ipv6 *ipv6) {
  chk_assert(ipv6, true);
  return ipv6->addr[0] == 0xFE && (ipv6->addr[1] & 0xC0) == 0xC0;
}

bool os_ipv6_is_multicast(const os_ipv6 *ipv6) {
  chk_assert(ipv6, true);
  return ipv6->addr[0] == 0xFF;
}

bool os_ipv6_is_mc_linklocal(const os_ipv6 *ipv6) {
  chk_assert(ipv6, true);
  // The low half of the second byte is the multicast scope and the high half holds flags, so ff02
  // and ff12 both match.
  return ipv6->addr[0] == 0xFF && (ipv6->addr[1] & 0x0F) == 2;
}

static bool scoped(const os_ipv6 *v) { return os_ipv6_is_linklocal(v) || os_ipv6_is_mc_linklocal(v); }

bool os_ipv6_is_equal(const os_ipv6 *a, const os_ipv6 *b) {
  chk_assert(a && b, true);
  if (memcmp(a->addr, b->addr, 16) != 0) return false;
  // Testing a alone is enough, since the bytes are already known to be equal and b is therefore of
  // the same class.
  if (scoped(a)) return a->scope_id == b->scope_id;
  return true;
}

char *os_ipv6_cstr(const os_ipv6 *ipv6, char *data, size_t maxn) {
  chk_assert(ipv6 && data && maxn >= OS_IPV6_CSTR_MAXN, nullptr);
  const uint8_t *a = ipv6->addr;
  char scope[16] = "";
  if (scoped(ipv6)) snprintf(scope, sizeof scope, "%%%u", ipv6->scope_id);
  unsigned g[8];
  for (int i = 0; i < 8; i++) g[i] = unsigned(a[2 * i]) << 8 | a[2 * i + 1];
  snprintf(data, maxn, "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x%s", g[0], g[1], g[2], g[3], g[4], g[5], g[6],
           g[7], scope);
  return data;
}

static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool os_ipv6_cstr_set(os_ipv6 *out, const char *cstr) {
  chk_assert(cstr, false);
  // Embedded IPv4 forms: ::ffff:a.b.c.d and ::a.b.c.d. The scope is kept.
  os_ipv4 v4;
  if (strncmp(cstr, "::ffff:", 7) == 0 && os_ipv4_cstr_set(&v4, cstr + 7)) {
    if (out) {
      memset(out->addr, 0, 16);
      out->addr[10] = out->addr[11] = 0xFF;
      memcpy(out->addr + 12, v4.addr, 4);
    }
    return true;
  }
  if (strncmp(cstr, "::", 2) == 0 && os_ipv4_cstr_set(&v4, cstr + 2)) {
    if (out) {
      memset(out->addr, 0, 16);
      memcpy(out->addr + 12, v4.addr, 4);
    }
    return true;
  }

  uint16_t groups[8] = {};
  int stored = 0;
  unsigned cur = 0;
  bool prev_digit = false;
  bool expanded = false;
  uint32_t scope = 0;
  const char *p = cstr;
  for (;;) {
    char c = *p;
    int v = hexval(c);
    if (v >= 0) {
      cur = cur * 16 + unsigned(v);
      // The limit is on the value, not on the number of digits: "00001" passes, "10000" does not.
      if (cur > 0xFFFF) return false;
      prev_digit = true;
      p++;
      continue;
    }
    if (c == ':' && p[1] == ':') {
      if (expanded || p[2] == ':') return false;
      if (stored >= 8) return false;
      int before = stored;
      groups[stored++] = uint16_t(cur);
      int n = 0;
      for (const char *q = p + 1; *q; q++)
        if (*q == ':') n++;
      if (n > 6) return false;
      // Each colon from the second one of "::" onwards announces one more group, so n groups are
      // still to come. For "fe80::1", before is 0 and n is 1: fe80 is stored, 8 - 1 - 1 = 6 zeros
      // follow, and the final 1 makes eight. A leading "::" stores cur, which is still 0, as its
      // first group.
      int zeros = 8 - (before + 1) - n;
      if (zeros < 1) return false;
      for (int i = 0; i < zeros; i++) groups[stored++] = 0;
      expanded = true;
      cur = 0;
      prev_digit = false;
      p += 2;
      continue;
    }
    if (c == ':') {
      if (!prev_digit || stored >= 8) return false;
      groups[stored++] = uint16_t(cur);
      cur = 0;
      prev_digit = false;
      p++;
      continue;
    }
    if (c == '\0') {
      if (stored >= 8) return false;
      groups[stored++] = uint16_t(cur);
      if (stored != 8) return false;
      break;
    }
    if (c == '%') {
      // Seven stored groups plus the one in cur make a full address; a scope is refused anywhere
      // earlier.
      if (stored != 7 || !p[1]) return false;
      groups[stored++] = uint16_t(cur);
      // Interface names are not resolved: only a numeric scope counts.
      // The leading decimal digits, read quietly: the text comes from outside.
      for (const char *d = p + 1; *d >= '0' && *d <= '9' && scope <= 429496729u; d++)
        scope = scope * 10 + uint32_t(*d - '0');
      break;
    }
    return false;
  }
  // A refused text has returned before this point and leaves out as it was. Without "%", the scope
  // is set to 0 here.
  if (out) {
    out->scope_id = scope;
    for (int i = 0; i < 8; i++) {
      out->addr[2 * i] = uint8_t(groups[i] >> 8);
      out->addr[2 * i + 1] = uint8_t(groups[i]);
    }
  }
  return true;
}
