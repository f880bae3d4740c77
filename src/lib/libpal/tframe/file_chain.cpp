/*
 * Moves the byte ranges of one pass between memory and one or two devices. The order of calls is
 * init, begin, add for the ranges, add with length 0, then pread (and pread2 for a second side),
 * then pwrite or diff, then end; exit gives the buffers back. The extents carry state from step to
 * step: a read fills data and rlen, and pwrite and diff go by rlen, not by the length asked for.
 * Small extents are collected in list_buf and sent as one request when the device takes chained
 * requests; the others go piece by piece through the plain callbacks.
 */
#include "libpal/tframe/file_chain.h"

#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/os/os_panic.h"

namespace {

constexpr uint32_t kHead = 8;   // base offset of a list
constexpr uint32_t kEntry = 8;  // {offset, length}

// Byte by byte, so the order in memory is the same on any host and p needs no alignment: in a read
// reply a length field can follow an odd number of data bytes.
void put32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

uint32_t get32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

void put64(uint8_t *p, uint64_t v) {
    put32(p, (uint32_t)v);
    put32(p + 4, (uint32_t)(v >> 32));
}

uint64_t get64(const uint8_t *p) { return (uint64_t)get32(p) | ((uint64_t)get32(p + 4) << 32); }

// base + a signed 32-bit relative offset; false when it falls below 0.
bool rel_to_abs(uint64_t base, uint32_t rel, uint64_t *out) {
    // The cast gives the sign back: rel 0xfffffe00 is -512, so base 4096 yields 3584, while base
    // 256 is refused. Negating in 64 bits also holds for the lowest 32-bit value, and adding a
    // negative d as uint64_t wraps round to the right sum.
    int64_t d = (int32_t)rel;
    if (d < 0 && (uint64_t)(-d) > base) return false;
    *out = base + (uint64_t)d;
    return true;
}

file_chain_extent *ext_at(file_chain_side *s, int i) { return static_cast<file_chain_extent *>(s->extents->items[i]); }

// A side has no list before file_chain_begin and after file_chain_end; the passes then see zero
// extents instead of a null pointer.
int ext_count(const file_chain_side *s) { return s->extents ? s->extents->count : 0; }

// Gives a side with both buffers or nothing at all. The extent list is not made here but by
// file_chain_begin.
file_chain_side *file_chain_side_new(uint32_t buf_size) {
    auto *s = static_cast<file_chain_side *>(os_zalloc(sizeof(file_chain_side)));
    if (!s) return nullptr;
    s->list_buf = static_cast<uint8_t *>(os_zalloc_align(buf_size, 4096));
    s->reply_buf = static_cast<uint8_t *>(os_zalloc_align(buf_size, 4096));
    if (!s->list_buf || !s->reply_buf) {
        os_free_align(s->list_buf);
        os_free_align(s->reply_buf);
        os_free(s);
        return nullptr;
    }
    return s;
}

// Frees the data of the extents, the extents and the list. The pointer is cleared, so begin, end
// and exit may call this in any order without freeing twice.
void file_chain_list_free(file_chain_side *s) {
    if (!s || !s->extents) return;
    for (int i = 0; i < s->extents->count; i++) {
        file_chain_extent *e = ext_at(s, i);
        os_free_align(e->data);
        os_free(e);
    }
    arr_ptr_free(s->extents);
    s->extents = nullptr;
}

void side_free(file_chain_side *s) {
    if (!s) return;
    file_chain_list_free(s);
    os_free_align(s->list_buf);
    os_free_align(s->reply_buf);
    os_free(s);
}

// batch_count 0 is what marks "no open batch": the flush functions return at once on it, and the
// passes write a new header before the next entry.
void batch_reset(file_chain_side *s) {
    s->batch_data = 0;
    s->batch_list = 0;
    s->batch_first = 0;
    s->batch_count = 0;
}

int side_index(const file_chain *chain, const file_chain_side *s) { return s == chain->side ? 0 : 1; }

// Gives the same extent to both sides, with a buffer for each, so that equal positions in the two
// lists mean the same range. If memory runs out on the second side, the first keeps one extent
// more, which file_chain_diff reports as -1.
int file_chain_add_extent(file_chain *chain, uint32_t offset, uint32_t length) {
    file_chain_side *sides[2] = {chain->side, chain->fctx};
    for (file_chain_side *s : sides) {
        if (!s) continue;
        auto *e = static_cast<file_chain_extent *>(os_zalloc(sizeof(file_chain_extent)));
        if (!e) return -1;
        e->offset = offset;
        e->len = length;
        // The buffer is not cleared. Until a read has set rlen, nothing in it counts as data.
        e->data = static_cast<uint8_t *>(os_malloc_align(length, 4096));
        // The list owns the extent only after the push worked; until then it has to be freed here.
        if (!e->data || arr_ptr_push(s->extents, e) < 0) {
            os_free_align(e->data);
            os_free(e);
            PAL_LOG(LOG2_ERR, "no memory for an extent of %u bytes\n", length);
            return -1;
        }
    }
    return 0;
}

// The stored result decides: non-zero stops the pass.
int file_chain_progress(file_chain *chain, file_chain_side *s) {
    if (chain->progress) s->progress_ret = chain->progress(chain, side_index(chain, s));
    return s->progress_ret;
}

// The record is filled before the callback runs, so the callback can read it from the side. For
// chained requests the offset is the base of the pass, not that of a single extent.
void fail(file_chain *chain, file_chain_side *s, const char *op, uint64_t offset, int kind) {
    s->fail.op = op;
    s->fail.dev = s->dev;
    s->fail.offset = offset;
    s->fail.kind = kind;
    if (chain->error) chain->error(chain, side_index(chain, s));
}

// A pass clears err when it starts and nothing here sets it to another value, so the result is -1
// unless a callback stored a code in the side.
int pass_error(const file_chain_side *s) { return s->err != 0 ? s->err : -1; }

// One extent in direct pieces of at most the buffer size. 1 when progress
// asked to stop, 0 done, -1 failed.
int file_chain_read_extent(void *dev, file_chain *chain, file_chain_side *s, file_chain_extent *e, uint64_t offset) {
    for (;;) {
        // The position is kept in rlen itself, so an extent that is already full returns 0 without
        // touching the device.
        uint32_t left = e->len - e->rlen;
        uint32_t piece = left < chain->buf_size ? left : chain->buf_size;
        if (piece == 0) return 0;
        // Counts the whole buffer size per call beside the bytes really asked for. With a
        // 4096-byte buffer, an extent of 10000 bytes takes pieces of 4096, 4096 and 1808: 12288
        // against 10000.
        s->rd_buf_bytes += chain->buf_size;
        s->rd_payload += piece;
        int64_t n = chain->dry_run ? (int64_t)piece : chain->read(dev, e->data + e->rlen, piece, offset + e->rlen);
        if (n < 0) {
            fail(chain, s, "pread", offset + e->rlen, 1);
            return -1;
        }
        // A callback that claims more than it was asked for must not push rlen past the end of
        // data.
        if ((uint64_t)n > piece) n = piece;
        e->rlen += (uint32_t)n;
        s->rd_report += (uint32_t)n;
        s->rd_pass += (uint32_t)n;
        // A short read, 0 bytes included, ends this extent but not the pass. Progress is not
        // called for the last piece, because the caller does that after a return of 0.
        if ((uint32_t)n < piece || e->rlen == e->len) return 0;
        if (file_chain_progress(chain, s)) return 1;
    }
}

int file_chain_write_extent(void *dev, file_chain *chain, file_chain_side *s, file_chain_extent *e, uint64_t offset) {
    for (;;) {
        // Bounded by rlen: bytes that were not read are not written either.
        uint32_t left = e->rlen - e->wlen;
        uint32_t piece = left < chain->buf_size ? left : chain->buf_size;
        if (piece == 0) return 0;
        s->wr_buf_bytes += chain->buf_size;
        s->wr_payload += piece;
        int64_t n = chain->dry_run ? (int64_t)piece : chain->write(dev, e->data + e->wlen, piece, offset + e->wlen);
        if (n < 0) {
            fail(chain, s, "pwrite", offset + e->wlen, 0);
            return -1;
        }
        if ((uint64_t)n > piece) n = piece;
        e->wlen += (uint32_t)n;
        s->wr_report += (uint32_t)n;
        s->wr_pass += (uint32_t)n;
        if ((uint32_t)n < piece || e->wlen == e->rlen) return 0;
        if (file_chain_progress(chain, s)) return 1;
    }
}

// Sends the open batch and spreads the reply over its extents. The reply has no offsets, so its
// n-th record belongs to extent batch_first + n. A reply that ends early is accepted; the extents
// it leaves out keep the rlen they had, which is how file_chain_first_short finds them.
int file_chain_pread_buf(void *dev, file_chain *chain, file_chain_side *s) {
    if (s->batch_count == 0) return 0;
    s->rd_buf_bytes += chain->buf_size;
    s->rd_payload += s->batch_data;
    int64_t got;
    // A dry run still builds and parses a real list and reply: the local executor without ops
    // fills in the full lengths and moves no data.
    if (chain->dry_run)
        got = file_chain_cpread_buf(dev, nullptr, s->list_buf, s->batch_list, s->reply_buf, chain->buf_size, nullptr);
    else
        got = chain->cread(dev, s->list_buf, s->batch_list, s->reply_buf, chain->buf_size);
    if (got < 0) {
        fail(chain, s, "cpread", s->base, 1);
        return (int)got;
    }
    if (got > chain->buf_size) {
        PAL_LOG(LOG2_ERR, "blen=%d error: Too much Data\n", (int)got);
        return -1;
    }
    // Two extents of 512 and 100 bytes read in full give 4 + 512 + 4 + 100 = 620 reply bytes, and
    // left reaches 0 after the second record.
    const uint8_t *p = s->reply_buf;
    uint32_t left = (uint32_t)got;
    uint32_t idx = 0;
    while (left > 0) {
        if (left < 4) {
            PAL_LOG(LOG2_ERR, "blen=%d error: Not Enough Data\n", (int)left);
            return -1;
        }
        if (idx >= s->batch_count) {
            PAL_LOG(LOG2_ERR, "idx=%d error: Too much Data\n", (int)s->batch_count);
            return -1;
        }
        uint32_t n = get32(p);
        file_chain_extent *e = ext_at(s, (int)(s->batch_first + idx));
        // left is at least 4 here, so left - 4 cannot wrap. The second test protects data, which
        // holds e->len bytes.
        if (n > left - 4 || n > e->len) {
            PAL_LOG(LOG2_ERR, "len=%d error: Data may be incorrect or incomplete\n", (int)n);
            return -1;
        }
        memcpy(e->data, p + 4, n);
        e->rlen = n;
        s->rd_report += n;
        s->rd_pass += n;
        p += 4 + n;
        left -= 4 + n;
        idx++;
    }
    batch_reset(s);
    return 0;
}

// The write counterpart of file_chain_pread_buf. The reply holds just a count per extent, so the
// walk moves 4 bytes at a time, and a count above the bytes sent for that extent fails the pass.
int file_chain_pwrite_buf(void *dev, file_chain *chain, file_chain_side *s) {
    if (s->batch_count == 0) return 0;
    s->wr_buf_bytes += chain->buf_size;
    s->wr_payload += s->batch_list;
    int64_t got;
    if (chain->dry_run)
        got = file_chain_cpwrite_buf(dev, nullptr, s->list_buf, s->batch_list, s->reply_buf, chain->buf_size, nullptr);
    else
        got = chain->cwrite(dev, s->list_buf, s->batch_list, s->reply_buf, chain->buf_size);
    if (got < 0) {
        fail(chain, s, "cpwrite", s->base, 0);
        return -1;
    }
    if (got > chain->buf_size) {
        PAL_LOG(LOG2_ERR, "blen=%d error: Too much Data\n", (int)got);
        return -1;
    }
    const uint8_t *p = s->reply_buf;
    uint32_t left = (uint32_t)got;
    uint32_t idx = 0;
    while (left > 0) {
        if (left < 4) {
            PAL_LOG(LOG2_ERR, "blen=%d error: Not Enough Data\n", (int)left);
            return -1;
        }
        if (idx >= s->batch_count) {
            PAL_LOG(LOG2_ERR, "idx=%d error: Too much Data\n", (int)s->batch_count);
            return -1;
        }
        uint32_t n = get32(p);
        file_chain_extent *e = ext_at(s, (int)(s->batch_first + idx));
        if (n > e->rlen) {
            PAL_LOG(LOG2_ERR, "len=%d error: Data may be incorrect or incomplete\n", (int)n);
            return -1;
        }
        e->wlen = n;
        s->wr_report += n;
        s->wr_pass += n;
        p += 4;
        left -= 4;
        idx++;
    }
    batch_reset(s);
    return 0;
}

// A batch starts with the base header; its first extent is k.
void batch_open(file_chain_side *s, uint32_t k) {
    s->batch_first = k;
    put64(s->list_buf, s->base);
    s->batch_list = kHead;
}

// Walks the extents in list order, moving them alone or adding them to a batch that is sent when
// the next one would not fit. A stop asked for by progress returns 0 and leaves an open batch
// unsent; its extents stay unread.
int file_chain_pread_side(void *dev, file_chain *chain, file_chain_side *s, uint64_t base, uint8_t chained) {
    s->progress_ret = 0;
    s->err = 0;
    batch_reset(s);
    s->base = base;
    int n = ext_count(s);
    for (int k = 0; k < n; k++) {
        file_chain_extent *e = ext_at(s, k);
        uint64_t at;
        if (!rel_to_abs(base, e->offset, &at)) {
            PAL_LOG(LOG2_ERR, "off=%d base=%llu error: before the device start\n", (int)e->offset,
                    (unsigned long long)base);
            return -1;
        }
        // An extent whose reply record would fill the buffer goes alone: with 4096 bytes, a length
        // of 4091 can still be batched and 4092 cannot.
        if (!chained || (uint64_t)e->len + 4 >= chain->buf_size) {
            // The open batch has to go first. The reply is matched by batch_first + idx, which
            // holds only while the extents of a batch follow each other in the list.
            if (chained && file_chain_pread_buf(dev, chain, s) < 0) return pass_error(s);
            int r = file_chain_read_extent(dev, chain, s, e, at);
            if (r < 0) return pass_error(s);
            // With r > 0 progress has already run for the last piece, and the short circuit keeps
            // it from being called again.
            if (r > 0 || file_chain_progress(chain, s)) return 0;
            continue;
        }
        // The first entry of a batch also pays for the base header.
        uint32_t head = s->batch_count == 0 ? kHead : 0;
        // Two limits: the list going out and the reply coming back. With a 4096-byte buffer,
        // extents of 512 bytes cost 516 in the reply, so seven make 3612 and the eighth, at 4128,
        // sends the batch first.
        if (s->batch_list + head + kEntry > chain->buf_size || s->batch_data + e->len + 4 > chain->buf_size) {
            if (file_chain_pread_buf(dev, chain, s) < 0) return pass_error(s);
        }
        if (s->batch_count == 0) batch_open(s, (uint32_t)k);
        put32(s->list_buf + s->batch_list, e->offset);
        put32(s->list_buf + s->batch_list + 4, e->len);
        s->batch_list += kEntry;
        s->batch_data += e->len + 4;
        s->batch_count++;
        if (file_chain_progress(chain, s)) return 0;
    }
    if (chained && file_chain_pread_buf(dev, chain, s) < 0) return pass_error(s);
    // Reports the bytes of the last batch, which arrived after the last call in the loop. A
    // non-zero answer is still stored for file_chain_stopped.
    file_chain_progress(chain, s);
    return 0;
}

int pread_any(void *dev, file_chain *chain, file_chain_side *s, uint64_t base, uint32_t *bytes, uint8_t chained) {
    s->dev = dev;
    // These two start from 0 for the pass, whereas rd_buf_bytes and rd_payload go on adding up
    // over passes.
    s->rd_report = 0;
    s->rd_pass = 0;
    int r = file_chain_pread_side(dev, chain, s, base, chained);
    // Set after a failure or a stop too: what had been read by then.
    if (bytes) *bytes = s->rd_pass;
    return r;
}

}  // namespace

// The owner must hand over the struct with fctx NULL: a one-sided chain does not set it here, yet
// begin, add and exit use it when it is not NULL.
int file_chain_init(file_chain *chain) {
    // The passes rely on a buffer that has room for the base header and at least one entry.
    pl_assert(chain->buf_size >= 64);
    chain->side = file_chain_side_new(chain->buf_size);
    if (!chain->side) return -1;
    if (chain->two_sided) {
        chain->fctx = file_chain_side_new(chain->buf_size);
        if (!chain->fctx) {
            file_chain_exit(chain);
            return -1;
        }
    }
    return 0;
}

void file_chain_exit(file_chain *chain) {
    side_free(chain->side);
    side_free(chain->fctx);
    chain->side = nullptr;
    chain->fctx = nullptr;
}

// Starts a new list. What an earlier pass left, including a pending extent, is dropped, while the
// buffers of the sides are kept.
int file_chain_begin(file_chain *chain) {
    chain->pend_off = 0;
    chain->pend_len = 0;
    file_chain_side *sides[2] = {chain->side, chain->fctx};
    for (file_chain_side *s : sides) {
        if (!s) continue;
        s->progress_ret = 0;
        s->err = 0;
        batch_reset(s);
        file_chain_list_free(s);
        s->extents = arr_ptr_new(8);
        if (!s->extents) return -1;
    }
    return 0;
}

// Holds one extent back so that the next can be joined to it. After (0, 512) and (512, 512) the
// pending one is (0, 1024); (4096, 512) then moves that to the lists and becomes pending itself.
// Without the closing call with length 0 the last extent would not be in the lists.
int file_chain_add(file_chain *chain, uint32_t offset, uint32_t length) {
    if (length == 0) {
        if (chain->pend_len != 0) {
            int r = file_chain_add_extent(chain, chain->pend_off, chain->pend_len);
            chain->pend_len = 0;
            if (r < 0) return r;
        }
        file_chain_side *sides[2] = {chain->side, chain->fctx};
        // Both lists hold the same lengths. Shortest first puts the extents that can be batched
        // ahead of those that go alone, so the batches are not broken up by direct reads.
        for (file_chain_side *s : sides)
            if (s && s->extents) arr_ptr_sort_by(s->extents, file_chain_cmp_len);
        return 0;
    }
    if (chain->pend_len == 0) {
        chain->pend_off = offset;
        chain->pend_len = length;
        return 0;
    }
    // Merged extents stay below 4 GiB: one length is a uint32.
    if (offset == chain->pend_off + chain->pend_len && (uint64_t)chain->pend_len + length <= 0xfffff000u) {
        chain->pend_len += length;
        return 0;
    }
    // A failure here concerns the earlier extent, which is lost; the new one becomes pending all
    // the same.
    int r = file_chain_add_extent(chain, chain->pend_off, chain->pend_len);
    chain->pend_off = offset;
    chain->pend_len = length;
    return r;
}

int file_chain_pread(void *dev, file_chain *chain, uint64_t base, uint32_t *bytes) {
    return pread_any(dev, chain, chain->side, base, bytes, chain->chain_read);
}

int file_chain_pread2(void *dev, file_chain *chain, uint64_t base, uint32_t *bytes) {
    file_chain_side *fctx = chain->fctx;
    pl_assert(fctx!=NULL);
    return pread_any(dev, chain, fctx, base, bytes, chain->chain_write);
}

// Writes what file_chain_pread left in the first side, so it has to run after it and before
// file_chain_end. A failure sets ret; a stop by progress leaves ret 0 and is seen in progress_ret.
int file_chain_pwrite(void *dev, file_chain *chain, uint64_t base, uint32_t *bytes) {
    file_chain_side *s = chain->side;
    s->dev = dev;
    s->base = base;
    s->wr_report = 0;
    s->wr_pass = 0;
    s->progress_ret = 0;
    s->err = 0;
    batch_reset(s);
    const uint8_t chained = chain->chain_write;
    int ret = 0;
    int n = ext_count(s);
    for (int k = 0; k < n && ret == 0; k++) {
        file_chain_extent *e = ext_at(s, k);
        uint64_t at;
        if (!rel_to_abs(base, e->offset, &at)) {
            PAL_LOG(LOG2_ERR, "off=%d base=%llu error: before the device start\n", (int)e->offset,
                    (unsigned long long)base);
            ret = -1;
            break;
        }
        if (!chained || (uint64_t)e->len + 12 >= chain->buf_size) {
            if (chained && file_chain_pwrite_buf(dev, chain, s) < 0) {
                ret = pass_error(s);
                break;
            }
            int r = file_chain_write_extent(dev, chain, s, e, at);
            if (r < 0) ret = pass_error(s);
            if (r != 0 || file_chain_progress(chain, s)) break;
            continue;
        }
        uint32_t head = s->batch_count == 0 ? kHead : 0;
        if ((uint64_t)s->batch_list + head + kEntry + e->rlen > chain->buf_size) {
            if (file_chain_pwrite_buf(dev, chain, s) < 0) {
                ret = pass_error(s);
                break;
            }
        }
        if (s->batch_count == 0) batch_open(s, (uint32_t)k);
        uint8_t *p = s->list_buf + s->batch_list;
        put32(p, e->offset);
        // The entry carries the bytes read, not the length asked for. An extent with nothing read
        // still gets an entry of length 0, which keeps the order of the reply in step with the
        // list.
        put32(p + 4, e->rlen);
        memcpy(p + 8, e->data, e->rlen);
        s->batch_list += kEntry + e->rlen;
        s->batch_count++;
        if (file_chain_progress(chain, s)) break;
    }
    // After a failure or a stop the open batch is not sent, and its extents keep their wlen.
    if (ret == 0 && s->progress_ret == 0 && chained) {
        if (file_chain_pwrite_buf(dev, chain, s) < 0)
            ret = pass_error(s);
        else
            file_chain_progress(chain, s);
    } else if (ret == 0 && s->progress_ret == 0) {
        file_chain_progress(chain, s);
    }
    if (bytes) *bytes = s->wr_pass;
    return ret;
}

int file_chain_diff(file_chain *chain, mem_diff *recorder, uint64_t *short_off) {
    file_chain_side *a = chain->side;
    file_chain_side *b = chain->fctx;
    pl_assert(b!=NULL);
    // The lists were sorted by length, where equal lengths may stand in a different order on each
    // side. Sorting by offset pairs the same ranges again.
    arr_ptr_sort_by(a->extents, file_chain_cmp_off);
    arr_ptr_sort_by(b->extents, file_chain_cmp_off);
    int ret = 0;
    int n = ext_count(a) < ext_count(b) ? ext_count(a) : ext_count(b);
    for (int i = 0; i < n; i++) {
        file_chain_extent *ea = ext_at(a, i);
        file_chain_extent *eb = ext_at(b, i);
        uint64_t at;
        if (!rel_to_abs(a->base, ea->offset, &at)) return -1;
        // Only bytes both sides read are compared: the rest of a buffer holds
        // nothing that came from a device.
        uint32_t both = ea->rlen < eb->rlen ? ea->rlen : eb->rlen;
        if (both > 0) {
            int r = mem_diff_cmp_scan(recorder, at, ea->data, both, eb->data, both);
            if (r == MDIFF_ERR_ALLOC) return -1;
        }
        if ((ea->rlen < ea->len || eb->rlen < eb->len) && ret == 0) {
            // Offset of the first byte missing on a side: an extent at 8192 with 4096 bytes on one
            // side and 1024 on the other gives 9216. The test of ret keeps the first one found.
            if (short_off) *short_off = at + both;
            ret = -1;
        }
    }
    if (ext_count(a) != ext_count(b)) ret = -1;
    return ret;
}

void file_chain_end(file_chain *chain) {
    file_chain_list_free(chain->side);
    file_chain_list_free(chain->fctx);
    chain->pend_len = 0;
}

void file_chain_buf_dump(file_chain *chain, int side) {
    file_chain_side *s = file_chain_side_of(chain, side);
    PAL_LOG(LOG2_DBG, "[%d]===========================\n", side);
    for (int i = 0; s && i < ext_count(s); i++) {
        file_chain_extent *e = ext_at(s, i);
        PAL_LOG(LOG2_DBG, "off=%d len=%d rlen=%d wlen=%d\n", (int)e->offset, (int)e->len, (int)e->rlen, (int)e->wlen);
    }
    PAL_LOG(LOG2_DBG, "===========================\n");
}

file_chain_side *file_chain_side_of(file_chain *chain, int side) { return side == 0 ? chain->side : chain->fctx; }

int file_chain_stopped(const file_chain *chain) {
    if (chain->side && chain->side->progress_ret) return chain->side->progress_ret;
    if (chain->fctx && chain->fctx->progress_ret) return chain->fctx->progress_ret;
    return 0;
}

file_chain_extent *file_chain_first_short(file_chain *chain, int side, int writes) {
    file_chain_side *s = file_chain_side_of(chain, side);
    for (int i = 0; s && i < ext_count(s); i++) {
        file_chain_extent *e = ext_at(s, i);
        // For writes, an extent that was read short counts as well, even when all that was read
        // has been written.
        if (writes ? (e->wlen < e->rlen || e->rlen < e->len) : e->rlen < e->len) return e;
    }
    return nullptr;
}

int64_t file_chain_cpread_buf(void *dev, const file_chain_ops *ops, const void *list, uint32_t list_bytes,
                              void *reply, uint32_t reply_cap, errp_t *errp) {
    const uint8_t *l = static_cast<const uint8_t *>(list);
    uint8_t *out = static_cast<uint8_t *>(reply);
    // Entries of a read list have a fixed size, so the length must be 8 plus a multiple of 8: 24
    // bytes are two extents.
    if (!l || list_bytes < kHead || (list_bytes - kHead) % kEntry != 0) {
        PAL_LOG(LOG2_ERR, "lbs=%d <8\n", (int)list_bytes);
        if (errp) ERRP_SET(errp, VERR_GENERAL_FAILURE, "invalid param lbs=%d <8", (int)list_bytes);
        return -1;
    }
    uint64_t base = get64(l);
    uint32_t used = 0;
    for (uint32_t p = kHead; p < list_bytes; p += kEntry) {
        uint32_t rel = get32(l + p);
        uint32_t len = get32(l + p + 4);
        uint64_t at;
        // The whole length must fit before the device is asked, since the read goes straight into
        // the reply. The sum is 64-bit, so a length near 4 GiB cannot wrap round and pass.
        if ((uint64_t)used + 4 + len > reply_cap || !rel_to_abs(base, rel, &at)) {
            PAL_LOG(LOG2_ERR, "len=%d error: Data may be incorrect\n", (int)len);
            if (errp) ERRP_SET(errp, VERR_GENERAL_FAILURE, "Data may be incorrect");
            return -1;
        }
        int64_t n = len;
        if (ops) {
            n = ops->read(dev, out + used + 4, len, at);
            if (n < 0) {
                if (errp && ops->vperror) ops->vperror(dev, errp);
                return -1;
            }
            if ((uint64_t)n > len) n = len;
        }
        put32(out + used, (uint32_t)n);
        // The next record follows the bytes really read, without a gap.
        used += 4 + (uint32_t)n;
        // The reply ends with the short extent; the reader takes the missing records as extents
        // that were not read.
        if ((uint32_t)n < len) break;
    }
    return used;
}

int64_t file_chain_cpwrite_buf(void *dev, const file_chain_ops *ops, const void *list, uint32_t list_bytes,
                               void *reply, uint32_t reply_cap, errp_t *errp) {
    const uint8_t *l = static_cast<const uint8_t *>(list);
    uint8_t *out = static_cast<uint8_t *>(reply);
    if (!l || list_bytes < kHead) {
        PAL_LOG(LOG2_ERR, "lbs=%d <8\n", (int)list_bytes);
        if (errp) ERRP_SET(errp, VERR_GENERAL_FAILURE, "invalid param lbs=%d <8", (int)list_bytes);
        return -1;
    }
    uint64_t base = get64(l);
    uint32_t used = 0;
    uint32_t p = kHead;
    // Entries vary in size because the data follows the 8-byte head, so p moves by 8 + len, and
    // both the head and the data are checked against what is left of the list.
    while (p < list_bytes) {
        if (list_bytes - p < kEntry) {
            PAL_LOG(LOG2_ERR, "lbs=%d <8\n", (int)(list_bytes - p));
            if (errp) ERRP_SET(errp, VERR_GENERAL_FAILURE, "invalid param lbs=%d <8", (int)(list_bytes - p));
            return -1;
        }
        uint32_t rel = get32(l + p);
        uint32_t len = get32(l + p + 4);
        uint64_t at;
        if (len > list_bytes - p - kEntry || !rel_to_abs(base, rel, &at)) {
            PAL_LOG(LOG2_ERR, "len=%d error: Data may be incorrect\n", (int)len);
            if (errp) ERRP_SET(errp, VERR_GENERAL_FAILURE, "Data may be incorrect");
            return -1;
        }
        if ((uint64_t)used + 4 > reply_cap) {
            PAL_LOG(LOG2_ERR, "olen=%d error: Data may be incorrect\n", (int)reply_cap);
            if (errp) ERRP_SET(errp, VERR_GENERAL_FAILURE, "Data may be incorrect");
            return -1;
        }
        int64_t n = len;
        if (ops) {
            n = ops->write(dev, const_cast<uint8_t *>(l + p + kEntry), len, at);
            if (n < 0) {
                if (errp && ops->vperror) ops->vperror(dev, errp);
                return -1;
            }
            if ((uint64_t)n > len) n = len;
        }
        put32(out + used, (uint32_t)n);
        used += 4;
        p += kEntry + len;
        // Later extents are not written after a short one, and the reply ends with its count.
        if ((uint32_t)n < len) break;
    }
    return used;
}

// The sort passes pointers to list elements, which are pointers themselves, hence the double step.
// Comparing instead of subtracting avoids a 32-bit difference that does not fit an int.
int file_chain_cmp_len(const void *a, const void *b) {
    auto *x = *static_cast<file_chain_extent *const *>(a);
    auto *y = *static_cast<file_chain_extent *const *>(b);
    return x->len < y->len ? -1 : x->len > y->len ? 1 : 0;
}

int file_chain_cmp_off(const void *a, const void *b) {
    auto *x = *static_cast<file_chain_extent *const *>(a);
    auto *y = *static_cast<file_chain_extent *const *>(b);
    // Signed, as in rel_to_abs: offset 0xfffffe00 lies 512 bytes before the base and sorts ahead
    // of 0.
    int32_t ox = (int32_t)x->offset, oy = (int32_t)y->offset;
    return ox < oy ? -1 : ox > oy ? 1 : 0;
}
