// RC4 stream cipher.
#include "libpal/memory/rc4.h"

#include <utility>

extern "C" {

// Starts from the identity table and only swaps entries, so S stays a permutation of 0 to 255. The
// key repeats as needed: with three bytes, step 4 uses k[1].
void pl_rc4_setup(pl_rc4_state *st, const void *key, size_t keylen) {
  const uint8_t *k = static_cast<const uint8_t *>(key);
  for (int i = 0; i < 256; i++) st->S[i] = (uint8_t)i;
  // An empty key contributes nothing rather than dividing by zero.
  uint8_t j = 0;
  for (int i = 0; i < 256; i++) {
    j = (uint8_t)(j + st->S[i] + (keylen ? k[(size_t)i % keylen] : 0));
    std::swap(st->S[i], st->S[j]);
  }
  st->i = 0;
  st->j = 0;
}

// The same call encrypts and decrypts, given an equally prepared state. The swaps stay in st->S,
// so a second call on one state yields a different keystream.
void pl_rc4_crypt(pl_rc4_state *st, const void *in, void *out, size_t len) {
  const uint8_t *src = static_cast<const uint8_t *>(in);
  uint8_t *dst = static_cast<uint8_t *>(out);
  uint8_t i = 0, j = 0;
  for (size_t n = 0; n < len; n++) {
    i = (uint8_t)(i + 1);
    j = (uint8_t)(j + st->S[i]);
    std::swap(st->S[i], st->S[j]);
    dst[n] = src[n] ^ st->S[(uint8_t)(st->S[i] + st->S[j])];
  }
}

}  // extern "C"
