// Byte tests and an integer base-2 logarithm.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// True when all len bytes equal byte (also for len 0).
int mem_is_filled(const void *p, int byte, size_t len);
// Replaces every `from` by `to`; gives the count.
size_t mem_replace_byte(void *buf, size_t len, int from, int to);
// floor(log2(x)); 0 for 0 and 1.
int pl_ilog2(uint32_t x);
int pl_ilog2_u64(uint64_t x);

#ifdef __cplusplus
}
#endif
