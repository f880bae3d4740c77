// MD5 (RFC 1321) with a savable streaming context.
#pragma once
#include <cstddef>
#include <cstdint>

struct pl_md5_ctx {
    uint32_t state[4];
    uint32_t count[2];      // message length in bits, low word first
    uint8_t buffer[64];
};

void pl_md5_init(pl_md5_ctx *ctx);
void pl_md5_update(pl_md5_ctx *ctx, const void *data, size_t len);
// Writes 16 bytes and clears the whole context.
void pl_md5_final(pl_md5_ctx *ctx, uint8_t out[16]);
// Saved-context text of 70 fields; 0, or -1 when the buffer is too small.
int pl_md5_get_ctx(const pl_md5_ctx *ctx, char *buf, size_t size);
// 0, or -1 (context untouched) when the text is not exactly 70 fields.
int pl_md5_set_ctx(pl_md5_ctx *ctx, const char *text);
void pl_md5_buf(const void *data, size_t len, uint8_t out[16]);

// MD5 of a NUL-terminated text as 32 hex digits in out (33 bytes); an empty
// text gives an empty output. Returns out.
char *pl_md5_str(const char *text, char out[33]);
// Digest of a whole file read through the file-object layer; 0, or -1 when it
// cannot be opened or read (no digest then).
int pl_md5_file(const char *path, uint8_t out[16]);
int pl_md5_file_hex(const char *path, char out[33]);
// Whole-file digests; 0 or -1.
int pl_md5_file(const char *path, uint8_t out[16]);
int pl_md5_file_hex(const char *path, char out[33]);
