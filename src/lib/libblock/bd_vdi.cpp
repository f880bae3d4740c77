// The "vdi" driver: VirtualBox disk images, read-only, through libvdi.
#include <cstring>

#include "libblock/bd_priv.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libvdi/libvdi.h"

namespace {

// Adapts the block layer's driver calls to libvdi. Opening accepts read access alone and stores
// the image size in dev->fsize, which the read, size and information calls use from then on
// without asking the library again. A read first moves the library handle's own position and then
// reads from there, so two reads on one handle must not overlap.
vdi_handle *vh(void *handle) { return static_cast<vdi_handle *>(handle); }

int bdrv_vdi_probe(const char *path, uint32_t, void *, void *) {
  return bd_plain_path_has_ext(path, ".vdi") ? 0 : -1;
}

void *bdrv_vdi_open(const char *url, bd_open_args *args) {
  bd_dev *dev = args->dev;
  if ((args->oflag & OS_FILE_ACCESS) != OS_FILE_READ) {
    bd_set_err(dev, VERR_GENERAL_FAILURE, "oflag=0x%x Only read-only open files are supported", args->oflag);
    return nullptr;
  }
  char path[8192];
  if (url_get_path(url, path, sizeof(path)) < 0 || !path[0]) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "no path in [%s]", url);
    return nullptr;
  }
  path_clean(path);
  // libvdi gets the device's error record to fill, so a null handle is passed on without setting
  // another error over it.
  vdi_handle *h = vdi_open(path, args->oflag, &dev->error);
  if (!h) return nullptr;
  int64_t size = vdi_get_size(h);
  if (size < 0) {
    bd_set_err(dev, VERR_GENERAL_FAILURE, "failed to get VDI file size");
    // The layer has not received the handle yet, so bd_close could not release it; it has to be
    // closed here.
    vdi_close(h);
    return nullptr;
  }
  dev->fsize = size;
  return h;
}

int bdrv_vdi_close(void *handle) { return vdi_close(vh(handle)); }

int64_t bdrv_vdi_read(bd_dev *dev, void *handle, int64_t off, void *buf, size_t len) {
  if (off < 0) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "offset=%lld invalid", (long long)off);
    return -1;
  }
  if (off >= dev->fsize) return 0;
  // In an image of 1000 bytes, 512 bytes wanted at 900 become 100; an offset of 1000 or more has
  // already answered 0 above.
  size_t n = (size_t)bd_clamp_len(dev->fsize, off, (int64_t)len);
  if (vdi_seek(vh(handle), off, 0) < 0) {
    bd_set_err(dev, VERR_GENERAL_FAILURE, "vdi_seek to %lld failed", (long long)off);
    return -1;
  }
  int64_t r = vdi_read(vh(handle), buf, n);
  return r < 0 ? -1 : r;
}

// The hook is set although it always fails: bd_pwrite tests only whether it is there, so a write
// gets as far as this and reports VERR_NOT_SUPPORTED.
int64_t bdrv_vdi_write(bd_dev *dev, void *, int64_t, const void *, size_t) {
  bd_set_err(dev, VERR_NOT_SUPPORTED, "Not supported.");
  return -1;
}

int64_t bdrv_vdi_size(bd_dev *dev, void *) { return dev->fsize; }

int bdrv_vdi_ioctl(bd_dev *dev, void *, int code, void *arg, size_t size) {
  switch (code) {
    case BLOCK_GET_PACK_CAP:
      if (!arg || size < sizeof(int32_t)) return VERR_INVALID_PARAMETER;
      *static_cast<int32_t *>(arg) = 0;
      return 0;
    case BLOCK_GET_DRV_INFO: {
      if (!arg || size < sizeof(dev_info)) return VERR_INVALID_PARAMETER;
      // The record is not cleared first, so a field that is not assigned below keeps the caller's
      // value.
      auto *di = static_cast<dev_info *>(arg);
      di->type = DEV_INFO_BDEV;
      di->len = dev->fsize;
      di->offset = dev->offset;
      di->sector_bytes = dev->sector_size;
      str_safecopy(di->info, sizeof(di->info), "bd_type=vdi");
      return 0;
    }
    default:
      bd_set_err(dev, VERR_NOT_SUPPORTED, "Not supported.");
      return VERR_NOT_SUPPORTED;
  }
}

bd_drv bdrv_vdi = {
    .type = BD_TYPE_VDI,
    .name = "vdi",
    .support_open = 0x1,
    .bdrv_probe = bdrv_vdi_probe,
    .bdrv_open = bdrv_vdi_open,
    .bdrv_close = bdrv_vdi_close,
    .bdrv_read = bdrv_vdi_read,
    .bdrv_write = bdrv_vdi_write,
    .bdrv_size = bdrv_vdi_size,
    .bdrv_ioctl = bdrv_vdi_ioctl,
};

}  // namespace

bd_drv *bdrv_vdi_register(void) { return &bdrv_vdi; }
