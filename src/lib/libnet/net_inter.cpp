// TLS procedure dispatch and the named-pipe ends of a connection.
#include "libnet/net_inter.h"

#include <errno.h>
#include <poll.h>

#include "libpal/comm/posix/verror.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_process.h"
#include "liblog/log2.h"

// Reads and writes of a TLS connection go to a procedure stored in the connection, or to the
// process-wide pair when it has none of its own. For pipes, the connection's type picks the struct
// behind its handle and with it the server or client call. Pipe reads poll the descriptor first,
// bounded by the timeout, while writes go straight to the pipe. Each transfer is one call whose
// count is handed back, so callers must not assume that all n bytes moved.
#define NET_LOG(level, ...) LOG2_PRINTF((level), "net", __VA_ARGS__)

static net_read_proc g_ssl_read_proc = nullptr;
static net_write_proc g_ssl_write_proc = nullptr;

void net_set_ssl_procs(net_read_proc read_proc, net_write_proc write_proc) {
  g_ssl_read_proc = read_proc;
  g_ssl_write_proc = write_proc;
}

void net_conn_set_procs(net_conn *nc, net_read_proc read_proc, net_write_proc write_proc) {
  chk_assert(nc, );
  nc->tls_read = read_proc;
  nc->tls_write = write_proc;
}

int net_ssl_read_proc(net_conn *nc, void *buf, int n) {
  // Read and write fall back separately, so a connection may override just one of the two.
  if (nc->tls_read) return nc->tls_read(nc, buf, n);
  pl_assert(g_ssl_read_proc != NULL);
  return g_ssl_read_proc(nc, buf, n);
}

int net_ssl_write_proc(net_conn *nc, const void *buf, int n) {
  if (nc->tls_write) return nc->tls_write(nc, buf, n);
  pl_assert(g_ssl_write_proc != NULL);
  return g_ssl_write_proc(nc, buf, n);
}

// Waits up to the connection's timeout for the descriptor: 1 ready, 0 not.
static int wait_fd(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    // poll takes a negative timeout as endless, so it is raised to 0, which only checks the
    // present state. A hang-up also counts as ready, and the read that follows reports it.
    r = poll(&p, 1, timeout_ms > 0 ? timeout_ms : 0);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

int npipe_read(net_conn *nc, void *buf, int n) {
  if (nc->type == NET_PIPE_SRV_TYPE) {
    if (os_name_pipe_srv_check() != 0) return -1;
    auto *p = static_cast<os_name_pipe_srv *>(nc->handle);
    chk_assert(p, -1);
    if (!wait_fd(p->rfd, nc->timeout_ms)) return 0;
    ssize_t r = os_name_pipe_srv_read(p, buf, size_t(n));
    // An error gives 0, just as a timeout does; only the log tells them apart.
    if (r < 0) {
      NET_LOG(LOG2_VERB, "os_name_pipe_srv_read error: %s\n", os_errno_text(errno));
      return 0;
    }
    return int(r);
  }
  pl_assert(nc->type == NET_PIPE_CLI_TYPE);
  auto *p = static_cast<os_name_pipe_cli *>(nc->handle);
  chk_assert(p, -1);
  if (!wait_fd(p->rfd, nc->timeout_ms)) return 0;
  return int(os_name_pipe_cli_read(p, buf, size_t(n)));
}

int npipe_write(net_conn *nc, const void *buf, int n) {
  if (nc->type == NET_PIPE_SRV_TYPE) {
    auto *p = static_cast<os_name_pipe_srv *>(nc->handle);
    chk_assert(p, -1);
    return int(os_name_pipe_srv_write(p, buf, size_t(n)));
  }
  pl_assert(nc->type == NET_PIPE_CLI_TYPE);
  auto *p = static_cast<os_name_pipe_cli *>(nc->handle);
  chk_assert(p, -1);
  return int(os_name_pipe_cli_write(p, buf, size_t(n)));
}
