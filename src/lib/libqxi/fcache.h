// The cache driver "cache_wfile": cache file layout, copy-on-write writes and
// reads that optionally fill the cache.
#pragma once

#include "libpal/env/malloc.h"
#include "libqxi/libqxi.h"

// Scratch records of path-sized texts on the heap: a cache is opened on the
// engine's worker thread, whose stack is small, and a project over a project
// comes through here again.
template <class T>
struct qxi_scratch {
  T *p = static_cast<T *>(os_zalloc(sizeof(T)));
  qxi_scratch() = default;
  qxi_scratch(const qxi_scratch &) = delete;
  qxi_scratch &operator=(const qxi_scratch &) = delete;
  ~qxi_scratch() { os_free(p); }
  T *operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Cache file header (in the file's byte order: "QXI0" little-endian, "QXI1"
// big-endian), followed by the block map of 8 bytes per block.
constexpr size_t QXI_HEAD_SIZE = 24;
constexpr uint32_t QXI_BLOCK_SIZE = 0x100000;

void *libfcache_open(fcache_open_param *param);
int libfcache_close(void *ctx);
int64_t libfcache_size(void *ctx);
int libfcache_sector_size(void *ctx);
int64_t libfcache_pread(void *ctx, void *buf, size_t len, int64_t off);
int64_t libfcache_pwrite(void *ctx, const void *buf, size_t len, int64_t off);
int libfcache_fsync(void *ctx);
