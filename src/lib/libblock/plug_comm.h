// The adapter that serves plugin-style disk drivers (a handle-based interface:
// open a path, size, sector size, positional read and write, sync, close)
// through the slots of an ordinary block-driver record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libblock/block.h"
#include "libblock/qx_disk_plug.h"

enum disk_plug_kind : int {
  DISK_PLUG_LOADED = 0,   // a shared library exporting the qx_disk_plug_* functions
  DISK_PLUG_BUILTIN = 1,  // a driver built into the tool
};

// Built-in plugin (kind 1). The driver record's private data points to it.
struct disk_plug_ops {
  int kind;
  bd_drv *driver;
  void *(*open)(const char *path, uint32_t oflag, void *extra, errp_t *errp, const char *caller_path);
  int (*close)(void *handle);
  int64_t (*size)(void *handle);
  int (*sector_size)(void *handle);
  int (*type)(void *handle);  // dev_info kind; none means 6
  int64_t (*pread)(void *handle, void *buf, size_t len, int64_t off);
  int64_t (*pwrite)(void *handle, const void *buf, size_t len, int64_t off);
  int (*sync)(void *handle);  // optional
};

// Loaded plugin (kind 0), one per library, owned by the loader. Starts with
// the kind like the built-in record, so the adapter tells them apart.
struct disk_plug_lib_ops {
  int kind;
  char *lib_path;
  const char *name;
  uint8_t announced;
  qx_disk_plug_name_fn name_fn;
  qx_disk_plug_version_fn version;
  qx_disk_plug_support_exts_fn support_exts;
  qx_disk_plug_support_open_fn support_open;
  qx_disk_plug_init_fn init;
  qx_disk_plug_probe_fn probe;
  qx_disk_plug_open_fn open;
  qx_disk_plug_close_fn close;
  qx_disk_plug_last_errno_fn last_errno;
  qx_disk_plug_fsize_fn fsize;
  qx_disk_plug_sector_size_fn sector_size;
  qx_disk_plug_is_fixed_size_fn is_fixed_size;
  qx_disk_plug_pread_fn pread;
  qx_disk_plug_pwrite_fn pwrite;
  qx_disk_plug_sync_fn sync;  // optional
  void *dl;                   // the loader's handle
};

// One per open device.
struct comm_plugin_handle {
  void *plug;  // the plugin's handle
  int kind;    // dev_info kind of the device
  void *ops;   // disk_plug_ops or disk_plug_lib_ops
};

void *comm_plugin_open(const char *path, bd_open_args *args);
int comm_plugin_close(void *handle);
int64_t comm_plugin_read(bd_dev *dev, void *handle, int64_t off, void *buf, size_t len);
int64_t comm_plugin_write(bd_dev *dev, void *handle, int64_t off, const void *buf, size_t len);
int64_t comm_plugin_size(bd_dev *dev, void *handle);
int comm_plugin_ioctl(bd_dev *dev, void *handle, int code, void *arg, size_t size);

// Fills the adapter's slots of a driver record (compressed slots stay empty).
void comm_plugin_fill_slots(bd_drv *drv);
