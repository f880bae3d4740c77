// The "aff4" driver: AFF4 images read through the AFF4 library, which is
// loaded at run time by its file name and used through six exports.
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "libblock/bd_priv.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_path.h"
#include "libpal/string/url.h"

namespace {

// Maps the block layer's open, read, size and close calls onto integer handles of the library. The
// first open finds g_lib.state at 0 and runs libaff4_init, which fills the function pointers;
// state 2 makes later opens fail without another attempt. An open turns the name into a cleaned
// local path, gets a handle from the library and stores the object's size in dev->fsize, which the
// read, size and ioctl calls then rely on. The handle block belongs to the driver until
// bdrv_aff4_close releases it.
struct aff4_lib {
  int state = 0;  // 0 not tried, 1 loaded, 2 failed for good
  const char *(*version)(void) = nullptr;
  int (*init)(void) = nullptr;
  int (*open)(const char *path) = nullptr;
  void (*close)(int h) = nullptr;
  int64_t (*object_size)(int h) = nullptr;
  int (*read)(int h, int64_t off, void *buf, int len) = nullptr;
};

aff4_lib g_lib;

#define AFF4_LOG(...) log2_printf(nullptr, LOG2_DBG, BD_TAG, __FILE__, __LINE__, "libaff4_init", __VA_ARGS__)

// Stores the symbol's address even when it is null, so callers go by the result and not by *out.
template <typename F>
bool resolve(void *so, const char *name, F *out) {
  *out = reinterpret_cast<F>(os_dlsym(so, name));
  if (!*out) AFF4_LOG("os_dlsym %s failed\n", name);
  return *out != nullptr;
}

// Works in the order version, init, then the four image calls. State starts as 1 and each failed
// step turns it to 2, so an open does not use a partly filled table.
void libaff4_init(void) {
  g_lib.state = 1;
  AFF4_LOG("==>\n");
  void *so = os_dlopen2("libaff4.dll");
  if (!so) {
    AFF4_LOG("os_dlopen2 libaff4.dll error: %s\n", os_errno_last_str());
    g_lib.state = 2;
    return;
  }
  if (!resolve(so, "AFF4_version", &g_lib.version)) {
    g_lib.state = 2;
    return;
  }
  AFF4_LOG("aff4_version=[%s]\n", g_lib.version() ? g_lib.version() : "");
  if (!resolve(so, "AFF4_init", &g_lib.init)) {
    g_lib.state = 2;
    return;
  }
  g_lib.init();
  // The lookup stands before && ok, so it runs even after an earlier miss and the log names each
  // absent export, not just the first.
  bool ok = resolve(so, "AFF4_open", &g_lib.open);
  ok = resolve(so, "AFF4_close", &g_lib.close) && ok;
  ok = resolve(so, "AFF4_object_size", &g_lib.object_size) && ok;
  ok = resolve(so, "AFF4_read", &g_lib.read) && ok;
  if (!ok) {
    g_lib.state = 2;
    return;
  }
  AFF4_LOG("<==\n");
}

struct bdrv_aff4_handle {
  int h;
};

int bdrv_aff4_probe(const char *path, uint32_t, void *, void *) {
  return bd_plain_path_has_ext(path, ".aff4") ? 0 : -1;
}

void *bdrv_aff4_open(const char *name, bd_open_args *args) {
  bd_dev *dev = args->dev;
  BD_LOG(LOG2_DBG, "==>\n");
  if ((args->oflag & OS_FILE_ACCESS) != OS_FILE_READ) {
    bd_set_err(dev, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
    return nullptr;
  }
  if (g_lib.state == 0) libaff4_init();
  if (g_lib.state == 2) {
    bd_set_err(dev, VERR_GENERAL_FAILURE, "libaff4 init failed\n");
    return nullptr;
  }
  if (url_get_type(name) != URL_TYPE_FILE) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "an AFF4 image must be a local file");
    return nullptr;
  }
  char path[4096];
  if (url_get_path(name, path, sizeof(path)) < 0) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "no path in the AFF4 name");
    return nullptr;
  }
  path_clean(path);
  // Cleared because a library call may fail without setting errno; a zero left here is then
  // reported as EIO, not as some older error. Logging may change errno, hence the copy in eno.
  errno = 0;
  int h = g_lib.open(path);
  int eno = errno;
  BD_LOG(LOG2_DBG, "open [%s] h=%d errno=%d\n", path, h, eno);
  if (h < 0) {
    errno = eno;
    bd_set_err(dev, os_verr_get(eno ? eno : EIO), "AFF4 open [%s]: %s", path, os_errno_last_str());
    return nullptr;
  }
  auto *hh = static_cast<bdrv_aff4_handle *>(os_malloc(sizeof(bdrv_aff4_handle)));
  if (!hh) {
    g_lib.close(h);
    bd_set_err(dev, VERR_MEMORY_ALLOCATION_FAILED, "no memory for an AFF4 handle");
    return nullptr;
  }
  hh->h = h;
  dev->fsize = g_lib.object_size(h);
  return hh;
}

int bdrv_aff4_close(void *handle) {
  auto *hh = static_cast<bdrv_aff4_handle *>(handle);
  g_lib.close(hh->h);
  os_free(hh);
  return 0;
}

// Returns the bytes read, 0 for an offset outside the image, or -1 with the device error set.
int64_t bdrv_aff4_read(bd_dev *dev, void *handle, int64_t off, void *buf, size_t len) {
  auto *hh = static_cast<bdrv_aff4_handle *>(handle);
  if (off < 0 || off >= dev->fsize) return 0;
  size_t n = (size_t)bd_clamp_len(dev->fsize, off, (int64_t)len);
  // The library takes an int length, so a 3 GiB request is cut to 2147483647 bytes and the caller
  // gets a short count.
  if (n > 0x7fffffff) n = 0x7fffffff;
  errno = 0;
  int r = g_lib.read(hh->h, off, buf, (int)n);
  if (r < 0) {
    int eno = errno ? errno : EIO;
    errno = eno;
    bd_set_err(dev, os_verr_get(eno), "%s", os_errno_last_str());
    return -1;
  }
  return r;
}

int64_t bdrv_aff4_size(bd_dev *dev, void *) { return dev->fsize; }

int bdrv_aff4_ioctl(bd_dev *dev, void *, int code, void *arg, size_t size) {
  switch (code) {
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
      strcpy(di->info, "bd_type=aff4");
      return 0;
    }
    default:
      bd_set_err(dev, VERR_NOT_SUPPORTED, nullptr);
      return VERR_NOT_SUPPORTED;
  }
}

// Has no write entry, in line with bdrv_aff4_open refusing other access than reading.
bd_drv bdrv_aff4 = {
    .type = BD_TYPE_AFF4,
    .name = "aff4",
    .bdrv_probe = bdrv_aff4_probe,
    .bdrv_open = bdrv_aff4_open,
    .bdrv_close = bdrv_aff4_close,
    .bdrv_read = bdrv_aff4_read,
    .bdrv_size = bdrv_aff4_size,
    .bdrv_ioctl = bdrv_aff4_ioctl,
};

}  // namespace

bd_drv *bdrv_aff4_register(void) { return &bdrv_aff4; }
