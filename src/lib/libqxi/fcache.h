// The cache driver "cache_wfile": cache file layout, copy-on-write writes and
// reads that optionally fill the cache.
#pragma once

#include "libqxi/libqxi.h"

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
