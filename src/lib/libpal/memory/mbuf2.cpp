/*
 * Hands out fixed-size blocks in order from one aligned arena. mbuf2_reset takes them all back at
 * once; there is no single release and no locking.
 */
#include "libpal/memory/mbuf2.h"

#include "libpal/env/malloc.h"
#include "libpal/os/os_panic.h"

mbuf2_ctx *mbuf2_init(int all_size, int block_size)
{
    chk_assert(all_size>2, nullptr);
    chk_assert(block_size>0, nullptr);
    const int max_idx = all_size / block_size;
    // Rounded up while max_idx is rounded down: 10 bytes in blocks of 4 allocate 12 but hand out 2
    // blocks.
    const size_t nblocks = (static_cast<size_t>(all_size) + block_size - 1) / block_size;
    auto *ctx = static_cast<mbuf2_ctx *>(
        os_zalloc(sizeof(mbuf2_ctx) + sizeof(mbuf2_block) * static_cast<size_t>(max_idx)));
    if (!ctx)
        return nullptr;
    ctx->arena = static_cast<uint8_t *>(os_malloc_align(nblocks * block_size, 4096));
    if (!ctx->arena) {
        os_free(ctx);
        return nullptr;
    }
    ctx->block_size = block_size;
    ctx->max_idx = max_idx;
    // The descriptors follow the context in the same allocation, so one os_free releases both.
    ctx->blocks = reinterpret_cast<mbuf2_block *>(ctx + 1);
    return ctx;
}

mbuf2_block *mbuf2_get_block(mbuf2_ctx *ctx)
{
    chk_assert(ctx->alloc_idx<ctx->max_idx, nullptr);
    mbuf2_block *b = &ctx->blocks[ctx->alloc_idx];
    b->buf = ctx->arena + static_cast<size_t>(ctx->alloc_idx) * ctx->block_size;
    ctx->alloc_idx++;
    return b;
}

void mbuf2_reset(mbuf2_ctx *ctx)
{
    // Earlier blocks will be handed out again, so their users must be done with them.
    ctx->alloc_idx = 0;
}

void mbuf2_exit(mbuf2_ctx *ctx)
{
    if (!ctx)
        return;
    os_free_align(ctx->arena);
    os_free(ctx);
}
