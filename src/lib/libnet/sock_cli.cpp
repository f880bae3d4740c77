// TCP connect with a timeout and stop checks, UDP open, thin socket wrappers.
#include "libnet/sock_cli.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "libnet/sock_proxy.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/pl_env.h"
#include "libpal/os/posix/addrinfo.h"
#include "libpal/os/socket_select.h"
#include "liblog/log2.h"

// A TCP connect either hands the target to the proxy code or resolves the host, creates and tunes
// a socket, and runs the connect loop on it. The loop alternates connect calls with short waits so
// that it can check the time limit and the owner's stop context. UDP sockets share the resolving
// step but connect in one call. Functions that open a socket return a handle the caller must
// close, or 0 after putting the cause in errp; sockets that fail to connect are closed here.
#define NET_LOG(level, ...) LOG2_PRINTF((level), "net", __VA_ARGS__)

namespace {

constexpr int kConnectSliceMs = 200;

void set_os_err(errp_t *errp, int eno, const char *what) {
  verr_t code = eno ? os_verr_get(eno) : VERR_NET_IO_ERROR;
  ERRP_SET(errp, code ? code : VERR_NET_IO_ERROR, "%s%s", what, os_errno_text(eno));
}

bool resolve(const char *host, int port, int kind_family, os_ipaddr *addr, errp_t *errp) {
  memset(addr, 0, sizeof *addr);
  os_ipaddr_family_set(addr, kind_family);
  os_ipaddr_port_set(addr, uint16_t(port));
  if (!os_addrinfo_addr(host, addr)) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "addrinfo_addr %s failed", host);
    return false;
  }
  // Set again after the lookup, so the port is right whatever the lookup wrote into addr.
  os_ipaddr_port_set(addr, uint16_t(port));
  return true;
}

// The connect loop of one socket: 0 connected, -1 failed (errp set).
int sock_connect_imp(os_socket sock, const os_ipaddr *addr, net_open_opts *opts, errp_t *errp) {
  char text[OS_IPADDR_CSTR_MAXN];
  os_ipaddr_cstr(addr, text, sizeof text);
  if (opts && opts->single_attempt) {
    // A blocking connect, still bounded by the connect timeout.
    int ms = opts->connect_timeout_ms > 0 ? opts->connect_timeout_ms : 6000;
    // The limit is split into seconds and microseconds: 2500 ms gives 2 and 500000. On Linux the
    // send timeout also bounds a blocking connect, which then fails with EINPROGRESS.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    // A handle is the descriptor plus one, so that 0 can mean no socket; handle 6 is descriptor 5.
    setsockopt(sock - 1, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_BLOCK, 1);
    errno = 0;
    int r = os_socket_connect(sock, addr);
    // Saved at once, because the calls that restore the socket may overwrite errno.
    int eno = errno;
    // Non-blocking mode comes back and the send timeout goes, whether or not the connect worked;
    // the read and write loops rely on calls that return at once.
    os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_BLOCK, 0);
    timeval none{0, 0};
    setsockopt(sock - 1, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    if (r == 1) return 0;
    if (eno == EINPROGRESS || eno == EAGAIN) {
      ERRP_SET(errp, VERR_TIMEOUT, "connection timeout");
      return -1;
    }
    set_os_err(errp, eno, "");
    return -1;
  }
  int timeout = opts ? opts->connect_timeout_ms : 6000;
  uint64_t start = os_clock_ms();
  for (;;) {
    errno = 0;
    // 1 means connected, a negative result failed, and 0 still in progress. Calling again after
    // the wait is how the loop learns the outcome.
    int r = os_socket_connect(sock, addr);
    if (r == 1) return 0;
    int eno = errno;
    if (r < 0) {
      NET_LOG(LOG2_DBG, "os_socket_connect %s error: %s\n", text, os_errno_text(eno));
      set_os_err(errp, eno, "");
      return -1;
    }
    // The time is checked before each wait, and the slice is not shortened to fit. A limit of 500
    // ms is checked at about 0, 200, 400 and 600 ms, so it ends near 600. A limit of 0 allows a
    // single try.
    if (os_clock_ms() - start >= uint64_t(timeout > 0 ? timeout : 0)) {
      ERRP_SET(errp, VERR_TIMEOUT, "connection timeout");
      return -1;
    }
    if (opts && net_abort_requested(opts->abort, timeout)) {
      ERRP_SET(errp, VERR_CANCELLED, "connection aborted");
      return -1;
    }
    int w = os_socket_wait_impl(sock, OS_SOCKET_WAIT_WRITE, kConnectSliceMs);
    if (w < 0) {
      eno = errno;
      verr_t code = os_verr_get(eno);
      if (code == VERR_NET_CONNECTION_REFUSED) {
        ERRP_SET(errp, VERR_NET_CONNECTION_REFUSED, "connection refused");
        return -1;
      }
      NET_LOG(LOG2_DBG, "os_socket_wait %s error: %s\n", text, os_errno_text(eno));
      set_os_err(errp, eno, "");
      return -1;
    }
  }
}

}  // namespace

os_socket sock_tcp_connect(const char *host, int port, net_open_opts *opts, errp_t *errp) {
  if (!host || !*host) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "no host to connect to");
    return 0;
  }
  // This comes before resolving, so the target's name goes to the proxy code unresolved.
  if (opts && opts->proxy.type != PROXY_TYPE_NONE) return proxy_tcp_connect(host, port, opts, errp);
  os_ipaddr addr;
  if (!resolve(host, port, OS_IPADDR_NONE, &addr, errp)) return 0;
  os_socket sock = os_socket_init(OS_SOCKET_TCP, os_ipaddr_family(&addr));
  if (!sock) {
    int eno = errno;
    NET_LOG(LOG2_ERR, "sock_tcp_init: os_socket_init failed: %s\n", os_errno_text(eno));
    set_os_err(errp, eno, "os_socket_init failed: ");
    return 0;
  }
  // The buffer sizes are set before connecting because TCP settles its window scaling in the
  // handshake. A refused size, like a refused TCP_NODELAY, costs only a warning.
  if (opts && opts->sock_buf_size > 0) {
    if (!os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, unsigned(opts->sock_buf_size)))
      NET_LOG(LOG2_WARN, "OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", opts->sock_buf_size);
    if (!os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, unsigned(opts->sock_buf_size)))
      NET_LOG(LOG2_WARN, "OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", opts->sock_buf_size);
  }
  if (!os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1))
    NET_LOG(LOG2_WARN, "OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
  if (sock_connect_imp(sock, &addr, opts, errp) != 0) {
    sock_close(sock);
    return 0;
  }
  return sock;
}

os_socket sock_udp_open(const char *host, int port, errp_t *errp) {
  if (!host) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "no host");
    return 0;
  }
  os_ipaddr addr;
  if (!resolve(host, port, OS_IPADDR_NONE, &addr, errp)) return 0;
  os_socket sock = os_socket_init(OS_SOCKET_UDP, os_ipaddr_family(&addr));
  if (!sock) {
    set_os_err(errp, errno, "os_socket_init failed: ");
    return 0;
  }
  // Connecting a UDP socket exchanges no packets: it fixes the peer, so plain send and receive
  // work without an address. Success therefore does not show that anyone is listening.
  if (os_socket_connect(sock, &addr) != 1) {
    set_os_err(errp, errno, "");
    sock_close(sock);
    return 0;
  }
  return sock;
}

int sock_shutdown(os_socket sock, int how) { return os_socket_kill(sock, how) ? 0 : -1; }

// Ignores 0, so the result of a failed open may be passed in. Both directions are shut down before
// the handle is released, and it must not be used afterwards.
void sock_close(os_socket sock) {
  if (!sock) return;
  os_socket_kill(sock, 2);
  os_socket_exit(sock);
}

// The platform's results pass through unchanged: 0 may mean that the call would have to wait, so
// callers need errno to tell.
ssize_t sock_send(os_socket sock, const void *buf, size_t n) { return os_socket_send(sock, buf, n); }
ssize_t sock_recv(os_socket sock, void *buf, size_t n) { return os_socket_recv(sock, buf, n); }
ssize_t sock_urecv(os_socket sock, os_ipaddr *from, void *buf, size_t n) {
  return os_socket_urecv(sock, from, buf, n);
}
ssize_t sock_usend(os_socket sock, const os_ipaddr *to, const void *buf, size_t n) {
  return os_socket_usend(sock, to, buf, n);
}
