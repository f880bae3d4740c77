// Byte tests and integer logarithms.
#include "libpal/memory/mem_bytes.h"

#include <string.h>

extern "C" {

int mem_is_filled(const void *p, int byte, size_t len) {
  if (len == 0) return 1;
  const unsigned char *b = static_cast<const unsigned char *>(p);
  // First byte, then the buffer against itself shifted by one: memcmp is
  // far faster than a byte loop on the zero-block paths.
  return b[0] == (unsigned char)byte && memcmp(b, b + 1, len - 1) == 0;
}

size_t mem_replace_byte(void *buf, size_t len, int from, int to) {
  unsigned char *b = static_cast<unsigned char *>(buf);
  size_t n = 0;
  for (size_t i = 0; i < len; i++)
    if (b[i] == (unsigned char)from) {
      b[i] = (unsigned char)to;
      n++;
    }
  return n;
}

int pl_ilog2(uint32_t x) { return x < 2 ? 0 : 31 - __builtin_clz(x); }
int pl_ilog2_u64(uint64_t x) { return x < 2 ? 0 : 63 - __builtin_clzll(x); }

}  // extern "C"
