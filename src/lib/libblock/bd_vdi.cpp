// The "vdi" driver. This build registers it with its name, type and probe so
// that names reach it in the right order; its open reports it is not built.
#include "libblock/bd_priv.h"
#include "libpal/string/url.h"
#include "libpal/string/str_safe.h"
#include <strings.h>

static int bdrv_vdi_probe(const char *path, uint32_t oflag, void *priv, void *extra) {
  (void)oflag;
  (void)priv;
  (void)extra;
  return bd_plain_path_has_ext(path, ".vdi") ? 0 : -1;
}

static bd_drv bdrv_vdi = {
    BD_TYPE_VDI, nullptr, "vdi", nullptr, 0, bdrv_vdi_probe, bdrv_not_built_open, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bd_drv *bdrv_vdi_register(void) { return &bdrv_vdi; }
