// The "qxi" driver: the copy-on-write cache image behind the plugin adapter.
// The block layer probes it before every other driver, so any device name
// with the option "wcache" gets a cache in front of it.
#include "libblock/bd_priv.h"
#include "libblock/plug_comm.h"
#include "libpal/string/url.h"
#include "libqxi/libqxi.h"

namespace {

int bdrv_qxi_probe(const char *path, uint32_t oflag, void *priv, void *extra) {
  (void)oflag;
  (void)priv;
  (void)extra;
  if (url_query_has_key(path, "wcache")) return 0;
  return bd_plain_path_has_ext(path, ".qxi") ? 0 : -1;
}

// I/O slots (bdrv_open to bdrv_ioctl): the plug adapter fills them at
// registration (comm_plugin_fill_slots).
bd_drv bdrv_qxi = {
    .type = BD_TYPE_QXI,
    .name = "qxi",
    .bdrv_probe = bdrv_qxi_probe,
};

disk_plug_ops qxi_ops = {
    DISK_PLUG_BUILTIN, &bdrv_qxi, qxi_open, qxi_close, qxi_get_size, qxi_get_sector_size,
    nullptr,           qxi_pread, qxi_pwrite, qxi_sync,
};

}  // namespace

bd_drv *bdrv_qxi_register(void) {
  bdrv_qxi.priv = &qxi_ops;
  comm_plugin_fill_slots(&bdrv_qxi);
  qxi_init();
  return &bdrv_qxi;
}

int bd_cache_name(bd_cache_name_arg *arg) {
  if (!arg || !arg->path || !arg->buf) return VERR_INVALID_PARAMETER;
  return qxi_default_cache_name(arg->path, arg->buf, arg->size) == 0 ? 0 : VERR_BUFFER_OVERFLOW;
}
