// Address value <-> struct sockaddr.
#include "libpal/os/sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "libpal/os/os_panic.h"

// Converts addresses in both directions by switching on the family. Each function zeroes its
// output first, so fields it leaves alone read as zero, and returns 0 for a family it does not
// handle. Ports are in host order in os_ipaddr and in network order in the system bytes.
static_assert(sizeof(sockaddr_storage) >= sizeof(os_sockaddr), "os_sockaddr fits the system storage");
static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28 && sizeof(sockaddr_un) == 110,
              "system address sizes");

namespace {

// A link-local address is ambiguous without its interface, so the scope id is carried for these
// addresses alone.
bool scoped(const os_ipv6 *v) { return os_ipv6_is_linklocal(v) || os_ipv6_is_mc_linklocal(v); }

}  // namespace

int os_sockaddr_load(os_sockaddr *saddr, const os_ipaddr *ipaddr) {
  chk_assert(saddr && ipaddr, 0);
  memset(saddr->data, 0, sizeof saddr->data);
  // An empty address keeps the zero bytes, which the system reads as the wildcard address; the
  // port is still set.
  bool set = !os_ipaddr_is_empty(ipaddr);
  switch (os_ipaddr_family(ipaddr)) {
    case OS_IPADDR_IPV4: {
      auto *a = reinterpret_cast<sockaddr_in *>(saddr->data);
      a->sin_family = AF_INET;
      if (set) memcpy(&a->sin_addr, ipaddr->u.ipv4.addr, 4);
      a->sin_port = htons(ipaddr->port);
      return int(sizeof *a);
    }
    case OS_IPADDR_IPV6: {
      auto *a = reinterpret_cast<sockaddr_in6 *>(saddr->data);
      a->sin6_family = AF_INET6;
      if (set) memcpy(&a->sin6_addr, ipaddr->u.ipv6.addr, 16);
      a->sin6_port = htons(ipaddr->port);
      if (set && scoped(&ipaddr->u.ipv6)) a->sin6_scope_id = ipaddr->u.ipv6.scope_id;
      return int(sizeof *a);
    }
    case OS_IPADDR_UNIX: {
      auto *addru = reinterpret_cast<sockaddr_un *>(saddr->data);
      addru->sun_family = AF_UNIX;
      const os_unixaddr *u = &ipaddr->u.unixaddr;
      size_t n = strnlen(u->path, sizeof u->path);
      if (u->abstract) {
        // The zero byte at index 0 marks an abstract name, so the name starts at index 1 and may
        // have at most 106 bytes.
        chk_assert(n < sizeof(addru->sun_path) - 1, 0);
        memcpy(addru->sun_path + 1, u->path, n);
      } else {
        chk_assert(n < sizeof(addru->sun_path), 0);
        memcpy(addru->sun_path, u->path, n);
      }
      // Linux counts trailing zeros as part of an abstract name, so both ends must pass this same
      // full length to meet.
      return int(sizeof *addru);
    }
    default:
      return 0;
  }
}

int os_sockaddr_save(os_ipaddr *ipaddr, const os_sockaddr *saddr) {
  chk_assert(ipaddr && saddr, 0);
  memset(ipaddr, 0, sizeof *ipaddr);
  sa_family_t family;
  // The family sits at the same offset in all three structs, so it can be read before the struct
  // is chosen.
  memcpy(&family, saddr->data + offsetof(sockaddr, sa_family), sizeof family);
  switch (family) {
    case AF_INET: {
      sockaddr_in a;
      memcpy(&a, saddr->data, sizeof a);
      ipaddr->flags = OS_IPADDR_FLAG_ADDR | OS_IPADDR_IPV4;
      memcpy(ipaddr->u.ipv4.addr, &a.sin_addr, 4);
      ipaddr->port = ntohs(a.sin_port);
      return int(sizeof a);
    }
    case AF_INET6: {
      sockaddr_in6 a;
      memcpy(&a, saddr->data, sizeof a);
      ipaddr->flags = OS_IPADDR_FLAG_ADDR | OS_IPADDR_IPV6;
      ipaddr->port = ntohs(a.sin6_port);
      memcpy(ipaddr->u.ipv6.addr, &a.sin6_addr, 16);
      // The address must already be copied, since scoped() looks at it.
      ipaddr->u.ipv6.scope_id = scoped(&ipaddr->u.ipv6) ? a.sin6_scope_id : 0;
      return int(sizeof a);
    }
    case AF_UNIX: {
      sockaddr_un addru;
      memcpy(&addru, saddr->data, sizeof addru);
      os_unixaddr *u = &ipaddr->u.unixaddr;
      // An all-zero path also lands here and gives an abstract address with an empty name.
      if (addru.sun_path[0] == '\0') {
        size_t n = strnlen(addru.sun_path + 1, sizeof(addru.sun_path) - 1);
        chk_assert(n < sizeof(addru.sun_path) - 1, 0);
        u->abstract = 1;
        memcpy(u->path, addru.sun_path + 1, n);
      } else {
        size_t n = strnlen(addru.sun_path, sizeof(addru.sun_path));
        chk_assert(n < sizeof(addru.sun_path), 0);
        memcpy(u->path, addru.sun_path, n);
      }
      // Set last, so a path that fails its check leaves no flags behind.
      ipaddr->flags = OS_IPADDR_FLAG_ADDR | OS_IPADDR_UNIX;
      return int(sizeof addru);
    }
    default:
      return 0;
  }
}
