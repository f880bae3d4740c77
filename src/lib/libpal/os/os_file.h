// File objects: every local file, disk, pseudo-device and standard stream the
// system reads or writes is an os_file, a driver handle paired with the
// driver's table of operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <sys/uio.h>

#include "libpal/os/dev_info.h"

struct errp_t;

// Driver handle. 0 means none; for descriptor-backed drivers it is the
// descriptor plus 1. Pointer-sized so that drivers may keep a record in it.
typedef uintptr_t os_file_h;

struct os_file;

// Portable open flags (os_file_open, the block layer and the engine).
enum os_file_oflag : uint32_t {
    OS_FILE_READ = 0x1,
    OS_FILE_WRITE = 0x2,
    OS_FILE_RDWR = 0x4,
    OS_FILE_ACCESS = 0x7,        // the access bits: one of READ, WRITE and RDWR
    OS_FILE_CREATE = 0x8,        // create when missing (mode 0644)
    OS_FILE_APPEND = 0x10,       // kept for the formats; never handed to the OS
    OS_FILE_TRUNC = 0x20,
    OS_FILE_DIRECT = 0x40,       // bypass the page cache
    OS_FILE_SYNC = 0x800,        // synchronous writes
    OS_FILE_VSS = 0x10000,       // no effect on this platform
    OS_FILE_SPARSE = 0x20000,    // sparse mode on write
    OS_FILE_XATTR = 0x80000,     // the path is a double-NUL extended-attribute path
    OS_FILE_RAW_PATH = 0x200000, // open the path unchanged
};

// POSIX-style open flags (os_file_open_posix and the descriptor API).
enum pl_oflag : uint32_t {
    PL_O_RDONLY = 0,
    PL_O_WRONLY = 1,
    PL_O_RDWR = 2,
    PL_O_ACCMODE = 3,
    PL_O_CREAT = 0x4,
    PL_O_APPEND = 0x8,
    PL_O_TRUNC = 0x10,
    PL_O_DIRECT = 0x20,
    PL_O_EXCL = 0x40,
    PL_O_NOFOLLOW = 0x80,
    PL_O_NONBLOCK = 0x100,
    PL_O_SYNC = 0x200,
    PL_O_DIRECTORY = 0x800,
    PL_O_CLOEXEC = 0x1000,
    PL_O_LARGEFILE = 0x80000,
};

// Control codes of os_file_ioctl.
enum os_file_ioctl_code {
    OS_FILE_GET_INFO = 0,           // dev_info out
    OS_FILE_GET_ERR_CLASS = 1,      // uint32 out: class of the last OS error
    OS_FILE_STAT = 2,               // portable stat record out
    OS_FILE_GET_SPARSE_RANGES = 3,  // not implemented
    OS_FILE_CAN_SPARSE = 4,         // no buffer
    OS_FILE_PUNCH_HOLE = 5,         // os_file_punch_arg
    OS_FILE_SET_TIMES = 6,          // times record
    OS_FILE_LOCK = 7,               // os_file_lock_arg
    OS_FILE_READ_TIMEOUT = 8,       // int32 ms
    OS_FILE_WRITE_TIMEOUT = 9,      // int32 ms
    OS_FILE_CODE10 = 10,            // reserved
    OS_FILE_CODE11 = 11,            // reserved
    OS_FILE_CHMOD = 12,             // the mode as the buffer argument
    OS_FILE_CHOWN = 13,             // os_file_chown_arg
};

// Error classes (control code 1).
enum os_file_err_class {
    OS_FILE_ERR_NONE = 0,
    OS_FILE_ERR_IO = 1,
    OS_FILE_ERR_GONE = 2,
    OS_FILE_ERR_OTHER = 3,
};

struct os_file_punch_arg {
    const void *data;  // not used
    uint64_t offset;
    uint64_t length;
};

// Lock types: 1 shared, 3 unlock, anything else exclusive; 0x10 = do not wait.
enum os_file_lock_type : uint32_t {
    OS_FILE_LOCK_SHARED = 1,
    OS_FILE_LOCK_EXCL = 2,
    OS_FILE_LOCK_UNLOCK = 3,
    OS_FILE_LOCK_NOWAIT = 0x10,
};

struct os_file_lock_arg {
    uint32_t type;
    uint64_t offset;
    uint64_t length;
};

// Times record of OS_FILE_SET_TIMES: a time whose seconds are 0 is left
// unchanged; the change time is not set.
struct os_file_time {
    int64_t sec;
    uint32_t nsec;
};
struct os_file_times {
    os_file_time atime;
    os_file_time mtime;
    os_file_time ctime;
};

struct os_file_chown_arg {
    uint32_t uid;
    uint32_t gid;
};

typedef ssize_t (*os_file_read_fn)(os_file_h h, void *buf, size_t len);
typedef ssize_t (*os_file_write_fn)(os_file_h h, const void *buf, size_t len);

// A driver: its name and 19 operations in this order; an empty slot is NULL.
struct os_file_ops {
    const char *name;
    os_file_h (*init)(const char *path, uint32_t flags);
    os_file_h (*open)(const char *path, uint32_t access, uint32_t share, uint32_t disposition,
                      uint32_t attributes);
    os_file_h (*open2)(const char *path, int os_flags, int mode);
    os_file_h (*open_ext)(const char *path, const char *type, const char *name, uint32_t flags);
    bool (*exit)(os_file_h h);
    os_file_read_fn read;
    os_file_write_fn writ;
    ssize_t (*pread)(os_file_h h, void *buf, size_t len, uint64_t offset);
    ssize_t (*pwrit)(os_file_h h, const void *buf, size_t len, uint64_t offset);
    ssize_t (*readv)(os_file_h h, const struct iovec *iov, int count);
    ssize_t (*writv)(os_file_h h, const struct iovec *iov, int count);
    ssize_t (*preadv)(os_file *f, const struct iovec *iov, int count, uint64_t offset);
    ssize_t (*pwritv)(os_file *f, const struct iovec *iov, int count, uint64_t offset);
    bool (*sync)(os_file_h h);
    bool (*truncate)(os_file_h h, uint64_t size);
    int64_t (*seek)(os_file_h h, int64_t offset, int whence);
    int64_t (*offset)(os_file_h h);
    int64_t (*size)(os_file_h h);
    bool (*ioctl)(os_file_h h, int code, void *buf, size_t size);
};

struct os_file {
    os_file_h h;
    os_file_ops *ops;
    char *path;      // as opened, after preparation; the whole double-NUL text for xattr paths
    uint64_t size;   // sparse mode: highest end written so far, starting at the size at open
    uint8_t del_on_close;
    uint8_t sparse;  // size fixed at close: truncate to `size` and sync
    uint8_t punch;   // zero runs below `size` may be punched out
};

// A resolver gets the prepared path and gives a driver or NULL.
struct os_file_resolver {
    uintptr_t reserved;
    os_file_ops *(*resolve)(const char *path);
};

// Opening.
os_file *os_file_open(const char *path, uint32_t flags);
os_file *os_file_open_access(const char *path, uint32_t access, uint32_t share, uint32_t security,
                             uint32_t disposition, uint32_t attributes);
os_file *os_file_open_posix(const char *path, uint32_t pl_flags, int mode);
int os_file_drv_add_resolver(const os_file_resolver *r);
os_file_ops *os_file_drv_find(const char *path);
// Path preparation into buf (4096 bytes): cleaning unless raw, file:\\ and \\?\ prefixes.
int os_file_path_prepare(const char *path, bool raw, char *buf, size_t size);

// I/O.
ssize_t os_file_read(os_file *f, void *buf, size_t len);
ssize_t os_file_write(os_file *f, const void *buf, size_t len);
ssize_t os_file_pread(os_file *f, void *buf, size_t len, uint64_t offset);
ssize_t os_file_pwrit(os_file *f, const void *buf, size_t len, uint64_t offset);
ssize_t os_file_readv(os_file *f, const struct iovec *iov, int count);
ssize_t os_file_writv(os_file *f, const struct iovec *iov, int count);
ssize_t os_file_preadv(os_file *f, const struct iovec *iov, int count, uint64_t offset);
ssize_t os_file_pwritv(os_file *f, const struct iovec *iov, int count, uint64_t offset);
bool os_file_fsync(os_file *f);
bool os_file_ftruncate(os_file *f, uint64_t size);
int64_t os_file_seek(os_file *f, int64_t offset, int whence);
int64_t os_file_offset(os_file *f);
int64_t os_file_size(os_file *f);
bool os_file_ioctl(os_file *f, int code, void *buf, size_t size);
bool os_file_close(os_file *f);

// Accessors and control wrappers.
os_file_h os_file_handle(os_file *f);
int os_file_fd(os_file *f);
const char *os_file_path(os_file *f);
bool os_file_set_delete_on_close(os_file *f, bool on);
bool os_file_stat(os_file *f, void *pl_stat, size_t size);
bool os_file_set_times(os_file *f, const void *times, size_t size);
bool os_file_lock(os_file *f, uint32_t type, uint64_t offset, uint64_t length);
bool os_file_ioctl_code10(os_file *f, uint64_t value);
bool os_file_ioctl_code11(os_file *f, void *ptr);
bool os_file_chmod(os_file *f, uint32_t mode);
bool os_file_chown(os_file *f, uint32_t uid, uint32_t gid);
bool os_file_get_sparse_ranges(os_file *f);
bool os_file_can_sparse(os_file *f);
bool os_file_punch_hole(os_file *f, const void *data, uint64_t offset, uint64_t length);
bool os_file_get_info_path(const char *path, dev_info *info);
bool os_file_read_write_timeout(os_file *f, int which_write, int ms);
bool os_file_set_read_timeout(os_file *f, int ms);
bool os_file_set_write_timeout(os_file *f, int ms);
int os_file_last_verr(void);
#define os_file_last_vperror(errp) os_file_last_vperror_imp((errp), __FILE__, __LINE__, __func__)
int os_file_last_vperror_imp(errp_t *errp, const char *file, int line, const char *func);

// Flag conversions.
uint32_t os_sflag2pf(const char *text);
int pl_oflag_to_os(uint32_t pl_flags);
uint32_t pl_oflag_from_os(int os_flags);
uint32_t pl_oflag_to_pf(uint32_t pl_flags);
uint32_t os_access_to_pf(uint32_t access, uint32_t disposition);
// Error class of an error number; flavour 0 POSIX, 1 Windows numbering.
int os_file_errno_class(int flavour, int eno);

// The built-in drivers, in lookup order after "file".
extern os_file_ops os_file_drv_local;
extern os_file_ops os_file_drv_stdin;
extern os_file_ops os_file_drv_stdout;
extern os_file_ops os_file_drv_stderr;
extern os_file_ops os_file_drv_null;
extern os_file_ops os_file_drv_zero;
extern os_file_ops os_file_drv_random;

// The "file" driver's size and control operations, used by the layer itself.
int64_t os_local_file_size(os_file_h h);
bool os_local_file_ioctl(os_file_h h, int code, void *buf, size_t size);
os_file_h os_local_file_init(const char *path, uint32_t flags);
