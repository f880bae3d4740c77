// The "kmem" driver: a device of a given size whose reads and writes fail,
// except the one first-sector read a probe makes.
#include <cstring>

#include "libblock/bd_priv.h"
#include "libpal/string/url.h"

namespace {

// Gives a device that has a size and no storage. Open turns the url's "size" option into
// dev->fsize, and the size and info calls later report that number; no memory is set aside for it.
// No state is kept per device, so the other slots ignore the handle and close has nothing to free.
// Registration hands out the one driver record whose slots lead here.
int bdrv_kmem_probe(const char *path, uint32_t, void *, void *) { return bd_url_host_is(path, "kmem_disk") ? 0 : -1; }

void *bdrv_kmem_open(const char *url, bd_open_args *args) {
  bd_dev *dev = args->dev;
  int64_t size = (int64_t)url_get_query_size(url, "size", 0);
  if (size < 1) {
    BD_LOG(LOG2_ERR, "failed to get mem disk size\n");
    bd_set_err(dev, VERR_GENERAL_FAILURE, "failed to get mem disk size");
    return nullptr;
  }
  int64_t avail = (int64_t)bd_mem_available();
  // A reading of 0 counts as a failure and is caught before it can turn a percentage into a size
  // of 0.
  if (avail == 0) {
    bd_set_err(dev, VERR_GENERAL_FAILURE, "failed to get phy memory size");
    return nullptr;
  }
  // Values 1 to 99 are a percentage of available memory: size=50 with 8000000 bytes available
  // gives 4000000. From 100 up the value is a byte count.
  if (size < 100) {
    BD_LOG(LOG2_DBG, "memory Percentage mode\n");
    size = avail * size / 100;
  }
  // This limits sizes given in bytes, since a percentage comes to at most 99% of avail.
  if (size > avail) {
    BD_LOG(LOG2_DBG, "size=%lld avail=%lld size need <= avail\n", (long long)size, (long long)avail);
    bd_set_err(dev, VERR_MEMORY_ALLOCATION_FAILED, "size=%lld avail=%lld size need <= avail", (long long)size,
               (long long)avail);
    return nullptr;
  }
  dev->fsize = size;
  // The handle holds nothing; any non-null value marks the open as good.
  static int token;
  return &token;
}

int bdrv_kmem_close(void *) { return 0; }

int64_t bdrv_kmem_read(bd_dev *dev, void *, int64_t off, void *buf, size_t len) {
  // With 512-byte sectors, 512 bytes at offset 0 succeed, while 1024 bytes at 0 or 512 bytes at
  // 512 are refused.
  if (off == 0 && len == (size_t)dev->sector_size) {
    // Answer with zeros, never with whatever the buffer held before.
    memset(buf, 0, len);
    return (int64_t)len;
  }
  bd_set_err(dev, VERR_DEVICE_IO_ERROR, "kmem device: read at %lld refused", (long long)off);
  return -1;
}

int64_t bdrv_kmem_write(bd_dev *dev, void *, int64_t off, const void *, size_t) {
  bd_set_err(dev, VERR_DEVICE_IO_ERROR, "kmem device: write at %lld refused", (long long)off);
  return -1;
}

int64_t bdrv_kmem_size(bd_dev *dev, void *) { return dev->fsize; }

int bdrv_kmem_ioctl(bd_dev *dev, void *, int code, void *arg, size_t size) {
  switch (code) {
    // Capability 0 makes bd_set_best_pack_mode settle on plain transfer, as it needs a non-zero
    // match.
    case BLOCK_GET_PACK_CAP:
      if (!arg || size < sizeof(int32_t)) return VERR_INVALID_PARAMETER;
      *static_cast<int32_t *>(arg) = 0;
      return 0;
    case BLOCK_GET_DRV_INFO: {
      if (!arg || size < sizeof(dev_info)) return VERR_INVALID_PARAMETER;
      auto *di = static_cast<dev_info *>(arg);
      memset(di, 0, sizeof(*di));
      di->type = DEV_INFO_BDEV;
      di->len = dev->fsize;
      di->sector_bytes = dev->sector_size;
      strcpy(di->info, "bd_type=kmem");
      return 0;
    }
    default:
      return VERR_NOT_SUPPORTED;
  }
}

bd_drv bdrv_kmem = {
    .type = BD_TYPE_KMEM,
    .name = "kmem",
    .bdrv_probe = bdrv_kmem_probe,
    .bdrv_open = bdrv_kmem_open,
    .bdrv_close = bdrv_kmem_close,
    .bdrv_read = bdrv_kmem_read,
    .bdrv_write = bdrv_kmem_write,
    .bdrv_size = bdrv_kmem_size,
    .bdrv_ioctl = bdrv_kmem_ioctl,
};

}  // namespace

bd_drv *bdrv_kmem_register(void) { return &bdrv_kmem; }
