// Fill writer: writes a range with one byte value or with fresh random data,
// one buffer-sized piece at a time (the clear mode).
#pragma once

#include <stdint.h>

#include "libpal/comm/verrmsg.h"

struct os_file;

#define PWRITEX_RANDOM 256

// Bytes written, or negative.
typedef int64_t (*pwritex_write_fn)(void *target, const void *buf, uint32_t len, uint64_t offset);
// Fills the error record after a failed write through the write function.
typedef void (*pwritex_err_fn)(void *target, errp_t *errp);

struct pwritex {
    int fill;                 // 0..255 that byte; 256 random data
    void *target;             // a device, or an os_file when write is NULL
    uint8_t *buf;
    uint32_t len;             // piece size
    pwritex_write_fn write;   // NULL: os_file_pwrit
    pwritex_err_fn vperror;
    errp_t *errp;             // where failures go; NULL: own_err
    errp_t own_err;
    int filled;               // fill the whole buffer holds, -1 none
    uint8_t refill;           // the write function may change the buffer: fill every piece again
};

// 0, or -1 with the reason in the error record (-8 no memory, -2 a fill
// outside 0..256 or a length of 0).
int pwritex_init(pwritex *ctx, void *target, int fill, uint32_t length);
// Writes length bytes from offset; stops early after a short write. Bytes
// written, or -1.
int64_t pwritex_exec(pwritex *ctx, uint32_t length, uint64_t offset);
void pwritex_free(pwritex *ctx);
// One piece of length bytes at offset; the write's result.
int64_t pwritex_once(pwritex *ctx, void *target, int fill, uint32_t length, uint64_t offset);
