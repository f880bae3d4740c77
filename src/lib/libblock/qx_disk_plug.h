// The ABI of loadable disk plugins: the functions a plugin library exports
// and the host record handed to it at load. Plugin authors include this file.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Log entry of the host: flags (level and message flags), tag, source file,
// line, function, errno value (0 for none), format, arguments.
typedef int (*disk_plug_log_fn)(int flags, const char *tag, const char *file, int line, const char *func, int eno,
                                const char *fmt, ...);

typedef struct disk_plug_host {
  uint32_t size;  // sizeof(disk_plug_host)
  disk_plug_log_fn log;
} disk_plug_host;

// Size of the text buffer qx_disk_plug_open fills with the reason of a failure.
#define QX_DISK_PLUG_ERRBUF 4096

typedef const char *(*qx_disk_plug_name_fn)(void);
typedef const char *(*qx_disk_plug_version_fn)(void);
typedef const char *(*qx_disk_plug_support_exts_fn)(void);
typedef int (*qx_disk_plug_support_open_fn)(void);
typedef int (*qx_disk_plug_init_fn)(const disk_plug_host *host);
// 0: the plugin takes this device.
typedef int (*qx_disk_plug_probe_fn)(const char *path);
// Handle, or 0 with the reason in errbuf (QX_DISK_PLUG_ERRBUF bytes).
typedef void *(*qx_disk_plug_open_fn)(const char *path, uint32_t oflag, char *errbuf);
typedef void (*qx_disk_plug_close_fn)(void *handle);
// POSIX errno of the last failed read, write or sync.
typedef int (*qx_disk_plug_last_errno_fn)(void *handle);
typedef int64_t (*qx_disk_plug_fsize_fn)(void *handle);
typedef int (*qx_disk_plug_sector_size_fn)(void *handle);
// Non-zero: the device cannot grow.
typedef int (*qx_disk_plug_is_fixed_size_fn)(void *handle);
typedef int (*qx_disk_plug_pread_fn)(void *handle, void *buf, int len, int64_t off);
typedef int (*qx_disk_plug_pwrite_fn)(void *handle, const void *buf, int len, int64_t off);
// Optional.
typedef int (*qx_disk_plug_sync_fn)(void *handle);

#ifdef __cplusplus
}
#endif
