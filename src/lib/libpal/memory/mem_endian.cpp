// Endian-aware loads and stores.
#include "libpal/memory/mem_endian.h"

#include <string.h>

namespace {

template <typename T>
T load(int flag, const void *buf, size_t off) {
  T v;
  // Copied with memcpy because buf + off may be unaligned for T, where a direct load would be
  // undefined behaviour.
  memcpy(&v, static_cast<const char *>(buf) + off, sizeof v);
  // The flag asks for a swap and does not name a byte order, so the result depends on the host:
  // bytes 12 34 on a little-endian host load as 0x3412 with flag 0 and as 0x1234 with flag 1.
  if (flag) {
    if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
  }
  return v;
}

template <typename T>
void store(int flag, void *buf, size_t off, T v) {
  // Stricter than the test in load, so a stored value reads back unchanged only with flag 0 or 1;
  // with flag 2 the load swaps and the store does not.
  if (flag == 1) {
    if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
  }
  memcpy(static_cast<char *>(buf) + off, &v, sizeof v);
}

}  // namespace

extern "C" {

uint16_t mem_get16(int flag, const void *buf, size_t off) { return load<uint16_t>(flag, buf, off); }
uint32_t mem_get32(int flag, const void *buf, size_t off) { return load<uint32_t>(flag, buf, off); }
uint64_t mem_get64(int flag, const void *buf, size_t off) { return load<uint64_t>(flag, buf, off); }
void mem_put16(int flag, void *buf, size_t off, uint16_t v) { store(flag, buf, off, v); }
void mem_put32(int flag, void *buf, size_t off, uint32_t v) { store(flag, buf, off, v); }
void mem_put64(int flag, void *buf, size_t off, uint64_t v) { store(flag, buf, off, v); }

}  // extern "C"
