// The companion offset-cache file "<image>_off" of a qxz image being written:
// the image GUID, then one uint64 index entry per interval, in the image's
// byte order. At finish its entries become the image's trailer.
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/os/os_file.h"
#include "libqxz/qxz_inter.h"
#include "libqxz/qxz_util.h"

namespace {
// Keeps the companion file in step with the image: write_cache_info_init opens or creates it and
// works out how many entries it holds, write_cache_info_set appends at that count, and
// write_cache_info_close ends the session. write_cache_info_get is separate: it opens the path
// itself and returns the raw entries. The GUID at the start ties the file to one image.
constexpr uint32_t kOpenRw = 0x4, kCreate = 0x8, kTrunc = 0x20, kRead = 0x1;
}

// w->file must be null or an open file on entry, because the old one is closed first. A nonzero
// fresh discards existing entries; otherwise an existing file is continued and one that cannot be
// opened is created. On failure w stays closed.
int write_cache_info_init(qxz_woff *w, const char *path, const uint8_t guid[16], int swap, uint32_t off_cache_size,
                          uint32_t block_len, int fresh) {
    write_cache_info_close(w);
    os_file *f = nullptr;
    if (!fresh)
        f = os_file_open(path, kOpenRw);
    if (!f)
        f = os_file_open(path, kOpenRw | kCreate | kTrunc);
    if (!f) {
        QXZ_LOG(LOG2_ERR | LOG2_ERRNO, "os_file_open [%s] error: ", path);
        return -1;
    }
    int64_t size = os_file_size(f);
    uint64_t n = 0;
    if (size == 0) {
        if (qxz_write_at(f, guid, 16, 0) != 16) {
            QXZ_LOG(LOG2_ERR | LOG2_ERRNO, "os_file_pwrite error: ");
            os_file_close(f);
            return -1;
        }
    } else {
        // A valid size is 16 bytes of GUID plus whole 8-byte entries, so 40 bytes give n = 3.
        if (size < 16 || (size - 16) % 8) {
            QXZ_LOG(LOG2_ERR, "cache_file len=%d error\n", static_cast<int>(size));
            os_file_close(f);
            return -1;
        }
        uint8_t g[16];
        if (qxz_read_at(f, g, 16, 0) != 16) {
            QXZ_LOG(LOG2_ERR | LOG2_ERRNO, "os_file_pread error: ");
            os_file_close(f);
            return -1;
        }
        if (memcmp(g, guid, 16) != 0) {
            QXZ_LOG(LOG2_ERR, "guid unequal error\n");
            os_file_close(f);
            return -1;
        }
        n = static_cast<uint64_t>(size - 16) / 8;
    }
    w->file = f;
    w->n = n;
    w->swap = swap;
    w->interval = qxz_interval(block_len, off_cache_size);
    QXZ_LOG(LOG2_VERB, "ctx->last_idx=%d\n", static_cast<int>(n));
    return 0;
}

// Callers may offer any block: just the next expected boundary is stored and others return 0. With
// interval 134217728, the first entry is for that offset at byte 16, the next for 268435456 at
// byte 24.
int write_cache_info_set(qxz_woff *w, uint64_t off, uint64_t foff) {
    if (!w->file)
        return -1;
    if (w->interval == 0 || off != (w->n + 1) * w->interval)
        return 0;
    uint8_t b[8];
    mem_put64(w->swap, b, 0, foff);
    // A lost entry only makes later random reads walk further.
    if (qxz_write_at(w->file, b, 8, 16 + 8 * w->n) != 8)
        QXZ_LOG(LOG2_ERR | LOG2_ERRNO, "error: ");
    // Counted even after a failed write, so that later entries keep their positions and the next
    // boundary still matches.
    w->n++;
    return 0;
}

// May be called again on a closed writer, since the pointer is cleared.
void write_cache_info_close(qxz_woff *w) {
    if (w->file)
        os_file_close(w->file);
    w->file = nullptr;
    w->n = 0;
}

// Entries come back in file byte order, unconverted. A file with just the GUID gives 0 with *out
// NULL, without comparing that GUID.
int write_cache_info_get(const char *path, const uint8_t guid[16], uint8_t **out, uint32_t *out_len) {
    *out = nullptr;
    *out_len = 0;
    os_file *f = os_file_open(path, kRead);
    if (!f) {
        QXZ_LOG(LOG2_DBG | LOG2_ERRNO, "name=%s error: ", path);
        return -1;
    }
    int r = -1;
    int64_t size = os_file_size(f);
    uint8_t g[16];
    if (size == 16) {
        QXZ_LOG(LOG2_DBG, "no off_cache data\n");
        r = 0;
    } else if (size < 16 || (size - 16) % 8 || size - 16 > QXZ_MAX_TRAILER_LEN) {
        QXZ_LOG(LOG2_ERR, "cache_file len=%d error\n", static_cast<int>(size));
    } else if (qxz_read_at(f, g, 16, 0) == 16 && memcmp(g, guid, 16) == 0) {
        auto len = static_cast<uint32_t>(size - 16);
        auto *buf = static_cast<uint8_t *>(os_malloc(len));
        if (buf && qxz_read_at(f, buf, len, 16) == len) {
            *out = buf;
            *out_len = len;
            r = 0;
        } else {
            os_free(buf);
        }
    }
    os_file_close(f);
    return r;
}
