// SHA-1 (FIPS 180-4) with a savable streaming context.
#pragma once
#include <cstddef>
#include <cstdint>

struct pl_sha1_ctx {
    uint32_t state[5];
    uint32_t count[2];      // message length in bits, low word first
    uint8_t buffer[64];
};

void pl_sha1_init(pl_sha1_ctx *ctx);
void pl_sha1_update(pl_sha1_ctx *ctx, const void *data, size_t len);
// Writes 20 bytes and clears the whole context.
void pl_sha1_final(pl_sha1_ctx *ctx, uint8_t out[20]);
// Saved-context text of 71 fields; 0, or -1 when the buffer is too small.
int pl_sha1_get_ctx(const pl_sha1_ctx *ctx, char *buf, size_t size);
// 0, or -1 (context untouched) when the text is not exactly 71 fields.
int pl_sha1_set_ctx(pl_sha1_ctx *ctx, const char *text);
void pl_sha1_buf(const void *data, size_t len, uint8_t out[20]);
