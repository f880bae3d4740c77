// SM3 (GB/T 32905-2016) with a savable streaming context.
#pragma once
#include <cstddef>
#include <cstdint>

struct pl_sm3_ctx {
    uint32_t count[2];      // message length in bytes, low word first
    uint32_t state[8];
    uint8_t buffer[64];
};

void pl_sm3_init(pl_sm3_ctx *ctx);
void pl_sm3_update(pl_sm3_ctx *ctx, const void *data, size_t len);
// Writes 32 bytes; the context is spent until initialised or restored.
void pl_sm3_final(pl_sm3_ctx *ctx, uint8_t out[32]);
// Saved-context text of 74 fields; 0, or -1 when the buffer is too small.
int pl_sm3_get_ctx(const pl_sm3_ctx *ctx, char *buf, size_t size);
// 0, or -1 (context untouched) when the text is not exactly 74 fields.
int pl_sm3_set_ctx(pl_sm3_ctx *ctx, const char *text);
void pl_sm3_buf(const void *data, size_t len, uint8_t out[32]);
