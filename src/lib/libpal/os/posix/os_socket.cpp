// Sockets over the POSIX calls.
#include "libpal/os/posix/os_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "libpal/comm/posix/verror.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/sockaddr.h"

namespace {

// Wraps the system socket calls behind a handle that is the descriptor plus 1, so that 0 can mean
// no socket. Sockets are created, paired and accepted in non-blocking mode, and the transfer calls
// therefore report "nothing possible now" as 0 and real errors as -1. Addresses cross the border
// through os_sockaddr, loaded before a call and saved after it. The vector calls first translate
// the caller's piece list into the system's iovec form.
int sock_type(int kind) {
  switch ((kind >> 8) & 0xFF) {
    case 1: return SOCK_STREAM;
    case 2: return SOCK_DGRAM;
    case 3: return SOCK_RAW;
    default: return -1;
  }
}

// The low byte of kind picks the protocol and the next byte the socket type: 0x0101 is a TCP
// stream, 0x0202 a UDP datagram socket. Value 3 depends on the family, as ICMP has a separate
// protocol number for IPv6.
int os_socket_proto(int kind, int family) {
  switch (kind & 0xFF) {
    case 1: return IPPROTO_TCP;
    case 2: return IPPROTO_UDP;
    case 3:
      if (family == OS_IPADDR_IPV4) return IPPROTO_ICMP;
      if (family == OS_IPADDR_IPV6) return IPPROTO_ICMPV6;
      pl_assert(0);
      return -1;
    default: return -1;
  }
}

bool set_nonblock(int fd, bool nonblock) {
  // The current flags are read first because F_SETFL replaces the whole set.
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return false;
  fl = nonblock ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, fl) == 0;
}

bool setopt_int(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool getopt_int(int fd, int level, int name, int *value) {
  socklen_t len = sizeof *value;
  return getsockopt(fd, level, name, value, &len) == 0;
}

// Must run before anything else can change errno. A 0 can also come straight from the system call,
// as at the end of a stream, so the count alone does not tell that from a call to repeat.
ssize_t fold(ssize_t r) {
  if (r >= 0) return r;
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  return -1;
}

// The iovec array of a piece list; pieces are few, so a small stack array
// covers the usual case.
struct iov_list {
  iovec small[16];
  iovec *v = small;
  explicit iov_list(const os_socket_iov *list, size_t size) {
    // Up to 16 pieces use the array inside the object; 17 or more go to the heap and are released
    // by the destructor.
    if (size > 16) v = new iovec[size];
    // Just pointers and lengths are copied, so the caller's buffers must stay valid until the
    // system call returns.
    for (size_t i = 0; i < size; i++) v[i] = {list[i].data, list[i].len};
  }
  ~iov_list() {
    if (v != small) delete[] v;
  }
  // A copy would point into the other object's small array or free the same heap block twice, so
  // copying is ruled out.
  iov_list(const iov_list &) = delete;
  iov_list &operator=(const iov_list &) = delete;
};

const char *err_text() { return os_errno_text(errno); }

}  // namespace

os_socket os_socket_init(int type, int family) {
  chk_assert(type, 0);
  const int kind = type;
  int t = sock_type(kind);
  int sys_family, p;
  if (family == OS_IPADDR_UNIX) {
    sys_family = AF_UNIX;
    // Local sockets take protocol 0, so the low byte of type has no say here.
    p = 0;
  } else {
    // A family other than local or IPv6 is treated as IPv4.
    sys_family = family == OS_IPADDR_IPV6 ? AF_INET6 : AF_INET;
    p = os_socket_proto(kind, family == OS_IPADDR_IPV6 ? OS_IPADDR_IPV6 : OS_IPADDR_IPV4);
  }
  chk_assert(t >= 0 && p >= 0, 0);
  int fd = socket(sys_family, t | SOCK_CLOEXEC, p);
  chk_assert(fd >= 0, 0);
  set_nonblock(fd, true);
  return fd + 1;
}

bool os_socket_pair(int type, os_socket pair[2]) {
  chk_assert(type && pair, false);
  int t = sock_type(type);
  // Just the type byte matters for a pair, since both ends are local sockets.
  chk_assert(t >= 0, false);
  int fds[2];
  if (socketpair(AF_UNIX, t | SOCK_CLOEXEC, 0, fds) != 0) return false;
  set_nonblock(fds[0], true);
  set_nonblock(fds[1], true);
  pair[0] = fds[0] + 1;
  pair[1] = fds[1] + 1;
  return true;
}

bool os_socket_ctrl(os_socket sock, int code, unsigned long arg) {
  chk_assert(sock, false);
  int fd = sock - 1;
  // Setters take the value in arg itself, while getters take a pointer in it and store their
  // answer there.
  int v = int(arg);
  switch (code) {
    case OS_SOCKET_CTRL_SET_BLOCK:
      // Looks at the low byte alone: 0 makes the socket non-blocking, anything else blocking.
      return set_nonblock(fd, (arg & 0xFF) == 0);
    case OS_SOCKET_CTRL_GET_BLOCK: {
      auto *pis_block = reinterpret_cast<unsigned char *>(arg);
      chk_assert(pis_block, false);
      int fl = fcntl(fd, F_GETFL);
      if (fl < 0) return false;
      *pis_block = (fl & O_NONBLOCK) ? 0 : 1;
      return true;
    }
    case OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE:
      // Linux doubles the requested size for its own bookkeeping, so setting 65536 reads back as
      // 131072 if the system limit allows it.
      return setopt_int(fd, SOL_SOCKET, SO_RCVBUF, v);
    case OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE: {
      auto *pbuff_size = reinterpret_cast<int *>(arg);
      chk_assert(pbuff_size, false);
      return getopt_int(fd, SOL_SOCKET, SO_RCVBUF, pbuff_size);
    }
    case OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE:
      return setopt_int(fd, SOL_SOCKET, SO_SNDBUF, v);
    case OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE: {
      auto *pbuff_size = reinterpret_cast<int *>(arg);
      chk_assert(pbuff_size, false);
      return getopt_int(fd, SOL_SOCKET, SO_SNDBUF, pbuff_size);
    }
    case OS_SOCKET_CTRL_SET_TCP_NODELAY:
      return setopt_int(fd, IPPROTO_TCP, TCP_NODELAY, v ? 1 : 0);
    case OS_SOCKET_CTRL_GET_TCP_NODELAY: {
      auto *penable = reinterpret_cast<unsigned char *>(arg);
      chk_assert(penable, false);
      int on = 0;
      if (!getopt_int(fd, IPPROTO_TCP, TCP_NODELAY, &on)) {
        *penable = 0;
        return false;
      }
      *penable = on ? 1 : 0;
      return true;
    }
    case OS_SOCKET_CTRL_SET_KEEPINTVL:
      return setopt_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, v);
    case OS_SOCKET_CTRL_SET_KEEPALIVE:
      return setopt_int(fd, SOL_SOCKET, SO_KEEPALIVE, v ? 1 : 0);
    case OS_SOCKET_CTRL_SET_SOL_OPT_4000:
      // No socket-level option 0x4000 exists on Linux.
      return false;
    case OS_SOCKET_CTRL_SET_KEEPIDLE:
      return setopt_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, v);
    case OS_SOCKET_CTRL_SET_KEEPCNT:
      return setopt_int(fd, IPPROTO_TCP, TCP_KEEPCNT, v);
    case OS_SOCKET_CTRL_ADD_MEMBERSHIP: {
      const char *group = reinterpret_cast<const char *>(arg);
      chk_assert(group, false);
      ip_mreq m{};
      // The group must be an IPv4 address in dotted text. INADDR_ANY below leaves the choice of
      // interface to the system.
      if (inet_pton(AF_INET, group, &m.imr_multiaddr) != 1) return false;
      m.imr_interface.s_addr = htonl(INADDR_ANY);
      return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    }
    default:
      PAL_LOG(LOG2_ERR, "unknown socket ctrl: %lu\n", static_cast<unsigned long>(code));
      return false;
  }
}

int os_socket_connect(os_socket sock, const os_ipaddr *addr) {
  chk_assert(sock && addr, -1);
  chk_assert(!os_ipaddr_is_empty(addr), -1);
  os_sockaddr sa;
  int len = os_sockaddr_load(&sa, addr);
  if (!len) return -1;
  // The result is 1 when connected, 0 while the attempt is under way and -1 on failure.
  if (connect(sock - 1, reinterpret_cast<const sockaddr *>(sa.data), socklen_t(len)) == 0) return 1;
  switch (errno) {
    // Calling again after a 0 is how a caller polls: the repeated connect reports EALREADY until
    // the link stands, then success or EISCONN.
    case EISCONN: return 1;
    case EINTR:
    case EINPROGRESS:
    case EALREADY:
    case EAGAIN: return 0;
    default: return -1;
  }
}

// Has to be called before os_socket_bind to affect that bind. Each option is tried on its own and
// a failure is just logged.
void os_socket_reuse_addr_port(os_socket sock) {
  chk_assert(sock, );
  if (!setopt_int(sock - 1, SOL_SOCKET, SO_REUSEADDR, 1)) PAL_LOG(LOG2_DBG, "reuseaddr: error: %s\n", err_text());
  if (!setopt_int(sock - 1, SOL_SOCKET, SO_REUSEPORT, 1)) PAL_LOG(LOG2_DBG, "reuseport: error: %s\n", err_text());
}

bool os_socket_bind(os_socket sock, const os_ipaddr *addr) {
  chk_assert(sock && addr, false);
  os_sockaddr sa;
  int len = os_sockaddr_load(&sa, addr);
  if (!len) return false;
  // Limiting the socket to IPv6 leaves the same port free for a separate IPv4 socket. A failure
  // here does not stop the bind.
  if (os_ipaddr_family(addr) == OS_IPADDR_IPV6 && !setopt_int(sock - 1, IPPROTO_IPV6, IPV6_V6ONLY, 1))
    PAL_LOG(LOG2_DBG, "set only ipv6 error: %s\n", err_text());
  return bind(sock - 1, reinterpret_cast<const sockaddr *>(sa.data), socklen_t(len)) == 0;
}

bool os_socket_listen(os_socket sock, int backlog) {
  chk_assert(sock, false);
  return listen(sock - 1, backlog) == 0;
}

os_socket os_socket_accept(os_socket sock, os_ipaddr *addr) {
  chk_assert(sock, 0);
  os_sockaddr sa;
  socklen_t len = sizeof sa.data;
  int fd = accept4(sock - 1, reinterpret_cast<sockaddr *>(sa.data), &len, SOCK_CLOEXEC);
  // Descriptor 0 is not handed out but closed and reported like a failure. The result 0 also
  // covers the ordinary case that no connection is waiting.
  if (fd < 1) {
    if (fd == 0) close(fd);
    return 0;
  }
  // On Linux an accepted socket does not inherit non-blocking mode from the listener, so it is set
  // again.
  set_nonblock(fd, true);
  // The result is ignored because a local socket has no such option.
  setopt_int(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  if (addr) os_sockaddr_save(addr, &sa);
  return fd + 1;
}

static bool name_of(os_socket sock, os_ipaddr *addr, bool peer) {
  chk_assert(sock, false);
  os_sockaddr sa;
  memset(&sa, 0, sizeof sa);
  socklen_t len = sizeof sa.data;
  int r = peer ? getpeername(sock - 1, reinterpret_cast<sockaddr *>(sa.data), &len)
               : getsockname(sock - 1, reinterpret_cast<sockaddr *>(sa.data), &len);
  if (r != 0) return false;
  // With a null addr the call just tests the socket; for the peer this tells whether it is
  // connected.
  if (addr && !os_sockaddr_save(addr, &sa)) return false;
  return true;
}

bool os_socket_local(os_socket sock, os_ipaddr *addr) { return name_of(sock, addr, false); }
bool os_socket_peer(os_socket sock, os_ipaddr *addr) { return name_of(sock, addr, true); }

bool os_socket_kill(os_socket sock, int how) {
  chk_assert(sock, false);
  // 0 stops receiving, 1 stops sending and any other value stops both. The descriptor stays open
  // until os_socket_exit.
  int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
  if (shutdown(sock - 1, h) != 0) {
    PAL_LOG(LOG2_VERB, "kill: %p failed, eno: %d error: %s\n", reinterpret_cast<void *>(intptr_t(sock)), errno,
            err_text());
    return false;
  }
  return true;
}

bool os_socket_exit(os_socket sock) {
  chk_assert(sock, false);
  if (close(sock - 1) != 0) {
    PAL_LOG(LOG2_ERR, "close: %p failed, errno: %d\n", reinterpret_cast<void *>(intptr_t(sock)), errno);
    return false;
  }
  return true;
}

ssize_t os_socket_recv(os_socket sock, void *data, size_t len) {
  chk_assert(sock && data, -1);
  // An empty request returns without a system call, so it tells nothing about the state of the
  // socket.
  if (!len) return 0;
  return fold(recv(sock - 1, data, len, 0));
}

ssize_t os_socket_send(os_socket sock, const void *data, size_t len) {
  chk_assert(sock && data, -1);
  if (!len) return 0;
  // MSG_NOSIGNAL turns a write to a closed peer into an error, seen here as -1, instead of a
  // SIGPIPE that would end the process. The count may be smaller than len.
  return fold(send(sock - 1, data, len, MSG_NOSIGNAL));
}

ssize_t os_socket_urecv(os_socket sock, os_ipaddr *from, void *data, size_t len) {
  chk_assert(sock && data, -1);
  if (!len) return 0;
  os_sockaddr sa;
  socklen_t slen = sizeof sa.data;
  // For datagrams one call takes one message, and what does not fit in len is lost.
  ssize_t r = recvfrom(sock - 1, data, len, 0, reinterpret_cast<sockaddr *>(sa.data), &slen);
  // Saving the address before fold is harmless: it happens on success alone, when fold does not
  // look at errno.
  if (r >= 0 && from) os_sockaddr_save(from, &sa);
  return fold(r);
}

ssize_t os_socket_usend(os_socket sock, const os_ipaddr *addr, const void *data, size_t len) {
  chk_assert(sock && addr && data, -1);
  chk_assert(!os_ipaddr_is_empty(addr), -1);
  if (!len) return 0;
  os_sockaddr sa;
  int slen = os_sockaddr_load(&sa, addr);
  if (!slen) return -1;
  return fold(sendto(sock - 1, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(sa.data),
                     socklen_t(slen)));
}

ssize_t os_socket_recvv(os_socket sock, const os_socket_iov *list, size_t size) {
  chk_assert(sock && list && size, -1);
  iov_list v(list, size);
  msghdr m{};
  m.msg_iov = v.v;
  m.msg_iovlen = size;
  // The pieces are filled in list order: 10 bytes received into pieces of 4 and 8 put 4 in the
  // first and 6 in the second.
  return fold(recvmsg(sock - 1, &m, 0));
}

ssize_t os_socket_sendv(os_socket sock, const os_socket_iov *list, size_t size) {
  chk_assert(sock && list && size, -1);
  iov_list v(list, size);
  msghdr m{};
  m.msg_iov = v.v;
  m.msg_iovlen = size;
  return fold(sendmsg(sock - 1, &m, MSG_NOSIGNAL));
}

ssize_t os_socket_urecvv(os_socket sock, os_ipaddr *from, const os_socket_iov *list, size_t size) {
  chk_assert(sock && list && size, -1);
  iov_list v(list, size);
  os_sockaddr sa;
  memset(&sa, 0, sizeof sa);
  msghdr m{};
  m.msg_name = sa.data;
  m.msg_namelen = sizeof sa.data;
  m.msg_iov = v.v;
  m.msg_iovlen = size;
  ssize_t r = recvmsg(sock - 1, &m, 0);
  // The sender is stored only after a successful receive, so from keeps its old value otherwise.
  if (r >= 0 && from) os_sockaddr_save(from, &sa);
  return fold(r);
}

ssize_t os_socket_usendv(os_socket sock, const os_ipaddr *addr, const os_socket_iov *list, size_t size) {
  chk_assert(sock && addr && list && size, -1);
  chk_assert(!os_ipaddr_is_empty(addr), -1);
  iov_list v(list, size);
  os_sockaddr sa;
  int slen = os_sockaddr_load(&sa, addr);
  if (!slen) return -1;
  msghdr m{};
  m.msg_name = sa.data;
  // The length from os_sockaddr_load is passed, not the buffer size, because it has to fit the
  // address family.
  m.msg_namelen = socklen_t(slen);
  m.msg_iov = v.v;
  m.msg_iovlen = size;
  return fold(sendmsg(sock - 1, &m, MSG_NOSIGNAL));
}
