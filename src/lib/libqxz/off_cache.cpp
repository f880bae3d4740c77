// The in-memory block-offset index and the index trailer of a qxz image.
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/os/os_file.h"
#include "libqxz/qxz_inter.h"
#include "libqxz/qxz_util.h"

// Maps block offsets to file offsets at a fixed interval, so that a read can start near its block
// instead of at the first record. off_cache_init lays out slots with known block offsets;
// off_cache_set_buf and off_cache_add fill in the file offsets in order, and off_cache_get finds
// the nearest filled slot at or before a block. Here used is one past the last filled slot and
// counts slot 0. qxz_off_cache_enable loads the slots from the trailer or else from the companion,
// and qxz_off_cache_write_trailer stores entries behind the records.
int off_cache_init(qxz_index *ix, int64_t file_len, uint32_t block_len, uint32_t off_cache_size) {
    off_cache_free(ix);
    ix->interval = qxz_interval(block_len, off_cache_size);
    if (ix->interval == 0 || file_len < 0)
        return 0;  // no index: reads walk the records from the start
    // One slot per interval boundary inside the image, plus slot 0 and one
    // spare, whatever block length the interval was rounded to.
    uint64_t count = static_cast<uint64_t>(file_len) / ix->interval + 2;
    // Too large an index is no error: with interval 0 and no slots, lookups give the start of the
    // image and reads still work, only slower.
    if (count > QXZ_MAX_INDEX_SLOTS) {
        QXZ_LOG(LOG2_WARN, "index of %llu slots too large, reading without index\n", static_cast<unsigned long long>(count));
        ix->interval = 0;
        return 0;
    }
    ix->slots = static_cast<qxz_slot *>(os_zalloc(count * sizeof(qxz_slot)));
    if (!ix->slots)
        return -1;
    // With an interval of 1 MiB and a length of 2.5 MiB, count is 4: slots at 0, 1 and 2 MiB and
    // the spare at 3 MiB.
    for (uint64_t i = 0; i < count; i++)
        ix->slots[i].boff = i * ix->interval;
    ix->count = count;
    ix->used = 1;
    return 0;
}

// Leaves the index in the empty state that the other functions test for, so off_cache_init can
// start from it.
void off_cache_free(qxz_index *ix) {
    os_free(ix->slots);
    ix->slots = nullptr;
    ix->count = ix->used = 0;
}

// Mode 1 loads the slots from buf, 2 compares them with it and 3 writes them into it. Entry i
// belongs to slot i + 1, as slot 0 is not stored: 24 bytes cover slots 1 to 3 and leave used at 4.
// Without slots it does nothing and gives 0.
int off_cache_set_buf(qxz_index *ix, int mode, int swap, uint8_t *buf, uint32_t bytes) {
    if (!ix->slots)
        return 0;
    uint64_t last = bytes / 8 + 1;
    if (last > ix->count) {
        QXZ_LOG(LOG2_DBG, "last_idx=%d max_idx=%d\n", static_cast<int>(last), static_cast<int>(ix->count));
        return -2;
    }
    for (uint64_t i = 0; i + 1 < last; i++) {
        uint32_t at = static_cast<uint32_t>(i * 8);
        switch (mode) {
        case 1:
            ix->slots[i + 1].foff = mem_get64(swap, buf, at);
            break;
        case 2: {
            uint64_t e = mem_get64(swap, buf, at);
            if (ix->slots[i + 1].foff != e) {
                QXZ_LOG(LOG2_DBG, "foff=%llx != eoff=%llx error\n", static_cast<unsigned long long>(ix->slots[i + 1].foff),
                        static_cast<unsigned long long>(e));
                return -2;
            }
            break;
        }
        case 3:
            mem_put64(swap, buf, at, ix->slots[i + 1].foff);
            break;
        default:
            return -2;
        }
    }
    ix->used = last;
    return 0;
}

// Takes only the offset that the next free slot waits for and ignores others, so slots fill
// without gaps. With used at 1, the block at the second boundary is ignored until the first has
// been added.
void off_cache_add(qxz_index *ix, uint64_t off, uint64_t foff) {
    if (!ix->slots || off == 0 || ix->used >= ix->count)
        return;
    qxz_slot &s = ix->slots[ix->used];
    if (s.boff == off) {
        s.foff = foff;
        ix->used++;
    }
}

// Gives {0, 0} when nothing better is known, which stands for the start of the image.
qxz_slot off_cache_get(const qxz_index *ix, uint64_t off) {
    if (off == 0 || !ix->slots || ix->interval == 0)
        return {0, 0};
    uint64_t k = off / ix->interval;
    if (k == 0)
        return {0, 0};
    uint64_t n = k < ix->used ? k : ix->used;
    // used can equal count when the index is full, and that is one past the last slot.
    if (n > ix->count - 1)
        n = ix->count - 1;
    // Goes down from slot n to 0 and skips slots without a file offset. For a block at 2.5
    // intervals with only slot 1 filled, it tries slot 2, then returns slot 1.
    for (uint64_t i = n + 1; i-- > 0;)
        if (ix->slots[i].foff)
            return ix->slots[i];
    return {0, 0};
}

int qxz_off_cache_enable(qxz_handle *h) {
    if (h->index_on)
        return 0;
    if (off_cache_init(&h->index, h->head.file_len, h->head.block_len, h->head.off_cache_size) < 0) {
        ERRP_SET(h->errp, VERR_MEMORY_ALLOCATION_FAILED, "qxz [%s]: no memory for the block index", h->path);
        return -1;
    }
    h->index_on = 1;
    if (h->head.off_cache) {
        int r = qxz_off_cache_file(h, 1);
        if (r < 0)
            QXZ_LOG(LOG2_DBG, "qxz_off_cache_init_form_file failed\n");
        // A damaged trailer is passed on as an error, whereas a missing companion below just
        // leaves the index empty.
        return r;
    }
    QXZ_LOG(LOG2_DBG, "load woff_name %s\n", h->woff_path);
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    if (write_cache_info_get(h->woff_path, h->head.guid, &buf, &len) == 0 && len && h->index.slots) {
        // After an unclean stop the companion may name records beyond the
        // header's length; those blocks are never read.
        uint64_t room = (h->index.count - 1) * 8;
        // off_cache_set_buf refuses a buffer with more entries than slots, so the surplus is cut
        // off first. A count of 4 leaves room for 24 bytes.
        if (len > room)
            len = static_cast<uint32_t>(room);
        int r = off_cache_set_buf(&h->index, 1, h->swap, buf, len);
        QXZ_LOG(LOG2_DBG, "off_cache_set_buf woff_wlen=%u ret=%d\n", len, r);
    }
    os_free(buf);
    return 0;
}

// Checks the trailer's frame before using its entries. Gives -2 for damage and -1 when reading or
// memory fails.
int qxz_off_cache_file(qxz_handle *h, int mode) {
    int64_t size = os_file_size(h->file);
    uint64_t oc = static_cast<uint64_t>(h->head.off_cache);
    auto damaged = [&](const char *why) {
        ERRP_SET(h->errp, VERR_INVALID_FILE_BODY, "qxz [%s]: the index trailer at file offset %llu is damaged (%s)",
                 h->path, static_cast<unsigned long long>(oc), why);
        return -2;
    };
    if (size < 0 || oc + 8 >= static_cast<uint64_t>(size))
        return damaged("it lies past the end of the image");
    uint8_t b[4];
    if (qxz_read_at(h->file, b, 4, oc) != 4) {
        QXZ_OSERR(h, "qxz [%s]: reading the index trailer at %llu", h->path, static_cast<unsigned long long>(oc));
        return -1;
    }
    uint32_t tlen = mem_get32(h->swap, b, 0);
    if (qxz_read_at(h->file, b, 4, static_cast<uint64_t>(size) - 4) != 4) {
        QXZ_OSERR(h, "qxz [%s]: reading the end of the index trailer", h->path);
        return -1;
    }
    uint32_t tlen1 = mem_get32(h->swap, b, 0);
    if (tlen != tlen1) {
        QXZ_LOG(LOG2_DBG, "off_cache tlen=%x != tlen1=%x\n", tlen, tlen1);
        return damaged("its length words differ");
    }
    if (!(tlen & QXZ_TRAILER_BIT)) {
        QXZ_LOG(LOG2_DBG, "off cache len data error\n");
        return damaged("its length word lacks the trailer bit");
    }
    uint32_t L = tlen & ~QXZ_TRAILER_BIT;
    if (L < 8 || L > QXZ_MAX_TRAILER_LEN) {
        QXZ_LOG(LOG2_DBG, "tlen=%u off cache len data error2\n", L);
        return damaged("its length is out of range");
    }
    // The trailer must reach exactly to the end of the file: at position 5000 in a file of 5032
    // bytes, its length word must say 24.
    if (L != static_cast<uint64_t>(size) - oc - 8) {
        QXZ_LOG(LOG2_DBG, "len=%u tlen=%u off cache len data error3\n", static_cast<unsigned>(size - static_cast<int64_t>(oc) - 8), L);
        return damaged("its length does not match the file size");
    }
    auto *buf = static_cast<uint8_t *>(os_malloc(L));
    if (!buf) {
        ERRP_SET(h->errp, VERR_MEMORY_ALLOCATION_FAILED, "qxz [%s]: no memory for the index trailer", h->path);
        return -1;
    }
    int r;
    if (qxz_read_at(h->file, buf, L, oc + 4) != L) {
        QXZ_OSERR(h, "qxz [%s]: reading the index trailer", h->path);
        r = -1;
    } else {
        r = off_cache_set_buf(&h->index, mode, h->swap, buf, L);
        if (r < 0)
            damaged(mode == 2 ? "its entries differ from the records" : "it holds more entries than the image has blocks");
    }
    os_free(buf);
    return r;
}

// Writes the trailer, then cuts the file behind it, and only then stores its position in the
// header, so the header does not name a trailer that is incomplete.
int qxz_off_cache_write_trailer(qxz_handle *h, const uint8_t *entries, uint32_t bytes) {
    if (bytes < 8 || bytes > QXZ_MAX_TRAILER_LEN || (bytes & 7)) {
        ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "qxz [%s]: an index of %u bytes does not fit a trailer", h->path,
                 bytes);
        return -1;
    }
    // An existing trailer is replaced at its own position; otherwise the new one goes directly
    // behind the last record.
    if (h->head.off_cache == 0)
        h->head.off_cache = static_cast<int64_t>(h->phys_end);
    uint64_t at = static_cast<uint64_t>(h->head.off_cache);
    auto *t = static_cast<uint8_t *>(os_malloc(bytes + 8u));
    if (!t) {
        ERRP_SET(h->errp, VERR_MEMORY_ALLOCATION_FAILED, "qxz [%s]: no memory for the index trailer", h->path);
        h->head.off_cache = 0;
        return -1;
    }
    // The same word stands before and after the entries, which is what qxz_off_cache_file
    // compares. The trailer bit tells it apart from a record length when the records are walked.
    mem_put32(h->swap, t, 0, bytes | QXZ_TRAILER_BIT);
    memcpy(t + 4, entries, bytes);
    mem_put32(h->swap, t, bytes + 4, bytes | QXZ_TRAILER_BIT);
    int r = 0;
    if (qxz_write_at(h->file, t, bytes + 8u, at) != bytes + 8) {
        QXZ_OSERR(h, "qxz [%s]: writing the index trailer at %llu", h->path, static_cast<unsigned long long>(at));
        r = -1;
    } else if (!os_file_ftruncate(h->file, at + bytes + 8u)) {
        // An older, longer trailer at the same place must not outlast this one.
        QXZ_OSERR(h, "qxz [%s]: truncating after the index trailer", h->path);
        r = -1;
    } else {
        uint8_t b[8];
        mem_put64(h->swap, b, 0, at);
        if (qxz_write_at(h->file, b, 8, QXZ_OFF_OFF_CACHE) != 8) {
            QXZ_OSERR(h, "qxz [%s]: writing the trailer position into the header", h->path);
            r = -1;
        }
    }
    os_free(t);
    if (r < 0) {
        // The records stay as they were; the companion still holds the index.
        os_file_ftruncate(h->file, at);
        h->head.off_cache = 0;
    }
    return r;
}
