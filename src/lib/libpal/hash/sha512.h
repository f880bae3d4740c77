// SHA-512 (FIPS 180-4) with a savable streaming context.
#pragma once
#include <cstddef>
#include <cstdint>

struct pl_sha512_ctx {
    uint64_t state[8];
    uint64_t count[2];      // message length in bits, low 64 bits first
    uint8_t buffer[128];
};

void pl_sha512_init(pl_sha512_ctx *ctx);
void pl_sha512_update(pl_sha512_ctx *ctx, const void *data, size_t len);
// Writes 64 bytes; the context is spent until initialised or restored.
void pl_sha512_final(pl_sha512_ctx *ctx, uint8_t out[64]);
// Saved-context text of 138 fields; 0, or -1 when the buffer is too small.
int pl_sha512_get_ctx(const pl_sha512_ctx *ctx, char *buf, size_t size);
// 0, or -1 (context untouched) when the text is not exactly 138 fields.
int pl_sha512_set_ctx(pl_sha512_ctx *ctx, const char *text);
void pl_sha512_buf(const void *data, size_t len, uint8_t out[64]);
