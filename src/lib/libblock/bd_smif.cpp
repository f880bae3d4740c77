// The "smif" driver. This build registers it with its name, type and probe so
// that names reach it in the right order; its open reports it is not built.
#include "libblock/bd_priv.h"
#include "libpal/string/url.h"
#include "libpal/string/str_safe.h"
#include <strings.h>

static int bdrv_smif_probe(const char *path, uint32_t oflag, void *priv, void *extra) {
  (void)oflag;
  (void)priv;
  (void)extra;
  static const char *const exts[] = {".000", ".001", ".vmdk", ".vhd", ".vhdx", ".s01", ".e01",
                                     ".ex01", ".l01", ".lx01", ".qcow", ".qcow2", ".qcow3"};
  for (const char *e : exts)
    if (bd_plain_path_has_ext(path, e)) return 0;
  return -1;
}

static bd_drv bdrv_smif = {
    BD_TYPE_SMIF, nullptr, "smif", nullptr, 0, bdrv_smif_probe, bdrv_not_built_open, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bd_drv *bdrv_smif_register(void) { return &bdrv_smif; }
