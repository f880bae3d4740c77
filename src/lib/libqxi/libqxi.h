// The qxi cache image: a copy-on-write overlay over a raw block device. Every
// write lands in the cache (a file, or memory); the raw device is only read.
// Opened from a device name carrying the option "wcache" or from a project
// file "*.qxi" naming the raw device and the cache file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verrmsg.h"

// What a cache driver's open gets.
struct fcache_open_param {
  const char *raw_name;     // the device name (URL form) or raw_file (project form)
  const char *caller_path;  // the device path as the caller gave it
  const char *cache_file;   // "" for the default name, "memory" for a memory cache
  const char *proj_path;    // none in the URL form
  const char *extra_query;  // project form: the query text of the name
  uint32_t oflag;
  uint64_t max_fill;  // "wcache_max_size"; 0 = unlimited
  uint8_t read_fill;  // "wcache_read"
  void *extra;
  errp_t *errp;
};

// Cache driver table.
struct fcache_ops {
  const char *name;
  void *(*open)(fcache_open_param *param);
  int (*close)(void *ctx);
  int64_t (*size)(void *ctx);
  int (*sector_size)(void *ctx);
  int64_t (*pread)(void *ctx, void *buf, size_t len, int64_t off);
  int64_t (*pwrite)(void *ctx, const void *buf, size_t len, int64_t off);
  int (*fsync)(void *ctx);
};

struct qxi_handle {
  fcache_ops *ops;
  void *ctx;
};

void qxi_init(void);
// The ops-record entries of the "qxi" driver.
void *qxi_open(const char *name, uint32_t oflag, void *extra, errp_t *errp, const char *caller_path);
int qxi_close(void *h);
int64_t qxi_get_size(void *h);
int qxi_get_sector_size(void *h);
int64_t qxi_pread(void *h, void *buf, size_t len, int64_t off);
int64_t qxi_pwrite(void *h, const void *buf, size_t len, int64_t off);
int qxi_sync(void *h);

// Writes a project file naming the raw device and the cache file (only the
// cache file's name when both files share a directory). 0 or -1.
int qxi_create_wcache_proj(const char *proj_path, const char *raw_name, const char *cache_path);
// "%x.cache" of the CRC-32 of the path text. 0, or -1 when it does not fit.
int qxi_default_cache_name(const char *path, char *out, size_t size);
