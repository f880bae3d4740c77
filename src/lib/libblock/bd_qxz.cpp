// The "qxz" driver. This build registers it with its name, type and probe so
// that names reach it in the right order; its open reports it is not built.
#include "libblock/bd_priv.h"
#include "libpal/string/url.h"
#include "libpal/string/str_safe.h"
#include <strings.h>

static int bdrv_qxz_probe(const char *path, uint32_t oflag, void *priv, void *extra) {
  (void)oflag;
  (void)priv;
  (void)extra;
  return bd_plain_path_has_ext(path, ".qxz") ? 0 : -1;
}

static bd_drv bdrv_qxz = {
    BD_TYPE_QXZ, nullptr, "qxz", nullptr, 0, bdrv_qxz_probe, bdrv_not_built_open, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bd_drv *bdrv_qxz_register(void) { return &bdrv_qxz; }
