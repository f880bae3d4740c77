// Extended-attribute driver and calls.
#include "libpal/os/os_xattr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/xattr.h>

#include "libpal/os/os_file_int.h"

namespace {

// Lets an extended attribute be used like a small file through the driver table, and adds plain
// attribute calls and listings. A handle keeps the path, the attribute name, a copy of the value
// and a position. Opening for reading loads the value, reads are served from the copy, and a write
// builds a new value, sets it on the file and then replaces the copy. The positioned calls set the
// position and go on to the plain read or write. A handle doesn't see changes made elsewhere after
// its value was loaded.
os_xattr_handle *hnd(os_file_h h) { return reinterpret_cast<os_xattr_handle *>(h); }

// Also takes a half-built handle from a failed open, whose unset pointers are null because it came
// from os_zalloc.
void handle_free(os_xattr_handle *x) {
    if (!x) return;
    os_free(x->path);
    os_free(x->name);
    os_free(x->value);
    os_free(x);
}

os_file_h xa_open_ext(const char *path, const char *type, const char *name, uint32_t flags) {
    (void)type;
    if (!path || !name) {
        errno = EINVAL;
        return 0;
    }
    os_xattr_handle *x = (os_xattr_handle *)os_zalloc(sizeof(os_xattr_handle));
    if (!x) return 0;
    // The handle keeps its own copies because a write needs path and name again, long after the
    // caller's strings may be gone.
    x->path = os_strdup(path);
    x->name = os_strdup(name);
    if (!x->path || !x->name) {
        handle_free(x);
        errno = ENOMEM;
        return 0;
    }
    if (flags & (OS_FILE_READ | OS_FILE_RDWR)) {
        // The value may change between the size query and the read: retry
        // with the new size when it grew.
        for (int tries = 0;; ++tries) {
            ssize_t n = os_lgetxattr(path, name, nullptr, 0);
            if (n < 0) {
                // errno is saved over the release, which may change it, so that the caller sees
                // why the query failed.
                int e = errno;
                handle_free(x);
                errno = e;
                return 0;
            }
            os_free(x->value);
            // An empty value still gets one byte, since an allocation of 0 may return null and
            // would look like a lack of memory.
            x->value = (uint8_t *)os_malloc(n ? (size_t)n : 1);
            if (!x->value) {
                handle_free(x);
                errno = ENOMEM;
                return 0;
            }
            ssize_t r = n ? os_lgetxattr(path, name, x->value, (size_t)n) : 0;
            if (r >= 0) {
                // The value may have shrunk since the size query, so the count from the read is
                // the one to keep.
                x->size = (uint32_t)r;
                x->loaded = true;
                break;
            }
            // ERANGE means the value outgrew the buffer. After four rounds the open gives up with
            // that error, so a value that keeps growing can't hold it forever.
            if (errno != ERANGE || tries >= 3) {
                int e = errno;
                handle_free(x);
                errno = e;
                return 0;
            }
        }
    }
    return reinterpret_cast<os_file_h>(x);
}

// Nothing is left to store here, as each successful write has already set the attribute.
bool xa_exit(os_file_h h) {
    handle_free(hnd(h));
    return true;
}

ssize_t xa_read(os_file_h h, void *buf, size_t len) {
    os_xattr_handle *x = hnd(h);
    if (!x || !buf) {
        chk_fail("h && buf");
        return -1;
    }
    // This also keeps the subtraction below from wrapping when the position lies past the end.
    // With size 10 and position 8, a read of 4 gives 2 bytes and the next one gives 0.
    if (x->pos >= x->size) return 0;
    size_t n = x->size - x->pos;
    if (n > len) n = len;
    memcpy(buf, x->value + x->pos, n);
    x->pos += (uint32_t)n;
    return (ssize_t)n;
}

ssize_t xa_pread(os_file_h h, void *buf, size_t len, uint64_t off) {
    os_xattr_handle *x = hnd(h);
    if (!x) {
        chk_fail("h");
        return -1;
    }
    // Unlike the POSIX call, this moves the handle's position for later reads and writes. An
    // offset beyond 32 bits is clamped and reads as the end of the value.
    x->pos = off > UINT32_MAX ? UINT32_MAX : (uint32_t)off;
    return xa_read(h, buf, len);
}

// A write lands at the position inside the kept value, and the whole value
// is set: a value written in pieces keeps every piece, and a later read on
// the same handle sees it.
ssize_t xa_writ(os_file_h h, const void *buf, size_t len) {
    os_xattr_handle *x = hnd(h);
    if (!x || !buf) {
        chk_fail("h && buf");
        return -1;
    }
    // An empty write changes nothing, so it doesn't create a missing attribute.
    if (len == 0) return 0;
    // A handle opened without read knows nothing of the value: written from
    // its start it replaces it, but a first write further in merges into
    // the value as it is, which is read first (none yet: an empty one).
    if (!x->loaded && x->pos > 0) {
        ssize_t n = os_lgetxattr(x->path, x->name, nullptr, 0);
        // ENODATA means there is no such attribute yet. The size stays 0, and the gap before the
        // position is filled with zeros below.
        if (n < 0 && errno != ENODATA) return -1;
        if (n > 0) {
            uint8_t *old = (uint8_t *)os_malloc((size_t)n);
            if (!old) {
                errno = ENOMEM;
                return -1;
            }
            ssize_t r = os_lgetxattr(x->path, x->name, old, (size_t)n);
            if (r < 0) {
                int e = errno;
                os_free(old);
                errno = e == ERANGE ? EAGAIN : e;  // it grew meanwhile: the caller may try again
                return -1;
            }
            os_free(x->value);
            x->value = old;
            x->size = (uint32_t)r;
        }
        x->loaded = true;
    }
    // The sum is taken in 64 bits, so an end beyond the 32-bit size is noticed instead of wrapping
    // to a small number.
    uint64_t end = (uint64_t)x->pos + len;
    if (end > UINT32_MAX) {
        errno = E2BIG;
        return -1;
    }
    // A write inside the value keeps its tail: size 10, position 4 and 3 bytes end at 7, and the
    // size stays 10. From position 12 the end is 15, and bytes 10 and 11 become zeros.
    uint32_t new_size = end > x->size ? (uint32_t)end : x->size;
    uint8_t *v = (uint8_t *)os_malloc(new_size);
    if (!v) {
        errno = ENOMEM;
        return -1;
    }
    if (x->size) memcpy(v, x->value, x->size);
    if (x->pos > x->size) memset(v + x->size, 0, x->pos - x->size);
    memcpy(v + x->pos, buf, len);
    // The new value is set from a separate buffer, and the handle changes only after that worked.
    // On failure it keeps its old value and position.
    if (os_lsetxattr(x->path, x->name, v, new_size, PL_XATTR_SET) != 0) {
        int e = errno;
        os_free(v);
        errno = e;
        return -1;
    }
    os_free(x->value);
    x->value = v;
    x->size = new_size;
    x->pos = (uint32_t)end;
    x->loaded = true;
    return (ssize_t)len;
}

ssize_t xa_pwrit(os_file_h h, const void *buf, size_t len, uint64_t off) {
    os_xattr_handle *x = hnd(h);
    if (!x) {
        chk_fail("h");
        return -1;
    }
    // A far offset is refused here, while xa_pread clamps it: a clamped write would land at the
    // wrong place.
    if (off > UINT32_MAX) {
        errno = E2BIG;
        return -1;
    }
    x->pos = (uint32_t)off;
    return xa_writ(h, buf, len);
}

bool xa_false(os_file_h) { return false; }
bool xa_truncate(os_file_h, uint64_t) { return false; }
// The position can't be moved by a seek; plain and positioned reads and writes move it.
int64_t xa_seek(os_file_h, int64_t, int) { return -1; }

int64_t xa_offset(os_file_h h) {
    os_xattr_handle *x = hnd(h);
    return x ? (int64_t)x->pos : -1;
}

// Gives the size of the kept copy, which is 0 on a handle opened without read until a write loads
// or sets the value.
int64_t xa_size(os_file_h h) {
    os_xattr_handle *x = hnd(h);
    return x ? (int64_t)x->size : -1;
}

bool xa_ioctl(os_file_h h, int code, void *buf, size_t size) {
    os_xattr_handle *x = hnd(h);
    if (!x) {
        chk_fail("h");
        return false;
    }
    if (code == OS_FILE_GET_INFO && buf && size >= sizeof(dev_info)) {
        dev_info *di = (dev_info *)buf;
        memset(di, 0, sizeof(*di));
        di->type = DEV_INFO_FILE;
        di->len = x->size;
        di->offset = x->pos;
        di->sector_bytes = 512;
        return true;
    }
    // The class comes from errno as it stands now, so ask right after the failed call, before
    // another one changes it.
    if (code == OS_FILE_GET_ERR_CLASS && buf && size >= sizeof(uint32_t)) {
        *(uint32_t *)buf = (uint32_t)os_file_errno_class(0, errno);
        return true;
    }
    return false;
}

// Reads the name list: once for its length, then into a buffer of that
// length (again when it grew in between).
char *list_names(const char *path, ssize_t *len_out) {
    for (int tries = 0; tries < 4; ++tries) {
        ssize_t n = llistxattr(path, nullptr, 0);
        if (n < 0) return nullptr;
        char *buf = (char *)os_malloc(n ? (size_t)n : 1);
        if (!buf) return nullptr;
        ssize_t r = n ? llistxattr(path, buf, (size_t)n) : 0;
        if (r >= 0) {
            *len_out = r;
            return buf;
        }
        int e = errno;
        os_free(buf);
        if (e != ERANGE) {
            errno = e;
            return nullptr;
        }
    }
    return nullptr;
}

}  // namespace

// Slot order: name init open open2 open_ext exit read writ pread pwrit
//             readv writv preadv pwritv sync truncate seek offset size ioctl
os_file_ops os_file_drv_xattr = {
    "xattr", nullptr, nullptr, nullptr, xa_open_ext, xa_exit, xa_read, xa_writ, xa_pread, xa_pwrit,
    nullptr, nullptr, nullptr, nullptr, xa_false, xa_truncate, xa_seek, xa_offset, xa_size, xa_ioctl,
};

// The l forms act on a symbolic link itself and not on its target. A size of 0 asks for the length
// of the value.
ssize_t os_lgetxattr(const char *path, const char *name, void *buf, size_t size) {
    return lgetxattr(path, name, buf, size);
}

int os_lsetxattr(const char *path, const char *name, const void *value, size_t len, int flags) {
    return lsetxattr(path, name, value, len, pl_setxattr_flag_2_os(flags));
}

int os_lremovexattr(const char *path, const char *name) { return lremovexattr(path, name); }

ssize_t os_llistxattr(const char *path, char *buf, size_t size) { return llistxattr(path, buf, size); }

// The flags have the same numbers on both sides, so one function serves both directions. Another
// value is logged and becomes 0, which on Linux creates or replaces the attribute.
static int map_flag(int flags) {
    if (flags == 0 || flags == 1 || flags == 2) return flags;
    LOGE(0, "flag=%d error: unspport\n", flags);
    return 0;
}

int os_setxattr_flag_2_pl(int flags) { return map_flag(flags); }
int pl_setxattr_flag_2_os(int flags) { return map_flag(flags); }

// Builds one line per attribute with its name, an X and the size of its value, in a buffer the
// caller must free. Null stands for a failure and also for no lines at all.
char *os_get_file_xattr_info(const char *path) {
    ssize_t len = 0;
    char *names = list_names(path, &len);
    if (!names) return nullptr;
    size_t cap = 256, used = 0;
    char *out = (char *)os_malloc(cap);
    if (!out) {
        os_free(names);
        return nullptr;
    }
    out[0] = 0;
    for (ssize_t off = 0; off < len;) {
        const char *name = names + off;
        // The search is bounded by what is left of the list. For "user.a" and "user.bc" the list
        // has 15 bytes, and the offset goes 0, 7, 15.
        size_t nlen = strnlen(name, (size_t)(len - off));
        off += (ssize_t)nlen + 1;
        if (nlen == 0) continue;
        ssize_t vs = lgetxattr(path, name, nullptr, 0);
        // An attribute may vanish after the list was taken; it is logged and left out, and the
        // rest still appear.
        if (vs < 0) {
            LOGE(LOG2_ERRNO, "getxattr");
            continue;
        }
        // Beyond the name a line needs at most 24 bytes: two tabs, the X, the newline, 19 digits
        // and the terminator. So snprintf never cuts a line, and its result can be added to used
        // as it is.
        size_t need = nlen + 32;
        if (used + need >= cap) {
            while (used + need >= cap) cap *= 2;
            char *n2 = (char *)os_realloc(out, cap);
            if (!n2) {
                // A failed realloc leaves the old block in place, so it has to be released here.
                os_free(out);
                os_free(names);
                return nullptr;
            }
            out = n2;
        }
        used += (size_t)snprintf(out + used, cap - used, "%s\t%s\t%lld\n", name, "X", (long long)vs);
    }
    os_free(names);
    if (used == 0) {
        os_free(out);
        return nullptr;
    }
    return out;
}

int os_llistxattr2(const char *path) {
    ssize_t len = 0;
    char *names = list_names(path, &len);
    if (!names) return -1;
    for (ssize_t off = 0; off < len;) {
        const char *name = names + off;
        size_t nlen = strnlen(name, (size_t)(len - off));
        off += (ssize_t)nlen + 1;
        if (nlen == 0) continue;
        printf("%s: ", name);
        ssize_t vs = getxattr(path, name, nullptr, 0);
        if (vs < 0) {
            LOGE(LOG2_ERRNO, "getxattr");
        } else if (vs > 0) {
            // Attribute values carry no terminator of their own, so one byte is added for it.
            // Printing stops at the first zero byte inside a binary value.
            char *v = (char *)os_malloc((size_t)vs + 1);
            if (v) {
                ssize_t r = getxattr(path, name, v, (size_t)vs);
                if (r >= 0) {
                    v[r] = 0;
                    printf("%s", v);
                } else {
                    LOGE(LOG2_ERRNO, "getxattr");
                }
                os_free(v);
            }
        }
    }
    os_free(names);
    // Values that couldn't be read were logged above and don't change the result; -1 is kept for a
    // failed name list.
    return 0;
}
