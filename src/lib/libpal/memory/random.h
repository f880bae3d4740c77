// Filling buffers with non-secret pseudo-random bytes (test patterns, clear
// mode). Never use these for keys.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// From the xorshift32 generator; gives len, -1 for a NULL buffer.
ssize_t memory_random(void *buf, size_t len);
// Reseeds the C library generator from the monotonic clock first.
ssize_t memory_random_seeded(void *buf, size_t len);

#ifdef __cplusplus
}
#endif
