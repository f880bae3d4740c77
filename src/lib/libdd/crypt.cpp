// Engine sector encryption from the environment.
#include "libdd/crypt.h"

#include <sys/random.h>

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

// Random key text from the kernel's source: nobody learns it, so what it
// encrypts cannot be decrypted again. Rejection sampling keeps the 62
// characters equally likely.
bool random_key_text(char *out, size_t len) {
  static const char alnum[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  uint8_t pool[256];
  size_t done = 0;
  while (done < len) {
    ssize_t n = getrandom(pool, sizeof(pool), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      explicit_bzero(pool, sizeof(pool));
      return false;
    }
    for (ssize_t i = 0; i < n && done < len; i++)
      if (pool[i] < 248) out[done++] = alnum[pool[i] % 62];
  }
  explicit_bzero(pool, sizeof(pool));
  return true;
}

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

  // The zero-filled key area; the cipher takes its first 32 bytes.
  uint8_t key[kKeySize] = {0};
  const char *env_key = getenv("QX_CRYPT_KEY");
  if (env_key) {
    // Only a bounded prefix is kept (never an emptied key on overflow).
    size_t n = strnlen(env_key, kKeySize - 1);
    memcpy(key, env_key, n);
    wipe_env_key();
  } else if (!random_key_text(reinterpret_cast<char *>(key), kKeySize - 1)) {
    DD_LOG(LOG2_CRIT, "cipher key: no random bytes from the kernel\n");
    return -1;
  }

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
  // A compressed record under the cipher would reach the output as a record
  // no decompressor can read: the cipher needs the plain bytes.
  ctx->disable_pack_transport = 1;
  return 0;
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

void dd_crypt_close(dd_ctx *ctx) {
  if (!ctx->cipher) return;
  cipher_bs_close(ctx->cipher);
  ctx->cipher = nullptr;
}
