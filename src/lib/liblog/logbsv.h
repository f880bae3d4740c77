// The bsv UDP stream: typed log records sent to a collector in session
// packets, over a socket that the short-lived thread "bsvnet" opens.
//
// The record and packet encoders live in libbsv, which builds on this
// platform library; the logger must not depend on it. So the bsv side plugs
// in through a bridge (log_set_bsv_bridge) that libbsvf fills when a program
// calls bsvf_log_attach(). Without it, bsv URLs and ".pcap" log files are
// refused with a diagnostic and everything else logs as usual.
#pragma once

#include <stdint.h>

#include <atomic>

#include "libpal/os/os_thread.h"
#include "libpal/os/os_udp.h"

#define LOG_BSV_URL_SIZE 8192
#define LOG_BSV_HOLD_SIZE 8192
#define LOG_BSV_DEFAULT_PORT 514

// hook(flags, packet, length, user) for finished packets; hook(flags, record,
// length, user) for packed log records.
typedef int (*log_bsv_hook_fn)(int flags, const void *data, int len, void *user);

struct log_bsv_bridge {
  int (*set_net_hook)(log_bsv_hook_fn hook, void *user);
  int (*set_file_hook)(log_bsv_hook_fn hook, void *user);
  void (*set_cipher)(int on);
  // pcap capture of log records: create new (append 0) or append.
  void *(*pcap_create)(const char *path, int append);
  int (*pcap_write)(void *cap, const void *rec, int len);
  int (*pcap_set_fsize)(void *cap, int64_t max_size);
  int (*pcap_flush)(void *cap);
  void (*pcap_close)(void *cap);
  void (*channels_exit)(void);  // from the teardown of the global context
};
// Installs the bridge (NULL: none); returns the previous one.
const log_bsv_bridge *log_set_bsv_bridge(const log_bsv_bridge *b);
const log_bsv_bridge *log_get_bsv_bridge(void);

// What the "bsvnet" thread shares with the loggers. Counted: the thread may
// still be opening the socket (and waiting to log) when the target closes
// under the logger's lock, so neither side waits for the other; the last
// one out frees it.
struct log_bsv_net {
  char host[LOG_BSV_URL_SIZE];
  int port;
  std::atomic<os_udp> udp;
  std::atomic<int> held_len;  // set last, after the bytes
  int held_flags;
  unsigned char held[LOG_BSV_HOLD_SIZE];
  std::atomic<bool> thread_done;
  std::atomic<bool> closed;
  std::atomic<int> refs;
};

struct log_bsv_target {
  char url[LOG_BSV_URL_SIZE];
  char host[LOG_BSV_URL_SIZE];
  int port;
  log_bsv_net *net;  // NULL until opened
};

log_bsv_target *log_bsv_target_new(void);
void log_bsv_target_free(log_bsv_target *t);
int log_bsv_udp_open(log_bsv_target *t, const char *url);
// The net hook: holds the first packet while the socket is being opened.
int log_bsv_udp_send(int flags, const void *packet, int len, void *user);
int log_bsv_udp_close(log_bsv_target *t);
