// The engine's own sector cipher, switched on by QX_CRYPT_NAME: the copy
// stream is encrypted or decrypted as the data of the input at its offset.
#pragma once

#include <cstddef>
#include <cstdint>

struct dd_ctx;
struct bd_dev;

// Reads QX_CRYPT_NAME, QX_CRYPT_KEY and QX_CRYPT_ENC. 0 (also when off);
// a failure is a critical log line, which ends the process, or -1 after an
// error message when the copy's offsets differ.
int dd_crypt_init(dd_ctx *ctx);
// 0 unless the engine cipher would cipher a copy whose input and output
// byte offsets differ (printed as an error): -1 then.
int dd_crypt_check_offsets(const dd_ctx *ctx);
// In place at input offset offset (data unit offset / 512). No-op when off.
void dd_crypt_apply(dd_ctx *ctx, int64_t offset, void *buffer, size_t length);
// The bytes a read of dev gave, in the copy mode: only data read from the
// input passes the cipher, never the fill of an unreadable sector.
void dd_crypt_read(dd_ctx *ctx, const void *dev, int64_t offset, void *buffer, size_t length);
// Whether a read of dev at offset passes the engine cipher piece by piece
// (dd_crypt_read_each) rather than after the read.
bool dd_crypt_reads_in_pieces(const dd_ctx *ctx, const bd_dev *dev);
// bd_pread of dev into buffer in pieces, each ciphered while the next is
// read: what bd_pread answers, the bytes read already ciphered.
int64_t dd_crypt_read_each(dd_ctx *ctx, bd_dev *dev, int64_t offset, void *buffer, size_t length);
void dd_crypt_close(dd_ctx *ctx);
