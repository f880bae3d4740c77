// Engine sector encryption from the environment.
#include "libdd/crypt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcrypt/crypt_bs2.h"
#include "libdd/dd_ctx.h"
#include "liblog/log2.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr size_t kNameSize = 256;
constexpr size_t kKeySize = 4096;

// The key text must not outlive its use: wipe the environment's copy in
// place (a child or /proc/<pid>/environ would show it) and drop the variable.
void wipe_env_key(void) {
  char *v = getenv("QX_CRYPT_KEY");
  if (v) explicit_bzero(v, strlen(v));
  unsetenv("QX_CRYPT_KEY");
}

bool parse_decimal(const char *s, int32_t *out) {
  errno = 0;
  char *end = nullptr;
  long v = strtol(s, &end, 10);
  if (end == s || *end != 0 || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  *out = (int32_t)v;
  return true;
}

}  // namespace

int dd_crypt_init(dd_ctx *ctx) {
  ctx->encrypt = 1;
  const char *env_name = getenv("QX_CRYPT_NAME");
  if (!env_name) return 0;
  char name[kNameSize];
  str_safecopy(name, sizeof(name), env_name);
  fprintf(stderr, "QX_CRYPT_NAME=%s\n", name);

  // The zero-filled key area; the cipher takes its first 32 bytes. A key
  // nobody knows (none given) or the all-zero key (an empty one) would make
  // an output that is lost or readable by anyone: both are refused.
  uint8_t key[kKeySize] = {0};
  const char *env_key = getenv("QX_CRYPT_KEY");
  // Only copies pass the engine cipher: other modes need no key.
  if (ctx->mode != DD_MODE_COPY && (!env_key || !env_key[0])) {
    wipe_env_key();
    return 0;
  }
  if (!env_key) {
    DD_LOG(LOG2_CRIT,
           "QX_CRYPT_NAME=%s needs QX_CRYPT_KEY: without a key given nobody could decrypt the output; set "
           "QX_CRYPT_KEY to the key text (its first 32 bytes are the key)\n",
           name);
    return -1;
  }
  if (!env_key[0]) {
    wipe_env_key();
    DD_LOG(LOG2_CRIT,
           "QX_CRYPT_KEY is empty, which is the all-zero key: set it to the key text (its first 32 bytes are the "
           "key)\n");
    return -1;
  }
  // Only a bounded prefix is kept (never an emptied key on overflow).
  memcpy(key, env_key, strnlen(env_key, kKeySize - 1));
  wipe_env_key();

  const char *env_enc = getenv("QX_CRYPT_ENC");
  if (env_enc) {
    int32_t v = 1;
    if (!parse_decimal(env_enc, &v)) {
      explicit_bzero(key, sizeof(key));
      DD_LOG(LOG2_CRIT, "QX_CRYPT_ENC=[%s] is not a decimal number (1 encrypt, 0 decrypt)\n", env_enc);
      return -1;
    }
    ctx->encrypt = v;
    fprintf(stderr, "QX_CRYPT_ENC=%d\n", ctx->encrypt);
  }

  ctx->cipher = cipher_bs_open(name);
  if (!ctx->cipher) {
    explicit_bzero(key, sizeof(key));
    DD_LOG(LOG2_CRIT, "cipher_bs_open [%s] failed", name);
    return -1;
  }
  int r = cipher_setkey(ctx->cipher, key);
  explicit_bzero(key, sizeof(key));
  if (r != 0) {
    dd_crypt_close(ctx);
    DD_LOG(LOG2_CRIT, "cipher_setkey failed");
    return -1;
  }
  if (dd_crypt_check_offsets(ctx) < 0) {
    dd_crypt_close(ctx);
    return -1;
  }
  // A compressed record under the cipher would reach the output as a record
  // no decompressor can read: the cipher needs the plain bytes.
  ctx->disable_pack_transport = 1;
  return 0;
}

int dd_crypt_check_offsets(const dd_ctx *ctx) {
  if (!ctx->cipher || ctx->mode != DD_MODE_COPY || ctx->skip < 0 || ctx->seek < 0) return 0;
  int64_t in_off = 0, out_off = 0;
  // An offset past the largest one is refused by the offset checks.
  if (__builtin_mul_overflow(ctx->skip, (ctx->flags & DD_FLAG_SKIP_BYTES) ? 1 : (int64_t)ctx->ibs, &in_off) ||
      __builtin_mul_overflow(ctx->seek, (ctx->flags & DD_FLAG_SEEK_BYTES) ? 1 : (int64_t)ctx->obs, &out_off) ||
      in_off == out_off)
    return 0;
  // The data units follow the input offset: at another output offset the
  // output could not be decrypted from its own offsets.
  dd_cprintf(OS_COLOR_RED,
             "error: the engine cipher numbers its 512-byte units by the input offset, and the input offset %lld "
             "differs from the output offset %lld: the output could not be decrypted where it lies; give skip and "
             "seek the same byte offset, or cipher the output device with alg=aes&key=...\n",
             (long long)in_off, (long long)out_off);
  return -1;
}

void dd_crypt_apply(dd_ctx *ctx, int64_t offset, void *buffer, size_t length) {
  if (!ctx->cipher) return;
  if (ctx->encrypt)
    cipher_bs_encrypt(ctx->cipher, offset, buffer, length);
  else
    cipher_bs_decrypt(ctx->cipher, offset, buffer, length);
}

void dd_crypt_read(dd_ctx *ctx, const void *dev, int64_t offset, void *buffer, size_t length) {
  if (!ctx->cipher || ctx->mode != DD_MODE_COPY || dev != ctx->in_dev) return;
  dd_crypt_apply(ctx, offset, buffer, length);
}

bool dd_crypt_reads_in_pieces(const dd_ctx *ctx, const bd_dev *dev) {
  return ctx->cipher && ctx->mode == DD_MODE_COPY && dev == ctx->in_dev && bd_moves_in_pieces(dev);
}

namespace {

struct read_piece_arg {
  bd_dev *dev;
  uint8_t *buf;
  int64_t off;
};

int64_t read_piece(void *arg, size_t at, size_t n) {
  auto *r = static_cast<read_piece_arg *>(arg);
  return bd_pread(r->dev, r->buf + at, n, r->off + (int64_t)at);
}

}  // namespace

int64_t dd_crypt_read_each(dd_ctx *ctx, bd_dev *dev, int64_t offset, void *buffer, size_t length) {
  read_piece_arg arg{dev, static_cast<uint8_t *>(buffer), offset};
  int64_t n = cipher_bs_fill_each(ctx->cipher, ctx->encrypt ? 1 : 0, offset, buffer, length, read_piece, &arg);
  return n < 0 ? -1 : n;
}

void dd_crypt_close(dd_ctx *ctx) {
  if (!ctx->cipher) return;
  cipher_bs_close(ctx->cipher);
  ctx->cipher = nullptr;
}
