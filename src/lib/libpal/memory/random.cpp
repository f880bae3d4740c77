// Pseudo-random buffer fill.
#include "libpal/memory/random.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "libpal/env/pl_env.h"
#include "libpal/hash/pl_rand.h"
#include "libpal/os/os_panic.h"

namespace {

// Draws one 32-bit value for every four bytes and one more for a remainder. A length of 10 takes
// three values, the last giving two bytes. NULL is refused even when len is 0.
ssize_t memory_random_imp(void *buf, size_t len, uint32_t (*next)(void)) {
  chk_assert(buf, -1);
  if (len == 0) return 0;
  char *p = static_cast<char *>(buf);
  size_t words = len / 4;
  for (size_t i = 0; i < words; i++) {
    uint32_t v = next();
    // memcpy lets buf have any alignment.
    memcpy(p + i * 4, &v, 4);
  }
  if (size_t rest = len % 4) {
    uint32_t v = next();
    memcpy(p + words * 4, &v, rest);
  }
  return (ssize_t)len;
}

}  // namespace

extern "C" {

ssize_t memory_random(void *buf, size_t len) { return memory_random_imp(buf, len, pl_xorshift32); }

ssize_t memory_random_seeded(void *buf, size_t len) {
  srand((unsigned)os_clock_ms());
  return memory_random_imp(buf, len, pl_rand_u32);
}

}  // extern "C"
