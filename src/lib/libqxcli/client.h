// Remote client configuration: the directory holding qx_client.ini and
// qx_proxy.ini, the network defaults of its [conf] section, and named
// sessions that let a device be named ///<session>/<path>.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "libpal/comm/verrmsg.h"

#define QX_CLIENT_INI "qx_client.ini"
#define QX_PROXY_INI "qx_proxy.ini"

enum conf_client_prot { CONF_CLIENT_LOC = 2, CONF_CLIENT_NET = 3, CONF_CLIENT_QXP = 4 };

struct conf_client_info {
  int prot;
  char name[256];
  uint8_t use_ssl;
  char ip[256];
  char port[32];
  char user[256];
  char pwd[256];  // plain text: never logged
  char bs[8];
  char fmod[4];
  char dmod[4];
  char proxy[256];
};

int qx_conf_find_path(void);
int qx_conf_set_path(const char *dir);
// The client file's path ("" when not found).
const char *qx_conf_client_path(void);
int qx_conf_get_int(const char *name);
int qx_conf_set_int(const char *name, int value);
int qx_conf_get_str(const char *name, char *out, size_t size);
int qx_conf_set_str(const char *name, const char *value);
int qx_conf_url_set_timeouts(char *url);

int conf_client_get_info(const char *name, conf_client_info *cc, errp_t *errp);
int conf_client_info_to_url(const conf_client_info *cc, char *out, size_t size);
int conf_client_get_url(const char *name, char *out, errp_t *errp);
int conf_client_name_to_url(const char *name, char *out, errp_t *errp);
int conf_client_resolve_path(const char *text, char *out, errp_t *errp);
int conf_client_resolve_inplace(char *text, errp_t *errp);
int conf_client_is_exist(const char *name);
int conf_walk_item(int (*cb)(void *user, const char *name, int prot, int flags), void *user);
int conf_client_set_info(void *ignored, const conf_client_info *cc);
int conf_client_delete(const char *name);
int conf_client_copy_move(const char *old_name, const char *new_name);

// Test hook: forget the found directory.
void qx_conf_reset_for_test(void);
