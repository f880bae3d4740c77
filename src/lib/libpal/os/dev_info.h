// Device information record: the answer of OS_FILE_GET_INFO, of the block
// layer's driver-information code and of the storage service's device reply.
// Its byte layout travels on the wire, so it is packed and fixed at 152 bytes.
#pragma once

#include <cstdint>

// Kind codes.
enum dev_info_kind {
    DEV_INFO_DIR = 1,     // a directory
    DEV_INFO_FILE = 2,    // a plain file or an image that can grow
    DEV_INFO_PSEUDO = 3,  // standard streams, null, zero, random
    DEV_INFO_DISK = 5,    // a block device (also complete or read-only images)
    DEV_INFO_BDEV = 6,    // memory, kmem, URL and plugin devices
};

#pragma pack(push, 1)
struct dev_info {
    int32_t type;          // kind code
    int64_t len;           // size in bytes
    int64_t offset;        // current position
    int32_t sector_bytes;  // sector size
    char info[128];        // NUL-terminated text; "bd_type=<name>" overrides the kind name
};
#pragma pack(pop)

static_assert(sizeof(dev_info) == 152, "dev_info is a 152-byte wire record");
