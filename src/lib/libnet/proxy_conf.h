// Proxy records: where a connection's proxy comes from (an explicit URL, a
// named section of qx_proxy.ini, or http_proxy) and the proxy file itself.
#pragma once

#include <stdint.h>

#include "libpal/comm/verrmsg.h"

struct str_vector;

enum proxy_type {
  PROXY_TYPE_NONE = 0,
  PROXY_TYPE_HTTP = 1,
  PROXY_TYPE_SOCKS4 = 2,
  PROXY_TYPE_SOCKS5 = 3,
};

typedef struct proxy_conf {
  int type;  // proxy_type; 0 = direct
  char proto[32];
  char host[1024];
  uint16_t port;
  char user[4096];  // empty = no authentication
  char password[4096];
} proxy_conf;

// "http" 1, "socks4" 2, "socks5" 3 (exact); else -1 with -2 in errp.
int conf_proxy_2_id(const char *name, errp_t *errp);
// 0 when a proxy applies (record filled), 1 when none does, -1 on error.
int conf_proxy_get(const char *proxy_url, const char *proxy_name, proxy_conf *pc, errp_t *errp);
// One section into the record; url_out (8 KiB) gets the proxy's URL, which
// carries the password and is never to be logged.
int conf_proxy_load(const char *file, const char *name, proxy_conf *pc, char *url_out, errp_t *errp);
int conf_proxy_save(const char *file, const char *name, const proxy_conf *pc);
str_vector *conf_proxy_list(void);
int conf_proxy_name_at(int index, char *name_out);
int conf_proxy_load_at(int index, char *name_out, proxy_conf *pc);
int conf_proxy_url(const char *name, char *url_out);
int conf_proxy_update(const char *old_name, const char *new_name, const proxy_conf *pc);
