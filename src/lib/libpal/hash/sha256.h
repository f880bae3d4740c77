// SHA-256 (FIPS 180-4) with a savable streaming context.
#pragma once
#include <cstddef>
#include <cstdint>

struct pl_sha256_ctx {
    uint64_t count;         // message length in bits
    uint32_t state[8];
    uint32_t buffered;      // bytes waiting in buffer
    uint8_t buffer[64];
};

void pl_sha256_init(pl_sha256_ctx *ctx);
void pl_sha256_update(pl_sha256_ctx *ctx, const void *data, size_t len);
// Writes 32 bytes; the context is spent until initialised or restored.
void pl_sha256_final(pl_sha256_ctx *ctx, uint8_t out[32]);
// Saved-context text of 74 fields; 0, or -1 when the buffer is too small.
int pl_sha256_get_ctx(const pl_sha256_ctx *ctx, char *buf, size_t size);
// 0, or -1 (context untouched) when the text is not exactly 74 fields or
// names an impossible buffered count.
int pl_sha256_set_ctx(pl_sha256_ctx *ctx, const char *text);
void pl_sha256_buf(const void *data, size_t len, uint8_t out[32]);
