// RC4, kept only for the stored data and peers that use it (the login key
// and the packet stream). Use it for nothing new.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pl_rc4_state {
  uint8_t S[256];
  int i;
  int j;
} pl_rc4_state;

void pl_rc4_setup(pl_rc4_state *st, const void *key, size_t keylen);
// Keystream XOR of len bytes (in place allowed). Each call starts its
// counters at 0 over the current S-box; callers set up a fresh state per message.
void pl_rc4_crypt(pl_rc4_state *st, const void *in, void *out, size_t len);

#ifdef __cplusplus
}
#endif
