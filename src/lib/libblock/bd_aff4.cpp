// The "aff4" driver. This build registers it with its name, type and probe so
// that names reach it in the right order; its open reports it is not built.
#include "libblock/bd_priv.h"
#include "libpal/string/url.h"
#include "libpal/string/str_safe.h"
#include <strings.h>

static int bdrv_aff4_probe(const char *path, uint32_t oflag, void *priv, void *extra) {
  (void)oflag;
  (void)priv;
  (void)extra;
  return bd_plain_path_has_ext(path, ".aff4") ? 0 : -1;
}

static bd_drv bdrv_aff4 = {
    BD_TYPE_AFF4, nullptr, "aff4", nullptr, 0, bdrv_aff4_probe, bdrv_not_built_open, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bd_drv *bdrv_aff4_register(void) { return &bdrv_aff4; }
