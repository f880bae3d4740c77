// IPv4 addresses.
#include "libpal/network/ipv4.h"

#include <stdio.h>
#include <string.h>

#include "libpal/os/os_panic.h"

// Holds IPv4 addresses as four bytes and tests, compares and converts them to and from dotted
// text. The parser gathers its bytes in a local array and hands them out at the end. The network
// comparison runs that parser on its three texts; the other functions work on the bytes directly.
void os_ipv4_clear(os_ipv4 *ipv4) {
  chk_assert(ipv4, );
  memset(ipv4->addr, 0, sizeof ipv4->addr);
}

bool os_ipv4_is_any(const os_ipv4 *ipv4) {
  chk_assert(ipv4, true);
  return !ipv4->addr[0] && !ipv4->addr[1] && !ipv4->addr[2] && !ipv4->addr[3];
}

bool os_ipv4_is_loopback(const os_ipv4 *ipv4) {
  chk_assert(ipv4, false);
  return ipv4->addr[0] == 127 && ipv4->addr[1] == 0 && ipv4->addr[2] == 0 && ipv4->addr[3] == 1;
}

bool os_ipv4_is_equal(const os_ipv4 *a, const os_ipv4 *b) {
  chk_assert(a && b, false);
  return memcmp(a->addr, b->addr, 4) == 0;
}

char *os_ipv4_cstr(const os_ipv4 *ipv4, char *data, size_t maxn) {
  chk_assert(ipv4 && data && maxn >= OS_IPV4_CSTR_MAXN, nullptr);
  snprintf(data, maxn, "%u.%u.%u.%u", ipv4->addr[0], ipv4->addr[1], ipv4->addr[2], ipv4->addr[3]);
  return data;
}

bool os_ipv4_cstr_set(os_ipv4 *out, const char *text) {
  chk_assert(text, false);
  uint8_t bytes[4] = {0, 0, 0, 0};
  unsigned part = 0;
  int parts = 0;
  bool ok = true;
  for (const char *p = text;; p++) {
    char c = *p;
    if (c >= '0' && c <= '9') {
      if (part > 255) { ok = false; break; }
      part = part * 10 + unsigned(c - '0');
      // Checking after each digit keeps part small however long the text is: 256 stops here, as 25
      // * 10 + 6.
      if (part > 255) { ok = false; break; }
    } else if (c == '.' || c == '\0') {
      if (part > 255 || parts >= 4) { ok = false; break; }
      bytes[parts++] = uint8_t(part);
      part = 0;
      if (c == '\0') break;
    } else {
      ok = false;
      break;
    }
  }
  if (ok && parts != 4) ok = false;
  if (out) memcpy(out->addr, bytes, 4);
  return ok;
}

int os_ipv4_cstr_same_net(const char *a, const char *mask, const char *b) {
  os_ipv4 va, vm, vb;
  if (!a || !mask || !b) return -1;
  if (!os_ipv4_cstr_set(&va, a) || !os_ipv4_cstr_set(&vm, mask) || !os_ipv4_cstr_set(&vb, b)) return -1;
  for (int i = 0; i < 4; i++)
    if ((va.addr[i] & vm.addr[i]) != (vb.addr[i] & vm.addr[i])) return 0;
  return 1;
}
