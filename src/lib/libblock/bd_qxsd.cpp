// The "qxsd" driver. This build registers it with its name, type and probe so
// that names reach it in the right order; its open reports it is not built.
#include "libblock/bd_priv.h"
#include "libpal/string/url.h"
#include "libpal/string/str_safe.h"
#include <strings.h>

static int bdrv_qxsd_probe(const char *path, uint32_t oflag, void *priv, void *extra) {
  (void)oflag;
  (void)priv;
  (void)extra;
  return (strncasecmp(path, "qxp://", 6) == 0 || strncasecmp(path, "qxps://", 7) == 0) ? 0 : -1;
}

static bd_drv bdrv_qxsd = {
    BD_TYPE_QXSD, nullptr, "qxsd", nullptr, 0, bdrv_qxsd_probe, bdrv_not_built_open, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bd_drv *bdrv_qxsd_register(void) { return &bdrv_qxsd; }
