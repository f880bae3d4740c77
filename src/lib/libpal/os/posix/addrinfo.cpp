// Name resolution through the system resolver.
#include "libpal/os/posix/addrinfo.h"

#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "libpal/os/os_panic.h"
#include "libpal/os/sockaddr.h"

// Turns a host name into an address value and back again through getaddrinfo and getnameinfo. An
// os_sockaddr is the bridge in both directions, filled from the resolver's first answer on the way
// in and from the caller's address on the way out.
bool os_addrinfo_addr(const char *name, os_ipaddr *addr) {
  chk_assert(name && addr, false);
  addrinfo hints{};
  int family = os_ipaddr_family(addr);
  hints.ai_family = family == OS_IPADDR_IPV4 ? AF_INET : family == OS_IPADDR_IPV6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  char service[16];
  uint16_t port = os_ipaddr_port(addr);
  if (port) snprintf(service, sizeof service, "%u", port);
  addrinfo *answer = nullptr;
  if (getaddrinfo(name, port ? service : nullptr, &hints, &answer) != 0 || !answer) return false;
  bool ok = false;
  if (!answer->ai_addr) {
    freeaddrinfo(answer);
    answer = nullptr;
    chk_assert(answer && answer->ai_addr, false);
  }
  os_sockaddr sa;
  memset(&sa, 0, sizeof sa);
  // An answer longer than the local buffer is cut to fit, and a shorter one leaves zeros behind
  // it.
  size_t n = answer->ai_addrlen < sizeof sa.data ? answer->ai_addrlen : sizeof sa.data;
  memcpy(sa.data, answer->ai_addr, n);
  ok = os_sockaddr_save(addr, &sa) != 0;
  freeaddrinfo(answer);
  return ok;
}

char *os_addrinfo_name(const os_ipaddr *addr, char *name, size_t maxn) {
  chk_assert(addr && name && maxn, nullptr);
  os_sockaddr sa;
  int saddrlen = os_sockaddr_load(&sa, addr);
  chk_assert(saddrlen, nullptr);
  // NI_NAMEREQD makes an address without a host name fail instead of coming back as numeric text.
  if (getnameinfo(reinterpret_cast<const sockaddr *>(sa.data), socklen_t(saddrlen), name, socklen_t(maxn),
                  nullptr, 0, NI_NAMEREQD) != 0)
    return nullptr;
  return name;
}
