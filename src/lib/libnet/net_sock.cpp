// Socket loops: exactly n bytes, in waits sliced short enough that a stop
// request or the timeout is seen promptly.
#include "libnet/net_sock.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include "libnet/sock_cli.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/pl_env.h"
#include "libpal/os/socket_select.h"
#include "liblog/log2.h"

// Both loops try the transfer first and wait only when the socket has nothing to give or take.
// After each wait they compare the time since entry with the connection's timeout, so the limit
// covers the whole call and not each chunk. A timeout returns the short count, while a socket
// error or a stop returns -1 and the count is lost. A peer's close found while reading is kept in
// the connection and makes later reads and writes fail at once. The standard streams bypass all
// this and simply block.
#define NET_LOG(level, ...) LOG2_PRINTF((level), "net", __VA_ARGS__)

namespace {

constexpr int kReadSliceMs = 300;
constexpr int kWriteSliceMs = 500;

// stop is a plain int that another thread may set, hence the atomic access. Relaxed order is
// enough, as no other data is read on the strength of the flag.
bool conn_stopped(net_conn *nc) { return std::atomic_ref<int>(nc->stop).load(std::memory_order_relaxed) != 0; }

void set_os_err(net_conn *nc, int eno) {
  // An errno of 0, or one that maps to 0, still has to be recorded as an error, so both fall back
  // to VERR_NET_IO_ERROR.
  verr_t code = eno ? os_verr_get(eno) : VERR_NET_IO_ERROR;
  ERRP_SET(&nc->err, code ? code : VERR_NET_IO_ERROR, "%s", os_errno_text(eno));
}

int stdin_read(void *buf, int n) {
  size_t got = fread(buf, 1, size_t(n), stdin);
  return int(got);
}

}  // namespace

int net_sock_read(net_conn *nc, void *buf, int n) {
  if (nc->type == NET_STDIO_TYPE) return stdin_read(buf, n);
  if (n < 0) return -1;
  if (nc->peer_closed) {
    ERRP_SET(&nc->err, NET_ERR_PEER_CLOSED, "peer closed the connection");
    return -1;
  }
  os_socket sock = net_conn_sock(nc);
  char *p = static_cast<char *>(buf);
  int got = 0;
  uint64_t start = os_clock_ms();
  while (got < n) {
    // A result of 0 means either a close or no data yet, and only errno tells which. A stale value
    // from an earlier call would hide a close, so it is cleared before each try.
    errno = 0;
    ssize_t r = os_socket_recv(sock, p + got, size_t(n - got));
    if (r > 0) {
      got += int(r);
      continue;
    }
    int eno = errno;
    if (r < 0) {
      set_os_err(nc, eno);
      NET_LOG(LOG2_VERB, "socket_recv error [%d] [%s]\n", eno, os_errno_text(eno));
      return -1;
    }
    // recv gave 0 with no error: the peer has closed the connection.
    if (eno == 0) {
      nc->peer_closed = 1;
      ERRP_SET(&nc->err, NET_ERR_PEER_CLOSED, "peer closed the connection");
      // Bytes already received are still delivered; the next read ends with -1 through
      // peer_closed.
      return got;
    }
    if (conn_stopped(nc) || net_abort_requested(nc->abort, nc->timeout_ms)) {
      ERRP_SET(&nc->err, VERR_OPERATION_CANCELLED, NULL);
      return -1;
    }
    // The slice bounds how late a stop is noticed. With a timeout of 1000 ms the checks fall at
    // about 300, 600, 900 and 1200 ms, so the call ends near 1200.
    int slice = nc->timeout_ms < kReadSliceMs ? nc->timeout_ms : kReadSliceMs;
    if (slice < 0) slice = 0;
    int w = os_socket_wait_impl(sock, OS_SOCKET_WAIT_READ, slice);
    if (w < 0) {
      eno = errno;
      set_os_err(nc, eno);
      NET_LOG(LOG2_VERB, "socket_wait error [%d] [%s]\n", eno, os_errno_text(eno));
      return got;
    }
    if (os_clock_ms() - start >= uint64_t(nc->timeout_ms > 0 ? nc->timeout_ms : 0)) {
      ERRP_SET(&nc->err, VERR_TIMEOUT, NULL);
      return got;
    }
  }
  return n;
}

int net_sock_write(net_conn *nc, const void *buf, int n) {
  if (nc->type == NET_STDIO_TYPE) {
    size_t put = fwrite(buf, 1, size_t(n), stdout);
    fflush(stdout);
    return int(put);
  }
  if (n < 0) return -1;
  if (nc->peer_closed) {
    ERRP_SET(&nc->err, NET_ERR_PEER_CLOSED, "peer closed the connection");
    return -1;
  }
  os_socket sock = net_conn_sock(nc);
  const char *p = static_cast<const char *>(buf);
  int put = 0;
  uint64_t start = os_clock_ms();
  while (put < n) {
    errno = 0;
    ssize_t r = os_socket_send(sock, p + put, size_t(n - put));
    if (r > 0) {
      put += int(r);
      continue;
    }
    int eno = errno;
    if (r < 0) {
      set_os_err(nc, eno);
      NET_LOG(LOG2_VERB, "socket_send error [%d] [%s]\n", eno, os_errno_text(eno));
      return -1;
    }
    if (conn_stopped(nc)) {
      ERRP_SET(&nc->err, VERR_OPERATION_CANCELLED, NULL);
      return -1;
    }
    // With a timeout of 700 ms the waits end at about 500 and 1000 ms, and the second check gives
    // the timeout.
    int slice = nc->timeout_ms < kWriteSliceMs ? nc->timeout_ms : kWriteSliceMs;
    if (slice < 0) slice = 0;
    int w = os_socket_wait_impl(sock, OS_SOCKET_WAIT_WRITE, slice);
    if (w < 0) {
      eno = errno;
      set_os_err(nc, eno);
      NET_LOG(LOG2_VERB, "socket_wait error [%d] [%s]\n", eno, os_errno_text(eno));
      return put;
    }
    if (os_clock_ms() - start >= uint64_t(nc->timeout_ms > 0 ? nc->timeout_ms : 0)) {
      ERRP_SET(&nc->err, VERR_TIMEOUT, NULL);
      return put;
    }
  }
  return n;
}
