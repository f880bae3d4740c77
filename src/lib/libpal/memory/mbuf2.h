// Block arena: fixed blocks handed out in order, each with three words for
// the caller's bookkeeping. Reset hands them out from the first again.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct mbuf2_block {
    uint8_t *buf;
    uintptr_t user[3];
};

struct mbuf2_ctx {
    int block_size;
    int max_idx;            // all_size / block_size, rounded down
    int alloc_idx;          // blocks handed out
    uint8_t *arena;         // page-aligned, ceil(all_size / block_size) blocks
    mbuf2_block *blocks;    // max_idx descriptors, in the same allocation as the record
};

mbuf2_ctx *mbuf2_init(int all_size, int block_size);
// The next block, or NULL (logged) when all are out.
mbuf2_block *mbuf2_get_block(mbuf2_ctx *ctx);
void mbuf2_reset(mbuf2_ctx *ctx);
void mbuf2_exit(mbuf2_ctx *ctx);
