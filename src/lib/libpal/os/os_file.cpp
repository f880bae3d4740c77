// File-object layer: opening by path, dispatch to the driver's operations,
// sparse writes, control wrappers and the flag conversions.
#include "libpal/os/os_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include "libpal/os/os_file_int.h"
#include "libpal/os/os_xattr.h"
#include "libpal/os/os_sysinfo.h"

namespace {

// Sized for the prepared path with its terminating NUL, so the longest path accepted is 4095
// bytes.
constexpr size_t kPathMax = 4096;
// The unit in which sparse writes look for zeros, and also the size of g_zeros. A smaller zero
// stretch inside a chunk that holds data is written as data.
constexpr size_t kSparseChunk = 64 * 1024;

os_file_ops *const g_builtin[] = {
    &os_file_drv_local, &os_file_drv_stdin, &os_file_drv_stdout, &os_file_drv_stderr,
    &os_file_drv_null,  &os_file_drv_zero,  &os_file_drv_random,
};

// Slots 0 to g_resolver_count - 1 are filled, in the order of registration, which is also the
// order of lookup.
os_file_resolver g_resolvers[4];
int g_resolver_count;

// Zeros written where a hole cannot be punched below the highest end written.
alignas(4096) const uint8_t g_zeros[kSparseChunk] = {};

bool starts_with_bs(const char *s, const char *prefix) {
    for (; *prefix; ++s, ++prefix) {
        char c = *s == '/' ? '\\' : *s;
        if (c != *prefix) return false;
    }
    return true;
}

// Releases memory only. The driver handle must already be closed, or never have been opened.
void free_object(os_file *f) {
    os_free(f->path);
    os_free(f);
}

}  // namespace

int os_file_path_prepare(const char *path, bool raw, char *buf, size_t size) {
    size_t n = strlen(path);
    if (n >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(buf, path, n + 1);
    if (!raw) path_clean(buf);
    char *p = buf;
    if (starts_with_bs(p, "file:\\\\")) p += 7;
    // Tested from the position after a "file:" prefix, so a path carrying both prefixes loses
    // both.
    if (starts_with_bs(p, "\\\\?\\")) p += 4;
    // Source and target overlap, hence memmove; the extra byte carries the NUL along.
    if (p != buf) memmove(buf, p, strlen(p) + 1);
    for (char *q = buf; *q; ++q)
        if (*q == '\\') *q = '/';
    return 0;
}

// The record is copied, so the caller need not keep it. A null record or a fifth registration
// gives -1. A record whose resolve is null takes up a slot but is skipped by the lookup.
int os_file_drv_add_resolver(const os_file_resolver *r) {
    if (!r || g_resolver_count >= 4) return -1;
    g_resolvers[g_resolver_count++] = *r;
    return 0;
}

// Resolvers come first, so one of them can take over any path, even "/dev/null". Built-in names
// follow, and everything else goes to the local driver, so the result is never null.
os_file_ops *os_file_drv_find(const char *path) {
    for (int i = 0; i < g_resolver_count; ++i) {
        if (!g_resolvers[i].resolve) continue;
        if (os_file_ops *ops = g_resolvers[i].resolve(path)) return ops;
    }
    // The whole rest after the 5 characters of "/dev/" must equal a driver name: "/dev/null" finds
    // the null driver, while "/dev/null0" falls through to the local one.
    if (strncmp(path, "/dev/", 5) == 0) {
        for (os_file_ops *ops : g_builtin)
            if (strcmp(path + 5, ops->name) == 0) return ops;
    }
    return &os_file_drv_local;
}

// Enters sparse mode when the driver can write holes into this file.
static bool sparse_setup(os_file *f, uint32_t flags) {
    // True with f->sparse still 0 means an ordinary open: sparse mode was not asked for, the file
    // is not open for writing, or the driver declines. False is kept for a driver that agrees but
    // cannot tell the size.
    if (!(flags & OS_FILE_SPARSE) || !(flags & (OS_FILE_WRITE | OS_FILE_RDWR))) return true;
    if (!f->ops->ioctl || !f->ops->ioctl(f->h, OS_FILE_CAN_SPARSE, nullptr, 0)) return true;
    int64_t sz = f->ops->size ? f->ops->size(f->h) : -1;
    if (sz < 0) return false;
    // Starting from the present size matters twice: zero runs over existing data are recognised as
    // such, and the truncation in os_file_close does not cut an existing file short.
    f->size = (uint64_t)sz;
    f->sparse = 1;
    // Zero runs below the highest end written are punched (or written), so
    // that rewritten and retried ranges never keep older data.
    f->punch = 1;
    return true;
}

// The list holds a path, a type and a name as consecutive strings. A lone path is opened as an
// ordinary file; otherwise the type must be "X". These objects bypass finish_open and so never
// enter sparse mode.
static os_file *open_xattr(const char *list, uint32_t flags) {
    const char *items[3] = {};
    size_t size = 0;
    int n = str_split_zz(list, items, 3, &size);
    if (n <= 0) {
        os_verr_set_errno(VERR_INVALID_PARAMETER);
        return nullptr;
    }
    // Clearing the flag keeps os_file_open from coming straight back here.
    if (n == 1) return os_file_open(items[0], flags & ~(uint32_t)OS_FILE_XATTR);
    if (strcmp(items[1], "X") != 0) {
        os_verr_set_errno(VERR_NOT_SUPPORTED);
        return nullptr;
    }
    os_file *f = (os_file *)os_zalloc(sizeof(os_file));
    if (!f) return nullptr;
    // The text contains embedded NULs, so a string copy would stop after the first item.
    // delete_at_close splits this copy again to find the name.
    f->path = (char *)os_memdup(list, size);
    if (!f->path) {
        os_free(f);
        return nullptr;
    }
    f->ops = &os_file_drv_xattr;
    f->h = f->ops->open_ext(items[0], items[1], n > 2 ? items[2] : "", flags);
    if (!f->h) {
        int e = errno;
        free_object(f);
        errno = e;
        return nullptr;
    }
    return f;
}

// First half of the three path-based opens: gives an object with its path and driver set but no
// handle yet. The caller then runs the driver's open function and passes the result to
// finish_open. buf must hold kPathMax bytes.
static os_file *open_common(const char *path, bool raw, os_file_ops **ops_out, char *buf) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    if (os_file_path_prepare(path, raw, buf, kPathMax) != 0) return nullptr;
    os_file *f = (os_file *)os_zalloc(sizeof(os_file));
    if (!f) return nullptr;
    f->path = os_strdup(buf);
    if (!f->path) {
        os_free(f);
        return nullptr;
    }
    *ops_out = os_file_drv_find(buf);
    f->ops = *ops_out;
    return f;
}

// Second half of an open. It takes over f: on failure the object is gone and errno still holds the
// cause, saved because the cleanup may change it.
static os_file *finish_open(os_file *f, os_file_h h, uint32_t pflags) {
    if (!h) {
        int e = errno;
        free_object(f);
        errno = e;
        return nullptr;
    }
    f->h = h;
    // The handle is open by now, so the object has to go through os_file_close. f->sparse is still
    // 0 after a failed setup, hence that close neither truncates nor syncs the file.
    if (!sparse_setup(f, pflags)) {
        int e = errno;
        os_file_close(f);
        errno = e;
        return nullptr;
    }
    return f;
}

os_file *os_file_open(const char *path, uint32_t flags) {
    if (flags & OS_FILE_XATTR) {
        if (!path) {
            os_verr_set_errno(VERR_INVALID_PARAMETER);
            return nullptr;
        }
        return open_xattr(path, flags);
    }
    char buf[kPathMax];
    os_file_ops *ops = nullptr;
    os_file *f = open_common(path, flags & OS_FILE_RAW_PATH, &ops, buf);
    if (!f) return nullptr;
    // errno is set after the object is freed, so that the cleanup cannot replace it.
    if (!ops->init) {
        chk_fail("ctx->ops->init");
        free_object(f);
        errno = EPERM;
        return nullptr;
    }
    return finish_open(f, ops->init(f->path, flags), flags);
}

// The driver's open slot is preferred and gets the arguments as they are. Without it, init gets
// the converted flags, and share and attributes are lost. os_access_to_pf never yields
// OS_FILE_SPARSE, so objects opened here are not in sparse mode.
os_file *os_file_open_access(const char *path, uint32_t access, uint32_t share, uint32_t security,
                             uint32_t disposition, uint32_t attributes) {
    (void)security;
    char buf[kPathMax];
    os_file_ops *ops = nullptr;
    os_file *f = open_common(path, false, &ops, buf);
    if (!f) return nullptr;
    uint32_t pf = os_access_to_pf(access, disposition);
    os_file_h h = 0;
    // With neither slot, h stays 0 and finish_open frees the object and returns null with EPERM.
    if (ops->open)
        h = ops->open(f->path, access, share, disposition, attributes);
    else if (ops->init)
        h = ops->init(f->path, pf);
    else
        errno = EPERM;
    return finish_open(f, h, pf);
}

// The raw-path bit travels in mode, above the permission bits, and is masked off before open2 sees
// it: 0x2001A4 means raw path with mode 0644. finish_open gets no flags, so sparse mode stays off.
os_file *os_file_open_posix(const char *path, uint32_t pl_flags, int mode) {
    char buf[kPathMax];
    os_file_ops *ops = nullptr;
    os_file *f = open_common(path, (uint32_t)mode & 0x200000, &ops, buf);
    if (!f) return nullptr;
    uint32_t pf = pl_oflag_to_pf(pl_flags);
    os_file_h h = 0;
    if (ops->open2)
        h = ops->open2(f->path, pl_oflag_to_os(pl_flags), mode & 07777);
    else if (ops->init)
        h = ops->init(f->path, pf);
    else
        errno = EPERM;
    return finish_open(f, h, 0);
}

// ---- I/O -------------------------------------------------------------------

#define OPS_CHECK(f, slot, fail)                   \
    do {                                           \
        if (!(f) || !(f)->ops->slot) {             \
            chk_fail("ctx->ops->" #slot);          \
            return fail;                           \
        }                                          \
    } while (0)

// Raises the highest end after a write at the file's own position.
static void sparse_note_position(os_file *f) {
    // Does nothing outside sparse mode. A failed or zero position is ignored, and the mark is
    // never lowered here.
    if (!f->sparse || !f->ops->offset) return;
    int64_t pos = f->ops->offset(f->h);
    if (pos > 0 && (uint64_t)pos > f->size) f->size = (uint64_t)pos;
}

// Pattern of the I/O wrappers: a null object or an empty driver slot is reported through chk_fail
// and gives the failure value; otherwise the driver's result is passed on, short counts included.
ssize_t os_file_read(os_file *f, void *buf, size_t len) {
    OPS_CHECK(f, read, -1);
    return f->ops->read(f->h, buf, len);
}

// Data is not searched for zeros here, even in sparse mode; only the highest end is kept up to
// date, so that the truncation at close does not cut off what was written.
ssize_t os_file_write(os_file *f, const void *buf, size_t len) {
    OPS_CHECK(f, writ, -1);
    ssize_t r = f->ops->writ(f->h, buf, len);
    if (r > 0) sparse_note_position(f);
    return r;
}

ssize_t os_file_pread(os_file *f, void *buf, size_t len, uint64_t offset) {
    OPS_CHECK(f, pread, -1);
    return f->ops->pread(f->h, buf, len, offset);
}

// Repeats short writes until all is written. A driver result of 0 becomes EIO, which gives the
// caller an errno and prevents an endless loop. After false, a leading part may already be in the
// file.
static bool write_all(os_file *f, const uint8_t *p, size_t n, uint64_t off) {
    while (n) {
        ssize_t r = f->ops->pwrit(f->h, p, n, off);
        if (r <= 0) {
            if (r == 0) errno = EIO;
            return false;
        }
        p += r;
        off += (uint64_t)r;
        n -= (size_t)r;
    }
    return true;
}

// A zero run: beyond the highest end written it stays a hole; below it the
// file may hold older data, so the range is punched, or written with zeros
// where punching is not available.
static bool flush_zero_run(os_file *f, uint64_t off, uint64_t n) {
    // With f->size at 100 KiB, a run of 128 KiB at 64 KiB ends at 192 KiB. Only the 36 KiB up to
    // the old end are punched; the rest is left untouched as a hole.
    uint64_t end = off + n;
    uint64_t below_end = std::min(end, f->size);
    if (off >= below_end) return true;
    uint64_t len = below_end - off;
    if (f->punch) {
        os_file_punch_arg a{nullptr, off, len};
        if (f->ops->ioctl && f->ops->ioctl(f->h, OS_FILE_PUNCH_HOLE, &a, sizeof(a))) return true;
        // These errors mean that punching is unavailable, so it is switched off for this object
        // and later runs go straight to writing zeros. Other errors fail the write.
        if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EPERM) return false;
        f->punch = 0;
    }
    while (len) {
        size_t k = (size_t)std::min<uint64_t>(len, sizeof(g_zeros));
        if (!write_all(f, g_zeros, k, off)) return false;
        off += k;
        len -= k;
    }
    return true;
}

// Splits the buffer into chunks counted from its own start, not from file offsets, and joins
// neighbours of the same kind into one run. For 200 KiB made of a data chunk, two zero chunks and
// 8 KiB of data, it writes 0-64 KiB, hands 64-192 KiB to flush_zero_run and writes 192-200 KiB.
// The result is len or -1, never a short count.
static ssize_t sparse_pwrit(os_file *f, const uint8_t *buf, size_t len, uint64_t offset) {
    size_t run_start = 0;
    int run_kind = -1;  // 0 zeros, 1 data
    size_t pos = 0;
    // Handles the run from run_start up to end. Before the first chunk run_kind is -1 and there is
    // nothing to do.
    auto flush = [&](size_t end) -> bool {
        if (run_kind < 0 || end == run_start) return true;
        if (run_kind == 1) return write_all(f, buf + run_start, end - run_start, offset + run_start);
        return flush_zero_run(f, offset + run_start, end - run_start);
    };
    while (pos < len) {
        size_t n = std::min(kSparseChunk, len - pos);
        int kind = mem_is_filled(buf + pos, 0, n) ? 0 : 1;
        if (kind != run_kind) {
            if (!flush(pos)) return -1;
            run_start = pos;
            run_kind = kind;
        }
        pos += n;
    }
    // The loop flushes only when the kind changes, so the last run is still pending here.
    if (!flush(len)) return -1;
    // Raised after the flushes, because flush_zero_run compares with the old end; raising it
    // earlier would make new holes look like old data. Trailing zeros count too, so that the close
    // extends the file over them.
    uint64_t end = offset + len;
    if (end > f->size) f->size = end;
    return (ssize_t)len;
}

ssize_t os_file_pwrit(os_file *f, const void *buf, size_t len, uint64_t offset) {
    OPS_CHECK(f, pwrit, -1);
    if (f->sparse) {
        // An offset of UINT64_MAX stands for the file's own position. No range is known
        // beforehand, so the data goes to the driver whole and the end is read back afterwards.
        if (offset != UINT64_MAX) {
            // An empty write must not reach sparse_pwrit, which would raise f->size to the offset
            // and make the close grow the file.
            if (len == 0) return 0;
            return sparse_pwrit(f, (const uint8_t *)buf, len, offset);
        }
        ssize_t r = f->ops->pwrit(f->h, buf, len, offset);
        if (r > 0) sparse_note_position(f);
        return r;
    }
    return f->ops->pwrit(f->h, buf, len, offset);
}

ssize_t os_file_readv(os_file *f, const struct iovec *iov, int count) {
    OPS_CHECK(f, readv, -1);
    return f->ops->readv(f->h, iov, count);
}

ssize_t os_file_writv(os_file *f, const struct iovec *iov, int count) {
    OPS_CHECK(f, writv, -1);
    ssize_t r = f->ops->writv(f->h, iov, count);
    if (r > 0) sparse_note_position(f);
    return r;
}

// Unlike the other slots, preadv and pwritv receive the object itself, not its handle.
ssize_t os_file_preadv(os_file *f, const struct iovec *iov, int count, uint64_t offset) {
    OPS_CHECK(f, preadv, -1);
    return f->ops->preadv(f, iov, count, offset);
}

// Zero runs are written out as data here. The end is raised by the count actually written, not by
// the count asked for.
ssize_t os_file_pwritv(os_file *f, const struct iovec *iov, int count, uint64_t offset) {
    OPS_CHECK(f, pwritv, -1);
    ssize_t r = f->ops->pwritv(f, iov, count, offset);
    if (r > 0 && f->sparse) {
        if (offset == UINT64_MAX)
            sparse_note_position(f);
        else if (offset + (uint64_t)r > f->size)
            f->size = offset + (uint64_t)r;
    }
    return r;
}

bool os_file_fsync(os_file *f) {
    OPS_CHECK(f, sync, false);
    return f->ops->sync(f->h);
}

// The one place where the highest end can go down. After a cut from 1 MiB to 0, a zero run at 512
// KiB lies beyond the end again and is left as a hole.
bool os_file_ftruncate(os_file *f, uint64_t size) {
    OPS_CHECK(f, truncate, false);
    bool ok = f->ops->truncate(f->h, size);
    // The size fixed at close follows an explicit truncation.
    if (ok && f->sparse) f->size = size;
    return ok;
}

int64_t os_file_seek(os_file *f, int64_t offset, int whence) {
    OPS_CHECK(f, seek, -1);
    return f->ops->seek(f->h, offset, whence);
}

int64_t os_file_offset(os_file *f) {
    OPS_CHECK(f, offset, -1);
    return f->ops->offset(f->h);
}

// Asks the driver, not f->size, so in sparse mode a trailing hole may be missing from the result
// until the object is closed.
int64_t os_file_size(os_file *f) {
    OPS_CHECK(f, size, -1);
    return f->ops->size(f->h);
}

static bool is_memory_path(const char *p) {
    return p && (strcmp(p, "/dev/mem") == 0 || strcmp(p, "/dev/pmem") == 0 || strcmp(p, "/dev/ram") == 0);
}

// A null object fails quietly here, before OPS_CHECK would report it. After a successful
// OS_FILE_GET_INFO the info text is filled in by this layer, since it depends on the path and the
// driver.
bool os_file_ioctl(os_file *f, int code, void *buf, size_t size) {
    if (!f) return false;
    OPS_CHECK(f, ioctl, false);
    bool ok = f->ops->ioctl(f->h, code, buf, size);
    if (ok && code == OS_FILE_GET_INFO && buf && size >= sizeof(dev_info)) {
        dev_info *di = (dev_info *)buf;
        // Leaves a valid empty string when neither case below applies.
        di->info[0] = 0;
        if (is_memory_path(f->path)) {
            str_safecopy(di->info, sizeof(di->info), "PhysicalMemory");
        } else if (f->ops == &os_file_drv_local && di->type == DEV_INFO_DISK) {
            // Identity queries only for real block devices of the file driver.
            int e = errno;
            // The control itself has succeeded, so a failing model query must not disturb errno.
            os_dev_get_model(os_file_fd(f), di->info, sizeof(di->info), f->path);
            errno = e;
        }
    }
    return ok;
}

// Delete-at-close removes what the object stands for: the attribute of an
// attribute object, a regular file or directory of the file driver. Device
// nodes such as /dev/stdout are never unlinked.
static void delete_at_close(os_file *f) {
    if (f->ops == &os_file_drv_xattr) {
        const char *items[3] = {};
        // All three items are needed: the first is the file, the third the attribute name.
        if (str_split_zz(f->path, items, 3, nullptr) == 3) os_lremovexattr(items[0], items[2]);
        return;
    }
    if (f->ops != &os_file_drv_local) return;
    struct stat st;
    // lstat examines a symbolic link itself, and remove likewise deletes the link and not its
    // target. A directory goes only if it is empty. The outcome does not affect the result of the
    // close.
    if (lstat(f->path, &st) != 0) return;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) remove(f->path);
}

// Every step runs even after an earlier one failed, so the object is released in each case and f
// must not be used again, even after false. The errno reported is that of the first failure, taken
// before logging can change it.
bool os_file_close(os_file *f) {
    if (!f) return false;
    bool ok = true;
    int err = 0;
    if (f->sparse) {
        // Trailing holes still count in the size.
        if (f->ops->truncate && !f->ops->truncate(f->h, f->size)) {
            ok = false;
            err = errno;
            LOGE(LOG2_ERRNO, "ftruncate [%s] size=%llu error: ", f->path, (unsigned long long)f->size);
        }
        if (f->ops->sync && !f->ops->sync(f->h)) {
            if (ok) err = errno;
            ok = false;
            LOGE(LOG2_ERRNO, "fsync [%s] error: ", f->path);
        }
    }
    bool exited = true;
    if (!f->ops->exit) {
        chk_fail("ctx->ops->exit");
        exited = false;
    } else {
        exited = f->ops->exit(f->h);
    }
    if (!exited) {
        if (ok) err = errno;
        LOGE(LOG2_ERRNO, "close [%s] error: ", f->path ? f->path : "");
    }
    // Comes after the driver's exit, and before free_object because the path is still needed.
    if (f->del_on_close && f->path) delete_at_close(f);
    free_object(f);
    if (!exited || !ok) {
        errno = err;
        return false;
    }
    return true;
}

// ---- accessors and wrappers ------------------------------------------------

os_file_h os_file_handle(os_file *f) { return f ? f->h : 0; }
// A handle of 4 gives descriptor 3, and no handle gives -1. The result has a meaning only for
// drivers that keep a descriptor in the handle.
int os_file_fd(os_file *f) { return f ? (int)(f->h - 1) : -1; }
// The string belongs to the object and ends with it. For an attribute object, reading it as a C
// string shows just the first item.
const char *os_file_path(os_file *f) { return f ? f->path : nullptr; }

// Only records the wish, which os_file_close acts on; a later call can withdraw it.
bool os_file_set_delete_on_close(os_file *f, bool on) {
    if (!f) return false;
    f->del_on_close = on ? 1 : 0;
    return true;
}

bool os_file_stat(os_file *f, void *st, size_t size) { return os_file_ioctl(f, OS_FILE_STAT, st, size); }

bool os_file_set_times(os_file *f, const void *times, size_t size) {
    return os_file_ioctl(f, OS_FILE_SET_TIMES, const_cast<void *>(times), size);
}

bool os_file_lock(os_file *f, uint32_t type, uint64_t offset, uint64_t length) {
    os_file_lock_arg a{type, offset, length};
    return os_file_ioctl(f, OS_FILE_LOCK, &a, sizeof(a));
}

bool os_file_ioctl_code10(os_file *f, uint64_t value) {
    return os_file_ioctl(f, OS_FILE_CODE10, &value, sizeof(value));
}

bool os_file_ioctl_code11(os_file *f, void *ptr) { return os_file_ioctl(f, OS_FILE_CODE11, ptr, 0); }

// The mode travels as the pointer value with size 0, so a driver must not dereference it.
bool os_file_chmod(os_file *f, uint32_t mode) {
    return os_file_ioctl(f, OS_FILE_CHMOD, (void *)(uintptr_t)mode, 0);
}

bool os_file_chown(os_file *f, uint32_t uid, uint32_t gid) {
    os_file_chown_arg a{uid, gid};
    return os_file_ioctl(f, OS_FILE_CHOWN, &a, sizeof(a));
}

bool os_file_get_sparse_ranges(os_file *f) { return os_file_ioctl(f, OS_FILE_GET_SPARSE_RANGES, nullptr, 0); }
bool os_file_can_sparse(os_file *f) { return os_file_ioctl(f, OS_FILE_CAN_SPARSE, nullptr, 0); }

bool os_file_punch_hole(os_file *f, const void *data, uint64_t offset, uint64_t length) {
    os_file_punch_arg a{data, offset, length};
    return os_file_ioctl(f, OS_FILE_PUNCH_HOLE, &a, sizeof(a));
}

// Opens the path for this one query. errno from the control is put back after the close, so a
// failure keeps its own cause.
bool os_file_get_info_path(const char *path, dev_info *info) {
    os_file *f = os_file_open(path, OS_FILE_READ);
    if (!f) return false;
    bool ok = os_file_ioctl(f, OS_FILE_GET_INFO, info, sizeof(*info));
    int e = errno;
    os_file_close(f);
    errno = e;
    return ok;
}

// Limits the value to 1000-600000 ms, with the log in whole seconds: 250 is logged as 0s, fixed to
// 1s, and sent as 1000. Zero and negative values also become 1000, so they cannot switch the
// timeout off.
bool os_file_read_write_timeout(os_file *f, int which_write, int ms) {
    if (ms < 1000) {
        LOGW(0, "timeout=%ds fix=%ds error: too short\n", ms / 1000, 1);
        ms = 1000;
    } else if (ms > 600000) {
        LOGW(0, "timeout=%ds fix=%ds error: too long\n", ms / 1000, 600);
        ms = 600000;
    }
    int32_t v = ms;
    return os_file_ioctl(f, which_write ? OS_FILE_WRITE_TIMEOUT : OS_FILE_READ_TIMEOUT, &v, sizeof(v));
}

bool os_file_set_read_timeout(os_file *f, int ms) { return os_file_read_write_timeout(f, 0, ms); }
bool os_file_set_write_timeout(os_file *f, int ms) { return os_file_read_write_timeout(f, 1, ms); }

// Converts the current errno, so it has to be called before anything else can change it.
int os_file_last_verr(void) { return os_verr_get(errno); }

// errno is saved first and restored at the end, so the caller can still examine it. The return
// value is always 0.
int os_file_last_vperror_imp(errp_t *errp, const char *file, int line, const char *func) {
    int e = errno;
    char txt[256];
    errp_set(errp, file, line, func, os_verr_get(e), "%s", os_errno_str(e, txt, sizeof(txt)));
    errno = e;
    return 0;
}

// ---- flag conversions ------------------------------------------------------

uint32_t os_sflag2pf(const char *text) {
    // Words are separated by a comma, dot or hyphen and compared without regard to case:
    // "rw,direct" gives 0x4 | 0x40 = 0x44. Empty words are skipped, unknown ones are logged and
    // ignored, and null gives 0.
    uint32_t flags = 0;
    if (!text) return 0;
    const char *p = text;
    while (*p) {
        size_t n = strcspn(p, ",.-");
        if (n) {
            char word[256];
            size_t k = std::min(n, sizeof(word) - 1);
            memcpy(word, p, k);
            word[k] = 0;
            if (strcasecmp(word, "rw") == 0)
                flags |= OS_FILE_RDWR;
            else if (strcasecmp(word, "readonly") == 0)
                flags |= OS_FILE_READ;
            else if (strcasecmp(word, "direct") == 0)
                flags |= OS_FILE_DIRECT;
            else if (strcasecmp(word, "sync") == 0)
                flags |= OS_FILE_SYNC;
            else if (strcasecmp(word, "vss") == 0)
                flags |= OS_FILE_VSS;
            else
                LOGW(0, "flags=[%s] not support\n", word);
        }
        p += n;
        if (*p) ++p;
    }
    return flags;
}

namespace {
struct flag_map {
    uint32_t pl;
    int os;
};
// The access mode is missing because it is a two-bit value, not a set of flags; the converters
// handle it in a switch. An OS constant may be 0 on some platforms, as O_LARGEFILE can be, hence
// the tests of m.os.
const flag_map kPlOs[] = {
    {PL_O_CREAT, O_CREAT},       {PL_O_APPEND, O_APPEND},     {PL_O_TRUNC, O_TRUNC},
    {PL_O_DIRECT, O_DIRECT},     {PL_O_EXCL, O_EXCL},         {PL_O_NOFOLLOW, O_NOFOLLOW},
    {PL_O_NONBLOCK, O_NONBLOCK}, {PL_O_SYNC, O_SYNC},         {PL_O_DIRECTORY, O_DIRECTORY},
    {PL_O_CLOEXEC, O_CLOEXEC},   {PL_O_LARGEFILE, O_LARGEFILE},
};
}  // namespace

// 0x16 is PL_O_RDWR, PL_O_CREAT and PL_O_TRUNC, and gives O_RDWR | O_CREAT | O_TRUNC. The unused
// access value 3 is treated as read-only.
int pl_oflag_to_os(uint32_t pl) {
    int os = 0;
    switch (pl & PL_O_ACCMODE) {
    case PL_O_WRONLY: os = O_WRONLY; break;
    case PL_O_RDWR: os = O_RDWR; break;
    default: os = O_RDONLY; break;
    }
    for (const flag_map &m : kPlOs)
        if ((pl & m.pl) && m.os) os |= m.os;
    return os;
}

// Entries with an OS value of 0 must be skipped: the whole-value match would hold for them on any
// input and set their flag every time.
uint32_t pl_oflag_from_os(int os) {
    uint32_t pl = 0;
    switch (os & O_ACCMODE) {
    case O_WRONLY: pl = PL_O_WRONLY; break;
    case O_RDWR: pl = PL_O_RDWR; break;
    default: pl = PL_O_RDONLY; break;
    }
    for (const flag_map &m : kPlOs) {
        // O_SYNC includes the O_DSYNC bit; match the whole value.
        if (m.os && (os & m.os) == m.os) pl |= m.pl;
    }
    return pl;
}

// 0x80 is part of every result. For example 0x16 gives 0x80 | 0x4 | 0x8 | 0x20 = 0xAC. Flags
// without a counterpart, such as PL_O_EXCL and PL_O_NOFOLLOW, are dropped, so a driver opened
// through init does not see them.
uint32_t pl_oflag_to_pf(uint32_t pl) {
    uint32_t pf = 0x80;
    switch (pl & PL_O_ACCMODE) {
    case PL_O_WRONLY: pf |= OS_FILE_WRITE; break;
    case PL_O_RDWR: pf |= OS_FILE_RDWR; break;
    default: pf |= OS_FILE_READ; break;
    }
    if (pl & PL_O_CREAT) pf |= OS_FILE_CREATE;
    if (pl & PL_O_APPEND) pf |= OS_FILE_APPEND;
    if (pl & PL_O_TRUNC) pf |= OS_FILE_TRUNC;
    if (pl & PL_O_DIRECT) pf |= OS_FILE_DIRECT;
    if (pl & PL_O_SYNC) pf |= OS_FILE_SYNC;
    return pf;
}

// Access 0xC0000000 with disposition 2 gives 0x4 | 0x8 | 0x20 = 0x2C. Dispositions 1 and 4 give
// the same flags, and values not listed add nothing.
uint32_t os_access_to_pf(uint32_t access, uint32_t disposition) {
    uint32_t pf = 0;
    bool rd = access & (0x80000000u | 0x20000000u);
    bool wr = access & 0x40000000u;
    if (wr)
        pf = rd ? OS_FILE_RDWR : OS_FILE_WRITE;
    else if (rd)
        pf = OS_FILE_READ;
    switch (disposition) {
    case 1:
    case 4: pf |= OS_FILE_CREATE; break;
    case 2: pf |= OS_FILE_CREATE | OS_FILE_TRUNC; break;
    case 5: pf |= OS_FILE_TRUNC; break;
    default: break;
    }
    return pf;
}

// The same number can fall into different classes: 5 is EIO on Linux and gives OS_FILE_ERR_IO, but
// with flavour 1 it gives OS_FILE_ERR_OTHER.
int os_file_errno_class(int flavour, int eno) {
    if (eno == 0) return OS_FILE_ERR_NONE;
    if (flavour == 1) {
        if (eno == 23 || eno == 1117) return OS_FILE_ERR_IO;
        if (eno == 2 || eno == 55) return OS_FILE_ERR_GONE;
        return OS_FILE_ERR_OTHER;
    }
    if (eno == EIO) return OS_FILE_ERR_IO;
    if (eno == ENXIO) return OS_FILE_ERR_GONE;
    return OS_FILE_ERR_OTHER;
}
