// XXH3-128 through libxxhash, with a savable streaming context.
#pragma once
#include <cstddef>
#include <cstdint>

#include <xxhash.h>

typedef XXH3_state_t pl_xxh3_128_ctx;

// Length of the saved-context text: the 576-byte state as hex digits.
#define PL_XXH3_128_CTX_HEX 1152

// A reset state (seed 0, default secret), or NULL when out of memory.
pl_xxh3_128_ctx *pl_xxh3_128_new(void);
void pl_xxh3_128_free(pl_xxh3_128_ctx *ctx);
void pl_xxh3_128_update(pl_xxh3_128_ctx *ctx, const void *data, size_t len);
// Canonical (big-endian) 16-byte digest.
void pl_xxh3_128_final(pl_xxh3_128_ctx *ctx, uint8_t out[16]);
// 1152 hex digits; 0, or -1 when the buffer is too small.
int pl_xxh3_128_get_ctx(const pl_xxh3_128_ctx *ctx, char *buf, size_t size);
// 0, or -1 (context untouched) when the text is not 1152 hex digits.
int pl_xxh3_128_set_ctx(pl_xxh3_128_ctx *ctx, const char *text);
void pl_xxh3_128_buf(const void *data, size_t len, uint8_t out[16]);
