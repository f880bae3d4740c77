// The "curl" driver. This build registers it with its name, type and probe so
// that names reach it in the right order; its open reports it is not built.
#include "libblock/bd_priv.h"
#include "libpal/string/url.h"
#include "libpal/string/str_safe.h"
#include <cstring>
#include <strings.h>

static int bdrv_curl_probe(const char *path, uint32_t oflag, void *priv, void *extra) {
  (void)oflag;
  (void)priv;
  (void)extra;
  static const char *const schemes[] = {"http://", "https://", "ftp://", "ftps://", "scp://", "sftp://"};
  for (const char *s : schemes)
    if (strncasecmp(path, s, strlen(s)) == 0) return 0;
  return -1;
}

static bd_drv bdrv_curl = {
    BD_TYPE_CURL, nullptr, "curl", nullptr, 0, bdrv_curl_probe, bdrv_not_built_open, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bd_drv *bdrv_curl_register(void) { return &bdrv_curl; }
