// Header codec and the record walk of the qxz image.
#include "libqxz/qxz_inter.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libpal/memory/mem_endian.h"
#include "libpal/os/os_file.h"
#include "libpal/comm/posix/verror.h"
#include "libqxz/qxz_util.h"

// Converts the image header between bytes and qxz_header, and finds and reads block records.
// qxz_preadz_imp is the reading path: it validates the offset, asks qxz_get_block_offset where the
// record starts, then reads the length word and, if wanted, the data. Records vary in size, so the
// lookup starts at the nearest known point (file start, index entry or the cursor
// cur_boff/cur_foff) and steps over records from there. Cursor and index live in the handle and
// are changed by reads without a lock here, so calls on one handle must not overlap. Failures are
// reported through the handle's errp.
void qxz_err_os(errp_t *errp, const char *file, int line, const char *func, const char *fmt, ...) {
    // Saved before anything else, since vsnprintf and the later calls may change errno.
    int e = errno;
    char what[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof(what), fmt, ap);
    va_end(ap);
    // qxz_read_at and qxz_write_at clear errno when they start, so 0 here means that no call
    // failed but fewer bytes moved than were asked for.
    if (e == 0) {
        errp_set(errp, file, line, func, VERR_DEVICE_IO_ERROR, "%s: short transfer", what);
        return;
    }
    char txt[256];
    errp_set(errp, file, line, func, os_verr_get(e), "%s: %s", what, os_errno_str(e, txt, sizeof(txt)));
}

void qxz_err_image(qxz_handle *h, const char *file, int line, const char *func, verr_t code, const char *verdict,
                   const char *fmt, ...) {
    char what[ERRP_MSG_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof(what), fmt, ap);
    va_end(ap);
    errp_set(h->errp, file, line, func, code, "qxz [%s]: %s: %s", h->path, what, verdict);
}

// Stops early at the end of the file, so a caller that needs all len bytes must compare the count.
// On an error the result is -1 even if some bytes have already reached buf.
int64_t qxz_read_at(os_file *f, void *buf, uint64_t len, uint64_t off) {
    auto *p = static_cast<uint8_t *>(buf);
    uint64_t done = 0;
    // A stale value would make qxz_err_os blame an old, unrelated error for a short read.
    errno = 0;
    while (done < len) {
        ssize_t r = os_file_pread(f, p + done, len - done, off + done);
        if (r < 0) {
            // The interrupted call moved nothing, so the same range is asked for again.
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        done += static_cast<uint64_t>(r);
    }
    return static_cast<int64_t>(done);
}

// Works like qxz_read_at. A write that moves 0 bytes ends the loop instead of spinning, and the
// short count tells the caller.
int64_t qxz_write_at(os_file *f, const void *buf, uint64_t len, uint64_t off) {
    auto *p = static_cast<const uint8_t *>(buf);
    uint64_t done = 0;
    errno = 0;
    while (done < len) {
        ssize_t r = os_file_pwrit(f, p + done, len - done, off + done);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        done += static_cast<uint64_t>(r);
    }
    return static_cast<int64_t>(done);
}

// b must hold QXZ_HEAD_SIZE bytes. Fields are taken from fixed offsets, not by copying the struct,
// so the compiler's padding does not matter. Magic and GUID are byte strings and are not swapped.
// No value is checked here.
void qxz_head_decode(const uint8_t *b, int swap, qxz_header *h) {
    memcpy(h->magic, b, 4);
    h->major_ver = mem_get16(swap, b, 4);
    h->minor_ver = mem_get16(swap, b, 6);
    h->pack_type = mem_get32(swap, b, 8);
    h->block_len = mem_get32(swap, b, 12);
    h->sector_size = mem_get32(swap, b, 16);
    h->reserved1 = mem_get32(swap, b, 20);
    h->file_len = static_cast<int64_t>(mem_get64(swap, b, 24));
    h->off_cache_size = mem_get32(swap, b, 32);
    h->reserved2 = mem_get32(swap, b, 36);
    h->off_cache = static_cast<int64_t>(mem_get64(swap, b, 40));
    memcpy(h->guid, b + 48, 16);
}

// Must stay the exact mirror of qxz_head_decode: a changed offset or a different swap on one side
// makes the header unreadable to the other.
void qxz_head_encode(const qxz_header *h, int swap, uint8_t *b) {
    memset(b, 0, QXZ_HEAD_SIZE);
    memcpy(b, h->magic, 4);
    mem_put16(swap, b, 4, h->major_ver);
    mem_put16(swap, b, 6, h->minor_ver);
    mem_put32(swap, b, 8, h->pack_type);
    mem_put32(swap, b, 12, h->block_len);
    mem_put32(swap, b, 16, h->sector_size);
    mem_put32(swap, b, 20, h->reserved1);
    mem_put64(swap, b, 24, static_cast<uint64_t>(h->file_len));
    mem_put32(swap, b, 32, h->off_cache_size);
    mem_put32(swap, b, 36, h->reserved2);
    mem_put64(swap, b, 40, static_cast<uint64_t>(h->off_cache));
    memcpy(b + 48, h->guid, 16);
}

// With block_len 3000000 and off_cache_size 0, the default 134217728 holds 44 whole blocks, so the
// interval is 132000000. A block larger than off_cache_size gives a quotient of 0 and so no index.
uint64_t qxz_interval(uint32_t block_len, uint32_t off_cache_size) {
    if (block_len == 0)
        return 0;
    if (off_cache_size == 0)
        off_cache_size = QXZ_DEF_OFF_CACHE_SIZE;
    return uint64_t(block_len) * (off_cache_size / block_len);
}

namespace {

// Reads the length word at foff: 4, 0 at the end of the file, -1 (error set).
int read_word(qxz_handle *h, uint64_t foff, uint32_t *w) {
    uint8_t b[4];
    int64_t r = qxz_read_at(h->file, b, 4, foff);
    if (r < 0) {
        QXZ_OSERR(h, "qxz [%s]: reading the record length at file offset %llu", h->path,
                  static_cast<unsigned long long>(foff));
        return -1;
    }
    if (r == 0)
        return 0;
    // One to three bytes mean a cut file, whereas 0 bytes may be a plain end that the caller has
    // to judge.
    if (r != 4) {
        QXZ_TRUNCATED(h, VERR_DEVICE_IO_ERROR, "the image ends inside the record length at file offset %llu",
                      static_cast<unsigned long long>(foff));
        return -1;
    }
    *w = mem_get32(h->swap, b, 0);
    return 4;
}

// Widened before doubling, because a block length of 0x80000000 would wrap to 0 in 32 bits.
uint64_t max_zlen(const qxz_handle *h) { return 2 * uint64_t(h->head.block_len); }

// A length word above max_zlen: damage, whichever walk meets it. Returns -1.
int too_long(qxz_handle *h, uint64_t foff, uint32_t w) {
    QXZ_DAMAGED(h, VERR_INVALID_FILE_BODY, "record at file offset %llu has length %u, above twice the block length %u",
                static_cast<unsigned long long>(foff), w, h->head.block_len);
    return -1;
}

}  // namespace

// An index entry is used only when it lands on a record: a length word in
// range whose copy after the data is equal.
static int check_record(qxz_handle *h, uint64_t foff) {
    uint32_t w = 0, t = 0;
    // Records start after the header and on multiples of 4, because qxz_rec_size rounds up to 4,
    // so the cheap tests come before any read. The tests of w must follow read_word, which fills
    // it.
    if (foff < QXZ_HEAD_SIZE || (foff & 3) || read_word(h, foff, &w) != 4 || (w & QXZ_TRAILER_BIT) || w > max_zlen(h))
        return -1;
    // For w = 10 the record takes 8 + 12 = 20 bytes, so the closing word is at foff + 16.
    uint64_t tail = foff + qxz_rec_size(w) - 4;
    if (read_word(h, tail, &t) != 4 || t != w)
        return -1;
    return 0;
}

// off must be a multiple of block_len, since the walk advances by whole blocks; qxz_preadz_imp
// checks this first. On success *out is the file offset of the record's first length word and the
// cursor points at that record. On failure *out and the cursor stay unchanged.
int qxz_get_block_offset(qxz_handle *h, uint64_t off, uint64_t *out) {
    const uint64_t bl = h->head.block_len;
    if (off == 0) {
        h->cur_boff = 0;
        h->cur_foff = QXZ_HEAD_SIZE;
        *out = QXZ_HEAD_SIZE;
        return 0;
    }
    // In sequential reading the cursor already stands on the wanted block, so no file access is
    // needed. The pair is still offered to the index for later random reads. A cur_foff of 0 means
    // that no cursor is set.
    if (off == h->cur_boff && h->cur_foff) {
        off_cache_add(&h->index, off, h->cur_foff);
        *out = h->cur_foff;
        return 0;
    }
    uint64_t boff = 0, foff = QXZ_HEAD_SIZE;
    if (h->index_on) {
        for (;;) {
            qxz_slot s = off_cache_get(&h->index, off);
            if (!s.foff)
                break;
            // An entry past the target is useless because records can be walked forwards but not
            // backwards from a length word here.
            if (s.boff > off) {
                QXZ_LOG(LOG2_ERR, "op.boff=%llu > offset=%llu error\n", static_cast<unsigned long long>(s.boff),
                        static_cast<unsigned long long>(off));
                ERRP_SET(h->errp, VERR_INVALID_FILE_BODY,
                         "qxz [%s]: index entry of offset %llu lies beyond the block at %llu", h->path,
                         static_cast<unsigned long long>(s.boff), static_cast<unsigned long long>(off));
                return -1;
            }
            // The entry is tested against the file before use; starting the walk in the middle of
            // a record would take data bytes for a length.
            if (check_record(h, s.foff) == 0) {
                boff = s.boff;
                foff = s.foff;
                break;
            }
            // A damaged entry only costs a longer walk: the records themselves
            // are checked one by one on the way.
            QXZ_LOG(LOG2_WARN, "[%s] index entry of offset %llu points at %llu, which holds no record: ignored\n",
                    h->path, static_cast<unsigned long long>(s.boff), static_cast<unsigned long long>(s.foff));
            // The loop asks off_cache_get again, so the rejected slot is marked as not recorded
            // first; otherwise the same entry could come back.
            h->index.slots[s.boff / h->index.interval].foff = 0;
        }
    }
    // The read-ahead cursor may lie closer than the index entry.
    if (h->cur_foff && h->cur_boff <= off && h->cur_boff > boff) {
        boff = h->cur_boff;
        foff = h->cur_foff;
    }
    // Reads one length word per skipped block, never the data. With block_len 65536 and first
    // lengths 100, 0 and 65, foff goes 64, 172, 180, 256 while boff reaches 196608. A zero length
    // is a bad block and is stepped over like the others.
    while (boff < off) {
        uint32_t w = 0;
        int r = read_word(h, foff, &w);
        if (r < 0)
            return -1;
        // w starts at 0 in each round, so at a plain end of file the trailer bit is clear and
        // at_trailer is left alone. The trailer bit is tested before the length limit so that a
        // trailer is told as missing records, not as a damaged length.
        if (r == 0 || (w & QXZ_TRAILER_BIT)) {
            if (w & QXZ_TRAILER_BIT)
                h->at_trailer = 1;
            QXZ_TRUNCATED(h, VERR_INVALID_FILE_BODY,
                          "the records end at file offset %llu (offset %llu) before the block at %llu that the "
                          "header's length %lld includes",
                          static_cast<unsigned long long>(foff), static_cast<unsigned long long>(boff),
                          static_cast<unsigned long long>(off), static_cast<long long>(h->head.file_len));
            return -1;
        }
        // Checked before foff moves, since a wild length would send the walk to an arbitrary
        // place.
        if (w > max_zlen(h)) {
            QXZ_LOG(LOG2_ERR, "zlen=0x%x data baby error!\n", w);
            return too_long(h, foff, w);
        }
        foff += qxz_rec_size(w);
        boff += bl;
        // Each boundary passed is offered to the index, so one long walk shortens later ones.
        off_cache_add(&h->index, boff, foff);
    }
    h->cur_boff = off;
    h->cur_foff = foff;
    *out = foff;
    return 0;
}

// Returns the logical size of the block, not the bytes stored; the stored size goes to zlen_out. 0
// means the end of the image, or a zero cap when data is wanted, and -1 an error. With want_data
// 0, buf is not touched: the call measures the record and moves the cursor past it. soff -1 means
// the block at the cursor.
int qxz_preadz_imp(qxz_handle *h, int64_t soff, void *buf, uint64_t cap, uint32_t *zlen_out, int want_data) {
    if (want_data && cap == 0)
        return 0;
    uint64_t off = soff == -1 ? h->cur_boff : static_cast<uint64_t>(soff);
    if (soff < -1) {
        ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "qxz [%s]: negative offset %lld", h->path,
                 static_cast<long long>(soff));
        return -1;
    }
    const uint64_t file_len = static_cast<uint64_t>(h->head.file_len);
    // Tested before the alignment, so an unaligned offset at or past the end gives 0 and not an
    // error.
    if (off >= file_len) {
        QXZ_LOG(LOG2_DBG, "offset=%llu>=f_len return 0\n", static_cast<unsigned long long>(off));
        return 0;
    }
    const uint64_t bl = h->head.block_len;
    if (off % bl) {
        ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "qxz [%s]: offset %llu is not a multiple of the block length %u",
                 h->path, static_cast<unsigned long long>(off), h->head.block_len);
        return -1;
    }
    uint64_t foff = 0;
    if (qxz_get_block_offset(h, off, &foff) < 0)
        return -1;
    // The last block may be short: with file_len 100000 and block_len 65536, the block at 65536
    // has 34464 bytes.
    const uint64_t blen = bl < file_len - off ? bl : file_len - off;

    uint32_t zlen = 0;
    int r = read_word(h, foff, &zlen);
    if (r < 0)
        return -1;
    // A block inside file_len whose record is missing is a damaged image, not
    // the end of the input.
    if (r == 0 || (zlen & QXZ_TRAILER_BIT)) {
        if (r == 0) {
            QXZ_LOG(LOG2_DBG, "offset=%llu foffset=%llu pread ret=0\n", static_cast<unsigned long long>(off),
                    static_cast<unsigned long long>(foff));
        } else {
            h->at_trailer = 1;
            // This affects only the log level: a plausible trailer length is logged as debug, an
            // oversized one as an error. Both end in the same failure below.
            if ((zlen & ~QXZ_TRAILER_BIT) <= max_zlen(h))
                QXZ_LOG(LOG2_DBG, "offset=%llu foffset=%llu last_file_off ret=0\n", static_cast<unsigned long long>(off),
                        static_cast<unsigned long long>(foff));
            else
                QXZ_LOG(LOG2_ERR, "offset=%llu foffset=%llu zlen=0x%x baby_error\n", static_cast<unsigned long long>(off),
                        static_cast<unsigned long long>(foff), zlen);
        }
        QXZ_TRUNCATED(h, VERR_INVALID_FILE_BODY,
                      "no record for the block at offset %llu (file offset %llu) although the header's length is %lld",
                      static_cast<unsigned long long>(off), static_cast<unsigned long long>(foff),
                      static_cast<long long>(h->head.file_len));
        return -1;
    }
    if (zlen == 0) {
        // A bad block: a record without data, 8 bytes like any other record.
        QXZ_LOG(LOG2_DBG, "zlen==0 bad block\n");
        ERRP_SET(h->errp, VERR_DEVICE_IO_ERROR, "qxz [%s]: the block at offset %llu was recorded as a bad block",
                 h->path, static_cast<unsigned long long>(off));
        // The cursor moves past the bad block even though the call fails, so a caller passing -1
        // can go on with the next block.
        h->cur_boff = off + blen;
        h->cur_foff = foff + qxz_rec_size(0);
        return -1;
    }
    if (zlen > max_zlen(h)) {
        QXZ_LOG(LOG2_ERR, "offset=%llu foffset=%llu zlen=0x%x baby_error\n", static_cast<unsigned long long>(off),
                static_cast<unsigned long long>(foff), zlen);
        return too_long(h, foff, zlen);
    }
    const uint64_t rsize = qxz_rec_size(zlen);
    if (want_data) {
        if (zlen > cap) {
            ERRP_SET(h->errp, VERR_BUFFER_OVERFLOW,
                     "qxz [%s]: the record of the block at offset %llu holds %u bytes, more than the buffer of %llu",
                     h->path, static_cast<unsigned long long>(off), zlen, static_cast<unsigned long long>(cap));
            return -1;
        }
        // With room for padding and the closing length word, check it in the
        // same read.
        uint64_t want = rsize - 4 <= cap ? rsize - 4 : zlen;
        int64_t n = qxz_read_at(h->file, buf, want, foff + 4);
        if (n < 0) {
            QXZ_OSERR(h, "qxz [%s]: reading the record at file offset %llu", h->path, static_cast<unsigned long long>(foff));
            return -1;
        }
        if (static_cast<uint64_t>(n) != want) {
            QXZ_TRUNCATED(h, VERR_DEVICE_IO_ERROR, "the image ends inside the record at file offset %llu",
                          static_cast<unsigned long long>(foff));
            return -1;
        }
        // rsize - 4 is at least zlen + 4, so a difference shows that the closing word was read
        // too.
        if (want != zlen) {
            uint32_t t = mem_get32(h->swap, buf, static_cast<uint32_t>(want - 4));
            if (t != zlen) {
                QXZ_DAMAGED(h, VERR_INVALID_FILE_BODY, "record at file offset %llu: its length words differ (%u, %u)",
                            static_cast<unsigned long long>(foff), zlen, t);
                return -1;
            }
        }
    }
    if (blen == 0)
        QXZ_LOG(LOG2_DBG, "offset=%llu foffset=%llu blen=0!!\n", static_cast<unsigned long long>(off),
                static_cast<unsigned long long>(foff));
    if (zlen_out)
        *zlen_out = zlen;
    // Reached only after every check has passed, so a failed data read leaves the cursor on the
    // same record for another attempt.
    h->cur_boff = off + blen;
    h->cur_foff = foff + rsize;
    return static_cast<int>(blen);
}
