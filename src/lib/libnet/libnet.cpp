// Opening, reading, writing and closing connections of every kind.
#include "libnet/libnet.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "libnet/net_inter.h"
#include "libnet/net_sock.h"
#include "libnet/sock_cli.h"
#include "libnet/sock_event.h"
#include "libssl/polarssl.h"
#include "libpal/env/pl_env.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_serial.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/url.h"
#include "libpal/utils/var_chk.h"
#include "liblog/log2.h"

// Gives one open, read, write and close interface over TCP, TLS, pipes, a serial line, standard
// input and output, and a memory loopback. net_open3 creates the loopback and TCP kinds, the
// latter optionally through a proxy and under TLS, and records the kind in nc->type and its
// resource in nc->handle. net_read, net_write and net_close then choose their branch by that type,
// with a non-null nc->tls diverting TCP traffic to the TLS procedures. Stop flags are atomic so
// that another thread can raise them during a transfer. The last part turns measured round-trip
// times into a transfer block size.
#define NET_LOG(level, ...) LOG2_PRINTF((level), "net", __VA_ARGS__)

namespace {

// The in-memory loopback: what was written since the last read is read back.
struct mem_loop {
  // Bytes from rpos to buf.len are still unread; written counts the bytes added since the last
  // read call.
  mem_buf buf;
  size_t rpos;
  size_t written;
};

mem_loop *mem_loop_new() {
  // Raw memory runs no constructors, so each field is set by hand here. If the buffer cannot be
  // reserved, the record is released too and the caller sees only NULL.
  auto *m = static_cast<mem_loop *>(os_malloc(sizeof(mem_loop)));
  if (!m) return nullptr;
  mem_buf_init(&m->buf);
  if (mem_buf_init_cap(&m->buf, 4096) != 0) {
    os_free(m);
    return nullptr;
  }
  m->rpos = 0;
  m->written = 0;
  return m;
}

void mem_loop_free(mem_loop *m) {
  if (!m) return;
  mem_buf_exit(&m->buf);
  os_free(m);
}

int mem_loop_read(mem_loop *m, void *buf, int n) {
  size_t avail = m->buf.len - m->rpos;
  // Gives what is there, up to n, and never waits: an empty loopback returns 0.
  size_t k = size_t(n) < avail ? size_t(n) : avail;
  if (k) memcpy(buf, m->buf.data + m->rpos, k);
  m->rpos += k;
  m->written = 0;
  return int(k);
}

int mem_loop_write(mem_loop *m, const void *buf, int n) {
  // A write after a read starts over: unread bytes are dropped.
  if (m->rpos) {
    mem_buf_clear(&m->buf);
    m->rpos = 0;
  }
  if (mem_buf_append(&m->buf, buf, size_t(n)) != 0) return -1;
  m->written += size_t(n);
  return n;
}

int query_seconds(const char *url, const char *key, int def) {
  int v = url_get_query_int(url, key, def);
  // Values are in whole seconds and are checked against 1 to 600; callers multiply by 1000 for the
  // millisecond fields.
  return var_int_check(v, key, 1, 600, def);
}

}  // namespace

bool net_abort_requested(net_abort *ab, int timeout_ms) {
  if (!ab) return false;
  // The field is a plain int, so atomic_ref makes the access atomic. Relaxed order is enough
  // because the flag announces no other data. The callback is asked only when the flag is clear,
  // and a null ab means nothing can abort.
  if (std::atomic_ref<int>(ab->stop).load(std::memory_order_relaxed)) return true;
  return ab->callback && ab->callback(ab->user, timeout_ms) != 0;
}

void net_conn_stop(net_conn *nc, int stop) {
  if (nc) std::atomic_ref<int>(nc->stop).store(stop, std::memory_order_relaxed);
}

void net_abort_set(net_abort *ab, int stop) {
  if (ab) std::atomic_ref<int>(ab->stop).store(stop, std::memory_order_relaxed);
}

// Makes a connection record usable again: a stop request or a peer's close seen on the old socket
// would otherwise carry over to the next one.
void net_conn_reset_flags(net_conn *nc) {
  if (!nc) return;
  nc->peer_closed = 0;
  net_conn_stop(nc, 0);
}

const char *net_conn_error_text(const net_conn *nc) { return nc ? errp_str(&nc->err) : ""; }

int net_open3(net_conn *nc, const char *url, net_open_opts *opts, errp_t *errp) {
  pl_assert(errp != NULL);
  chk_assert(nc && url, -1);
  char safe[URL_TEXT_SIZE];
  auto ubuf = std::make_unique<char[]>(URL_TEXT_SIZE);
  str_url u;
  if (url_parser(&u, ubuf.get(), URL_TEXT_SIZE, url) != 0) {
    NET_LOG(LOG2_ERR, "url [%s] syntax error\n", url_safe_fmt(url, safe));
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "url syntax error");
    return -1;
  }
  url_safe_fmt(url, safe);
  // The loopback is settled before the timeout, proxy and port steps, none of which apply to it.
  if (strcmp(u.protocol, "net") == 0 && strcmp(u.host, "mem") == 0) {
    mem_loop *m = mem_loop_new();
    if (!m) {
      ERRP_SET(errp, VERR_MEMORY_ALLOCATION_FAILED, "no memory for the loopback buffer");
      return -1;
    }
    nc->type = NET_MEM_TYPE;
    nc->handle = m;
    return 0;
  }
  // A timeout the caller has already set wins over the URL; otherwise read_timeout applies, by
  // default 15 seconds, stored as 15000.
  if (nc->timeout_ms == 0) nc->timeout_ms = query_seconds(url, "read_timeout", 15) * 1000;
  if (!url_is_net(&u)) {
    NET_LOG(LOG2_ERR, "unkouwn protocol [%s]\n", u.protocol);
    ERRP_SET(errp, VERR_NOT_SUPPORTED, "unkouwn protocol");
    return -1;
  }
  // The options record holds a proxy record of some 9 KiB: keep it off the stack.
  std::unique_ptr<net_open_opts> local;
  // The URL's connect_timeout and the connection's own abort record are used only here; a caller
  // passing its own options must fill in both.
  if (!opts) {
    local = std::make_unique<net_open_opts>();
    memset(local.get(), 0, sizeof *local);
    local->connect_timeout_ms = query_seconds(url, "connect_timeout", 6) * 1000;
    local->abort = nc->abort;
    opts = local.get();
  }
  // The URL's Base64 is longer than the URL: 255 characters would drop a
  // proxy silently.
  char proxy_name[256], proxy_url[URL_NAME_SIZE];
  url_get_query(url, "proxy", "", proxy_name, sizeof proxy_name);
  url_get_query(url, "proxy_url", "", proxy_url, sizeof proxy_url);
  // A proxy already chosen in the options takes precedence over the URL. The lookup writes into
  // opts, so a caller's record may be changed by this call.
  if (opts->proxy.type == PROXY_TYPE_NONE) {
    int pr = conf_proxy_get(proxy_url, proxy_name, &opts->proxy, errp);
    if (pr < 0) {
      NET_LOG(LOG2_ERR, "conf_proxy_get [%s] error: %s", proxy_name, errp_str(errp));
      if (errp->code == 0) ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy failed");
      return -1;
    }
    // A positive result means going on without a proxy, and resetting the type makes the connect
    // direct; 0 keeps the proxy that was found.
    if (pr > 0) opts->proxy.type = PROXY_TYPE_NONE;
  }
  int port = url_get_port(&u);
  if (!port) {
    NET_LOG(LOG2_ERR, "needs to specify the port");
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "needs to specify the port");
    return -1;
  }
  bool tls = url_is_ssl(&u);
  // Runs at most twice. Only a TLS handshake that fails with VERR_TRY_AGAIN on the first attempt
  // goes round again, and it does so on a fresh TCP connection.
  for (int attempt = 0;; attempt++) {
    nc->type = NET_TCP_TYPE;
    os_socket sock = sock_tcp_connect(u.host, port, opts, errp);
    if (!sock) {
      NET_LOG(LOG2_DBG, "tcp_connect %s error: %s\n", safe, errp_str(errp));
      return -1;
    }
    // Must precede the handshake, which is given nc and not the bare socket.
    net_conn_set_sock(nc, sock);
    if (!tls) break;
    int err = 0;
    ssl_cli_ctx *s = ssl_cli_connect3(NULL, nc, "RC4-SHA", u.host, &err);
    if (s) {
      nc->tls = s;
      break;
    }
    NET_LOG(LOG2_DBG, "ssl_cli_connect failed");
    sock_close(sock);
    // Drops the closed socket from nc, so that a later net_close does not close it a second time.
    net_conn_set_sock(nc, 0);
    if (err == VERR_TRY_AGAIN && attempt == 0) {
      NET_LOG(LOG2_DBG, "ssl_cli_connect aggin ...");
      net_conn_reset_flags(nc);
      continue;
    }
    // The handshake's own reason (verification, protocol) stays visible.
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "ssl connection failed: %s", errp_str(&nc->err));
    return -1;
  }
  return 0;
}

int net_read(net_conn *nc, void *buf, int n) {
  chk_assert(nc && (buf || n == 0), -1);
  switch (nc->type) {
    case NET_TCP_TYPE:
    case NET_TCP2_TYPE:
      return nc->tls ? net_ssl_read_proc(nc, buf, n) : net_sock_read(nc, buf, n);
    case NET_STDIO_TYPE:
      // fread keeps reading until n bytes have arrived or input ends, so a short count means end
      // of input or an error.
      return int(fread(buf, 1, size_t(n), stdin));
    case NET_PIPE_SRV_TYPE:
    case NET_PIPE_CLI_TYPE:
      return npipe_read(nc, buf, n);
    case NET_SERIAL_TYPE:
      // For serial lines the handle is the descriptor number itself, stored in the pointer, and
      // not an address.
      return int(os_serial_read(int(reinterpret_cast<intptr_t>(nc->handle)), buf, size_t(n), nc->timeout_ms));
    case NET_MEM_TYPE:
      return mem_loop_read(static_cast<mem_loop *>(nc->handle), buf, n);
    default:
      return -1;
  }
}

int net_write(net_conn *nc, const void *buf, int n) {
  chk_assert(nc && (buf || n == 0), -1);
  if (n == 0) return 0;
  switch (nc->type) {
    case NET_TCP_TYPE:
    case NET_TCP2_TYPE:
      return nc->tls ? net_ssl_write_proc(nc, buf, n) : net_sock_write(nc, buf, n);
    case NET_STDIO_TYPE:
      fwrite(buf, 1, size_t(n), stdout);
      // Flushed each time, because a peer reading the output would otherwise wait for data still
      // held in the stdio buffer.
      fflush(stdout);
      return n;
    case NET_PIPE_SRV_TYPE:
    case NET_PIPE_CLI_TYPE:
      return npipe_write(nc, buf, n);
    case NET_SERIAL_TYPE: {
      int fd = int(reinterpret_cast<intptr_t>(nc->handle));
      const char *p = static_cast<const char *>(buf);
      int put = 0;
      // The port may take only part of the data at a time. If 6 of 10 bytes went out before a
      // failure the result is 6; -1 means that nothing was written.
      while (put < n) {
        ssize_t r = os_serial_write(fd, p + put, size_t(n - put));
        if (r <= 0) return put ? put : -1;
        put += int(r);
      }
      return put;
    }
    case NET_MEM_TYPE:
      return mem_loop_write(static_cast<mem_loop *>(nc->handle), buf, n);
    default:
      return -1;
  }
}

int net_close(net_conn *nc) {
  chk_assert(nc, -1);
  net_conn_reset_flags(nc);
  switch (nc->type) {
    case NET_TCP_TYPE:
    case NET_TCP2_TYPE:
      if (nc->tls) {
        // The TLS session works over the socket, so it is released while that socket is still
        // open.
        ssl_session_free(nc->tls);
        nc->tls = nullptr;
      }
      nc->tls_read = nullptr;
      nc->tls_write = nullptr;
      sock_close(net_conn_sock(nc));
      nc->handle = nullptr;
      return 0;
    case NET_MEM_TYPE:
      mem_loop_free(static_cast<mem_loop *>(nc->handle));
      // With the handle cleared, a second close of a loopback does nothing, since mem_loop_free
      // accepts null.
      nc->handle = nullptr;
      return 0;
    case NET_STDIO_TYPE:
    case NET_PIPE_SRV_TYPE:
    case NET_PIPE_CLI_TYPE:
      return 0;
    default:
      return -1;
  }
}

// Opens with the given connect timeout in place of any in the URL, cut to whole seconds: 6500 ms
// becomes 6. It does not close nc first, so net_close must come before it. The error record is
// local, leaving the caller only the return value.
int net_reopen(net_conn *nc, const char *url, int connect_timeout_ms) {
  chk_assert(nc && url, -1);
  auto copy = std::make_unique<char[]>(URL_TEXT_SIZE);
  snprintf(copy.get(), URL_TEXT_SIZE, "%s", url);
  url_set_query_int_mode(copy.get(), "connect_timeout", connect_timeout_ms / 1000, STR_KV_SET_ALWAYS);
  auto err = std::make_unique<errp_t>();
  memset(err.get(), 0, sizeof(errp_t));
  return net_open3(nc, copy.get(), nullptr, err.get());
}

// The shorter the round trip, the larger the block: under 2 ms gives 2 MiB, over 100 ms gives 16
// KiB, and both limits themselves fall in the 64 KiB middle range.
int net_block_size_for_rtt(double mean_ms) {
  if (mean_ms < 2.0) return 0x200000;
  if (mean_ms > 100.0) return 0x4000;
  return 0x10000;
}

int net_measure_rtt_bs(int (*ping)(void *user), void *user, double *mean_ms) {
  chk_assert(ping, -1);
  double sum = 0;
  for (int i = 0; i < 3; i++) {
    uint64_t t0 = os_clock_us();
    if (ping(user) < 0) return -1;
    sum += double(os_clock_us() - t0) / 1000.0;
    // The pause lies outside the timed part and is left out after the last ping. Times of 1.0, 2.0
    // and 1.5 ms average 1.5, which selects 2 MiB. Any failed ping ends the measurement with -1
    // and leaves *mean_ms untouched.
    if (i < 2) os_sleep_ms(100);
  }
  double mean = sum / 3.0;
  if (mean_ms) *mean_ms = mean;
  return net_block_size_for_rtt(mean);
}

int net_env_init(void) { return libssl_init(); }

void net_env_exit(void) {
  ssl_cli_conf_free();
  sock_env_exit();
}
