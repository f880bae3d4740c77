// Connections: one object, net_conn, opened from a URL and then read and
// written with exact-length calls bounded by a timeout, over TCP (directly or
// through a proxy), TLS, the standard streams, named pipes, a serial line or
// an in-memory loopback.
#pragma once

#include <stdint.h>

#include "libnet/proxy_conf.h"
#include "libpal/comm/verrmsg.h"

#define NET_ERR_PEER_CLOSED (-452)

struct ssl_cli_ctx;
struct net_conn;

enum net_conn_type {
  NET_TCP_TYPE = 0,  // 0 and 1: TCP socket, TLS when tls is set
  NET_TCP2_TYPE = 1,
  NET_STDIO_TYPE = 2,
  NET_PIPE_SRV_TYPE = 3,
  NET_PIPE_CLI_TYPE = 4,
  NET_SERIAL_TYPE = 5,
  NET_MEM_TYPE = 6,
};

// The owner's stop context. stop may be set from another thread (use
// net_abort_set); callback gives non-zero to ask for a stop.
typedef struct net_abort {
  int stop;
  int (*callback)(void *user, int timeout_ms);
  void *user;
} net_abort;

typedef int (*net_read_proc)(net_conn *nc, void *buf, int n);
typedef int (*net_write_proc)(net_conn *nc, const void *buf, int n);

// Embedded in its owner and zero-filled before opening.
typedef struct net_conn {
  int type;             // net_conn_type
  void *handle;         // socket (os_socket), pipe, serial descriptor, loopback
  ssl_cli_ctx *tls;     // TLS session or NULL
  int timeout_ms;       // read timeout, also for writes and TLS loops
  errp_t err;           // the connection's own error record
  uint8_t peer_closed;  // sticky until net_close
  int stop;             // non-zero: reads and writes end with VERR_OPERATION_CANCELLED (net_conn_stop)
  net_abort *abort;     // checked while connecting and waiting
  net_read_proc tls_read;
  net_write_proc tls_write;
} net_conn;

typedef struct net_open_opts {
  int connect_timeout_ms;
  int sock_buf_size;   // both directions; 0 = the system's
  int single_attempt;  // one blocking connect without polling
  proxy_conf proxy;    // type 0 = direct
  net_abort *abort;
} net_open_opts;

// 0 or -1 (cause in errp, which is required).
int net_open3(net_conn *nc, const char *url, net_open_opts *opts, errp_t *errp);
// Exactly n bytes, or fewer after a timeout or a peer's close; -1 on error.
int net_read(net_conn *nc, void *buf, int n);
int net_write(net_conn *nc, const void *buf, int n);
int net_close(net_conn *nc);
int net_reopen(net_conn *nc, const char *url, int connect_timeout_ms);
const char *net_conn_error_text(const net_conn *nc);
void net_conn_reset_flags(net_conn *nc);
// Thread-safe setters of the stop requests.
void net_conn_stop(net_conn *nc, int stop);
void net_abort_set(net_abort *ab, int stop);

// Three pings, the mean in ms to mean_ms; the block size 2 MiB (< 2 ms),
// 16 KiB (> 100 ms) or 64 KiB; -1 when a ping fails.
int net_measure_rtt_bs(int (*ping)(void *user), void *user, double *mean_ms);
int net_block_size_for_rtt(double mean_ms);

int net_env_init(void);
void net_env_exit(void);

// Internal: whether the stop context asks to stop (flag or callback).
bool net_abort_requested(net_abort *ab, int timeout_ms);
