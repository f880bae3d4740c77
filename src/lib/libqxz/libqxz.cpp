// The qxz image library: open, random-access reads through the block index,
// tail appends of plain or already-compressed blocks, and finish.
#include "libqxz/libqxz.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/hash/guid.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/memory/memory.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/os/os_file.h"
#include "libqxz/qxz_inter.h"
#include "libqxz/qxz_util.h"

namespace {

// Keeps an image as a 64-byte header, one compressed record per block and, once finished, an index
// trailer. A write is compressed into rec_buf, and append_record puts the finished record at
// phys_end; the first append goes through prepare_append, which checks the old records and cuts
// off what follows them. Reads unpack one block at a time in qxz_pread_block, which can keep the
// last one cached in blk_buf. The length in the file may lag behind head.file_len while len_dirty
// is set. A writer therefore ends with qxz_woff_cache_write_to_file for the trailer and then
// qxz_close.
constexpr uint32_t kRead = 0x1, kWrite = 0x2, kReadWrite = 0x4, kAppend = 0x10;
constexpr uint32_t kDirect = 0x40, kSparse = 0x20000;

using ull = unsigned long long;

// Memory from here is page-aligned and must go back through os_free_align, as free_pack does.
uint8_t *alloc_io(uint64_t n) {
    int page = mem_pagesize();
    return static_cast<uint8_t *>(os_malloc_align(n, page));
}

// Takes the handle back to its state before qxz_pack_init, which then allocates afresh. The cache
// is dropped too, because its data lives in blk_buf.
void free_pack(qxz_handle *h) {
    zcomp_close(&h->pack);
    os_free_align(h->blk_buf);
    os_free_align(h->rec_buf);
    h->blk_buf = h->rec_buf = nullptr;
    h->rec_cap = 0;
    h->pack_ready = 0;
    h->cache.valid = 0;
}

// Releases a handle in whatever state qxz_open left it, so its failure paths end here as well. It
// does not store a pending length; qxz_close does that first.
void free_handle(qxz_handle *h) {
    write_cache_info_close(&h->woff);
    free_pack(h);
    off_cache_free(&h->index);
    if (h->file)
        os_file_close(h->file);
    os_free(h->path);
    os_free(h->woff_path);
    os_free(h);
}

// Gives a new string that the caller frees, or null without memory. The b + 1 copies the closing
// zero as well: "a.qxz" with "_off" needs 5 + 4 + 1 = 10 bytes.
char *dup_suffix(const char *path, const char *suffix) {
    size_t a = strlen(path), b = strlen(suffix);
    auto *s = static_cast<char *>(os_malloc(a + b + 1));
    if (s) {
        memcpy(s, path, a);
        memcpy(s + a, suffix, b + 1);
    }
    return s;
}

bool truncate_to(qxz_handle *h, uint64_t size) { return os_file_ftruncate(h->file, size); }

// Gives 0 when appending is allowed, else sets the error and gives -1. An image with a short last
// block is refused because blocks are located by multiples of the block length, so nothing can
// follow a shorter one.
int refuse_write(qxz_handle *h) {
    if (h->for_read) {
        ERRP_SET(h->errp, VERR_WRITE_PROTECT, "qxz [%s]: the image was opened for reading", h->path);
        return -1;
    }
    if (h->read_only) {
        ERRP_SET(h->errp, VERR_WRITE_PROTECT,
                 "qxz [%s]: the image ends with a short block (length %lld) and cannot be appended to", h->path,
                 static_cast<long long>(h->head.file_len));
        return -1;
    }
    return 0;
}

// Before the first append to an existing image: walk its records up to the
// header's length, checking both length words of each, and rebuild the
// companion from them. Records beyond the length (left by an unclean stop,
// whose length lags) and an index trailer are cut off, so a resumed copy
// never meets a stale record and a new trailer never lies over records.
int prepare_append(qxz_handle *h) {
    if (h->append_ready)
        return 0;
    if (write_cache_info_init(&h->woff, h->woff_path, h->head.guid, h->swap, h->head.off_cache_size, h->head.block_len,
                              1) < 0) {
        ERRP_SET(h->errp, VERR_WRITE_PROTECT,
                 "qxz [%s]: cannot write the offset file %s; check that its folder is writable", h->path, h->woff_path);
        return -1;
    }
    h->woff_open = 1;
    // A new or emptied image has neither header nor records in the file, so there is nothing to
    // walk. append_record sets phys_end when it writes the header.
    if (h->head_pending) {
        h->append_ready = 1;
        return 0;
    }
    // The write paths allow a record at most twice the block length of compressed data, so a
    // larger length word means damage. With blocks of 65536 bytes the limit is 131072.
    const uint64_t bl = h->head.block_len, max = 2 * bl;
    const uint64_t file_len = static_cast<uint64_t>(h->head.file_len);
    uint64_t pos = QXZ_HEAD_SIZE, boff = 0;
    // Captures by reference, so the message shows the position reached when it is called. The
    // companion is closed again and append_ready stays 0, which makes a later append start the
    // whole check anew.
    auto damaged = [&](const char *why) {
        QXZ_BAD_IMAGE(h, VERR_INVALID_FILE_BODY, "image damaged, not appended to",
                      "%s at file offset %llu (block at %llu of %lld bytes)", why, static_cast<ull>(pos),
                      static_cast<ull>(boff), static_cast<long long>(h->head.file_len));
        write_cache_info_close(&h->woff);
        h->woff_open = 0;
        return -1;
    };
    // pos advances by the size of each record in the file, boff by the plain block length. With
    // 65536-byte blocks and a file_len of 131072 the loop checks the blocks at 0 and 65536, then
    // stops with pos just behind the second record.
    while (boff < file_len) {
        uint8_t b[4];
        int64_t r = qxz_read_at(h->file, b, 4, pos);
        if (r < 0) {
            QXZ_OSERR(h, "qxz [%s]: reading the record at %llu", h->path, static_cast<ull>(pos));
            write_cache_info_close(&h->woff);
            h->woff_open = 0;
            return -1;
        }
        if (r != 4)
            return damaged("the records end");
        uint32_t w = mem_get32(h->swap, b, 0);
        // Meeting the trailer here means that the header's length counts more blocks than there
        // are records.
        if (w & QXZ_TRAILER_BIT)
            return damaged("the records end at the index trailer");
        if (w > max)
            return damaged("a record length is out of range");
        uint64_t rs = qxz_rec_size(w);
        // The length word is repeated in the last 4 bytes of the record. If it is absent or
        // different, the record was not written whole or pos is not at a record start.
        if (qxz_read_at(h->file, b, 4, pos + rs - 4) != 4 || mem_get32(h->swap, b, 0) != w)
            return damaged("a record is incomplete");
        write_cache_info_set(&h->woff, boff, pos);
        pos += rs;
        boff += bl;
    }
    int64_t size = os_file_size(h->file);
    // The header stops naming the trailer before the trailer is cut off. If the process dies
    // between the two steps, no position is left that points past the end of the file.
    if (h->head.off_cache) {
        uint8_t z[8] = {};
        if (qxz_write_at(h->file, z, 8, QXZ_OFF_OFF_CACHE) != 8) {
            QXZ_OSERR(h, "qxz [%s]: removing the index trailer from the header", h->path);
            return -1;
        }
        h->head.off_cache = 0;
    }
    // If the records end at 5000 and the file has 5032 bytes, the 32 bytes cut may be a trailer of
    // three entries: 3 * 8 plus two 4-byte length words.
    if (size > static_cast<int64_t>(pos)) {
        QXZ_LOG(LOG2_INFO, "[%s] cut %lld bytes after the records of file_len=%lld\n", h->path,
                static_cast<long long>(size - static_cast<int64_t>(pos)), static_cast<long long>(h->head.file_len));
        if (!truncate_to(h, pos)) {
            QXZ_OSERR(h, "qxz [%s]: truncating at the end of the records (%llu)", h->path, static_cast<ull>(pos));
            return -1;
        }
    }
    // From here on phys_end is the file position of the next record, and append_record relies on
    // it.
    h->phys_end = pos;
    h->append_ready = 1;
    return 0;
}

// Appends one record whose data (zlen bytes) already sits at h->rec_buf + 4.
int append_record(qxz_handle *h, int64_t off, int len, uint32_t zlen) {
    // Offsets count plain bytes, not file positions. An image of two 65536-byte blocks takes its
    // next block at 131072 or -1, however small its records are.
    if (off != -1 && off != h->head.file_len) {
        ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "Only supports tail write data");
        return -1;
    }
    if (prepare_append(h) < 0)
        return -1;
    // The header is held back until there is a record to follow it, so block length and compressor
    // can still change before that. If writing it fails, the file goes back to empty and
    // head_pending stays set for another try.
    if (h->head_pending) {
        uint8_t hb[QXZ_HEAD_SIZE];
        qxz_head_encode(&h->head, h->swap, hb);
        if (qxz_write_at(h->file, hb, QXZ_HEAD_SIZE, 0) != QXZ_HEAD_SIZE) {
            QXZ_OSERR(h, "qxz [%s]: writing the header", h->path);
            truncate_to(h, 0);
            return -1;
        }
        h->phys_end = QXZ_HEAD_SIZE;
        h->head_pending = 0;
    }
    // The whole record goes in one write: a failure never leaves a record
    // without its closing length word.
    uint8_t *rec = h->rec_buf;
    // A record is the length word, the data, zero padding and the length word again. The padding
    // is what remains of rs after the two words (8 bytes) and the data.
    const uint64_t rs = qxz_rec_size(zlen);
    mem_put32(h->swap, rec, 0, zlen);
    memset(rec + 4 + zlen, 0, rs - 8 - zlen);
    mem_put32(h->swap, rec, static_cast<uint32_t>(rs - 4), zlen);
    // A partial write is cut off again. The length and phys_end have not moved yet, so the same
    // block can be appended once more.
    if (qxz_write_at(h->file, rec, rs, h->phys_end) != static_cast<int64_t>(rs)) {
        QXZ_OSERR(h, "qxz [%s]: writing the record of the block at %lld", h->path, static_cast<long long>(h->head.file_len));
        truncate_to(h, h->phys_end);
        return -1;
    }
    // Kept for the rollback below, which must restore len_dirty too: earlier full blocks may still
    // be waiting for their length to be stored.
    const int64_t old_len = h->head.file_len;
    const uint8_t old_dirty = h->len_dirty;
    h->head.file_len += len;
    h->len_dirty = 1;
    // A block shorter than block_len closes the image, and its length is stored at once rather
    // than at the next save. With 65536-byte blocks, adding 1000 bytes at 131072 gives a file_len
    // of 132072, which is no multiple, so later opens also find the image closed.
    if (static_cast<uint32_t>(len) < h->head.block_len) {
        h->read_only = 1;
        if (qxz_update_len(h) < 0) {
            // Roll back with the record: the image stays appendable as before.
            truncate_to(h, h->phys_end);
            h->head.file_len = old_len;
            h->len_dirty = old_dirty;
            h->read_only = 0;
            return -1;
        }
    }
    // Runs only once the record is certain to stay, so a rolled-back record gets no entry.
    // phys_end still holds the start of the record here and moves on the next line.
    write_cache_info_set(&h->woff, static_cast<uint64_t>(old_len), h->phys_end);
    h->phys_end += rs;
    h->offset += len;
    return len;
}

// A new image that never received its block length takes it from the first
// block written to it.
int need_block_len(qxz_handle *h, int len) {
    // A first write of 65536 bytes fixes the block length at 65536. A later block may be shorter
    // only as the last one, so the first write must have the full intended size.
    if (h->head.block_len)
        return 0;
    if (qxz_set_block_len(h, static_cast<uint32_t>(len)) < 0) {
        ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "qxz [%s]: block length %d not usable (1 to %u)", h->path, len,
                 QXZ_MAX_SET_BLOCK_LEN);
        return -1;
    }
    return 0;
}

}  // namespace

qxz_handle *qxz_open(const char *path, uint32_t oflag, errp_t *errp) {
    // Append (continue an existing image) and a plain write open act alike:
    // the companion is rebuilt from the records at the first append.
    const bool write = oflag & (kWrite | kReadWrite);
    // Writing handles also read, since prepare_append walks the existing records. The append flag
    // is dropped because append_record places each write itself.
    if (write)
        oflag = (oflag & ~(kWrite | kReadWrite | kAppend)) | kReadWrite;
    // Records are 4-byte aligned: O_DIRECT reads of them fail. Sparse mode
    // would punch the zero padding and truncate behind our back.
    oflag &= ~(kDirect | kSparse);

    os_file *f = os_file_open(path, oflag);
    if (!f) {
        // errno is saved before other calls can change it.
        int e = errno;
        char txt[256];
        ERRP_SET(errp, os_verr_get(e), "os_file_open [%s] error: %s", path, os_errno_str(e, txt, sizeof(txt)));
        return nullptr;
    }
    // The memory must be zeroed: the failure paths below pass a partly filled handle to
    // free_handle, which looks at file, the buffers and the index.
    auto *h = static_cast<qxz_handle *>(os_zalloc(sizeof(qxz_handle)));
    if (!h) {
        os_file_close(f);
        ERRP_SET(errp, VERR_MEMORY_ALLOCATION_FAILED, "qxz [%s]: no memory", path);
        return nullptr;
    }
    h->file = f;
    h->oflag = oflag;
    h->errp = errp;
    h->for_read = !write;
    h->path = dup_suffix(path, "");
    h->woff_path = dup_suffix(path, "_off");
    h->cur_foff = QXZ_HEAD_SIZE;
    if (!h->path || !h->woff_path) {
        ERRP_SET(errp, VERR_MEMORY_ALLOCATION_FAILED, "qxz [%s]: no memory", path);
        free_handle(h);
        return nullptr;
    }

    int64_t size = os_file_size(f);
    if (size < 0) {
        QXZ_OSERR(h, "qxz [%s]: reading the size", path);
        free_handle(h);
        return nullptr;
    }
    if (size > 0 && size < QXZ_HEAD_SIZE) {
        ERRP_SET(h->errp, VERR_INVALID_FILE_HEAD, "qxz [%s]: %lld bytes are too short for a qxz image (64-byte header)",
                 path, static_cast<long long>(size));
        free_handle(h);
        return nullptr;
    }
    // An empty file becomes a new image in memory only; nothing is written until the first record.
    // block_len stays 0 until qxz_set_block_len or the first write supplies it. Opened for
    // reading, such an image has length 0 and reads give 0 bytes.
    if (size == 0) {
        qxz_header &hd = h->head;
        memcpy(hd.magic, "QXZ0", 4);
        hd.major_ver = 1;
        hd.pack_type = ZCOMP_ID_LZ4;
        hd.sector_size = 512;
        hd.off_cache_size = QXZ_DEF_OFF_CACHE_SIZE;
        guid_get_buf(hd.guid, 16);
        h->is_new = 1;
        h->head_pending = 1;
        return h;
    }

    uint8_t hb[QXZ_HEAD_SIZE];
    if (qxz_read_at(f, hb, QXZ_HEAD_SIZE, 0) != QXZ_HEAD_SIZE) {
        ERRP_SET(h->errp, VERR_INVALID_FILE_HEAD, "qxz [%s]: cannot read the 64-byte header", path);
        free_handle(h);
        return nullptr;
    }
    // The magic also tells the byte order. swap is handed to each mem_get and mem_put call on
    // header fields, record lengths and index entries, so an image keeps its order when it is
    // continued.
    if (memcmp(hb, "QXZ0", 4) == 0) {
        h->swap = 0;
    } else if (memcmp(hb, "QXZ1", 4) == 0) {
        h->swap = 1;
    } else {
        ERRP_SET(h->errp, VERR_INVALID_MAGIC, "qxz [%s]: not a qxz image (magic is not QXZ0 or QXZ1)", path);
        free_handle(h);
        return nullptr;
    }
    qxz_header &hd = h->head;
    qxz_head_decode(hb, h->swap, &hd);
    // Later code divides by block_len and sizes its buffers from it, so zero and oversized values
    // must stop here.
    if (hd.block_len < 1 || hd.block_len > QXZ_MAX_BLOCK_LEN) {
        QXZ_LOG(LOG2_ERR, "block_len=%u error\n", hd.block_len);
        ERRP_SET(h->errp, VERR_INVALID_FILE_HEAD, "qxz [%s]: header block length %u out of range (1 to %u)", path,
                 hd.block_len, QXZ_MAX_BLOCK_LEN);
        free_handle(h);
        return nullptr;
    }
    if (hd.file_len < 0) {
        QXZ_LOG(LOG2_ERR, "file_len=%lld < 0 error\n", static_cast<long long>(hd.file_len));
        ERRP_SET(h->errp, VERR_INVALID_FILE_HEAD, "qxz [%s]: header length %lld is negative", path,
                 static_cast<long long>(hd.file_len));
        free_handle(h);
        return nullptr;
    }
    uint64_t off_blksize = 0;
    // An impossible trailer position is logged and dropped rather than refused, since records can
    // be read without an index. A trailer is 8-byte entries plus 8 bytes of length words: with a
    // size of 1000, position 968 leaves 24 bytes, or three entries, while 970 leaves 22 and is
    // dropped.
    if (hd.off_cache < 0) {
        QXZ_LOG(LOG2_ERR, "off_cache=%lld < 0 error\n", static_cast<long long>(hd.off_cache));
        hd.off_cache = 0;
    } else if (hd.off_cache && static_cast<uint64_t>(hd.off_cache) + 8 >= static_cast<uint64_t>(size)) {
        QXZ_LOG(LOG2_ERR, "off_cache=%llu error\n", static_cast<ull>(hd.off_cache));
        hd.off_cache = 0;
    } else if (hd.off_cache && (static_cast<uint64_t>(size - hd.off_cache) - 8) % 8) {
        QXZ_LOG(LOG2_ERR, "off_cache=%llu error2\n", static_cast<ull>(hd.off_cache));
        hd.off_cache = 0;
    } else if (hd.off_cache) {
        off_blksize = static_cast<uint64_t>(size - hd.off_cache) - 8;
    }
    // The length shows whether the last block is short: 100000 % 65536 is 34464, so such an image
    // can be read but not continued.
    h->read_only = (static_cast<uint64_t>(hd.file_len) % hd.block_len) != 0;
    h->phys_end = static_cast<uint64_t>(size);

    // Only a reading handle loads the index here; a writing one rebuilds the companion at its
    // first append. A trailer whose position looked plausible above but whose content is damaged
    // makes the open fail.
    if (h->for_read) {
        QXZ_LOG(LOG2_DBG, "ro flag\n");
        if (qxz_off_cache_enable(h) < 0) {
            free_handle(h);
            return nullptr;
        }
    }
    QXZ_LOG(LOG2_DBG, "endian=%d major_ver=%u minor_ver=%u\n", h->swap, hd.major_ver, hd.minor_ver);
    QXZ_LOG(LOG2_DBG, "pack_type=%u block_len=%u  read_only=%u\n", hd.pack_type, hd.block_len, h->read_only);
    QXZ_LOG(LOG2_DBG, "file_len=%llu sector_size=%u\n", static_cast<ull>(hd.file_len), hd.sector_size);
    QXZ_LOG(LOG2_DBG, "off_cache=%llu off_cache_size=%u off_blksize=%u\n", static_cast<ull>(hd.off_cache),
            hd.off_cache_size, static_cast<unsigned>(off_blksize));
    return h;
}

int qxz_close(qxz_handle *h) {
    if (!h)
        return 0;
    // With head_pending set the file is still empty, and a length written alone would leave a
    // fragment without a header. A failure is only logged and the result stays 0, so a caller that
    // needs to know calls qxz_save_len first.
    if (h->len_dirty && !h->head_pending && qxz_update_len(h) < 0)
        QXZ_LOG(LOG2_ERR, "[%s] %s\n", h->path, errp_str(h->errp));
    free_handle(h);
    return 0;
}

// Rewrites only the 8 length bytes in the header and does not sync them.
int qxz_update_len(qxz_handle *h) {
    uint8_t b[8];
    mem_put64(h->swap, b, 0, static_cast<uint64_t>(h->head.file_len));
    if (qxz_write_at(h->file, b, 8, QXZ_OFF_FILE_LEN) != 8) {
        QXZ_LOG(LOG2_DBG, "os_file_pwrit 8 error\n");
        QXZ_OSERR(h, "qxz [%s]: writing the length into the header", h->path);
        return -1;
    }
    // Cleared only after a successful write, so that a later save or close tries again.
    h->len_dirty = 0;
    return 0;
}

// Prepares compressor and buffers on first use, and does nothing while the id still matches. After
// qxz_set_pack_type the ids differ, so the next call opens the other compressor.
int qxz_pack_init(qxz_handle *h) {
    if (h->pack_ready && h->pack.id == static_cast<int>(h->head.pack_type))
        return 0;
    const uint64_t bl = h->head.block_len;
    if (bl == 0) {
        ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "qxz [%s]: the image has no block length yet", h->path);
        return -1;
    }
    h->pack.name[0] = 0;
    h->pack.id = static_cast<int>(h->head.pack_type);
    if (zcomp_open_ex(&h->pack) < 0) {
        QXZ_LOG(LOG2_DBG, "zcomp_open_ex pack_type=%d failed\n", static_cast<int>(h->head.pack_type));
        ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "qxz [%s]: unknown compressor id %u", h->path, h->head.pack_type);
        return -1;
    }
    // Existing buffers are kept when only the compressor changes, because their sizes depend on
    // the block length alone. qxz_set_block_len frees them when that changes.
    if (!h->blk_buf) {
        h->blk_buf = alloc_io(bl);
        // Room for the largest record: up to 2 * bl bytes of data, 8 bytes for the two length
        // words and the padding. With bl 65536 this is 131088 bytes.
        h->rec_cap = 2 * bl + 16;
        h->rec_buf = alloc_io(h->rec_cap);
        if (!h->blk_buf || !h->rec_buf) {
            free_pack(h);
            ERRP_SET(h->errp, VERR_MEMORY_ALLOCATION_FAILED, "qxz [%s]: no memory for buffers of block length %u",
                     h->path, h->head.block_len);
            return -1;
        }
    }
    h->cache.valid = 0;
    h->cache.off = UINT64_MAX;
    h->pack_ready = 1;
    return 0;
}

// Reads the record into rec_buf and unpacks it to dst, which is either blk_buf or the caller's
// memory. Gives the plain length of the block, 0 at the end, or -1. off must be the start of a
// block.
int qxz_pread_block(qxz_handle *h, uint64_t off, uint8_t *dst, int cap) {
    if (qxz_pack_init(h) < 0)
        return -1;
    // Only a request for blk_buf itself can use the cache, since the block is then already in
    // place.
    if (dst == h->blk_buf && h->cache.valid && h->cache.off == off)
        return h->cache.len;
    // Cleared before the read, because a failed unpack may leave blk_buf partly overwritten.
    if (dst == h->blk_buf)
        h->cache.valid = 0;
    uint32_t zlen = 0;
    int blen = qxz_preadz_imp(h, static_cast<int64_t>(off), h->rec_buf, h->rec_cap, &zlen, 1);
    if (blen <= 0)
        return blen;
    // sdcomp_unpack gets the length as an int, so a larger value must not reach the cast.
    if (zlen > INT32_MAX) {
        ERRP_SET(h->errp, VERR_DEVICE_IO_ERROR, "qxz [%s]: record of %u bytes too large", h->path, zlen);
        return -1;
    }
    int n = sdcomp_unpack(&h->pack, h->rec_buf, static_cast<int>(zlen), dst, cap);
    // A block must come out whole: anything else is damage, never a short
    // read that would look like the end of the input.
    if (n != blen) {
        QXZ_DAMAGED(h, VERR_DEVICE_IO_ERROR, "the record of the block at offset %llu unpacks to %d bytes instead of %d",
                    static_cast<ull>(off), n, blen);
        return -1;
    }
    if (dst == h->blk_buf) {
        h->cache.valid = 1;
        h->cache.off = off;
        h->cache.len = n;
    }
    return n;
}

// Reads a plain byte range by splitting it at block boundaries. The count is shorter than len at
// the end of the image; at or past the end it is 0 and the current position stays as it was.
int qxz_pread(qxz_handle *h, int64_t off, void *buf, int len) {
    if (off == -1)
        off = h->offset;
    if (off < 0 || len < 0) {
        ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "qxz [%s]: bad read offset %lld or length %d", h->path,
                 static_cast<long long>(off), len);
        return -1;
    }
    const int64_t file_len = h->head.file_len;
    if (off >= file_len || len == 0)
        return 0;
    if (qxz_pack_init(h) < 0)
        return -1;
    // Compared with file_len - off rather than off + len, which could overflow for a large offset.
    if (static_cast<int64_t>(len) > file_len - off)
        len = static_cast<int>(file_len - off);
    const uint64_t bl = h->head.block_len;
    auto *out = static_cast<uint8_t *>(buf);
    uint64_t done = 0;
    // With bl 4096, file_len 10000, off 4000 and len 5000, the first pass copies 96 bytes from
    // block 0 and the second the whole block at 4096. The third takes 808 of the 1808 bytes in the
    // block at 8192.
    while (done < static_cast<uint64_t>(len)) {
        uint64_t cur = static_cast<uint64_t>(off) + done;
        uint64_t boff = cur - cur % bl, within = cur - boff;
        uint64_t blen = bl < static_cast<uint64_t>(file_len) - boff ? bl : static_cast<uint64_t>(file_len) - boff;
        uint64_t want = static_cast<uint64_t>(len) - done;
        if (want > blen - within)
            want = blen - within;
        int r;
        // A block wanted whole is unpacked straight into the caller's buffer. A partial one goes
        // through blk_buf, so a run of small reads inside one block unpacks it only once.
        if (within == 0 && want == blen) {
            r = qxz_pread_block(h, boff, out + done, static_cast<int>(blen));
        } else {
            r = qxz_pread_block(h, boff, h->blk_buf, static_cast<int>(bl));
            if (r > 0)
                memcpy(out + done, h->blk_buf + within, want);
        }
        // The call fails as a whole, even if earlier blocks are already in buf, and h->offset does
        // not move.
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        done += want;
    }
    // Reads at an explicit offset move the current position too, so a following read with -1
    // continues after them.
    h->offset = off + static_cast<int64_t>(done);
    return static_cast<int>(done);
}

int qxz_preadz(qxz_handle *h, int64_t off, void *buf, int cap, uint32_t *zlen) {
    if (cap < 0) {
        ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "qxz [%s]: negative buffer size", h->path);
        return -1;
    }
    // Noted before the read starts, so that a damage message names the block that was asked for.
    const uint64_t boff = off == -1 ? h->cur_boff : static_cast<uint64_t>(off);
    uint32_t zl = 0;
    int n = qxz_preadz_imp(h, off, buf, static_cast<uint64_t>(cap), &zl, 1);
    if (zlen)
        *zlen = zl;
    if (n <= 0 || zl == 0)
        return n;
    // A record handed on packed is unpacked once here, so that a damaged one
    // is a read error of this image (filled with conv=noerror,bad_read) and
    // not a failed write at the peer.
    if (qxz_pack_init(h) < 0)
        return -1;
    // The check unpacks into blk_buf and overwrites whatever block was cached there. The caller
    // still receives the packed bytes in buf.
    h->cache.valid = 0;
    int got = sdcomp_unpack(&h->pack, buf, static_cast<int>(zl), h->blk_buf, static_cast<int>(h->head.block_len));
    if (got != n) {
        QXZ_DAMAGED(h, VERR_DEVICE_IO_ERROR, "the record of the block at offset %llu unpacks to %d bytes instead of %d",
                    static_cast<ull>(boff), got, n);
        return -1;
    }
    return n;
}

// Each call makes one record, so callers pass one block at a time; a length below the block length
// closes the image.
int qxz_pwrite(qxz_handle *h, int64_t off, const void *buf, int len) {
    if (len == 0)
        return 0;
    // The order matters: a negative length stops before need_block_len could take it as the block
    // length, and a refused handle keeps its block length unset.
    if (len < 0 || refuse_write(h) < 0 || need_block_len(h, len) < 0) {
        if (len < 0) ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "qxz [%s]: negative length", h->path);
        return -1;
    }
    if (static_cast<uint32_t>(len) > h->head.block_len) {
        ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "qxz [%s]: a write of %d bytes is longer than the block length %u",
                 h->path, len, h->head.block_len);
        return -1;
    }
    if (qxz_pack_init(h) < 0)
        return -1;
    // Compresses behind the first 4 bytes of rec_buf, which append_record fills with the length
    // word. The limit of 2 * len keeps the result within what prepare_append accepts later.
    int zl = sdcomp_pack(&h->pack, buf, len, h->rec_buf + 4, 2 * len);
    if (zl <= 0) {
        ERRP_SET(h->errp, VERR_GENERAL_FAILURE, "qxz [%s]: compressing a block of %d bytes failed", h->path, len);
        return -1;
    }
    return append_record(h, off, len, static_cast<uint32_t>(zl));
}

int qxz_pwritez(qxz_handle *h, int64_t off, const void *zbuf, int len, int zlen) {
    // One of the two flags is set here, so refuse_write sets the error and gives -1.
    if (h->read_only || h->for_read)
        return refuse_write(h);
    if (zlen == 0)
        return qxz_pwrite(h, off, zbuf, len);
    // append_record tests this as well, but here it stops a misplaced write before it can fix the
    // block length or cost an unpack.
    if (off != -1 && off != h->head.file_len) {
        ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "Only supports tail write data");
        return -1;
    }
    if (len == 0)
        return 0;
    if (len < 0 || need_block_len(h, len) < 0) {
        if (len < 0) ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "qxz [%s]: negative length", h->path);
        return -1;
    }
    const uint32_t bl = h->head.block_len;
    if (static_cast<uint32_t>(len) > bl) {
        ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "qxz [%s]: a write of %d bytes is longer than the block length %u",
                 h->path, len, bl);
        return -1;
    }
    // Records from a peer are checked before they become part of the image.
    if (zlen < 1 || static_cast<uint64_t>(zlen) > 2 * uint64_t(bl)) {
        ERRP_SET(h->errp, VERR_INVALID_PARAMETER,
                 "qxz [%s]: a compressed record of %d bytes is out of range (1 to %llu)", h->path, zlen,
                 static_cast<ull>(2 * uint64_t(bl)));
        return -1;
    }
    if (qxz_pack_init(h) < 0)
        return -1;
    // Unpacks only to prove that the data yields exactly len bytes. The plain result is discarded,
    // but it replaces the cached block in blk_buf.
    h->cache.valid = 0;
    int n = sdcomp_unpack(&h->pack, zbuf, zlen, h->blk_buf, static_cast<int>(bl));
    if (n != len) {
        ERRP_SET(h->errp, VERR_DEVICE_IO_ERROR,
                 "qxz [%s]: a compressed record of %d bytes unpacks to %d bytes, not the %d announced: not written",
                 h->path, zlen, n, len);
        return -1;
    }
    // The packed bytes are stored as received, without compressing again. The range check above
    // ensures that they fit in rec_buf behind the length word.
    memcpy(h->rec_buf + 4, zbuf, static_cast<size_t>(zlen));
    return append_record(h, off, len, static_cast<uint32_t>(zlen));
}

int64_t qxz_size(qxz_handle *h) {
    QXZ_LOG(LOG2_DBG, "file_len=%lld\n", static_cast<long long>(h->head.file_len));
    return h->head.file_len;
}

bool qxz_truncate(qxz_handle *h, int64_t size) {
    if (size != 0) {
        ERRP_SET(h->errp, VERR_NOT_IMPLEMENTED, "qxz [%s]: only truncation to 0 is supported", h->path);
        return false;
    }
    if (h->for_read) {
        ERRP_SET(h->errp, VERR_WRITE_PROTECT, "qxz [%s]: the image was opened for reading", h->path);
        return false;
    }
    // The file is emptied before the handle is reset, so after a failure the handle still
    // describes the image as it is.
    if (!truncate_to(h, 0)) {
        QXZ_OSERR(h, "qxz [%s]: truncating", h->path);
        return false;
    }
    // An empty file is a new image: the header goes out again with the next
    // record, and the companion restarts.
    write_cache_info_close(&h->woff);
    h->woff_open = 0;
    h->append_ready = 0;
    // Block length, compressor, GUID and byte order are kept for the new header. With is_new and
    // head_pending set, qxz_set_block_len accepts a new length again.
    h->head.file_len = 0;
    h->head.off_cache = 0;
    h->is_new = 1;
    h->head_pending = 1;
    h->read_only = 0;
    h->len_dirty = 0;
    h->at_trailer = 0;
    h->phys_end = 0;
    h->offset = 0;
    h->cur_boff = 0;
    h->cur_foff = QXZ_HEAD_SIZE;
    h->cache.valid = 0;
    // The slots hold file positions of records that are gone.
    if (h->index_on) {
        off_cache_free(&h->index);
        h->index_on = 0;
    }
    return true;
}

bool qxz_sync(qxz_handle *h) {
    // A finished image (short last block) is synced too: the caller asked for
    // its data to be durable.
    if (h->for_read)
        return true;
    if (!os_file_fsync(h->file)) {
        QXZ_OSERR(h, "qxz [%s]: fsync", h->path);
        return false;
    }
    return true;
}

// The records are synced before the length is written, so the header does not count blocks that
// might be lost. If the new length itself is lost, prepare_append cuts the records beyond the old
// one.
int qxz_save_len(qxz_handle *h) {
    if (h->for_read || h->head_pending || !h->len_dirty)
        return 0;
    if (!qxz_sync(h))
        return -1;
    return qxz_update_len(h);
}

// A reading handle may be set past the end, where qxz_pread then gives 0. A writing handle is
// limited to the current length.
int qxz_set_offset(qxz_handle *h, int64_t off) {
    if (off < 0 || (!h->for_read && off > h->head.file_len)) {
        ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "Offset cannot be greater than file length");
        return -1;
    }
    h->offset = off;
    return 0;
}

int64_t qxz_get_offset(qxz_handle *h) { return h->offset; }
uint8_t qxz_is_new(qxz_handle *h) { return h->is_new; }
uint32_t qxz_get_pack_type(qxz_handle *h) { return h->head.pack_type; }
// Has to come before the first record, because the header with this id is written only together
// with that record. The next qxz_pack_init switches the compressor.
void qxz_set_pack_type(qxz_handle *h, uint32_t type) { h->head.pack_type = type; }
uint32_t qxz_get_block_len(qxz_handle *h) { return h->head.block_len; }
uint32_t qxz_get_sector_size(qxz_handle *h) { return h->head.sector_size; }
void qxz_set_sector_size(qxz_handle *h, uint32_t size) { h->head.sector_size = size; }
int qxz_get_type(qxz_handle *h) { return h->read_only ? 5 : 2; }

int qxz_set_block_len(qxz_handle *h, uint32_t len) {
    // Only before the first record: the records and the index depend on it.
    if (!h->is_new || !h->head_pending || h->head.file_len != 0 || len == 0)
        return -1;
    if (len > QXZ_MAX_SET_BLOCK_LEN) {
        QXZ_LOG(LOG2_ERR, "len=%u error: max=%u\n", len, QXZ_MAX_SET_BLOCK_LEN);
        return -1;
    }
    // qxz_pack_init keeps buffers it finds, so those sized for the old length must go here.
    if (len != h->head.block_len)
        free_pack(h);
    h->head.block_len = len;
    return 0;
}

// Turns the companion into the trailer in a fixed order: close the companion, store the length,
// read the entries back, write the trailer, delete the companion.
int qxz_woff_cache_write_to_file(qxz_handle *h) {
    QXZ_LOG(LOG2_VERB, "==>\n");
    // Nothing appended through this handle: the image, with its trailer if
    // it has one, is as it was.
    if (!h->woff_open)
        return 0;
    write_cache_info_close(&h->woff);
    h->woff_open = 0;
    // The trailer will sit right behind the records, so a later append must run prepare_append
    // again to remove it.
    h->append_ready = 0;
    if (h->len_dirty && qxz_update_len(h) < 0)
        return -1;
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    if (write_cache_info_get(h->woff_path, h->head.guid, &buf, &len) < 0) {
        ERRP_SET(h->errp, VERR_WRITE_PROTECT, "qxz [%s]: cannot read back the offset file %s", h->path, h->woff_path);
        return -1;
    }
    int r = 0;
    // A companion without entries is no error; the image is then finished without a trailer.
    if (len)
        r = qxz_off_cache_write_trailer(h, buf, len);
    os_free(buf);
    // The companion is deleted only after the trailer is in place, so a failed finish can still
    // use it. A failed delete is only logged, as the image is already complete.
    if (r == 0 && unlink(h->woff_path) < 0 && errno != ENOENT)
        QXZ_LOG(LOG2_WARN | LOG2_ERRNO, "unlink [%s] error: ", h->woff_path);
    return r;
}

bool qxz_has_off_cache(qxz_handle *h) { return h->head.off_cache != 0; }

// Compares the trailer in the file with the slots in memory, so the result depends on what the
// index was filled with. Gives 0 if they agree and a negative value otherwise, also when there is
// no trailer or index.
int qxz_off_cache_verify(qxz_handle *h) {
    if (!h->head.off_cache || !h->index_on)
        return -1;
    return qxz_off_cache_file(h, 2);
}

int qxz_off_cache_save(qxz_handle *h) {
    // Slot 0 always counts as used, so below 2 there is no entry to store.
    if (!h->index_on || h->index.used < 2)
        return 0;
    // Slot 0 is left out: with used at 4, slots 1 to 3 make 24 bytes.
    uint32_t bytes = static_cast<uint32_t>((h->index.used - 1) * 8);
    auto *buf = static_cast<uint8_t *>(os_malloc(bytes));
    if (!buf) {
        ERRP_SET(h->errp, VERR_MEMORY_ALLOCATION_FAILED, "qxz [%s]: no memory", h->path);
        return -1;
    }
    off_cache_set_buf(&h->index, 3, h->swap, buf, bytes);
    // Without a trailer the new one goes to the end of the file. An existing trailer is
    // overwritten at its own position, which comes from the header.
    if (!h->head.off_cache)
        h->phys_end = static_cast<uint64_t>(os_file_size(h->file));
    int r = qxz_off_cache_write_trailer(h, buf, bytes);
    os_free(buf);
    return r;
}

// Reads the block of each slot through the index. A block that fails is logged and the loop goes
// on, so 0 means that the test ran, not that each block was good.
int qxz_off_cache_test(qxz_handle *h) {
    if (!h->index_on)
        return -1;
    QXZ_LOG(LOG2_DBG, "count=%d\n", static_cast<int>(h->index.count));
    if (qxz_pack_init(h) < 0)
        return -1;
    for (uint64_t i = 0; i < h->index.count; i++) {
        const qxz_slot &s = h->index.slots[i];
        QXZ_LOG(LOG2_DBG, "off=%llu foff=%llu\n", static_cast<ull>(s.boff), static_cast<ull>(s.foff));
        // The spare slot at the end can lie at or beyond the length of the image, where there is
        // no block to read.
        if (static_cast<int64_t>(s.boff) >= h->head.file_len)
            continue;
        h->cur_foff = 0;  // force the lookup through the index
        if (qxz_pread_block(h, s.boff, h->blk_buf, static_cast<int>(h->head.block_len)) < 0)
            QXZ_LOG(LOG2_DBG, "read errno=%d error:%s\n", h->errp ? h->errp->code : 0, errp_str(h->errp));
    }
    return 0;
}

int qxz_off_cache_fix_del(qxz_handle *h) {
    // When a walk over the records has stopped at a trailer, its position there is used, even if
    // the header names none or another.
    if (h->at_trailer)
        h->head.off_cache = static_cast<int64_t>(h->cur_foff);
    if (!h->head.off_cache)
        return 0;
    uint8_t z[8] = {};
    // As in prepare_append, the header forgets the trailer before the file is cut, so an
    // interruption leaves at worst unused bytes behind the records.
    if (qxz_write_at(h->file, z, 8, QXZ_OFF_OFF_CACHE) != 8) {
        QXZ_OSERR(h, "qxz [%s]: clearing the trailer position", h->path);
        return -1;
    }
    if (!truncate_to(h, static_cast<uint64_t>(h->head.off_cache))) {
        QXZ_LOG(LOG2_ERR | LOG2_ERRNO, "truncate error: ");
        QXZ_OSERR(h, "qxz [%s]: truncating the trailer", h->path);
        return -1;
    }
    // The records now end the file, so this is where a next trailer goes.
    h->phys_end = static_cast<uint64_t>(h->head.off_cache);
    h->head.off_cache = 0;
    return 0;
}
