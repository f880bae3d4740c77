// The "qxi" driver. This build registers it with its name, type and probe so
// that names reach it in the right order; its open reports it is not built.
#include "libblock/bd_priv.h"
#include "libpal/string/url.h"
#include "libpal/string/str_safe.h"
#include <strings.h>

static int bdrv_qxi_probe(const char *path, uint32_t oflag, void *priv, void *extra) {
  (void)oflag;
  (void)priv;
  (void)extra;
  if (url_query_has_key(path, "wcache")) return 0;
  return bd_plain_path_has_ext(path, ".qxi") ? 0 : -1;
}

static bd_drv bdrv_qxi = {
    BD_TYPE_QXI, nullptr, "qxi", nullptr, 0, bdrv_qxi_probe, bdrv_not_built_open, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bd_drv *bdrv_qxi_register(void) { return &bdrv_qxi; }

int bd_cache_name(bd_cache_name_arg *arg) {
  (void)arg;
  return VERR_NOT_SUPPORTED;
}
