// XTS-AES sector cipher: AES-256 over 512-byte data units numbered by
// device offset / 512, with one 256-bit key serving as data key and tweak
// key. Large buffers are cut on unit boundaries and spread over a pool the
// cipher object owns, so the bytes never depend on the number of threads.
//
// Stored data depends on this construction; do not change it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verrmsg.h"

struct str_vector;
struct thread_pool;
struct cipher_key_area;
struct cipher_bs_ctx;
struct cipher_bs_split;

// Cipher ids.
enum cipher_id : int {
  CIPHER_AES = 1,
};

// A piece of a large buffer, ciphered by a task body (offset and length
// multiples of 512 but for the buffer's end); owner is the cipher object.
struct cipher_bs_task {
  int64_t offset;
  uint8_t *buffer;
  size_t length;
  cipher_bs_ctx *owner;
};

struct cipher_bs_ctx {
  int cipher;
  cipher_key_area *keys;  // threads + 1 lanes: lane 0 the caller's, the rest helping workers'
  int threads;            // workers, and tasks
  cipher_bs_task *tasks;  // task i: the argument of the helper worker i runs
  thread_pool *pool;      // each worker runs one helper for the object's life
  cipher_bs_split *split;  // the large call on, shared with the helpers
};

// Buffers up to this many bytes are ciphered on the caller's thread; larger
// ones in 64 KiB chunks by the caller and the pool's helpers.
constexpr size_t CIPHER_BS_SMALL = 0x10000;
constexpr size_t CIPHER_BS_UNIT = 512;

// name must be exactly "aes". None on another name or when the pool cannot
// be made. The key area starts zeroed: set a key before use.
cipher_bs_ctx *cipher_bs_open(const char *name);
// As cipher_bs_open with a given worker count (0: one per online processor).
cipher_bs_ctx *cipher_bs_open2(const char *name, int threads);
// Expands the first 32 bytes of key. 0, or -1.
int cipher_setkey(cipher_bs_ctx *ctx, const uint8_t *key);
int cipher_key_init(int cipher, const uint8_t *key, cipher_key_area *keys);
// In place, as the data at device offset off (unit = off / 512). Only whole
// 16-byte blocks change. 0 (-1 only if the pool failed and the process was
// not ended by the critical log line).
int cipher_bs_encrypt(cipher_bs_ctx *ctx, int64_t off, void *buf, size_t len);
int cipher_bs_decrypt(cipher_bs_ctx *ctx, int64_t off, void *buf, size_t len);
// As the calls above, reading src and writing the same bytes to dst in one
// pass; src stays as it is. src and dst are the same buffer or disjoint.
int cipher_bs_encrypt_to(cipher_bs_ctx *ctx, int64_t off, const void *src, void *dst, size_t len);
int cipher_bs_decrypt_to(cipher_bs_ctx *ctx, int64_t off, const void *src, void *dst, size_t len);
// Takes dst[at, at + n), the next cipher text of cipher_bs_encrypt_each
// in order: n bytes taken, fewer to stop there, or negative to stop on a
// failure.
using cipher_sink_fn = int64_t (*)(void *arg, size_t at, size_t n);
// As cipher_bs_encrypt_to, handing the cipher text on to sink in order as
// it is done, so the caller writes it while the helpers cipher the rest.
// Answers what sink took in all (len when it took every byte), its
// negative answer, or -1 when the pool failed; once sink stops it is not
// called again.
int64_t cipher_bs_encrypt_each(cipher_bs_ctx *ctx, int64_t off, const void *src, void *dst, size_t len,
                               cipher_sink_fn sink, void *arg);
// Reads the next bytes of cipher_bs_fill_each into buf[at, at + n): the
// count read, fewer at the end, or negative on a failure.
using cipher_source_fn = int64_t (*)(void *arg, size_t at, size_t n);
// Fills buf from source piece by piece and ciphers in place (enc 1
// encrypts, 0 decrypts) what is read while the next piece is read, giving
// the bytes of one call on what was read. Answers the bytes read (fewer
// than len when source gave fewer), source's negative answer (the buffer
// then holds anything), or -1 when the pool failed.
int64_t cipher_bs_fill_each(cipher_bs_ctx *ctx, int enc, int64_t off, void *buf, size_t len, cipher_source_fn source,
                            void *arg);
using cipher_task_fn = void (*)(void *task);
// Ciphers buf in 64 KiB chunks with task_fn, on the caller's thread and on
// the helpers, and returns once every chunk is done. 0, or -1 (after
// the critical log line) when claimed chunks took 120 s.
int cipher_bs(cipher_bs_ctx *ctx, int64_t off, uint8_t *buf, size_t len, cipher_task_fn task_fn);
// Ends the pool and frees everything; the key schedules are wiped. 0.
int cipher_bs_close(cipher_bs_ctx *ctx);
// New vector holding the supported names ("aes"); the caller frees it.
str_vector *cipher_bs_alg_list(void);

// The block layer's hooks (see bd_set_cipher): open with a 64-byte key area
// of which the first 32 bytes are the key, cipher at a unit number, free.
cipher_bs_ctx *cipher_bs_bd_open(const char *alg, const uint8_t key[64], errp_t *errp);
int cipher_bs_bd_crypt(cipher_bs_ctx *c, int enc, uint8_t *data, size_t len, uint64_t unit);
// As cipher_bs_bd_crypt from src to dst (see bd_set_cipher_to).
int cipher_bs_bd_crypt_to(cipher_bs_ctx *c, int enc, const uint8_t *src, uint8_t *dst, size_t len, uint64_t unit);
// Encrypts src to dst handing the cipher text on to sink (see
// cipher_bs_encrypt_each and bd_set_cipher_write).
int64_t cipher_bs_bd_encrypt_each(cipher_bs_ctx *c, const uint8_t *src, uint8_t *dst, size_t len, uint64_t unit,
                                  cipher_sink_fn sink, void *arg);
// Reads through source and decrypts behind it (see cipher_bs_fill_each and
// bd_set_cipher_read).
int64_t cipher_bs_bd_decrypt_fill(cipher_bs_ctx *c, uint8_t *buf, size_t len, uint64_t unit, cipher_source_fn source,
                                  void *arg);
void cipher_bs_bd_free(cipher_bs_ctx *c);

// Inner operations. keys are the schedules of a key area: data_keys the
// encryption (or decryption) schedule, tweak_keys always the encryption one.
// ctx->keys holds one key area per lane (ctx->threads + 1 of them); a
// schedule's run of blocks is one thread's at a time.
struct cipher_sched;
const cipher_sched *cipher_enc_sched(const cipher_key_area *keys);
const cipher_sched *cipher_dec_sched(const cipher_key_area *keys);
void xts_encrypt(uint8_t *buf, size_t len, uint64_t unit, uint32_t first_block, const cipher_sched *data_keys,
                 const cipher_sched *tweak_keys, int cipher);
void xts_decrypt(uint8_t *buf, size_t len, uint64_t unit, uint32_t first_block, const cipher_sched *data_keys,
                 const cipher_sched *tweak_keys, int cipher);
// first_block is below 32. The plain form ciphers block by block; the
// batched form gives the same bytes, ciphers blocks in runs and is the one
// chosen whenever cipher_parallel answers true (for AES).
void xts_encrypt_par(uint8_t *buf, size_t len, uint64_t unit, uint32_t first_block, const cipher_sched *data_keys,
                     const cipher_sched *tweak_keys, int cipher);
void xts_decrypt_par(uint8_t *buf, size_t len, uint64_t unit, uint32_t first_block, const cipher_sched *data_keys,
                     const cipher_sched *tweak_keys, int cipher);
bool cipher_parallel(int cipher);
// The batched form's tweak arithmetic: 1 AVX-512, 0 SSE2. want 0 asks for
// SSE2, 1 for the best the processor has, -1 for no change (the best is
// chosen on first use); answers the form now in use. For tests and
// benchmarks, while no cipher call runs.
int cipher_tweak_form(int want);
void cipher_enc_block(int cipher, const cipher_sched *keys, uint8_t block[16]);
void cipher_dec_block(int cipher, const cipher_sched *keys, uint8_t block[16]);
void cipher_enc_blocks(int cipher, const cipher_sched *keys, uint8_t *blocks, size_t n);
void cipher_dec_blocks(int cipher, const cipher_sched *keys, uint8_t *blocks, size_t n);
void cipher_bs_enc_task(void *task);
void cipher_bs_dec_task(void *task);

// AES primitives over mbed TLS. len is 16, 24 or 32 bytes, or 128, 192 or
// 256 bits; -1 for another length. A schedule keyed by these alone ciphers
// runs of blocks block by block. The block calls give 1 and leave the
// block as it is when the schedule's round count is not 10, 12 or 14.
int aes_set_encrypt_key(cipher_sched *s, const uint8_t *key, int len);
int aes_set_decrypt_key(cipher_sched *s, const uint8_t *key, int len);
int aes_encrypt_block(const cipher_sched *s, uint8_t block[16]);
int aes_decrypt_block(const cipher_sched *s, uint8_t block[16]);
// A zeroed schedule for tests of the primitives; free with aes_sched_free.
cipher_sched *aes_sched_new(void);
void aes_sched_free(cipher_sched *s);
