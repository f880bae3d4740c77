// VDI disk images (VirtualBox): random-access reads through the block map,
// and a write that allocates blocks at the end of the file. A handle is used
// by one thread at a time and keeps the caller's error record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verrmsg.h"

struct vdi_handle;

// oflag: portable open flags of the file-object layer (0x1 read, 0x4
// read-write). A bad header gives none with -147 in errp.
vdi_handle *vdi_open(const char *path, uint32_t oflag, errp_t *errp);
int64_t vdi_get_size(vdi_handle *h);
// whence 0 start, 1 current, 2 disk size. A position below 0 or at or past
// the disk size gives -1 and leaves the position.
int64_t vdi_seek(vdi_handle *h, int64_t off, int whence);
// At the current position, which advances; bytes done or -1.
int64_t vdi_read(vdi_handle *h, void *buf, size_t len);
int64_t vdi_write(vdi_handle *h, const void *buf, size_t len);
// Writes back changed map pages and the header, closes and frees; 0, or -1
// when writing back failed.
int vdi_close(vdi_handle *h);

// Header fields (little-endian offsets in the first 512 bytes).
constexpr uint32_t VDI_SIGNATURE = 0xBEDA107F;
constexpr uint32_t VDI_BLOCK_FREE = 0xFFFFFFFF;
// VirtualBox marks discarded blocks so; they read as zeros like free ones.
constexpr uint32_t VDI_BLOCK_ZERO = 0xFFFFFFFE;
