// Extended attributes: the "xattr" file driver (an attribute read and written
// like a small file) and the attribute calls. All calls act on a final
// symbolic link itself, except the value read of os_llistxattr2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "libpal/os/os_file.h"

// Attribute-set flags (the platform and OS numbers are the same).
enum pl_setxattr_flag {
    PL_XATTR_SET = 0,      // create or replace
    PL_XATTR_CREATE = 1,   // create only
    PL_XATTR_REPLACE = 2,  // replace only
};

// Driver handle of an "xattr" os_file.
struct os_xattr_handle {
    char *path;
    char *name;
    uint8_t *value;
    uint32_t size;
    uint32_t pos;
    bool loaded;  // value holds the attribute (read at open, or written through this handle)
};

extern os_file_ops os_file_drv_xattr;

ssize_t os_lgetxattr(const char *path, const char *name, void *buf, size_t size);
int os_lsetxattr(const char *path, const char *name, const void *value, size_t len, int flags);
int os_lremovexattr(const char *path, const char *name);
ssize_t os_llistxattr(const char *path, char *buf, size_t size);
int os_setxattr_flag_2_pl(int flags);
int pl_setxattr_flag_2_os(int flags);
// One "%s\tX\t%lld\n" line per attribute; NULL when there are none. Free with os_free.
char *os_get_file_xattr_info(const char *path);
int os_llistxattr2(const char *path);
