// Internals of the qxz image library: the on-disk header, the open handle,
// the block-offset index and the companion-file writer.
//
// Layout of an image: a 64-byte header, then one record per block in logical
// order ({zlen, data, zero padding to 4, zlen}), then optionally the index
// trailer ({L | 0x80000000, L bytes of uint64 entries, the same word}).
// Entry k of the index is the file offset of the record at logical
// (k + 1) * interval. "QXZ0" files are little-endian, "QXZ1" big-endian.
#pragma once

#include <cstdint>

#include "libpack/pack_ex.h"
#include "libpal/comm/verrmsg.h"

struct os_file;

constexpr uint32_t QXZ_HEAD_SIZE = 64;
constexpr uint32_t QXZ_MAX_BLOCK_LEN = 0x40000000;    // largest block a header may hold
constexpr uint32_t QXZ_MAX_SET_BLOCK_LEN = 0x8000000; // largest block a new image takes
constexpr uint32_t QXZ_DEF_OFF_CACHE_SIZE = 0x8000000;
constexpr uint32_t QXZ_TRAILER_BIT = 0x80000000;
constexpr uint32_t QXZ_MAX_TRAILER_LEN = 0x6400000;
// Beyond this many slots the index is left off and reads walk the records.
constexpr uint64_t QXZ_MAX_INDEX_SLOTS = 1u << 22;

// Header offsets.
constexpr uint32_t QXZ_OFF_FILE_LEN = 24;
constexpr uint32_t QXZ_OFF_OFF_CACHE = 40;

struct qxz_header {
    char magic[4];
    uint16_t major_ver;
    uint16_t minor_ver;
    uint32_t pack_type;
    uint32_t block_len;
    uint32_t sector_size;
    uint32_t reserved1;
    int64_t file_len;
    uint32_t off_cache_size;
    uint32_t reserved2;
    int64_t off_cache;
    uint8_t guid[16];
};

void qxz_head_decode(const uint8_t *buf, int swap, qxz_header *h);
void qxz_head_encode(const qxz_header *h, int swap, uint8_t *buf);

// Bytes a record of zlen takes in the file.
constexpr uint64_t qxz_rec_size(uint64_t zlen) { return 8 + ((zlen + 3) & ~uint64_t(3)); }

// interval = the largest multiple of block_len not above off_cache_size
// (0 read as 128 MiB); 0 means the image has no index.
uint64_t qxz_interval(uint32_t block_len, uint32_t off_cache_size);

struct qxz_slot {
    uint64_t boff; // logical offset
    uint64_t foff; // file offset of its record; 0 = not recorded
};

struct qxz_index {
    qxz_slot *slots;
    uint64_t count;
    uint64_t used;
    uint64_t interval;
};

int off_cache_init(qxz_index *ix, int64_t file_len, uint32_t block_len, uint32_t off_cache_size);
void off_cache_free(qxz_index *ix);
// mode 1 load, 2 verify, 3 store; buf holds bytes / 8 entries in file order.
int off_cache_set_buf(qxz_index *ix, int mode, int swap, uint8_t *buf, uint32_t bytes);
void off_cache_add(qxz_index *ix, uint64_t off, uint64_t foff);
qxz_slot off_cache_get(const qxz_index *ix, uint64_t off);

// Companion offset-cache writer ("<image>_off").
struct qxz_woff {
    os_file *file;
    uint64_t n; // entries written
    int swap;
    uint64_t interval;
};

int write_cache_info_init(qxz_woff *w, const char *path, const uint8_t guid[16], int swap, uint32_t off_cache_size,
                          uint32_t block_len, int fresh);
int write_cache_info_set(qxz_woff *w, uint64_t off, uint64_t foff);
void write_cache_info_close(qxz_woff *w);
// Reads the entries of a companion whose GUID matches; *out (os_malloc'd,
// the caller's) may be NULL when there are none. 0 or -1.
int write_cache_info_get(const char *path, const uint8_t guid[16], uint8_t **out, uint32_t *out_len);

struct qxz_handle {
    os_file *file;
    uint32_t oflag;
    int swap;
    errp_t *errp;
    char *path;
    char *woff_path;

    uint8_t read_only;    // file_len is not a whole number of blocks
    uint8_t is_new;       // the file was empty when opened
    uint8_t head_pending; // header not yet written
    uint8_t index_on;
    uint8_t at_trailer;   // a read met the trailer word
    uint8_t woff_open;
    uint8_t len_dirty;
    uint8_t for_read;     // opened without write access
    uint8_t append_ready; // records checked and companion rebuilt for appending

    uint64_t phys_end; // where the next record goes
    uint64_t cur_boff; // record after the last one located
    uint64_t cur_foff;
    int64_t offset;    // current logical position

    qxz_header head;

    uint8_t pack_ready;
    zcomp pack;
    uint8_t *blk_buf; // block_len bytes
    uint8_t *rec_buf; // a whole record: 2 * block_len + 16 bytes
    uint64_t rec_cap;
    struct {
        uint8_t valid;
        uint64_t off;
        int len;
    } cache;

    qxz_index index;
    qxz_woff woff;
};

int qxz_off_cache_enable(qxz_handle *h);
int qxz_off_cache_file(qxz_handle *h, int mode);
int qxz_off_cache_write_trailer(qxz_handle *h, const uint8_t *entries, uint32_t bytes);
int qxz_preadz_imp(qxz_handle *h, int64_t off, void *buf, uint64_t cap, uint32_t *zlen_out, int want_data);
int qxz_get_block_offset(qxz_handle *h, uint64_t off, uint64_t *foff);
int qxz_pack_init(qxz_handle *h);
int qxz_pread_block(qxz_handle *h, uint64_t off, uint8_t *dst, int cap);
int qxz_update_len(qxz_handle *h);
