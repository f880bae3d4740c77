// The network endpoint value.
#include "libpal/network/ipaddr.h"

#include <stdio.h>
#include <string.h>

#include "libpal/os/os_panic.h"

namespace {

// The low seven bits of flags hold the family, and OS_IPADDR_FLAG_ADDR says whether u holds an
// address. The two are independent: a value can have a family and no address.
int fam(const os_ipaddr *v) { return v->flags & 0x7F; }
bool has_addr(const os_ipaddr *v) { return (v->flags & OS_IPADDR_FLAG_ADDR) != 0; }

// Turns IPv4 bytes a, b, c, d into the mapped form ::ffff:a.b.c.d. The address is copied out first
// because both forms share the union, and the memset would wipe it.
void to_mapped(os_ipaddr *v) {
  os_ipv4 v4 = v->u.ipv4;
  memset(&v->u.ipv6, 0, sizeof v->u.ipv6);
  v->u.ipv6.addr[10] = v->u.ipv6.addr[11] = 0xFF;
  memcpy(v->u.ipv6.addr + 12, v4.addr, 4);
  v->flags = uint8_t((v->flags & OS_IPADDR_FLAG_ADDR) | OS_IPADDR_IPV6);
}

}  // namespace

// The union keeps its old bytes; with flags at 0 they no longer count as an address.
void os_ipaddr_clear(os_ipaddr *ipaddr) {
  chk_assert(ipaddr, );
  ipaddr->flags = 0;
  ipaddr->port = 0;
}

// Copies only what the source really holds. Without an address that is the family and port, and
// for IPv4 just the small member; the rest of dst's union stays as it was.
void os_ipaddr_copy(os_ipaddr *dst, const os_ipaddr *src) {
  chk_assert(dst && src, );
  if (!has_addr(src)) {
    dst->flags = uint8_t(fam(src));
    dst->port = src->port;
  } else if (fam(src) == OS_IPADDR_IPV4) {
    dst->flags = src->flags;
    dst->port = src->port;
    dst->u.ipv4 = src->u.ipv4;
  } else {
    *dst = *src;
  }
}

// The family and port stay, unlike with os_ipaddr_clear.
void os_ipaddr_ip_clear(os_ipaddr *ipaddr) {
  chk_assert(ipaddr, );
  ipaddr->flags &= uint8_t(~OS_IPADDR_FLAG_ADDR);
}

bool os_ipaddr_is_empty(const os_ipaddr *ipaddr) {
  chk_assert(ipaddr, true);
  return !has_addr(ipaddr);
}

bool os_ipaddr_ip_is_empty(const os_ipaddr *ipaddr) { return os_ipaddr_is_empty(ipaddr); }

// A value with no address counts as "any", whatever its family. A unix address never does.
bool os_ipaddr_ip_is_any(const os_ipaddr *ipaddr) {
  chk_assert(ipaddr, true);
  if (!has_addr(ipaddr)) return true;
  switch (fam(ipaddr)) {
    case OS_IPADDR_IPV4: return os_ipv4_is_any(&ipaddr->u.ipv4);
    case OS_IPADDR_IPV6: return os_ipv6_is_any(&ipaddr->u.ipv6);
    default: return false;
  }
}

bool os_ipaddr_ip_is_loopback(const os_ipaddr *ipaddr) {
  chk_assert(ipaddr, true);
  if (!has_addr(ipaddr)) return false;
  switch (fam(ipaddr)) {
    case OS_IPADDR_IPV4: return os_ipv4_is_loopback(&ipaddr->u.ipv4);
    case OS_IPADDR_IPV6: return os_ipv6_is_loopback(&ipaddr->u.ipv6);
    default: return false;
  }
}

// Accepts only mapped addresses: ten zero bytes, then two of 0xFF. *ipv4 is written only on a
// match, and the scope id plays no part.
bool os_ipaddr_ipv6_to_ipv4(const os_ipv6 *ipv6, os_ipv4 *ipv4) {
  pl_assert(ipv6 && ipv4);
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (memcmp(ipv6->addr, prefix, 12) != 0) return false;
  memcpy(ipv4->addr, ipv6->addr + 12, 4);
  return true;
}

// Two values without addresses are equal even if their families differ; one with and one without
// are not. An IPv4 address also equals its mapped IPv6 form, with neither argument changed.
bool os_ipaddr_ip_is_equal(const os_ipaddr *a, const os_ipaddr *b) {
  chk_assert(a && b, false);
  if (!has_addr(a) && !has_addr(b)) return true;
  if (!has_addr(a) || !has_addr(b)) return false;
  int fa = fam(a), fb = fam(b);
  if (fa == fb) {
    switch (fa) {
      case OS_IPADDR_IPV4: return os_ipv4_is_equal(&a->u.ipv4, &b->u.ipv4);
      case OS_IPADDR_IPV6: return os_ipv6_is_equal(&a->u.ipv6, &b->u.ipv6);
      case OS_IPADDR_UNIX: return os_unixaddr_is_equal(&a->u.unixaddr, &b->u.unixaddr);
      default: return false;
    }
  }
  if (fa == OS_IPADDR_UNIX || fb == OS_IPADDR_UNIX) return false;
  // Sorts the pair so that one comparison serves both argument orders. The check after it rejects
  // values whose family is neither IPv4 nor IPv6.
  const os_ipaddr *v4 = fa == OS_IPADDR_IPV4 ? a : b;
  const os_ipaddr *v6 = fa == OS_IPADDR_IPV4 ? b : a;
  if (fam(v4) != OS_IPADDR_IPV4 || fam(v6) != OS_IPADDR_IPV6) return false;
  os_ipv4 m;
  if (!os_ipaddr_ipv6_to_ipv4(&v6->u.ipv6, &m)) return false;
  return os_ipv4_is_equal(&m, &v4->u.ipv4);
}

// Ports are compared for every family, unix included.
bool os_ipaddr_is_equal(const os_ipaddr *a, const os_ipaddr *b) {
  chk_assert(a && b, false);
  return a->port == b->port && os_ipaddr_ip_is_equal(a, b);
}

char *os_ipaddr_ip_cstr(const os_ipaddr *ipaddr, char *data, size_t maxn) {
  chk_assert(ipaddr && data && maxn, nullptr);
  // Printing an address never ends the process: a short buffer is the
  // caller's error and gives none; a value without a family (a cleared one)
  // prints as an empty IPv4 address, as the whole-value text does.
  switch (fam(ipaddr)) {
    case OS_IPADDR_IPV6:
      chk_assert(maxn >= OS_IPV6_CSTR_MAXN, nullptr);
      if (!has_addr(ipaddr)) {
        snprintf(data, maxn, "::");
        return data;
      }
      return os_ipv6_cstr(&ipaddr->u.ipv6, data, maxn);
    case OS_IPADDR_UNIX:
      chk_assert(maxn >= OS_UNIXADDR_CSTR_MAXN, nullptr);
      if (!has_addr(ipaddr)) {
        data[0] = '\0';
        return data;
      }
      return os_unixaddr_cstr(&ipaddr->u.unixaddr, data, maxn);
    case OS_IPADDR_IPV4:
      chk_assert(maxn >= OS_IPV4_CSTR_MAXN, nullptr);
      if (has_addr(ipaddr)) return os_ipv4_cstr(&ipaddr->u.ipv4, data, maxn);
      snprintf(data, maxn, "0.0.0.0");
      return data;
    default:
      chk_assert(maxn >= OS_IPV4_CSTR_MAXN, nullptr);
      snprintf(data, maxn, "0.0.0.0");
      return data;
  }
}

char *os_ipaddr_cstr(const os_ipaddr *ipaddr, char *data, size_t maxn) {
  chk_assert(ipaddr && data && maxn >= OS_IPADDR_CSTR_MAXN, nullptr);
  if (!has_addr(ipaddr)) {
    snprintf(data, maxn, "0.0.0.0:%u", ipaddr->port);
    return data;
  }
  char ip[OS_IPV6_CSTR_MAXN];
  switch (fam(ipaddr)) {
    case OS_IPADDR_IPV4:
      os_ipv4_cstr(&ipaddr->u.ipv4, ip, sizeof ip);
      snprintf(data, maxn, "%s%s%s:%u", "", ip, "", ipaddr->port);
      return data;
    case OS_IPADDR_IPV6:
      os_ipv6_cstr(&ipaddr->u.ipv6, ip, sizeof ip);
      // The brackets keep the address's own colons apart from the one before the port: "::" with
      // port 80 becomes "[::]:80".
      snprintf(data, maxn, "%s%s%s:%u", "[", ip, "]", ipaddr->port);
      return data;
    case OS_IPADDR_UNIX:
      // Unix addresses have their own size limit, checked in addition to the general one above.
      chk_assert(maxn >= OS_UNIXADDR_CSTR_MAXN, nullptr);
      return os_unixaddr_cstr(&ipaddr->u.unixaddr, data, maxn);
    default:
      data[0] = '\0';
      return data;
  }
}

char *os_ipaddr_host_cstr(const os_ipaddr *ipaddr, char *data, size_t maxn) {
  if (!os_ipaddr_cstr(ipaddr, data, maxn)) return nullptr;
  char *colon = strchr(data, ':');
  if (colon) *colon = '\0';
  return data;
}

// Parses into a temporary value, so a bad text leaves *ipaddr untouched. A NULL text instead drops
// the address, sets the family and succeeds. With a text and a NULL ipaddr it only tells whether
// the text is valid.
bool os_ipaddr_ip_cstr_set(os_ipaddr *ipaddr, const char *cstr, int family) {
  if (!cstr) {
    pl_assert(ipaddr);
    ipaddr->flags = uint8_t(family & 0x7F);
    return true;
  }
  os_ipaddr tmp;
  memset(&tmp, 0, sizeof tmp);
  int found;
  bool ok;
  switch (family) {
    case OS_IPADDR_IPV6:
      ok = os_ipv6_cstr_set(&tmp.u.ipv6, cstr);
      found = OS_IPADDR_IPV6;
      break;
    case OS_IPADDR_UNIX:
      ok = os_unixaddr_cstr_set(&tmp.u.unixaddr, cstr, false);
      found = OS_IPADDR_UNIX;
      break;
    case OS_IPADDR_IPV4:
      ok = os_ipv4_cstr_set(&tmp.u.ipv4, cstr);
      found = OS_IPADDR_IPV4;
      break;
    default:
      // With no definite family, IPv4 is tried first and IPv6 second. The memset between them
      // removes whatever the failed attempt may have left.
      ok = os_ipv4_cstr_set(&tmp.u.ipv4, cstr);
      found = OS_IPADDR_IPV4;
      if (!ok) {
        memset(&tmp, 0, sizeof tmp);
        ok = os_ipv6_cstr_set(&tmp.u.ipv6, cstr);
        found = OS_IPADDR_IPV6;
      }
      break;
  }
  if (!ok || !ipaddr) return ok;
  // The whole struct is assigned below, so the port has to be carried over first.
  tmp.port = ipaddr->port;
  tmp.flags = uint8_t(OS_IPADDR_FLAG_ADDR | found);
  *ipaddr = tmp;
  return true;
}

bool os_ipaddr_set(os_ipaddr *ipaddr, const char *cstr, uint16_t port, int family) {
  chk_assert(ipaddr, false);
  // The port is stored before the text is parsed, so it changes even when false comes back. Unix
  // addresses have no port and get 0.
  ipaddr->port = family == OS_IPADDR_UNIX ? 0 : port;
  return os_ipaddr_ip_cstr_set(ipaddr, cstr, family);
}

// The length must match the family exactly, 4 bytes for IPv4 and 16 for IPv6; any other pair gives
// false and changes nothing. NULL data drops the address and sets the family. The port is kept,
// and a NULL ipaddr makes this a mere check.
bool os_ipaddr_ip_bin_set(os_ipaddr *ipaddr, const void *data, size_t len, int family) {
  if (!data) {
    if (ipaddr) ipaddr->flags = uint8_t(family & 0x7F);
    return true;
  }
  if (family == OS_IPADDR_IPV4 && len == 4) {
    if (ipaddr) {
      memcpy(ipaddr->u.ipv4.addr, data, 4);
      ipaddr->flags = OS_IPADDR_FLAG_ADDR | OS_IPADDR_IPV4;
    }
    return true;
  }
  if (family == OS_IPADDR_IPV6 && len == 16) {
    if (ipaddr) {
      // Raw bytes carry no scope id, so one left from an earlier address must not survive.
      ipaddr->u.ipv6.scope_id = 0;
      memcpy(ipaddr->u.ipv6.addr, data, 16);
      ipaddr->flags = OS_IPADDR_FLAG_ADDR | OS_IPADDR_IPV6;
    }
    return true;
  }
  return false;
}

bool os_ipaddr_bin_set(os_ipaddr *ipaddr, const void *data, size_t len, int family) {
  chk_assert(ipaddr, false);
  return os_ipaddr_ip_bin_set(ipaddr, data, len, family);
}

// The text is parsed into a local value first, so on failure the old address stays. The port is
// not touched.
bool os_ipaddr_unix_set_cstr(os_ipaddr *ipaddr, const char *cstr, bool abstract) {
  chk_assert(ipaddr && cstr, false);
  os_unixaddr u;
  memset(&u, 0, sizeof u);
  if (!os_unixaddr_cstr_set(&u, cstr, abstract)) return false;
  ipaddr->u.unixaddr = u;
  ipaddr->flags = OS_IPADDR_FLAG_ADDR | OS_IPADDR_UNIX;
  return true;
}

// This accessor may change the value: a mapped IPv6 address is rewritten as IPv4 in place. Any
// other IPv6 address gives NULL and stays as it was. The pointer leads into ipaddr itself, so
// later changes to the value show through it.
os_ipv4 *os_ipaddr_ipv4(os_ipaddr *ipaddr) {
  chk_assert(ipaddr, nullptr);
  if (!has_addr(ipaddr)) return nullptr;
  switch (fam(ipaddr)) {
    case OS_IPADDR_IPV4: return &ipaddr->u.ipv4;
    case OS_IPADDR_IPV6: {
      os_ipv4 v4;
      if (!os_ipaddr_ipv6_to_ipv4(&ipaddr->u.ipv6, &v4)) return nullptr;
      // v4 already holds the bytes, so the shared union can be cleared before they are stored in
      // their new place.
      memset(&ipaddr->u, 0, sizeof ipaddr->u.ipv6);
      ipaddr->u.ipv4 = v4;
      ipaddr->flags = OS_IPADDR_FLAG_ADDR | OS_IPADDR_IPV4;
      return &ipaddr->u.ipv4;
    }
    case OS_IPADDR_UNIX: return nullptr;
    default: pl_assert(0); return nullptr;
  }
}

// The reverse of os_ipaddr_ipv4: an IPv4 value is turned into its mapped form in place, and
// os_ipaddr_family reports IPv6 from then on.
os_ipv6 *os_ipaddr_ipv6(os_ipaddr *ipaddr) {
  chk_assert(ipaddr, nullptr);
  if (!has_addr(ipaddr)) return nullptr;
  switch (fam(ipaddr)) {
    case OS_IPADDR_IPV6: return &ipaddr->u.ipv6;
    case OS_IPADDR_IPV4: to_mapped(ipaddr); return &ipaddr->u.ipv6;
    case OS_IPADDR_UNIX: return nullptr;
    default: pl_assert(0); return nullptr;
  }
}

// Converts nothing; other families and a missing address give NULL.
os_unixaddr *os_ipaddr_unix(os_ipaddr *ipaddr) {
  chk_assert(ipaddr, nullptr);
  if (!has_addr(ipaddr) || fam(ipaddr) != OS_IPADDR_UNIX) return nullptr;
  return &ipaddr->u.unixaddr;
}

// A NULL ipv4 drops the address but keeps the family. The port stays in both cases.
void os_ipaddr_ipv4_set(os_ipaddr *ipaddr, const os_ipv4 *ipv4) {
  chk_assert(ipaddr, );
  if (!ipv4) {
    ipaddr->flags &= uint8_t(~OS_IPADDR_FLAG_ADDR);
    return;
  }
  ipaddr->flags = OS_IPADDR_FLAG_ADDR | OS_IPADDR_IPV4;
  ipaddr->u.ipv4 = *ipv4;
}

// NULL is not a way to drop the address here, as it is in os_ipaddr_ipv4_set; it fails the check
// and changes nothing.
void os_ipaddr_ipv6_set(os_ipaddr *ipaddr, const os_ipv6 *ipv6) {
  chk_assert(ipaddr && ipv6, );
  ipaddr->flags = OS_IPADDR_FLAG_ADDR | OS_IPADDR_IPV6;
  ipaddr->u.ipv6 = *ipv6;
}

void os_ipaddr_unix_set(os_ipaddr *ipaddr, const os_unixaddr *unixaddr) {
  chk_assert(ipaddr && unixaddr, );
  ipaddr->flags = OS_IPADDR_FLAG_ADDR | OS_IPADDR_UNIX;
  ipaddr->u.unixaddr = *unixaddr;
}

// Takes over the address and family but not the port. A NULL other drops the address, and one of
// an unknown family changes nothing.
void os_ipaddr_ip_set(os_ipaddr *ipaddr, const os_ipaddr *other) {
  chk_assert(ipaddr, );
  if (!other) {
    ipaddr->flags &= uint8_t(~OS_IPADDR_FLAG_ADDR);
    return;
  }
  switch (fam(other)) {
    case OS_IPADDR_IPV4: ipaddr->u.ipv4 = other->u.ipv4; break;
    case OS_IPADDR_IPV6: ipaddr->u.ipv6 = other->u.ipv6; break;
    case OS_IPADDR_UNIX: ipaddr->u.unixaddr = other->u.unixaddr; break;
    default: return;
  }
  ipaddr->flags = uint8_t(OS_IPADDR_FLAG_ADDR | fam(other));
}

int os_ipaddr_family(const os_ipaddr *ipaddr) {
  chk_assert(ipaddr, 0);
  return fam(ipaddr);
}

// Going from IPv4 to IPv6 converts a held address to its mapped form; without an address only the
// family changes.
void os_ipaddr_family_set(os_ipaddr *ipaddr, int family) {
  chk_assert(ipaddr, );
  int old = fam(ipaddr);
  if (old == OS_IPADDR_IPV4 && family == OS_IPADDR_IPV6) {
    if (has_addr(ipaddr))
      to_mapped(ipaddr);
    else
      ipaddr->flags = OS_IPADDR_IPV6;
    return;
  }
  // Unix addresses have no counterpart in the IP families, so changing between them is treated as
  // a programming error.
  if (family != 0 && old != 0 && old != family && (old == OS_IPADDR_UNIX || family == OS_IPADDR_UNIX))
    pl_assert(0);
  // Family 0 also drops the address flag, leaving only the port.
  if (family == 0) {
    ipaddr->flags = 0;
    return;
  }
  ipaddr->flags = uint8_t((ipaddr->flags & OS_IPADDR_FLAG_ADDR) | (family & 0x7F));
}

uint16_t os_ipaddr_port(const os_ipaddr *ipaddr) {
  chk_assert(ipaddr, 0);
  return ipaddr->port;
}

void os_ipaddr_port_set(os_ipaddr *ipaddr, uint16_t port) {
  chk_assert(ipaddr, );
  ipaddr->port = port;
}

// v is just a scratch target; the answer is whether the parser accepts the text.
bool os_ipaddr_is_ipv4_cstr(const char *cstr) {
  chk_assert(cstr, false);
  os_ipv4 v;
  memset(&v, 0, sizeof v);
  return os_ipv4_cstr_set(&v, cstr);
}

bool os_ipaddr_is_ipv6_cstr(const char *cstr) {
  chk_assert(cstr, false);
  os_ipv6 v;
  memset(&v, 0, sizeof v);
  return os_ipv6_cstr_set(&v, cstr);
}
