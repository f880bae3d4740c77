// Writer of stream-optimised VMDK images: a sparse extent with deflated
// grains behind grain markers, written front to back. An image that is not
// finished whole is marked "kdmv" with a resume offset and continued by the
// next open. Reading VMDK images is the library-backed driver's job.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verrmsg.h"

struct vmdk_handle;

// Name: a local path with the options "fsize" (bytes, required for a new
// image), "sector_size" (only 512) and "pack_level" (deflate level, 0).
vmdk_handle *vmdk_open(const char *name, uint32_t oflag, errp_t *errp);
void *vmdk_plug_open(const char *path, uint32_t oflag, void *extra, errp_t *errp, const char *caller_path);
// Finishes an image that was not complete at open; the finish's result.
int vmdk_close(void *h);
int vmdk_finish(vmdk_handle *h);
// The caller has written all it had: an image that holds its whole size is
// finished complete now; one short of it is an error (and stays resumable).
int vmdk_finish_whole(void *h);
// fsize of a complete image, else the bytes written so far.
int64_t vmdk_size(void *h);
int vmdk_sector_size(void *h);
// dev_info kind: 5 for a complete image, 2 while it can still grow.
int vmdk_get_type(void *h);
int64_t vmdk_pread(void *h, void *buf, size_t len, int64_t off);
// Tail writes only: bytes taken, 0 past the end, -1 on failure.
int64_t vmdk_pwrite(void *h, const void *buf, size_t len, int64_t off);
int vmdk_sync(void *h);
