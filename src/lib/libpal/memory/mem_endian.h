// Loads and stores at a byte offset, byte-swapped on request: loads swap
// when flag is non-zero, stores only when it is exactly 1.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint16_t mem_get16(int flag, const void *buf, size_t off);
uint32_t mem_get32(int flag, const void *buf, size_t off);
uint64_t mem_get64(int flag, const void *buf, size_t off);
void mem_put16(int flag, void *buf, size_t off, uint16_t v);
void mem_put32(int flag, void *buf, size_t off, uint32_t v);
void mem_put64(int flag, void *buf, size_t off, uint64_t v);

#ifdef __cplusplus
}
#endif
