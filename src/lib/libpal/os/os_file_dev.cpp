// The pseudo-device drivers: the three standard streams, null, zero and
// random. Their handles are fixed (the standard streams: descriptor plus 1),
// and closing them never closes a descriptor.
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include "libpal/os/os_file.h"
#include "libpal/os/os_file_int.h"

namespace {

inline int fd_of(os_file_h h) { return (int)(h - 1); }

// Waits for a descriptor inherited in non-blocking mode instead of failing
// with EAGAIN.
bool wait_fd(int fd, short events) {
    // Waits without a time limit and starts again after a signal. An error or hang-up on the
    // descriptor also counts as ready; the caller's next read or write then reports it.
    struct pollfd p = {fd, events, 0};
    int r;
    do {
        r = poll(&p, 1, -1);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// Path and flags are ignored. The null, zero and random drivers share h_one because their read and
// write functions do not use the handle; it just has to differ from 0, which finish_open takes as
// a failed open.
os_file_h h_one(const char *, uint32_t) { return 1; }
os_file_h h_two(const char *, uint32_t) { return 2; }
os_file_h h_three(const char *, uint32_t) { return 3; }
bool no_close(os_file_h) { return true; }

// Returns after the first successful read, so the count may be short, and 0 means end of input.
// Only interruptions and a descriptor that is not ready are retried.
ssize_t std_read(os_file_h h, void *buf, size_t len) {
    for (;;) {
        ssize_t r = read(fd_of(h), buf, len);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno == EAGAIN && wait_fd(fd_of(h), POLLIN)) continue;
        return -1;
    }
}

// A stream has no positions: the offset is ignored and reading goes on where it stopped. The call
// goes through the driver table, so it follows whatever the read slot holds.
ssize_t std_pread(os_file_h h, void *buf, size_t len, uint64_t) { return os_file_drv_stdin.read(h, buf, len); }

// Writes everything: a pipe or terminal may take less than asked.
ssize_t std_writ(os_file_h h, const void *buf, size_t len) {
    const char *p = (const char *)buf;
    size_t done = 0;
    while (done < len) {
        ssize_t r = write(fd_of(h), p + done, len - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN && wait_fd(fd_of(h), POLLOUT)) continue;
            // Bytes already written are reported as a short count, since -1 would hide them from
            // the caller.
            return done ? (ssize_t)done : -1;
        }
        if (r == 0) break;
        done += (size_t)r;
    }
    return (ssize_t)done;
}

// The offset is ignored and data is appended to the stream, so callers must write in ascending
// order without gaps.
ssize_t stdout_pwrit(os_file_h h, const void *buf, size_t len, uint64_t) {
    return os_file_drv_stdout.writ(h, buf, len);
}

ssize_t stderr_pwrit(os_file_h h, const void *buf, size_t len, uint64_t) {
    return os_file_drv_stderr.writ(h, buf, len);
}

// fsync gives EINVAL or EROFS for descriptors that do not support it, such as pipes and terminals.
// That counts as success, because there is nothing to flush.
bool std_sync(os_file_h h) {
    if (fsync(fd_of(h)) == 0) return true;
    return errno == EINVAL || errno == EROFS;
}

ssize_t null_read(os_file_h, void *, size_t) { return 0; }
ssize_t null_pread(os_file_h, void *, size_t, uint64_t) { return 0; }
ssize_t null_writ(os_file_h, const void *, size_t len) { return (ssize_t)len; }
ssize_t null_pwrit(os_file_h, const void *, size_t len, uint64_t) { return (ssize_t)len; }

ssize_t zero_read(os_file_h, void *buf, size_t len) {
    memset(buf, 0, len);
    return (ssize_t)len;
}
ssize_t zero_pread(os_file_h h, void *buf, size_t len, uint64_t) { return zero_read(h, buf, len); }

// The kernel's generator: a copy of "/dev/random" must be unpredictable.
ssize_t random_read(os_file_h, void *buf, size_t len) {
    // getrandom may return fewer bytes than asked for large requests, hence the loop. With flags 0
    // it blocks until the kernel's generator has been initialised.
    char *p = (char *)buf;
    size_t done = 0;
    while (done < len) {
        ssize_t r = getrandom(p + done, len - done, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return done ? (ssize_t)done : -1;
        }
        done += (size_t)r;
    }
    return (ssize_t)len;
}
// The offset has no effect, so reading the same range twice gives different bytes.
ssize_t random_pread(os_file_h h, void *buf, size_t len, uint64_t) { return random_read(h, buf, len); }

bool common_true(os_file_h) { return true; }
// Reports success without doing anything, so callers that set a size need no special case for
// streams.
bool common_truncate(os_file_h, uint64_t) { return true; }
int64_t common_seek(os_file_h, int64_t, int) { return 0; }
int64_t common_zero(os_file_h) { return 0; }

// Answers two codes; the rest, and buffers that are too small, fail with EPERM. That includes
// OS_FILE_CAN_SPARSE, so sparse_setup leaves these drivers in ordinary mode.
bool common_ioctl(os_file_h, int code, void *buf, size_t size) {
    if (code == OS_FILE_GET_INFO && buf && size >= sizeof(dev_info)) {
        dev_info *di = (dev_info *)buf;
        memset(di, 0, sizeof(*di));
        di->type = DEV_INFO_PSEUDO;
        di->sector_bytes = 512;
        return true;
    }
    if (code == OS_FILE_GET_ERR_CLASS && buf && size >= sizeof(uint32_t)) {
        *(uint32_t *)buf = OS_FILE_ERR_NONE;
        return true;
    }
    errno = EPERM;
    return false;
}

}  // namespace

// Slot order: name init open open2 open_ext exit read writ pread pwrit
//             readv writv preadv pwritv sync truncate seek offset size ioctl
os_file_ops os_file_drv_stdin = {
    "stdin", h_one, nullptr, nullptr, nullptr, no_close, std_read, nullptr, std_pread, nullptr,
    nullptr, nullptr, nullptr, nullptr, common_true, common_truncate, common_seek, common_zero,
    common_zero, common_ioctl,
};

// The read slots are empty, so os_file_read fails on this driver. The three other open slots are
// empty as well, which makes the access and POSIX-style opens fall back to init.
os_file_ops os_file_drv_stdout = {
    "stdout", h_two, nullptr, nullptr, nullptr, no_close, nullptr, std_writ, nullptr, stdout_pwrit,
    nullptr, nullptr, nullptr, nullptr, std_sync, common_truncate, common_seek, common_zero,
    common_zero, common_ioctl,
};

os_file_ops os_file_drv_stderr = {
    "stderr", h_three, nullptr, nullptr, nullptr, no_close, nullptr, std_writ, nullptr, stderr_pwrit,
    nullptr, nullptr, nullptr, nullptr, std_sync, common_truncate, common_seek, common_zero,
    common_zero, common_ioctl,
};

// Reading "/dev/null" gives end-of-file, as the device does.
os_file_ops os_file_drv_null = {
    "null", h_one, nullptr, nullptr, nullptr, no_close, null_read, null_writ, null_pread, null_pwrit,
    nullptr, nullptr, nullptr, nullptr, common_true, common_truncate, common_seek, common_zero,
    common_zero, common_ioctl,
};

// Can only be read: with the write, sync and truncate slots empty, os_file_write, os_file_fsync
// and os_file_ftruncate report failure.
os_file_ops os_file_drv_zero = {
    "zero", h_one, nullptr, nullptr, nullptr, no_close, zero_read, nullptr, zero_pread, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, common_seek, common_zero,
    common_zero, common_ioctl,
};

os_file_ops os_file_drv_random = {
    "random", h_one, nullptr, nullptr, nullptr, no_close, random_read, nullptr, random_pread, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, common_seek, common_zero,
    common_zero, common_ioctl,
};
