// Syslog client: BSD syslog lines over UDP or TCP.
#pragma once

#include <stdint.h>

#include "liblog/log2.h"

#define LOG_NET_URL_SIZE 8192
#define LOG_NET_UDP 2
#define LOG_NET_TCP 4

struct log_net_target {
  char url[LOG_NET_URL_SIZE];
  char host[LOG_NET_URL_SIZE];
  int port;       // 0: the service name
  int transport;  // LOG_NET_UDP or LOG_NET_TCP
  int sock;       // descriptor, -1 none
  int state;      // 0 not configured, 1 configured, 2 connection attempted
  log2_ctx *ctx;
  // After a failed connect no new attempt before retry_at (monotonic ms);
  // the wait doubles with each failure, up to LOG_NET_BACKOFF_MAX_MS.
  int64_t retry_at;
  int backoff;
};

#define LOG_NET_BACKOFF_FIRST_MS 5000
#define LOG_NET_BACKOFF_MAX_MS 300000

void log_net_target_init(log_net_target *t, log2_ctx *ctx);
int log_net_open(log_net_target *t, const char *url);
int log_net_write(log_net_target *t, int level, const char *tag, const char *line, int len);
int log_net_close(log_net_target *t);

// A connected socket or -1. port NULL: the service "syslog" (UDP) or
// "syslog-conn" (TCP).
int syslog_open(const char *host, const char *port, int transport);
int syslog_write(log2_ctx *ctx, int sock, const char *priority, const char *tag, const char *line);
void syslog_close(int sock);
// "user.warn" and the like to a priority number, -1 when undecodable.
int syslog_decode_priority(const char *text);
// The severity name of a level: "crit", "error", "warn", "notice", "info", "debug".
const char *syslog_level_name(int level);
