/*
 * Builds the text forms of a password and a login. libpwd_sha_passwd gives a tagged Base64 SHA-1
 * digest, while libpwd_build_key hashes the login parts into a hex key. libpwd_wrap and
 * libpwd_unwrap turn text into Base64 of its RC4 stream and back, so both need the same key
 * string. The functions share no state and may be called in any order.
 */
#include "libpwd/libpwd.h"

#include <string.h>

#include <string>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/hash/sha1.h"
#include "libpal/memory/rc4.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_hex.h"

#ifndef FALSE
#define FALSE 0
#endif

#ifndef QX_PWD_KEY_WORD
#define QX_PWD_KEY_WORD "QXSDK"
#endif

int libpwd_sha_passwd(const char *password, char *out, size_t size) {
  if (!out || size == 0) return -1;
  out[0] = 0;
  if (!password || !*password) return 0;
  // The tag takes 5 characters, the Base64 of 20 digest bytes 28 and the terminator 1, so 34 is
  // the least size.
  if (size < 5 + 28 + 1) return -1;
  uint8_t d[20];
  pl_sha1_buf(password, strlen(password), d);
  memcpy(out, "{SHA}", 5);
  if (str_base64_encode(d, sizeof d, out + 5, size - 5) < 0) {
    out[0] = 0;
    return -1;
  }
  return 0;
}

char *libpwd_sha_passwd_dup(const char *password) {
  char buf[64];
  if (libpwd_sha_passwd(password, buf, sizeof buf) < 0) return nullptr;
  return os_strdup(buf);
}

int libpwd_build_key(const char *user, const char *password, const char *challenge, char *key, size_t size) {
  int ret = key && size >= 41;
  pl_assert(ret != FALSE);
  pl_sha1_ctx c;
  pl_sha1_init(&c);
  pl_sha1_update(&c, QX_PWD_KEY_WORD, strlen(QX_PWD_KEY_WORD));
  // A null part adds nothing to the hash, just like an empty string.
  if (user) pl_sha1_update(&c, user, strlen(user));
  if (password) pl_sha1_update(&c, password, strlen(password));
  if (challenge) pl_sha1_update(&c, challenge, strlen(challenge));
  uint8_t d[20];
  pl_sha1_final(&c, d);
  static const char hx[] = "0123456789abcdef";
  for (int i = 0; i < 20; i++) {
    key[2 * i] = hx[d[i] >> 4];
    key[2 * i + 1] = hx[d[i] & 15];
  }
  key[40] = 0;
  memset(d, 0, sizeof d);
  return 0;
}

int libpwd_wrap(const char *text, const char *key, char *out, size_t size) {
  if (!text || !key || !out) return -1;
  size_t n = strlen(text);
  std::string tmp(n, '\0');
  pl_rc4_state st;
  pl_rc4_setup(&st, key, strlen(key));
  if (n) pl_rc4_crypt(&st, text, tmp.data(), n);
  int r = str_base64_encode(tmp.data(), n, out, size);
  memset(tmp.data(), 0, n);
  memset(&st, 0, sizeof st);
  if (r < 0) {
    if (size) out[0] = 0;
    return -1;
  }
  return 0;
}

int libpwd_unwrap(const char *text, const char *key, char *out, size_t size) {
  if (!text || !key || !out || size == 0) return -1;
  int n = str_base64_decode(text, out, size);
  // n must stay below size, because out[n] receives the terminator before RC4 runs in place over
  // the n bytes.
  if (n <= 0 || (size_t)n >= size) {
    out[0] = 0;
    return -1;
  }
  out[n] = 0;
  pl_rc4_state st;
  pl_rc4_setup(&st, key, strlen(key));
  pl_rc4_crypt(&st, out, out, (size_t)n);
  memset(&st, 0, sizeof st);
  return 0;
}
