// Standard streams, descriptor table and whole-file functions.
#include "libpal/os/os_file_std.h"
#include "libpal/vfile/qxfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/memory/mem_slot.h"
#include "libpal/os/os_file_int.h"
#include "libpal/os/os_sysinfo.h"

namespace {

// Keeps one process-wide table that maps small integers to file objects, and adds path and
// whole-file helpers that mostly go straight to the C library. os_file_std_init has to run first:
// it builds the table, opens the standard streams and sets g_fd_ready, without which the
// descriptor calls fail. Those calls look the object up by slot and pass the work to the os_file
// functions. The standard objects are also held in g_std, so closing or replacing their slot does
// not destroy them; os_file_std_exit does. The whole-file functions do not use the table.
mem_slot g_fd_table;
bool g_fd_ready;
os_file *g_std[3];
const os_file_h kStdHandle[3] = {1, 2, 3};
const char *const kStdPath[3] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
os_file_ops *const kStdOps[3] = {&os_file_drv_stdin, &os_file_drv_stdout, &os_file_drv_stderr};
// The stream functions as they stood when os_file_std_init ran; os_file_std_reset puts them back
// after a replacement.
os_file_read_fn g_std_read[3];
os_file_write_fn g_std_writ[3];

// The test for null matters: a g_std entry is itself null before init or after a failed open, and
// a null f would match it.
bool is_std_object(os_file *f) { return f && (f == g_std[0] || f == g_std[1] || f == g_std[2]); }

// Recognises a standard stream by its operations table, not by its address in g_std, and gives 0
// to 2, or -1 for another object or null.
int std_index(os_file *f) {
    for (int i = 0; i < 3; ++i)
        if (f && f->ops == kStdOps[i]) return i;
    return -1;
}

}  // namespace

// ---- standard streams ------------------------------------------------------

int os_file_std_init(void) {
    if (g_fd_ready) return 0;
    // Clearing has to come before locked is set, or it would wipe the setting before mem_slot_init
    // sees it.
    memset(&g_fd_table, 0, sizeof(g_fd_table));
    g_fd_table.locked = 1;
    if (mem_slot_init(&g_fd_table) != 0) return 0;
    g_fd_ready = true;
    for (int i = 0; i < 3; ++i) {
        // Saved before anything can be replaced through this run's objects. The operations tables
        // outlive os_file_std_exit, so a later init saves whatever functions are in them at that
        // time.
        g_std_read[i] = kStdOps[i]->read;
        g_std_writ[i] = kStdOps[i]->writ;
        g_std[i] = os_file_open(kStdPath[i], i == 0 ? OS_FILE_READ : OS_FILE_WRITE);
        // The table is new, so the three take slots 0 to 2.
        int idx = -1;
        if (g_std[i]) mem_slot_add_idx(&g_fd_table, g_std[i], &idx);
    }
    return 0;
}

// Closes in two passes: first what the table still holds, then standard objects whose slot was
// given up earlier through os_fd_close or os_fd_move. The first pass clears the matching g_std
// entry before closing, so the second cannot close the same object again.
int os_file_std_exit(void) {
    if (g_fd_ready) {
        for (int i = 0; i < g_fd_table.count; ++i) {
            os_file *f = nullptr;
            if (mem_slot_take(&g_fd_table, i, (void **)&f) != 0 || !f) continue;
            for (os_file *&s : g_std)
                if (s == f) s = nullptr;
            os_file_close(f);
        }
    }
    for (os_file *&s : g_std) {
        if (s) os_file_close(s);
        s = nullptr;
    }
    if (g_fd_ready) mem_slot_exit(&g_fd_table);
    g_fd_ready = false;
    return 0;
}

os_file *os_file_std(int fd) { return fd >= 0 && fd < 3 ? g_std[fd] : nullptr; }

// Redirects a standard stream. The handle belongs to this one object, but the functions go into
// the operations table, so they apply to whatever object uses that table. A null rd or wr keeps
// the function now in place.
bool os_file_set_std_fd_proc(os_file *std, os_file_h h, os_file_read_fn rd, os_file_write_fn wr) {
    int i = std_index(std);
    if (i < 0) {
        LOGE(0, "error: only support stdin|stdout|stderr");
        return false;
    }
    std->h = h;
    if (rd) kStdOps[i]->read = rd;
    if (wr) kStdOps[i]->writ = wr;
    return true;
}

void os_file_std_reset(void) {
    for (int i = 0; i < 3; ++i) {
        if (g_std[i]) g_std[i]->h = kStdHandle[i];
        // Both are null when init never saved this stream; copying them then would erase the
        // functions in the table.
        if (g_std_read[i] || g_std_writ[i]) {
            kStdOps[i]->read = g_std_read[i];
            kStdOps[i]->writ = g_std_writ[i];
        }
    }
}

bool os_file_is_std(int fd, os_file *f) { return fd >= 0 && fd < 3 && f && g_std[fd] == f; }

// ---- descriptor API --------------------------------------------------------

os_file *os_fd_get(int fd) {
    if (!g_fd_ready || fd < 0) return nullptr;
    return (os_file *)mem_slot_get(&g_fd_table, fd);
}

int os_fd_open(const char *path, uint32_t pl_flags) {
    if (!g_fd_ready) {
        errno = EBADF;
        return -1;
    }
    os_file *f = os_file_open_posix(path, pl_flags, 0644);
    if (!f) return -1;
    int idx = -1;
    // The table owns the object only once it has a slot; until then a failure must close it here.
    // errno is set after the close, which may change it.
    if (mem_slot_add_idx(&g_fd_table, f, &idx) != 0) {
        os_file_close(f);
        errno = ENOMEM;
        return -1;
    }
    // A descriptor 0 to 2 is also the buffered standard stream of that number.
    if (idx >= 0 && idx <= 2) qxfile_set_std(idx, f);
    return idx;
}

// Frees the slot in any case, but a standard object stays open and reachable through os_file_std
// until os_file_std_exit.
int os_fd_close(int fd) {
    if (!g_fd_ready) return -1;
    os_file *f = nullptr;
    if (mem_slot_take(&g_fd_table, fd, (void **)&f) != 0) return -1;
    if (f && !is_std_object(f)) os_file_close(f);
    return 0;
}

ssize_t os_fd_read(int fd, void *buf, size_t len) {
    os_file *f = os_fd_get(fd);
    if (!f) return -1;
    ssize_t r = os_file_read(f, buf, len);
    // Folds any negative result into -1, so callers of the descriptor functions see a single error
    // value. Zero and short counts pass unchanged.
    return r < 0 ? -1 : r;
}

ssize_t os_fd_write(int fd, const void *buf, size_t len) {
    os_file *f = os_fd_get(fd);
    if (!f) return -1;
    ssize_t r = os_file_write(f, buf, len);
    return r < 0 ? -1 : r;
}

ssize_t os_fd_pread(int fd, void *buf, size_t len, uint64_t offset) {
    os_file *f = os_fd_get(fd);
    if (!f) return -1;
    ssize_t r = os_file_pread(f, buf, len, offset);
    return r < 0 ? -1 : r;
}

ssize_t os_fd_pwrite(int fd, const void *buf, size_t len, uint64_t offset) {
    os_file *f = os_fd_get(fd);
    if (!f) return -1;
    ssize_t r = os_file_pwrit(f, buf, len, offset);
    return r < 0 ? -1 : r;
}

int64_t os_fd_lseek(int fd, int64_t offset, int whence) {
    os_file *f = os_fd_get(fd);
    if (!f) return -1;
    int64_t r = os_file_seek(f, offset, whence);
    return r < 0 ? -1 : r;
}

// Moves an object to a slot that must already be occupied, and closes the object it displaces
// unless that is a standard one. Moving 5 to 1 leaves the object of 5 in slot 1 and slot 5 empty.
int os_fd_move(int old_fd, int new_fd) {
    os_file *from = os_fd_get(old_fd);
    os_file *to = os_fd_get(new_fd);
    if (!from || !to) return -1;
    // Without this early return the object would be put in its own slot, then deleted from it and
    // closed.
    if (old_fd == new_fd) return new_fd;
    if (mem_slot_set(&g_fd_table, new_fd, from) != 0) return -1;
    mem_slot_del(&g_fd_table, old_fd);
    if (!is_std_object(to)) os_file_close(to);
    return new_fd;
}

// ---- path calls ------------------------------------------------------------

int pl_access(const char *path, int mode) { return access(path, mode) == 0 ? 0 : -1; }

// An existing directory counts as success, while another kind of entry gives EACCES. Missing
// parents are not created.
int pl_mkdir(const char *path, int mode) {
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        errno = EACCES;
        return -1;
    }
    return mkdir(path, (mode_t)mode) == 0 ? 0 : -1;
}

int pl_unlink(const char *path) { return unlink(path) == 0 ? 0 : -1; }
int pl_remove(const char *path) { return remove(path) == 0 ? 0 : -1; }
int pl_rmdir(const char *path) { return rmdir(path) == 0 ? 0 : -1; }
int pl_rename(const char *o, const char *n) { return rename(o, n) == 0 ? 0 : -1; }
int pl_link(const char *o, const char *n) { return link(o, n) == 0 ? 0 : -1; }
int pl_symlink(const char *t, const char *l) { return symlink(t, l) == 0 ? 0 : -1; }

int pl_stat(const char *, void *) {
    LOGE(0, "no imp!");
    return -1;
}

int pl_lstat(const char *, void *) {
    LOGE(0, "no imp!");
    return -1;
}

// ---- whole files -----------------------------------------------------------

// Reads a stream in 4096-byte pieces until a short piece; *failed tells a
// read error from the end.
static char *read_stream(FILE *fp, size_t *len, bool *failed) {
    // The extra byte is kept for the closing zero, which is not counted in the length.
    size_t cap = 4096 + 1, used = 0;
    char *buf = (char *)os_malloc(cap);
    if (!buf) {
        *failed = true;
        return nullptr;
    }
    for (;;) {
        // Room is needed for a full piece plus the zero. With 4096 bytes read, 8193 exceeds 4097,
        // so the buffer doubles to 8194. One doubling is enough, since the capacity is at least
        // 4097 and already larger than used.
        if (used + 4096 + 1 > cap) {
            size_t ncap = cap * 2;
            char *nb = (char *)os_realloc(buf, ncap);
            if (!nb) {
                os_free(buf);
                *failed = true;
                return nullptr;
            }
            buf = nb;
            cap = ncap;
        }
        size_t n = fread(buf + used, 1, 4096, fp);
        used += n;
        // A file of exactly 4096 bytes needs a second read, which returns 0 and ends the loop.
        if (n < 4096) break;
    }
    *failed = ferror(fp) != 0;
    buf[used] = 0;
    *len = used;
    return buf;
}

char *os_cat(const char *path) {
    if (!path) return nullptr;
    FILE *fp = fopen(path, "re");
    if (!fp) return nullptr;
    size_t len = 0;
    bool failed = false;
    char *buf = read_stream(fp, &len, &failed);
    fclose(fp);
    // An empty text detaches as NULL, like the growable buffer.
    if (buf && len == 0) {
        os_free(buf);
        return nullptr;
    }
    return buf;
}

// Unlike os_cat, an empty file gives an allocated buffer holding just the zero, with *len 0. The
// zero after the data is what lets os_file_load_str use the result as text; data with zero bytes
// inside needs the length.
void *os_file_load(const char *path, size_t *len) {
    if (len) *len = 0;
    if (!path) return nullptr;
    FILE *fp = fopen(path, "rbe");
    if (!fp) return nullptr;
    size_t n = 0;
    bool failed = false;
    char *buf = read_stream(fp, &n, &failed);
    fclose(fp);
    if (buf && len) *len = n;
    return buf;
}

char *os_file_load_str(const char *path) { return (char *)os_file_load(path, nullptr); }

static int fclose_checked(FILE *fp) {
    // The error flag has to be read before fclose, which destroys the stream.
    int bad = ferror(fp) ? -1 : 0;
    if (fclose(fp) != 0) bad = -1;
    return bad;
}

// Writes the whole buffer. An existing regular file (or a missing one) is
// replaced through a synced temporary file, so a failure never leaves a
// half-written settings file; other kinds of files are written in place.
static int save_impl(const char *path, const void *buf, size_t len, const char *mode) {
    // A null buffer is accepted with length 0 and produces an empty file.
    if (!path || (!buf && len)) {
        errno = EINVAL;
        return -1;
    }
    os_mkdirs_parent(path);
    struct stat st;
    bool exists = stat(path, &st) == 0;
    // Renaming over a device or pipe would replace the node itself, so the data is written through
    // it instead.
    if (exists && !S_ISREG(st.st_mode)) {
        FILE *fp = fopen(path, mode);
        if (!fp) return -1;
        bool ok = len == 0 || fwrite(buf, 1, len, fp) == len;
        if (fclose_checked(fp) != 0) ok = false;
        return ok ? 0 : -1;
    }
    size_t plen = strlen(path);
    char *tmp = (char *)os_malloc(plen + 16);
    if (!tmp) return -1;
    memcpy(tmp, path, plen);
    // The suffix is 10 characters plus its zero, within the 16 spare bytes. Keeping the temporary
    // file beside the target lets rename work within one directory.
    memcpy(tmp + plen, ".tmpXXXXXX", 11);
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) {
        os_free(tmp);
        return -1;
    }
    // mkostemp creates the file for its owner alone, so the old file's permission bits are carried
    // over, or 0644 is used for a new one.
    fchmod(fd, exists ? (st.st_mode & 07777) : 0644);
    bool ok = true;
    const char *p = (const char *)buf;
    size_t done = 0;
    while (ok && done < len) {
        // write may take only part of the data; done advances by what was accepted and the rest is
        // tried again.
        ssize_t r = write(fd, p + done, len - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ok = false;
            break;
        }
        done += (size_t)r;
    }
    // The data must reach storage before the rename, or a crash could leave the final name on
    // incomplete contents.
    if (ok && fsync(fd) != 0) ok = false;
    // Kept here because close, unlink and os_free may change errno. Later steps overwrite it only
    // while ok still holds, so the first failure is the one reported.
    int e = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && rename(tmp, path) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) unlink(tmp);
    os_free(tmp);
    if (!ok) {
        errno = e;
        return -1;
    }
    return 0;
}

// A null text is saved as an empty file.
int os_file_save_str(const char *path, const char *text) {
    return save_impl(path, text, text ? strlen(text) : 0, "w");
}

int os_file_save(const char *path, const void *buf, size_t len) { return save_impl(path, buf, len, "wb"); }

int os_file_copy(const char *src, const char *dst) {
    if (!src || !dst) {
        errno = EINVAL;
        return -1;
    }
    size_t dl = strlen(dst);
    char *target = nullptr;
    // A destination ending in a separator names a directory: copying "a/b.txt" to "out/" writes
    // "out/b.txt".
    if (dl && (dst[dl - 1] == '/' || dst[dl - 1] == '\\')) {
        const char *base = src;
        for (const char *p = src; *p; ++p)
            if (*p == '/' || *p == '\\') base = p + 1;
        os_asprintf(&target, "%s%s", dst, base);
    } else {
        target = os_strdup(dst);
    }
    if (!target) return -1;
    os_mkdirs_parent(target);
    // The source is opened first, so a missing source does not truncate an existing destination.
    FILE *in = fopen(src, "rbe");
    if (!in) {
        os_free(target);
        return -1;
    }
    FILE *out = fopen(target, "wb+e");
    if (!out) {
        int e = errno;
        fclose(in);
        os_free(target);
        errno = e;
        return -1;
    }
    bool ok = true;
    char buf[4096];
    for (;;) {
        size_t n = fread(buf, 1, sizeof(buf), in);
        if (n && fwrite(buf, 1, n, out) != n) {
            ok = false;
            break;
        }
        // A short piece means either the end or a read error; ferror below tells them apart.
        if (n < sizeof(buf)) break;
    }
    int e = errno;
    if (ferror(in)) ok = false;
    fclose(in);
    // Delayed write errors (a full disk) surface at the flush in close.
    if (fclose_checked(out) != 0) {
        if (ok) e = errno;
        ok = false;
    }
    os_free(target);
    if (!ok) {
        // Guarantees a nonzero errno on failure, even when the failing call left none.
        errno = e ? e : EIO;
        return -1;
    }
    return 0;
}

// Gives 1 for anything that is not a directory, devices included, 0 for a directory and -1 when
// stat fails. Compare the value, as -1 also counts as true.
int os_is_file(const char *path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 0 : 1;
}

// Creates a missing file along with its parents; an existing one is left as it is, times included.
// os_file_touch_times is the call that updates times.
int os_file_touch(const char *path) {
    struct stat st;
    if (!path) return -1;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EACCES;
            return -1;
        }
        return 0;
    }
    os_mkdirs_parent(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    return close(fd) == 0 ? 0 : -1;
}

int os_path_remove(const char *path) {
    if (!path) return -1;
    if (remove(path) == 0) return 0;
    return rmdir(path) == 0 ? 0 : -1;
}

int os_file_touch_times(const char *path) {
    os_file *f = os_file_open(path, OS_FILE_READ);
    if (!f) return -1;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    os_file_times t = {};
    t.atime.sec = now.tv_sec;
    t.atime.nsec = (uint32_t)now.tv_nsec;
    // Both times come from one clock reading, so they are equal.
    t.mtime = t.atime;
    bool ok = os_file_set_times(f, &t, sizeof(t));
    int e = errno;
    os_file_close(f);
    errno = e;
    return ok ? 0 : -1;
}

// Tests whether the file can be given length len by extending it and then cutting it back. A
// 100-byte file checked for 500 grows to 500 and returns to 100 with its contents intact. A file
// already long enough is not touched, and a successful check of a missing path leaves an empty
// file.
int os_file_save_space_check(const char *path, uint64_t len) {
    if (!path) return -1;
    bool existed = access(path, F_OK) == 0;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    int rc = 0;
    if ((uint64_t)st.st_size < len) {
        // off_t is signed, so a larger length would turn negative in the cast.
        if (len > (uint64_t)INT64_MAX || ftruncate(fd, (off_t)len) != 0) {
            rc = -1;
        } else if (ftruncate(fd, st.st_size) != 0) {
            LOGE(LOG2_ERRNO, "ftruncate error:");
        }
    }
    int e = errno;
    close(fd);
    // A failed check leaves no file behind that was not there before.
    if (rc != 0 && !existed) unlink(path);
    errno = e;
    return rc;
}

// Returns 0 when there is room, 1 when there is not and -1 when it cannot tell. The text is filled
// in only for 1; msg may be null, otherwise it must hold 4096 bytes.
int os_disk_space_check(const char *path, uint64_t needed, char msg[4096]) {
    if (msg) msg[0] = 0;
    if (!path) return -1;
    char dir[4096];
    str_safecopy(dir, sizeof(dir), path);
    // The query is made on the containing directory, as the file may not exist yet: "/data/x.bin"
    // gives "/data", "x.bin" gives "." and "/x.bin" gives "/".
    char *slash = strrchr(dir, '/');
    if (!slash)
        str_safecopy(dir, sizeof(dir), ".");
    else if (slash == dir)
        dir[1] = 0;
    else
        *slash = 0;
    os_disk_info_t info;
    if (os_disk_info(dir, &info) != 0) return -1;
    if (info.free_bytes >= needed) return 0;
    if (msg) {
        // Two buffers, so that each formatted size has its own storage.
        char a[32], b[32];
        str_sprintf_s(msg, 4096, "%s free=[%s] ", dir, str_fmt_size(info.free_bytes, 0, a, sizeof(a)));
        str_safecat(msg, 4096, " need=[");
        str_safecat(msg, 4096, str_fmt_size(needed, 0, b, sizeof(b)));
        str_safecat(msg, 4096, "] not enough space");
    }
    return 1;
}

// Expects a seekable stream at its start. With a mark, reading continues at byte 3; otherwise,
// including files under three bytes, it goes back to byte 0. Both cases return 0, so the result
// does not tell whether a mark was found.
int os_file_skip_bom(FILE *f) {
    unsigned char b[3];
    if (fread(b, 1, 3, f) == 3 && b[0] == 0xef && b[1] == 0xbb && b[2] == 0xbf) return 0;
    return fseek(f, 0, SEEK_SET);
}

// Must be called before other output to the file; a result other than 3 means the write failed.
size_t os_file_write_bom(FILE *f) {
    static const unsigned char bom[3] = {0xef, 0xbb, 0xbf};
    return fwrite(bom, 1, 3, f);
}
