// qxz compressed images: open, random-access read, tail append (plain or
// already-compressed records) and finish (the block index as a trailer).
// A handle is used by one thread at a time. Offsets of -1 mean the current
// position for reads and the tail for writes.
#pragma once

#include <cstdint>

#include "libpal/comm/verrmsg.h"

struct qxz_handle;

// oflag: portable open flags (0x1 read, 0x2 write, 0x4 read-write, 0x8 create,
// 0x10 append: continue an existing image, 0x20 truncate).
qxz_handle *qxz_open(const char *path, uint32_t oflag, errp_t *errp);
int qxz_close(qxz_handle *h);

int qxz_pread(qxz_handle *h, int64_t off, void *buf, int len);
// Copies the raw record of the block at off (a multiple of block_len) into buf
// of cap bytes; stores its compressed length in *zlen. Gives the block's
// uncompressed length, 0 at the end, -1 (also for a record that does not
// unpack to its block).
int qxz_preadz(qxz_handle *h, int64_t off, void *buf, int cap, uint32_t *zlen);
int qxz_pwrite(qxz_handle *h, int64_t off, const void *buf, int len);
// Appends a block compressed with the image's compressor (zlen bytes, len
// plain); zlen 0 means zbuf holds len plain bytes.
int qxz_pwritez(qxz_handle *h, int64_t off, const void *zbuf, int len, int zlen);

int64_t qxz_size(qxz_handle *h);
bool qxz_truncate(qxz_handle *h, int64_t size);
bool qxz_sync(qxz_handle *h);
// Makes the records appended so far durable, then records their length in
// the header, so that a writer killed later leaves an image that continues
// from there. 0 or -1.
int qxz_save_len(qxz_handle *h);
int qxz_set_offset(qxz_handle *h, int64_t off);
int64_t qxz_get_offset(qxz_handle *h);

uint8_t qxz_is_new(qxz_handle *h);
uint32_t qxz_get_pack_type(qxz_handle *h);
void qxz_set_pack_type(qxz_handle *h, uint32_t type);
uint32_t qxz_get_block_len(qxz_handle *h);
int qxz_set_block_len(qxz_handle *h, uint32_t len);
uint32_t qxz_get_sector_size(qxz_handle *h);
void qxz_set_sector_size(qxz_handle *h, uint32_t size);
// dev_info kind: 5 (fixed) when the last block is short, else 2 (growable).
int qxz_get_type(qxz_handle *h);

// Finish: the companion's entries become the trailer and the companion goes.
int qxz_woff_cache_write_to_file(qxz_handle *h);

// Maintenance operations on the index trailer.
bool qxz_has_off_cache(qxz_handle *h);
int qxz_off_cache_verify(qxz_handle *h);
int qxz_off_cache_save(qxz_handle *h);
int qxz_off_cache_test(qxz_handle *h);
int qxz_off_cache_fix_del(qxz_handle *h);
