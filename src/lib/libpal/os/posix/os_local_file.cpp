// The "file" driver: local files and devices through POSIX descriptors.
// The handle is the descriptor plus 1.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "libpal/os/os_file.h"
#include "libpal/os/os_file_int.h"

namespace {

// Implements the driver table os_file_drv_local, through which generic file code reaches ordinary
// files, devices and pipes. The open calls turn flags into a descriptor and hand back a handle,
// which the other calls turn back into the descriptor. Reads, writes and locks are repeated when a
// signal interrupts them, and plain writes also go on until all bytes are out or an error stops
// them. Size and information queries try cheap sources first and probe the file by reading when it
// reports no size. Errors are left in errno for the caller, who can fetch their class through the
// ioctl call.
inline int fd_of(os_file_h h) { return (int)(h - 1); }

constexpr uint64_t kAtCurrent = UINT64_MAX;  // positional calls at the file's own position
constexpr int64_t kProbeBlock = 4096;

// A signal can interrupt an open that waits, for example on a FIFO without a peer, so EINTR means
// try again.
int open_retry(const char *path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens with the flags, creating missing parents when creating.
int open_with_parents(const char *path, int flags, mode_t mode) {
    int fd = open_retry(path, flags, mode);
    // Missing parents cannot be the cause of a permission error, so no directories are made for
    // one.
    if (fd < 0 && (flags & O_CREAT) && errno != EPERM && errno != EACCES) {
        // os_mkdirs_parent may change errno. When it fails, the caller gets the error of the first
        // open back.
        int e = errno;
        if (os_mkdirs_parent(path) == 0)
            fd = open_retry(path, flags, mode);
        else
            errno = e;
    }
    return fd;
}

// Descriptors are opened non-blocking so that opening a device never hangs,
// then made blocking again so that reads and writes wait as usual. FIFOs are
// opened blocking: a non-blocking reader would see end-of-file before its
// writer arrives.
os_file_h finish_fd(int fd, bool append) {
    if (fd < 0) return 0;
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && (fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    // Append is served by the position: O_APPEND would make every positional
    // write land at the end of the file.
    if (append) lseek(fd, 0, SEEK_END);
    // Adding 1 keeps 0 free as the failure value, so descriptor 0 becomes handle 1.
    return (os_file_h)fd + 1;
}

int nonblock_unless_fifo(const char *path) {
    struct stat st;
    // A path that does not exist yet fails the stat and is opened non-blocking like any other
    // non-FIFO.
    if (stat(path, &st) == 0 && S_ISFIFO(st.st_mode)) return 0;
    return O_NONBLOCK;
}

ssize_t full_write(int fd, const void *buf, size_t len) {
    const char *p = (const char *)buf;
    size_t done = 0;
    while (done < len) {
        ssize_t r = write(fd, p + done, len - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            // Bytes already written take precedence over the error: if 60 of 100 bytes go out
            // before the disk fills, the result is 60, and -1 comes back when nothing was written.
            // Callers must therefore compare the count with len.
            return done ? (ssize_t)done : -1;
        }
        // A write that makes no progress ends the loop, which would otherwise spin forever.
        if (r == 0) break;
        done += (size_t)r;
    }
    return (ssize_t)done;
}

ssize_t full_pwrite(int fd, const void *buf, size_t len, uint64_t off) {
    const char *p = (const char *)buf;
    size_t done = 0;
    while (done < len) {
        // The offset moves along with done because pwrite leaves the file position alone.
        ssize_t r = pwrite(fd, p + done, len - done, (off_t)(off + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return done ? (ssize_t)done : -1;
        }
        if (r == 0) break;
        done += (size_t)r;
    }
    return (ssize_t)done;
}

}  // namespace

os_file_h os_local_file_init(const char *path, uint32_t pf) {
    int flags;
    // A caller asking for both read and write gets read-write.
    if ((pf & OS_FILE_RDWR) || (pf & (OS_FILE_READ | OS_FILE_WRITE)) == (OS_FILE_READ | OS_FILE_WRITE))
        flags = O_RDWR;
    else if (pf & OS_FILE_READ)
        flags = O_RDONLY;
    else if (pf & OS_FILE_WRITE)
        flags = O_WRONLY;
    else
        flags = O_RDONLY;
    if (pf & OS_FILE_CREATE) flags |= O_CREAT;
    if (pf & OS_FILE_TRUNC) flags |= O_TRUNC;
    if (pf & OS_FILE_SYNC) flags |= O_SYNC;
    if (pf & OS_FILE_DIRECT) flags |= O_DIRECT;
    // Close-on-exec keeps the descriptor from leaking into programs started later.
    flags |= O_LARGEFILE | O_CLOEXEC | nonblock_unless_fifo(path);
    int fd = open_with_parents(path, flags, 0644);
    return finish_fd(fd, pf & OS_FILE_APPEND);
}

static os_file_h local_open(const char *path, uint32_t access, uint32_t share, uint32_t disposition,
                            uint32_t attributes) {
    (void)share;
    (void)attributes;
    // Disposition 1 means the file must be new; an existing path fails with EEXIST.
    if (disposition == 1 && ::access(path, F_OK) == 0) {
        errno = EEXIST;
        return 0;
    }
    return os_local_file_init(path, os_access_to_pf(access, disposition));
}

static os_file_h local_open2(const char *path, int os_flags, int mode) {
    bool append = os_flags & O_APPEND;
    // O_APPEND is taken out of the flags and replaced by a seek to the end in finish_fd. Unlike
    // os_local_file_init, this call creates no parent directories, and a caller's own O_NONBLOCK
    // is cleared again after the open.
    os_flags &= ~O_APPEND;
    int fd = open_retry(path, os_flags | O_LARGEFILE | O_CLOEXEC, (mode_t)mode);
    return finish_fd(fd, append);
}

static bool local_exit(os_file_h h) {
    // Linux releases the descriptor even when close reports EINTR.
    return close(fd_of(h)) == 0 || errno == EINTR;
}

// Makes one successful read at most, so a short count is normal and 0 means end of file. The write
// calls loop, this one does not.
static ssize_t local_read(os_file_h h, void *buf, size_t len) {
    ssize_t r;
    do {
        r = read(fd_of(h), buf, len);
    } while (r < 0 && errno == EINTR);
    return r;
}

static ssize_t local_writ(os_file_h h, const void *buf, size_t len) { return full_write(fd_of(h), buf, len); }

static ssize_t local_pread(os_file_h h, void *buf, size_t len, uint64_t off) {
    // The marker must be caught before the cast: as an off_t it would be -1, which pread rejects.
    if (off == kAtCurrent) return local_read(h, buf, len);
    ssize_t r;
    do {
        r = pread(fd_of(h), buf, len, (off_t)off);
    } while (r < 0 && errno == EINTR);
    return r;
}

static ssize_t local_pwrit(os_file_h h, const void *buf, size_t len, uint64_t off) {
    if (off == kAtCurrent) return full_write(fd_of(h), buf, len);
    return full_pwrite(fd_of(h), buf, len, off);
}

static ssize_t local_readv(os_file_h h, const struct iovec *iov, int n) {
    ssize_t r;
    do {
        r = readv(fd_of(h), iov, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

static ssize_t local_writv(os_file_h h, const struct iovec *iov, int n) {
    ssize_t r;
    do {
        // One writev is made, so the count can fall short of the total; this differs from
        // local_writ, which continues.
        r = writev(fd_of(h), iov, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Positional vector I/O uses the kernel's preadv/pwritv: atomic, and the
// file position stays where it was.
static ssize_t local_preadv(os_file *f, const struct iovec *iov, int n, uint64_t off) {
    if (off == kAtCurrent) return local_readv(f->h, iov, n);
    ssize_t r;
    do {
        r = preadv(fd_of(f->h), iov, n, (off_t)off);
    } while (r < 0 && errno == EINTR);
    return r;
}

static ssize_t local_pwritv(os_file *f, const struct iovec *iov, int n, uint64_t off) {
    if (off == kAtCurrent) return local_writv(f->h, iov, n);
    ssize_t r;
    do {
        r = pwritev(fd_of(f->h), iov, n, (off_t)off);
    } while (r < 0 && errno == EINTR);
    return r;
}

static bool local_sync(os_file_h h) {
    if (fsync(fd_of(h)) == 0) return true;
    // Pipes, terminals and similar files have nothing to flush.
    return errno == EINVAL || errno == EROFS;
}

// Growing a file fills the new part with zeros. The position stays put and may end up beyond the
// new end.
static bool local_truncate(os_file_h h, uint64_t size) {
    int r;
    do {
        r = ftruncate(fd_of(h), (off_t)size);
    } while (r < 0 && errno == EINTR);
    return r == 0;
}

static int64_t local_seek(os_file_h h, int64_t off, int whence) { return lseek(fd_of(h), (off_t)off, whence); }

static int64_t local_offset(os_file_h h) { return lseek(fd_of(h), 0, SEEK_CUR); }

// The readable extent of a file that reports no size: doubling from 4096,
// then halving between the last full block and the first failing offset.
static int64_t probe_extent(int fd) {
    // The alignment suits files opened with O_DIRECT, and each thread has its own buffer so that
    // probes do not collide. The bytes read are thrown away.
    alignas(4096) static thread_local char buf[kProbeBlock];
    // A partly filled block counts as a failure, so the extent found is a multiple of 4096 and a
    // shorter tail is left out.
    auto full = [&](int64_t off) {
        ssize_t r;
        do {
            r = pread(fd, buf, kProbeBlock, off);
        } while (r < 0 && errno == EINTR);
        return r == kProbeBlock;
    };
    if (!full(0)) return 0;
    // From here on good is an offset that reads fully. With 20480 readable bytes, bad doubles
    // through 4096, 8192 and 16384 and fails at 32768; halving then tries 24576 and 20480, both
    // fail, and 16384 + 4096 = 20480 is returned.
    int64_t good = 0, bad = kProbeBlock;
    int probes = 0;
    while (full(bad)) {
        good = bad;
        // Give up (size unknown) rather than double past the largest offset.
        if (bad > INT64_MAX / 4 || ++probes >= 102401) return 0;
        bad *= 2;
    }
    // Between steps, good reads fully and bad does not. Both are multiples of the block size, so
    // mid lies strictly between them and the gap shrinks until one block is left.
    while (bad - good > kProbeBlock) {
        int64_t mid = good + ((bad - good) / 2 / kProbeBlock) * kProbeBlock;
        if (full(mid))
            good = mid;
        else
            bad = mid;
    }
    return good + kProbeBlock;
}

int64_t os_local_file_size(os_file_h h) {
    int fd = fd_of(h);
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos >= 0) {
        // The position is moved to the end and put back, so no other call that uses the position
        // may run on this descriptor meanwhile.
        off_t end = lseek(fd, 0, SEEK_END);
        lseek(fd, pos, SEEK_SET);
        // An end of 0 is not taken as an answer, since kernel-made files and some devices report
        // it although they have data.
        if (end != 0 && end != -1) return end;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        LOGD(LOG2_ERRNO, "fstat error: ");
        return -1;
    }
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) == 0) return (int64_t)bytes;
        unsigned long sectors = 0;
        // The older request counts units of 512 bytes: 2048 of them make 1048576 bytes.
        if (ioctl(fd, BLKGETSIZE, &sectors) == 0) return (int64_t)sectors * 512;
        return 0;
    }
    if (S_ISCHR(st.st_mode)) {
        // A character device (a generator, a terminal, a tape) has no extent
        // to probe: its size is unknown, reported as 0.
        LOGV(0, "fd=%d character device: size unknown\n", fd);
        return 0;
    }
    if (st.st_size > 0) return st.st_size;
    if (!S_ISREG(st.st_mode)) return 0;
    // An empty regular file arrives here too; its first probe fails and the result is 0.
    return probe_extent(fd);
}

// First sector size that reads completely from the start (O_DIRECT files need
// their logical block size); 0 when none does.
static int32_t probe_sector(int fd) {
    alignas(4096) static thread_local char buf[4096];
    // Tries 512, 1024, 2048 and 4096 bytes. A direct file that needs 4096 rejects the smaller
    // reads, while a file shorter than 512 bytes matches none and gives 0.
    for (int32_t n = 512; n <= 4096; n *= 2) {
        ssize_t r;
        do {
            r = pread(fd, buf, (size_t)n, 0);
        } while (r < 0 && errno == EINTR);
        if (r == n) return n;
    }
    return 0;
}

static bool get_info(int fd, dev_info *di) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    memset(di, 0, sizeof(*di));
    int32_t ss = 0;
    if (S_ISDIR(st.st_mode)) {
        di->type = DEV_INFO_DIR;
        ss = 512;
    } else if (S_ISBLK(st.st_mode)) {
        di->type = DEV_INFO_DISK;
        int v = 0;
        if (ioctl(fd, BLKSSZGET, &v) == 0) ss = v;
    } else {
        di->type = DEV_INFO_FILE;
    }
    // Reading a pipe or a character device to find a sector size would
    // consume its data, so only seekable files are probed.
    if (ss == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) ss = probe_sector(fd);
    // When neither the device nor the probe gives a sector size, 512 is reported.
    di->sector_bytes = ss ? ss : 512;
    int64_t len = st.st_size;
    // Block devices carry no length in st_size, and a zero there may hide data, so both cases ask
    // os_local_file_size. If that fails, the length is reported as 0 and the call still succeeds.
    if (len == 0 || S_ISBLK(st.st_mode)) {
        len = os_local_file_size((os_file_h)fd + 1);
        if (len < 0) len = 0;
    }
    di->len = len;
    off_t pos = lseek(fd, 0, SEEK_CUR);
    // Pipes and the like cannot seek and report offset 0.
    di->offset = pos < 0 ? 0 : pos;
    return true;
}

static bool set_times(int fd, const void *buf, size_t size) {
    if (!buf || size < sizeof(os_file_times)) {
        errno = EINVAL;
        return false;
    }
    const os_file_times *t = (const os_file_times *)buf;
    struct timespec ts[2];
    const os_file_time *src[2] = {&t->atime, &t->mtime};
    for (int i = 0; i < 2; ++i) {
        // A time of 0 seconds means leave this one as it is, so the epoch second itself cannot be
        // set.
        if (src[i]->sec == 0) {
            ts[i].tv_sec = 0;
            ts[i].tv_nsec = UTIME_OMIT;
        } else {
            ts[i].tv_sec = (time_t)src[i]->sec;
            ts[i].tv_nsec = src[i]->nsec;
        }
    }
    if (futimens(fd, ts) == 0) return true;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    struct timeval tv[2];
    // futimes has no way to omit a value, so the current time of the file is filled in where the
    // caller gave none. It counts microseconds: 1500 nanoseconds become 1.
    tv[0].tv_sec = src[0]->sec ? (time_t)src[0]->sec : st.st_atim.tv_sec;
    tv[0].tv_usec = src[0]->sec ? src[0]->nsec / 1000 : st.st_atim.tv_nsec / 1000;
    tv[1].tv_sec = src[1]->sec ? (time_t)src[1]->sec : st.st_mtim.tv_sec;
    tv[1].tv_usec = src[1]->sec ? src[1]->nsec / 1000 : st.st_mtim.tv_nsec / 1000;
    return futimes(fd, tv) == 0;
}

static bool lock_range(int fd, const void *buf, size_t size) {
    if (!buf || size < sizeof(os_file_lock_arg)) {
        errno = EINVAL;
        return false;
    }
    const os_file_lock_arg *a = (const os_file_lock_arg *)buf;
    // The no-wait bit is removed first so that the rest can be compared as a plain type. A type
    // that is neither shared nor unlock asks for an exclusive lock.
    uint32_t type = a->type & ~(uint32_t)OS_FILE_LOCK_NOWAIT;
    struct flock fl = {};
    fl.l_type = type == OS_FILE_LOCK_SHARED ? F_RDLCK : type == OS_FILE_LOCK_UNLOCK ? F_UNLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = (off_t)a->offset;
    // A length of 0 covers everything from the offset to the end of the file, however far it
    // grows. These locks belong to the process, and closing any of its descriptors for the file
    // drops them.
    fl.l_len = (off_t)a->length;
    int cmd = (a->type & OS_FILE_LOCK_NOWAIT) ? F_SETLK : F_SETLKW;
    int r;
    do {
        r = fcntl(fd, cmd, &fl);
    } while (r < 0 && errno == EINTR);
    return r == 0;
}

bool os_local_file_ioctl(os_file_h h, int code, void *buf, size_t size) {
    int fd = fd_of(h);
    switch (code) {
    case OS_FILE_GET_INFO:
        if (!buf || size < sizeof(dev_info)) {
            errno = EINVAL;
            return false;
        }
        return get_info(fd, (dev_info *)buf);
    // The class is taken from errno as it stands, so ask right after the failing call, before
    // another one overwrites it.
    case OS_FILE_GET_ERR_CLASS:
        if (!buf || size < sizeof(uint32_t)) {
            errno = EINVAL;
            return false;
        }
        *(uint32_t *)buf = (uint32_t)os_file_errno_class(0, errno);
        return true;
    case OS_FILE_STAT: {
        struct stat st;
        if (!buf || size < sizeof(os_stat_pl_t)) {
            errno = EINVAL;
            return false;
        }
        if (fstat(fd, &st) != 0) return false;
        os_stat_to_pl(&st, (os_stat_pl_t *)buf);
        return true;
    }
    case OS_FILE_GET_SPARSE_RANGES:
        LOGE(0, "OS_FILE_GET_SPARSE_RANGES not imp!");
        errno = EPERM;
        return false;
    // Answers for the file type alone. Whether the file system can make holes shows when
    // OS_FILE_PUNCH_HOLE is tried.
    case OS_FILE_CAN_SPARSE: {
        struct stat st;
        return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    }
    case OS_FILE_PUNCH_HOLE: {
        if (!buf || size < sizeof(os_file_punch_arg)) {
            errno = EINVAL;
            return false;
        }
        const os_file_punch_arg *a = (const os_file_punch_arg *)buf;
        // fallocate rejects a length of 0, so an empty hole is reported as done without calling
        // it.
        if (a->length == 0) return true;
        int r;
        do {
            // Punching must be combined with KEEP_SIZE; the range then reads as zeros and the file
            // length stays the same.
            r = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)a->offset, (off_t)a->length);
        } while (r < 0 && errno == EINTR);
        return r == 0;
    }
    case OS_FILE_SET_TIMES: return set_times(fd, buf, size);
    case OS_FILE_LOCK: return lock_range(fd, buf, size);
    // Timeouts are accepted without effect, so callers can set them on whatever driver they hold.
    case OS_FILE_READ_TIMEOUT:
    case OS_FILE_WRITE_TIMEOUT: return true;
    // The mode travels in the pointer value itself; buf is not read and size is ignored.
    case OS_FILE_CHMOD: return fchmod(fd, (mode_t)(uintptr_t)buf) == 0;
    case OS_FILE_CHOWN: {
        if (!buf || size < sizeof(os_file_chown_arg)) {
            errno = EINVAL;
            return false;
        }
        const os_file_chown_arg *a = (const os_file_chown_arg *)buf;
        return fchown(fd, (uid_t)a->uid, (gid_t)a->gid) == 0;
    }
    default: errno = EPERM; return false;
    }
}

// Entries are matched to the fields of os_file_ops by position, so a change of order there must be
// repeated here.
os_file_ops os_file_drv_local = {
    "file",         os_local_file_init, local_open,   local_open2,   nullptr,        local_exit,
    local_read,     local_writ,         local_pread,  local_pwrit,   local_readv,    local_writv,
    local_preadv,   local_pwritv,       local_sync,   local_truncate, local_seek,    local_offset,
    os_local_file_size, os_local_file_ioctl,
};
