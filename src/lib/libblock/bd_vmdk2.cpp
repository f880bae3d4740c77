// The "vmdk2" driver: the stream-optimised VMDK writer behind the plugin
// adapter. Only outputs come here; a ".vmdk" opened for reading falls through
// to the library-backed driver.
#include "libblock/bd_priv.h"
#include "libblock/plug_comm.h"
#include "libpal/os/os_file.h"
#include "libvmdk/vmdk_stream.h"

namespace {

int bdrv_vmdk2_probe(const char *path, uint32_t oflag, void *priv, void *extra) {
  (void)priv;
  (void)extra;
  if (oflag & OS_FILE_READ) return -1;
  return bd_plain_path_has_ext(path, ".vmdk") ? 0 : -1;
}

// The finish tells the writer that the copy is over: an image short of its
// size must not pass for a written one.
int bdrv_vmdk2_ioctl(bd_dev *dev, void *handle, int code, void *arg, size_t size) {
  if (code == BLOCK_FINISH) return vmdk_finish_whole(static_cast<comm_plugin_handle *>(handle)->plug) < 0 ? -1 : 0;
  return comm_plugin_ioctl(dev, handle, code, arg, size);
}

// I/O slots (bdrv_open to bdrv_ioctl): the plug adapter fills them at
// registration (comm_plugin_fill_slots), then bdrv_ioctl becomes this driver's.
bd_drv bdrv_vmdk2 = {
    .type = BD_TYPE_VMDK2,
    .name = "vmdk2",
    .bdrv_probe = bdrv_vmdk2_probe,
};

disk_plug_ops vmdk2_ops = {
    DISK_PLUG_BUILTIN, &bdrv_vmdk2, vmdk_plug_open, vmdk_close, vmdk_size, vmdk_sector_size,
    vmdk_get_type,     vmdk_pread,  vmdk_pwrite,    vmdk_sync,
};

}  // namespace

bd_drv *bdrv_vmdk2_register(void) {
  bdrv_vmdk2.priv = &vmdk2_ops;
  comm_plugin_fill_slots(&bdrv_vmdk2);
  bdrv_vmdk2.bdrv_ioctl = bdrv_vmdk2_ioctl;
  return &bdrv_vmdk2;
}
