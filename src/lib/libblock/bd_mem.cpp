// The "mem" driver: a sparse disk held in memory (dev://umem_disk?size=...).
// Also the size rule it shares with "kmem".
#include <cstring>
#include <strings.h>

#include "libblock/bd_priv.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_disk.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/url.h"

namespace {

// Serves a block device from a mem_disk. Open works out the size and allocates the disk, reads and
// writes are cut to dev->fsize before they reach it, and close frees it. The handle carries the
// disk between these calls, while the size is kept in the device record. The pointer below, when
// set, replaces the system's figure in bd_mem_available, which percentage sizes here and in "kmem"
// go through; a change affects later opens only, because the size is fixed at open.
uint64_t (*g_avail)(void) = nullptr;

struct bdrv_mem_handle {
  mem_disk *disk;
};

// Matches only urls of the dev type, and compares the host without regard to case. A url whose
// host cannot be read counts as no match, not as an error.
bool host_is(const char *url, const char *want) {
  if (url_get_type(url) != URL_TYPE_DEV) return false;
  char host[4096];
  if (url_get_host(url, host) < 0) return false;
  return strcasecmp(host, want) == 0;
}

int bdrv_mem_probe(const char *path, uint32_t, void *, void *) { return host_is(path, "umem_disk") ? 0 : -1; }

void *bdrv_mem_open(const char *url, bd_open_args *args) {
  bd_dev *dev = args->dev;
  int64_t size = (int64_t)url_get_query_size(url, "size", 0);
  if (size < 1) {
    bd_set_err(dev, VERR_GENERAL_FAILURE, "failed to get mem disk size");
    return nullptr;
  }
  // Below 100 the value is a percentage: size=25 with 4000 bytes available gives 1000. A byte
  // count is not compared with available memory here.
  if (size < 100) {
    size = (int64_t)(bd_mem_available() * (uint64_t)size / 100);
    // The division rounds down, so 1% of 99 bytes is 0, as is a share of no available memory.
    if (size == 0) {
      bd_set_err(dev, VERR_GENERAL_FAILURE, "failed to get kmem disk size");
      return nullptr;
    }
  }
  auto *h = static_cast<bdrv_mem_handle *>(os_zalloc(sizeof(bdrv_mem_handle)));
  if (h) h->disk = mem_disk_alloc((uint64_t)size);
  // Both allocation failures leave through here. The disk is null in either case, so only the
  // handle has to be released.
  if (!h || !h->disk) {
    os_free(h);
    bd_set_err(dev, VERR_MEMORY_ALLOCATION_FAILED, "no memory for a %lld-byte memory disk", (long long)size);
    return nullptr;
  }
  dev->fsize = size;
  return h;
}

int bdrv_mem_close(void *handle) {
  auto *h = static_cast<bdrv_mem_handle *>(handle);
  // The disk goes first, because its pointer is read from the handle.
  mem_disk_free(h->disk);
  os_free(h);
  return 0;
}

size_t cut(bd_dev *dev, int64_t off, size_t len) {
  // An offset below 0, or at or past the end, yields 0, so bd_clamp_len only sees offsets inside
  // the device. With fsize=1000, offset 1000 gives 0.
  if (off < 0 || off >= dev->fsize) return 0;
  return (size_t)bd_clamp_len(dev->fsize, off, (int64_t)len);
}

int64_t bdrv_mem_read(bd_dev *dev, void *handle, int64_t off, void *buf, size_t len) {
  size_t n = cut(dev, off, len);
  if (n == 0) return 0;
  auto *h = static_cast<bdrv_mem_handle *>(handle);
  if (mem_disk_pread(h->disk, buf, n, (uint64_t)off) < 0) {
    bd_set_err(dev, VERR_GENERAL_FAILURE, "memory disk read at %lld failed", (long long)off);
    return -1;
  }
  return (int64_t)n;
}

int64_t bdrv_mem_write(bd_dev *dev, void *handle, int64_t off, const void *buf, size_t len) {
  size_t n = cut(dev, off, len);
  // The device does not grow: a write starting at its end returns 0, not -1, and leaves the error
  // record alone.
  if (n == 0) return 0;
  auto *h = static_cast<bdrv_mem_handle *>(handle);
  // Pages are allocated by writes, so memory can run out here long after a successful open.
  if (mem_disk_pwrite(h->disk, buf, n, (uint64_t)off) < 0) {
    bd_set_err(dev, VERR_MEMORY_ALLOCATION_FAILED, "memory disk page at %lld could not be allocated", (long long)off);
    return -1;
  }
  return (int64_t)n;
}

int64_t bdrv_mem_size(bd_dev *dev, void *) { return dev->fsize; }

int bdrv_mem_ioctl(bd_dev *dev, void *, int code, void *arg, size_t size) {
  switch (code) {
    case BLOCK_GET_PACK_CAP:
      if (!arg || size < sizeof(int32_t)) return VERR_INVALID_PARAMETER;
      *static_cast<int32_t *>(arg) = 0;
      return 0;
    case BLOCK_GET_DRV_INFO: {
      if (!arg || size < sizeof(dev_info)) return VERR_INVALID_PARAMETER;
      auto *di = static_cast<dev_info *>(arg);
      // Clearing the whole record first leaves the fields not set below, such as the offset, at
      // zero.
      memset(di, 0, sizeof(*di));
      di->type = DEV_INFO_BDEV;
      di->len = dev->fsize;
      di->sector_bytes = dev->sector_size;
      strcpy(di->info, "bd_type=mem");
      return 0;
    }
    default:
      return VERR_NOT_SUPPORTED;
  }
}

bd_drv bdrv_mem = {
    .type = BD_TYPE_MEM,
    .name = "mem",
    .bdrv_probe = bdrv_mem_probe,
    .bdrv_open = bdrv_mem_open,
    .bdrv_close = bdrv_mem_close,
    .bdrv_read = bdrv_mem_read,
    .bdrv_write = bdrv_mem_write,
    .bdrv_size = bdrv_mem_size,
    .bdrv_ioctl = bdrv_mem_ioctl,
};

}  // namespace

uint64_t bd_mem_available(void) { return g_avail ? g_avail() : os_mem_get_available(); }

// Passing null goes back to the system's own figure.
void bd_mem_set_available_fn(uint64_t (*fn)(void)) { g_avail = fn; }

bool bd_url_host_is(const char *url, const char *host) { return host_is(url, host); }

bd_drv *bdrv_mem_register(void) { return &bdrv_mem; }
