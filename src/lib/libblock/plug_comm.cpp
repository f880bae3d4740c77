// The plugin adapter: the same six slots serve every plugin-style driver, the
// built-in ones (qxi, vmdk2) and loaded libraries alike.
#include "libblock/plug_comm.h"

#include <climits>
#include <cstring>

#include "libblock/bd_priv.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_safe.h"

namespace {

// Puts one block-driver interface over two kinds of plugin record. comm_plugin_open picks the kind
// from the int that starts both records, opens the path and keeps the plugin's handle, device kind
// and record in a comm_plugin_handle; size and sector size go into the bd_dev. Read, write, ioctl
// and close get that handle back and test the kind again before casting to the right record, while
// the size query uses the bd_dev alone. comm_plugin_close frees the handle, so no slot may be
// called with it afterwards.
int kind_of(const void *ops) { return *static_cast<const int *>(ops); }

// A failed read, write or sync of a loaded plugin: its errno, mapped.
void set_plugin_errno(bd_dev *dev, const disk_plug_lib_ops *ops, void *plug, const char *func, const char *what,
                      int64_t off) {
  // A plugin without last_errno, or one that reports 0, still ends in a general failure.
  int eno = ops->last_errno ? ops->last_errno(plug) : 0;
  verr_t code = eno ? os_verr_get(eno) : VERR_GENERAL_FAILURE;
  // Code 0 in dev->error means no error (comm_plugin_open tests for it), so a mapping to 0 is
  // replaced too.
  if (code == 0) code = VERR_GENERAL_FAILURE;
  errp_set(&dev->error, __FILE__, __LINE__, func, code, "plugin [%s] %s at offset %lld failed: %s", ops->name, what,
           (long long)off, os_errno_text(eno));
}

// Loaded plugins take an int length. A request of 3221225472 bytes is passed on as 2147483647, and
// the caller sees a short count and has to continue from there.
int clamp_int(size_t len) { return len > (size_t)INT_MAX ? INT_MAX : (int)len; }

}  // namespace

void *comm_plugin_open(const char *path, bd_open_args *args) {
  bd_dev *dev = args->dev;
  void *ops = args->priv;
  if (!ops) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "plugin driver without its ops record");
    return nullptr;
  }
  void *plug = nullptr;
  int64_t size = 0;
  int ss = 0;
  // Stays in force for a built-in driver that has no type function.
  int kind = DEV_INFO_BDEV;
  if (kind_of(ops) == DISK_PLUG_BUILTIN) {
    auto *o = static_cast<disk_plug_ops *>(ops);
    // The name as typed: the engine's own options must not change what a
    // driver derives from it (the default cache file's name).
    plug = o->open(path, args->oflag, args->extra, &dev->error, args->user_path ? args->user_path : args->path);
    if (!plug) {
      // A reason the driver has already stored is more exact than this general one, so it is kept.
      if (dev->error.code == 0)
        bd_set_err(dev, VERR_GENERAL_FAILURE, "%s: open [%s] failed", o->driver ? o->driver->name : "plugin",
                   args->path ? args->path : path);
      return nullptr;
    }
    size = o->size(plug);
    ss = o->sector_size(plug);
    if (o->type) kind = o->type(plug);
    auto *h = static_cast<comm_plugin_handle *>(os_zalloc(sizeof(comm_plugin_handle)));
    if (!h) {
      // The caller gets no handle to close later, so the plugin's own handle has to be closed
      // here.
      o->close(plug);
      bd_set_err(dev, VERR_MEMORY_ALLOCATION_FAILED, "no memory for a plugin handle");
      return nullptr;
    }
    *h = comm_plugin_handle{plug, kind, ops};
    dev->fsize = size;
    dev->sector_size = ss;
    return h;
  }
  auto *o = static_cast<disk_plug_lib_ops *>(ops);
  char text[QX_DISK_PLUG_ERRBUF];
  // Lets an untouched buffer be told from a filled one: an empty text becomes "no reason given".
  text[0] = 0;
  plug = o->open(path, args->oflag, text);
  if (!plug) {
    // Ends the text even if the plugin filled all 4096 bytes without a terminator.
    text[sizeof(text) - 1] = 0;
    bd_set_err(dev, VERR_GENERAL_FAILURE, "plugin [%s] open [%s] failed: %s", o->name,
               args->path ? args->path : path, text[0] ? text : "no reason given");
    return nullptr;
  }
  size = o->fsize(plug);
  ss = o->sector_size(plug);
  // The kind decides how comm_plugin_write treats the end of the device: BDEV is clamped to the
  // size, FILE may grow past it.
  kind = o->is_fixed_size(plug) ? DEV_INFO_BDEV : DEV_INFO_FILE;
  auto *h = static_cast<comm_plugin_handle *>(os_zalloc(sizeof(comm_plugin_handle)));
  if (!h) {
    o->close(plug);
    bd_set_err(dev, VERR_MEMORY_ALLOCATION_FAILED, "no memory for a plugin handle");
    return nullptr;
  }
  *h = comm_plugin_handle{plug, kind, ops};
  // A negative size is stored as 0, so comm_plugin_read then returns 0 for every offset.
  dev->fsize = size < 0 ? 0 : size;
  dev->sector_size = ss;
  return h;
}

// A built-in plugin's close may finish an image (vmdk2 writes its tables and
// header there): its failure is passed on, never turned into success.
int comm_plugin_close(void *handle) {
  auto *h = static_cast<comm_plugin_handle *>(handle);
  if (!h) return 0;
  int ret = 0;
  if (kind_of(h->ops) == DISK_PLUG_BUILTIN) {
    int r = static_cast<disk_plug_ops *>(h->ops)->close(h->plug);
    if (r < 0) ret = -1;
  } else {
    // A loaded plugin's close returns nothing, so this branch reports 0.
    static_cast<disk_plug_lib_ops *>(h->ops)->close(h->plug);
  }
  // Freed even when the plugin's close failed: a failed close can't be retried with this handle.
  os_free(h);
  return ret;
}

int64_t comm_plugin_read(bd_dev *dev, void *handle, int64_t off, void *buf, size_t len) {
  auto *h = static_cast<comm_plugin_handle *>(handle);
  // Reading at or past the end is not an error but returns 0. The test also keeps the subtraction
  // below positive: with size 1050, offset 1000 and length 100 the read is cut to 50.
  if (off < 0 || off >= dev->fsize) return 0;
  if ((int64_t)len > dev->fsize - off) len = (size_t)(dev->fsize - off);
  if (len == 0) return 0;
  if (kind_of(h->ops) == DISK_PLUG_BUILTIN) {
    int64_t n = static_cast<disk_plug_ops *>(h->ops)->pread(h->plug, buf, len, off);
    return n < 0 ? -1 : n;
  }
  auto *o = static_cast<disk_plug_lib_ops *>(h->ops);
  int n = o->pread(h->plug, buf, clamp_int(len), off);
  if (n >= 0) return n;
  set_plugin_errno(dev, o, h->plug, "comm_plugin_read", "read", off);
  return -1;
}

int64_t comm_plugin_write(bd_dev *dev, void *handle, int64_t off, const void *buf, size_t len) {
  auto *h = static_cast<comm_plugin_handle *>(handle);
  // Only fixed-size devices are clamped. There a write at exactly the end shrinks to length 0 and
  // returns 0, while one beyond it is also logged.
  if (h->kind == DEV_INFO_BDEV) {
    if (off > dev->fsize) {
      BD_LOG(LOG2_ERR, "roffset=%ld > fsize=%ld\n", (long)off, (long)dev->fsize);
      return 0;
    }
    if ((int64_t)len > dev->fsize - off) len = (size_t)(dev->fsize - off);
    if (len == 0) return 0;
  }
  if (kind_of(h->ops) == DISK_PLUG_BUILTIN) {
    int64_t n = static_cast<disk_plug_ops *>(h->ops)->pwrite(h->plug, buf, len, off);
    return n < 0 ? -1 : n;
  }
  auto *o = static_cast<disk_plug_lib_ops *>(h->ops);
  int n = o->pwrite(h->plug, buf, clamp_int(len), off);
  if (n >= 0) return n;
  set_plugin_errno(dev, o, h->plug, "comm_plugin_write", "write", off);
  return -1;
}

int64_t comm_plugin_size(bd_dev *dev, void *handle) {
  (void)handle;
  // The size comm_plugin_open stored; the plugin is not asked again.
  return dev->fsize;
}

int comm_plugin_ioctl(bd_dev *dev, void *handle, int code, void *arg, size_t size) {
  auto *h = static_cast<comm_plugin_handle *>(handle);
  switch (code) {
    case BLOCK_SYNC:
      if (kind_of(h->ops) == DISK_PLUG_BUILTIN) {
        auto *o = static_cast<disk_plug_ops *>(h->ops);
        // Without a sync function the request ends as not supported below, so a caller never takes
        // a missing flush for a finished one.
        if (!o->sync) break;
        return o->sync(h->plug) < 0 ? -1 : 0;
      } else {
        auto *o = static_cast<disk_plug_lib_ops *>(h->ops);
        if (!o->sync) break;
        if (o->sync(h->plug) >= 0) return 0;
        // A sync has no position, so the message gives offset 0.
        set_plugin_errno(dev, o, h->plug, "comm_plugin_ioctl", "sync", 0);
        return -1;
      }
    case BLOCK_GET_PACK_CAP:
      // A bad argument returns the code itself and leaves dev->error alone, unlike an unsupported
      // request, which sets both.
      if (!arg || size < sizeof(int32_t)) return VERR_INVALID_PARAMETER;
      *static_cast<int32_t *>(arg) = 0;
      return 0;
    case BLOCK_GET_DRV_INFO: {
      if (!arg || size < sizeof(dev_info)) return VERR_INVALID_PARAMETER;
      auto *di = static_cast<dev_info *>(arg);
      di->type = h->kind;
      di->len = dev->fsize;
      di->offset = dev->offset + dev->vol_start;
      di->sector_bytes = dev->sector_size;
      const char *name = "";
      if (kind_of(h->ops) == DISK_PLUG_BUILTIN) {
        bd_drv *d = static_cast<disk_plug_ops *>(h->ops)->driver;
        name = d && d->name ? d->name : "";
      } else {
        name = static_cast<disk_plug_lib_ops *>(h->ops)->name;
      }
      // A driver named vmdk2 gives "bd_type=vmdk2"; a built-in one without a name leaves the part
      // after the equals sign empty.
      str_sprintf_s(di->info, sizeof(di->info), "bd_type=%s", name);
      return 0;
    }
    default:
      break;
  }
  bd_set_err(dev, VERR_NOT_SUPPORTED, "Not supported.");
  return VERR_NOT_SUPPORTED;
}

void comm_plugin_fill_slots(bd_drv *drv) {
  drv->bdrv_open = comm_plugin_open;
  drv->bdrv_close = comm_plugin_close;
  drv->bdrv_read = comm_plugin_read;
  drv->bdrv_readz = nullptr;
  drv->bdrv_write = comm_plugin_write;
  drv->bdrv_writez = nullptr;
  drv->bdrv_size = comm_plugin_size;
  drv->bdrv_ioctl = comm_plugin_ioctl;
}
