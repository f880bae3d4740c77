// Hashing frame: any of twelve digests over byte ranges it reads itself
// through the caller's positional read function. Whole-stream digests are fed
// in order on one thread ("hash_cal"); "p" digests hash every block alone, on
// a pool when nothing else is asked, and fold the block digests into one
// order-independent value. A plain file is read on the pool, several blocks
// at once, and the next call's range is read while the caller works. The
// state survives calls and can be saved as text.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>

#include "libpal/comm/verrmsg.h"

struct thread_pool;
struct os_thread;
struct str_buf;
struct str_vector;
struct mem_add;
struct mbuf_ctx;
struct mbuf2_ctx;
struct pl_md5_ctx;
struct pl_sha1_ctx;
struct pl_sha256_ctx;
struct pl_sha512_ctx;
struct pl_sm3_ctx;
struct XXH3_state_s;
struct file_hash_mt;

typedef uint32_t file_hash_mode;
#define FILE_HASH_MD5 0x1u
#define FILE_HASH_SHA1 0x2u
#define FILE_HASH_PMD5 0x4u
#define FILE_HASH_PSHA1 0x8u
#define FILE_HASH_SHA256 0x10u
#define FILE_HASH_PSHA256 0x20u
#define FILE_HASH_SHA512 0x40u
#define FILE_HASH_PSHA512 0x80u
#define FILE_HASH_SM3 0x100u
#define FILE_HASH_PSM3 0x200u
#define FILE_HASH_XXH3 0x400u
#define FILE_HASH_PXXH3 0x800u
#define FILE_HASH_ALL 0xfffu

// Bytes read (fewer only at the end of the data), or negative on failure.
typedef int64_t (*file_hash_read_fn)(void *handle, void *buf, uint32_t len, uint64_t offset);
// Fills the error record after a failed read of a caller's read function.
typedef void (*file_hash_err_fn)(void *handle, errp_t *errp);

struct file_reader_param {
    uint32_t ra_size;       // 0: 2 MiB
    uint64_t end_limit;     // never read past it when non-zero
    void *handle;
    file_hash_read_fn read;
};

struct file_reader {
    uint32_t ra_size;
    uint8_t *buf;
    uint32_t consumed;
    uint32_t valid;
    uint64_t end_limit;
    uint64_t start;
    void *handle;
    file_hash_read_fn read;
};

file_reader *file_reader_new(const file_reader_param *param);
int64_t file_reader_pread(file_reader *r, void *buf, uint32_t len, uint64_t offset);
void file_reader_reset(file_reader *r);
void file_reader_free(file_reader *r);

struct file_hash_param {
    uint32_t mode;
    void *handle;
    file_hash_read_fn read;         // NULL: os_file_pread on handle as an os_file
    file_hash_err_fn vperror;
    uint32_t timeout_ms;            // 0: 120000
    int64_t end_limit;              // >= 0
    uint32_t ra_size;               // 0: 2 MiB
    uint32_t hash_bs;
    uint32_t bs_count;              // 0: sized on the first call
    uint8_t parallel;
    const char *state;              // saved state text, or NULL
    thread_pool *pool;              // used instead of a pool of the frame's own; not owned
    const uint32_t *thread_words;   // two words handed to the threads, or NULL
    // The read function may run on several threads at once and leaves errno
    // when it fails (a positional read of a plain file). With an end_limit,
    // blocks are then read ahead in parallel on the pool.
    uint8_t read_mt;
};

struct file_hash {
    uint32_t mode;
    void *handle;
    file_hash_read_fn read;
    file_hash_err_fn vperror;
    errp_t *errp;
    uint32_t hash_bs;
    uint32_t bs_count;
    uint32_t batch_bytes;
    char *state;
    uint8_t parallel;
    uint32_t timeout_ms;
    mem_add *p_md5, *p_sha1, *p_sha256, *p_sha512, *p_sm3, *p_xxh3;
    pl_md5_ctx *md5;
    pl_sha1_ctx *sha1;
    pl_sha256_ctx *sha256;
    pl_sha512_ctx *sha512;
    pl_sm3_ctx *sm3;
    XXH3_state_s *xxh3;
    str_buf *text;
    uint32_t thread_words[2];
    const uint32_t *thread_words_ref;
    file_reader *reader;
    mbuf2_ctx *arena;               // parallel
    mbuf_ctx *batch;                // sequential
    uint8_t pool_not_owned;
    thread_pool *pool;
    os_thread *thread;              // "hash_cal"
    std::atomic<uint8_t> stop;
    uint8_t *plain;                 // fallback buffer of one block
    uint64_t last_len;              // bytes the last call hashed (less than asked at the end of a stream)
    uint8_t read_mt;
    file_hash_mt *mt;               // parallel reads: one slot per block of a call
};

file_hash *file_hash_open(const file_hash_param *param, errp_t *errp);
int file_hash_cal(file_hash *ctx, uint64_t offset, uint32_t length);
int file_hash_get(file_hash *ctx, uint32_t bits, uint8_t *buf, int size);
int file_hash_get_ctx(file_hash *ctx, char *buf, int size);
int file_hash_get_record(file_hash *ctx, char *buf, int size);
int file_hash_split_record(char *line, str_vector *vec);
int file_hash_set_ctx(file_hash *ctx, const char *text);
// 0; 1 when reads that timed out were still running after a bounded wait:
// the frame is then left to them (not freed), and their handle must stay.
int file_hash_close(file_hash *ctx);
// The end of the caller's job (0: the data's end): nothing past it is read,
// not even ahead of the next call. Only lowers the end it was opened with.
int file_hash_set_end(file_hash *ctx, uint64_t end);
const char *file_hash_mode_2_str(uint32_t bits);
int file_hash_mode_2_int(const char *text);
int file_hash_find_state(const char *text, uint32_t bits, char *out, int size);
