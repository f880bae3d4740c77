// XTS-AES over 512-byte units with Key1 = Key2; AES itself is mbed TLS's.
#include "libcrypt/crypt_bs2.h"

#include <mbedtls/aes.h>
#include <mbedtls/platform_util.h>

#include <cstring>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/thread_pool.h"

#define CRYPT_TAG "tag"
#define CRYPT_LOG(level, func, ...) log2_printf(nullptr, (level), CRYPT_TAG, __FILE__, __LINE__, (func), __VA_ARGS__)

struct cipher_sched {
  mbedtls_aes_context aes;
};

// The encryption schedule followed by the decryption schedule of one key.
struct cipher_key_area {
  cipher_sched enc;
  cipher_sched dec;
};

namespace {

constexpr int kWaitIdleMs = 120000;
constexpr uint32_t kUnitBlocks = CIPHER_BS_UNIT / 16;

inline void load128(const uint8_t *p, uint64_t &lo, uint64_t &hi) {
  memcpy(&lo, p, 8);
  memcpy(&hi, p + 8, 8);
}

inline void store128(uint8_t *p, uint64_t lo, uint64_t hi) {
  memcpy(p, &lo, 8);
  memcpy(p + 8, &hi, 8);
}

// Multiply by x in GF(2^128), IEEE 1619 little-endian convention (x86-64 is
// little-endian, so the 64-bit halves are byte 0..7 and 8..15).
inline void gf_double(uint64_t &lo, uint64_t &hi) {
  uint64_t carry = hi >> 63;
  hi = (hi << 1) | (lo >> 63);
  lo = (lo << 1) ^ (0x87 & (0 - carry));
}

inline void xor_block(uint8_t *b, uint64_t lo, uint64_t hi) {
  uint64_t a, c;
  load128(b, a, c);
  store128(b, a ^ lo, c ^ hi);
}

bool rounds_ok(const cipher_sched *s) { return s->aes.nr == 10 || s->aes.nr == 12 || s->aes.nr == 14; }

int key_bits(int len) {
  switch (len) {
    case 16:
    case 128:
      return 128;
    case 24:
    case 192:
      return 192;
    case 32:
    case 256:
      return 256;
    default:
      return -1;
  }
}

// The tweak of a unit: E_K(unit as 64-bit little-endian || 8 zero bytes).
void unit_tweak(uint64_t unit, const cipher_sched *tweak_keys, int cipher, uint64_t &lo, uint64_t &hi) {
  uint8_t t[16];
  store128(t, unit, 0);
  cipher_enc_block(cipher, tweak_keys, t);
  load128(t, lo, hi);
  mbedtls_platform_zeroize(t, sizeof(t));
}

using block_fn = void (*)(int cipher, const cipher_sched *keys, uint8_t block[16]);
using blocks_fn = void (*)(int cipher, const cipher_sched *keys, uint8_t *blocks, size_t n);

// A template on the block function, so the hot loop calls it directly.
template <block_fn fn>
void xts_run(uint8_t *buf, size_t len, uint64_t unit, uint32_t first_block, const cipher_sched *data_keys,
             const cipher_sched *tweak_keys, int cipher) {
  uint64_t blocks = len / 16;
  uint64_t lo = 0, hi = 0;
  while (blocks > 0) {
    uint64_t n = blocks >= kUnitBlocks ? kUnitBlocks : first_block + blocks;
    unit_tweak(unit, tweak_keys, cipher, lo, hi);
    for (uint64_t j = 0; j < n; j++) {
      if (j >= first_block) {
        xor_block(buf, lo, hi);
        fn(cipher, data_keys, buf);
        xor_block(buf, lo, hi);
        buf += 16;
      }
      gf_double(lo, hi);
    }
    blocks -= n - first_block;
    unit++;
    first_block = 0;
  }
  // The tweak is key-derived: leave none of it on the stack.
  mbedtls_platform_zeroize(&lo, sizeof(lo));
  mbedtls_platform_zeroize(&hi, sizeof(hi));
}

// Per unit: all tweaks first, one xor pass, the blocks as one run, xor again.
template <blocks_fn fn>
void xts_run_par(uint8_t *buf, size_t len, uint64_t unit, uint32_t first_block, const cipher_sched *data_keys,
                 const cipher_sched *tweak_keys, int cipher) {
  uint64_t blocks = len / 16;
  uint64_t tw[kUnitBlocks][2];
  while (blocks > 0) {
    uint64_t n = blocks >= kUnitBlocks ? kUnitBlocks : first_block + blocks;
    uint64_t lo, hi;
    unit_tweak(unit, tweak_keys, cipher, lo, hi);
    for (uint64_t j = 0; j < n; j++) {
      tw[j][0] = lo;
      tw[j][1] = hi;
      gf_double(lo, hi);
    }
    uint64_t cnt = n - first_block;
    for (uint64_t j = 0; j < cnt; j++) xor_block(buf + 16 * j, tw[first_block + j][0], tw[first_block + j][1]);
    fn(cipher, data_keys, buf, (size_t)cnt);
    for (uint64_t j = 0; j < cnt; j++) xor_block(buf + 16 * j, tw[first_block + j][0], tw[first_block + j][1]);
    buf += 16 * cnt;
    blocks -= cnt;
    unit++;
    first_block = 0;
    mbedtls_platform_zeroize(&lo, sizeof(lo));
    mbedtls_platform_zeroize(&hi, sizeof(hi));
  }
  mbedtls_platform_zeroize(tw, sizeof(tw));
}

void run_task(void *arg, bool enc) {
  auto *t = static_cast<cipher_bs_task *>(arg);
  cipher_bs_ctx *c = t->owner;
  // Offsets of pieces are unit-aligned by the split; the division truncates
  // toward zero like the whole-buffer call's.
  uint64_t unit = (uint64_t)(t->offset / (int64_t)CIPHER_BS_UNIT);
  if (enc)
    xts_encrypt(t->buffer, t->length, unit, 0, &c->keys->enc, &c->keys->enc, c->cipher);
  else
    xts_decrypt(t->buffer, t->length, unit, 0, &c->keys->dec, &c->keys->enc, c->cipher);
}

int crypt_buf(cipher_bs_ctx *ctx, int64_t off, void *buf, size_t len, bool enc) {
  if (!ctx || !buf || len == 0) return 0;
  auto *p = static_cast<uint8_t *>(buf);
  if (len > CIPHER_BS_SMALL && ctx->threads > 1)
    return cipher_bs(ctx, off, p, len, enc ? cipher_bs_enc_task : cipher_bs_dec_task);
  uint64_t unit = (uint64_t)(off / (int64_t)CIPHER_BS_UNIT);
  if (enc) {
    if (cipher_parallel(ctx->cipher))
      xts_encrypt_par(p, len, unit, 0, &ctx->keys->enc, &ctx->keys->enc, ctx->cipher);
    else
      xts_encrypt(p, len, unit, 0, &ctx->keys->enc, &ctx->keys->enc, ctx->cipher);
  } else {
    if (cipher_parallel(ctx->cipher))
      xts_decrypt_par(p, len, unit, 0, &ctx->keys->dec, &ctx->keys->enc, ctx->cipher);
    else
      xts_decrypt(p, len, unit, 0, &ctx->keys->dec, &ctx->keys->enc, ctx->cipher);
  }
  return 0;
}

void key_area_free(cipher_key_area *k) {
  if (!k) return;
  mbedtls_aes_free(&k->enc.aes);
  mbedtls_aes_free(&k->dec.aes);
  mbedtls_platform_zeroize(k, sizeof(*k));
  os_free(k);
}

}  // namespace

// AES primitives.

cipher_sched *aes_sched_new(void) {
  auto *s = static_cast<cipher_sched *>(os_zalloc(sizeof(cipher_sched)));
  if (s) mbedtls_aes_init(&s->aes);
  return s;
}

void aes_sched_free(cipher_sched *s) {
  if (!s) return;
  mbedtls_aes_free(&s->aes);
  os_free(s);
}

int aes_set_encrypt_key(cipher_sched *s, const uint8_t *key, int len) {
  int bits = key_bits(len);
  if (!s || !key || bits < 0) return -1;
  return mbedtls_aes_setkey_enc(&s->aes, key, (unsigned)bits) == 0 ? 0 : -1;
}

int aes_set_decrypt_key(cipher_sched *s, const uint8_t *key, int len) {
  int bits = key_bits(len);
  if (!s || !key || bits < 0) return -1;
  return mbedtls_aes_setkey_dec(&s->aes, key, (unsigned)bits) == 0 ? 0 : -1;
}

int aes_encrypt_block(const cipher_sched *s, uint8_t block[16]) {
  if (!rounds_ok(s)) return 1;
  // mbed TLS reads the context only; it takes it non-const.
  mbedtls_aes_crypt_ecb(const_cast<mbedtls_aes_context *>(&s->aes), MBEDTLS_AES_ENCRYPT, block, block);
  return 0;
}

int aes_decrypt_block(const cipher_sched *s, uint8_t block[16]) {
  if (!rounds_ok(s)) return 1;
  mbedtls_aes_crypt_ecb(const_cast<mbedtls_aes_context *>(&s->aes), MBEDTLS_AES_DECRYPT, block, block);
  return 0;
}

// Cipher dispatch.

bool cipher_parallel(int cipher) {
  (void)cipher;
  return false;
}

void cipher_enc_block(int cipher, const cipher_sched *keys, uint8_t block[16]) {
  if (cipher == CIPHER_AES) aes_encrypt_block(keys, block);
}

void cipher_dec_block(int cipher, const cipher_sched *keys, uint8_t block[16]) {
  if (cipher == CIPHER_AES) aes_decrypt_block(keys, block);
}

void cipher_enc_blocks(int cipher, const cipher_sched *keys, uint8_t *blocks, size_t n) {
  for (size_t i = 0; i < n; i++) cipher_enc_block(cipher, keys, blocks + 16 * i);
}

void cipher_dec_blocks(int cipher, const cipher_sched *keys, uint8_t *blocks, size_t n) {
  for (size_t i = 0; i < n; i++) cipher_dec_block(cipher, keys, blocks + 16 * i);
}

const cipher_sched *cipher_enc_sched(const cipher_key_area *keys) { return &keys->enc; }
const cipher_sched *cipher_dec_sched(const cipher_key_area *keys) { return &keys->dec; }

void xts_encrypt(uint8_t *buf, size_t len, uint64_t unit, uint32_t first_block, const cipher_sched *data_keys,
                 const cipher_sched *tweak_keys, int cipher) {
  xts_run<cipher_enc_block>(buf, len, unit, first_block, data_keys, tweak_keys, cipher);
}

void xts_decrypt(uint8_t *buf, size_t len, uint64_t unit, uint32_t first_block, const cipher_sched *data_keys,
                 const cipher_sched *tweak_keys, int cipher) {
  xts_run<cipher_dec_block>(buf, len, unit, first_block, data_keys, tweak_keys, cipher);
}

void xts_encrypt_par(uint8_t *buf, size_t len, uint64_t unit, uint32_t first_block, const cipher_sched *data_keys,
                     const cipher_sched *tweak_keys, int cipher) {
  xts_run_par<cipher_enc_blocks>(buf, len, unit, first_block, data_keys, tweak_keys, cipher);
}

void xts_decrypt_par(uint8_t *buf, size_t len, uint64_t unit, uint32_t first_block, const cipher_sched *data_keys,
                     const cipher_sched *tweak_keys, int cipher) {
  xts_run_par<cipher_dec_blocks>(buf, len, unit, first_block, data_keys, tweak_keys, cipher);
}

void cipher_bs_enc_task(void *task) { run_task(task, true); }
void cipher_bs_dec_task(void *task) { run_task(task, false); }

// The object.

cipher_bs_ctx *cipher_bs_open2(const char *name, int threads) {
  if (!name || strcmp(name, "aes") != 0) return nullptr;
  auto *ctx = static_cast<cipher_bs_ctx *>(os_zalloc(sizeof(cipher_bs_ctx)));
  if (!ctx) return nullptr;
  ctx->cipher = CIPHER_AES;
  ctx->keys = static_cast<cipher_key_area *>(os_zalloc(sizeof(cipher_key_area)));
  if (!ctx->keys) {
    os_free(ctx);
    return nullptr;
  }
  mbedtls_aes_init(&ctx->keys->enc.aes);
  mbedtls_aes_init(&ctx->keys->dec.aes);
  thread_pool_param tp{};
  tp.threads = threads > 0 ? threads : 0;
  tp.name = "cipher_thread_pool";
  ctx->pool = thread_pool_init(&tp);
  if (!ctx->pool) {
    CRYPT_LOG(LOG2_ERR, __func__, "thread_pool_init failed\n");
    key_area_free(ctx->keys);
    os_free(ctx);
    return nullptr;
  }
  ctx->threads = tp.threads > 0 ? tp.threads : thread_pool_count(ctx->pool);
  if (ctx->threads < 1) ctx->threads = 1;
  ctx->tasks = static_cast<cipher_bs_task *>(os_zalloc(sizeof(cipher_bs_task) * (size_t)ctx->threads));
  if (!ctx->tasks) {
    thread_ctx_exit(ctx->pool);
    key_area_free(ctx->keys);
    os_free(ctx);
    return nullptr;
  }
  return ctx;
}

cipher_bs_ctx *cipher_bs_open(const char *name) { return cipher_bs_open2(name, 0); }

int cipher_key_init(int cipher, const uint8_t *key, cipher_key_area *keys) {
  if (cipher != CIPHER_AES || !key || !keys) return -1;
  if (aes_set_encrypt_key(&keys->enc, key, 32) != 0) return -1;
  if (aes_set_decrypt_key(&keys->dec, key, 32) != 0) return -1;
  return 0;
}

int cipher_setkey(cipher_bs_ctx *ctx, const uint8_t *key) {
  if (!ctx) return -1;
  return cipher_key_init(ctx->cipher, key, ctx->keys);
}

int cipher_bs_encrypt(cipher_bs_ctx *ctx, int64_t off, void *buf, size_t len) {
  return crypt_buf(ctx, off, buf, len, true);
}

int cipher_bs_decrypt(cipher_bs_ctx *ctx, int64_t off, void *buf, size_t len) {
  return crypt_buf(ctx, off, buf, len, false);
}

int cipher_bs(cipher_bs_ctx *ctx, int64_t off, uint8_t *buf, size_t len, cipher_task_fn task_fn) {
  size_t k = (size_t)ctx->threads;
  size_t piece = len / k / CIPHER_BS_UNIT * CIPHER_BS_UNIT;
  for (size_t i = 0; i < k; i++) {
    size_t at = i * piece;
    size_t n = i + 1 < k ? piece : len - (k - 1) * piece;
    cipher_bs_task *t = &ctx->tasks[i];
    *t = cipher_bs_task{off + (int64_t)at, buf + at, n, ctx};
    if (n == 0) continue;
    // A task the pool cannot take is done here: the bytes must not be
    // left half ciphered.
    if (thead_ctx_create(ctx->pool, task_fn, t) != 0) task_fn(t);
  }
  int r = thread_pool_wait_idle(ctx->pool, kWaitIdleMs);
  if (r != 0) {
    CRYPT_LOG(LOG2_CRIT, "cipher_bs", "thread_pool_wait_idle ret=%d", r);
    return -1;
  }
  return 0;
}

int cipher_bs_close(cipher_bs_ctx *ctx) {
  if (!ctx) return 0;
  if (ctx->pool) thread_ctx_exit(ctx->pool);
  os_free(ctx->tasks);
  key_area_free(ctx->keys);
  os_free(ctx);
  return 0;
}

str_vector *cipher_bs_alg_list(void) {
  str_vector *v = str_vector_new(STR_VEC_OWN);
  if (v && str_vector_push_back(v, "aes") < 0) {
    str_vector_free(v);
    return nullptr;
  }
  return v;
}

// Block-layer hooks.

cipher_bs_ctx *cipher_bs_bd_open(const char *alg, const uint8_t key[64], errp_t *errp) {
  cipher_bs_ctx *c = cipher_bs_open(alg);
  if (!c) {
    // The name is no secret; the key never goes into a message.
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "Unsupported encryption algorithm: %s", alg ? alg : "");
    return nullptr;
  }
  if (cipher_setkey(c, key) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "cipher_setkey failed");
    cipher_bs_close(c);
    return nullptr;
  }
  return c;
}

int cipher_bs_bd_crypt(cipher_bs_ctx *c, int enc, uint8_t *data, size_t len, uint64_t unit) {
  int64_t off = (int64_t)(unit * CIPHER_BS_UNIT);
  return enc ? cipher_bs_encrypt(c, off, data, len) : cipher_bs_decrypt(c, off, data, len);
}

void cipher_bs_bd_free(cipher_bs_ctx *c) { cipher_bs_close(c); }
