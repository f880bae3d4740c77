/*
 * Passes blocks from a writer to a reader through fixed slots, each used once per batch. The
 * writer takes a slot with mbuf_alloc_ref, fills it and commits it with mbuf_alloc_unref; the
 * reader gets it with mbuf_read_ref and gives it back with mbuf_read_unref. The mutex covers the
 * bookkeeping but not the block contents, which relies on one thread per side. mbuf_reset must
 * come between batches.
 */
#include "libpal/memory/mbuf.h"

#include <string.h>

#include "libpal/env/pcond.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_panic.h"

mbuf_ctx *mbuf_init(int all_size, int block_size)
{
    chk_assert(all_size>2, nullptr);
    chk_assert(block_size>0, nullptr);
    // 10 bytes in blocks of 4 give 2 slots; the last 2 bytes stay unused.
    const int max_queue_size = all_size / block_size;
    if (max_queue_size <= 0) {
        PAL_LOG(LOG2_ERR, "max_queue_size=%d <=0 error\n", max_queue_size);
        return nullptr;
    }
    // Zeroing also sets up an empty batch: counters at 0 and no short block.
    auto *ctx = static_cast<mbuf_ctx *>(os_zalloc(sizeof(mbuf_ctx)));
    if (!ctx)
        return nullptr;
    ctx->all_size = all_size;
    ctx->block_size = block_size;
    ctx->max_queue_size = max_queue_size;
    ctx->buf = static_cast<uint8_t *>(os_malloc_align(static_cast<size_t>(all_size), 4096));
    ctx->mutex = mutex_malloc();
    ctx->data = pcond_new();
    ctx->space = pcond_new();
    if (!ctx->buf || !ctx->mutex || !ctx->data || !ctx->space) {
        mbuf_exit(ctx);
        return nullptr;
    }
    return ctx;
}

int mbuf_exit(mbuf_ctx *h)
{
    chk_assert(h!=NULL, -1);
    pcond_free(h->data);
    pcond_free(h->space);
    mutex_free(h->mutex);
    os_free_align(h->buf);
    os_free(h);
    return 0;
}

// Neither side may still hold a slot: a late mbuf_read_unref would leave alloc_idx at -1 and skip
// the first block of the new batch.
void mbuf_reset(mbuf_ctx *ctx)
{
    mutex_lock(ctx->mutex);
    ctx->read_count = 0;
    ctx->write_count = 0;
    ctx->alloc_idx = 0;
    ctx->short_block = nullptr;
    ctx->short_size = 0;
    mutex_unlock(ctx->mutex);
    pcond_reset(ctx->data);
    pcond_reset(ctx->space);
}

uint8_t *mbuf_alloc_ref(mbuf_ctx *ctx)
{
    mutex_lock(ctx->mutex);
    uint8_t *p = nullptr;
    // Released slots are not reused within a batch: after 4 writes and 3 reads on 4 slots
    // alloc_idx is 1, yet write_count refuses a fifth. Nothing is reserved, so a second call
    // before the commit returns the same slot.
    if (ctx->alloc_idx < ctx->max_queue_size && ctx->write_count < ctx->max_queue_size)
        p = ctx->buf + static_cast<size_t>(ctx->write_count) * ctx->block_size;
    mutex_unlock(ctx->mutex);
    return p;
}

void mbuf_alloc_unref(mbuf_ctx *ctx, int size)
{
    chk_assert(size>0 && size<=ctx->block_size, );
    mutex_lock(ctx->mutex);
    if (size < ctx->block_size) {
        // Must precede the increment, while write_count still names the slot just filled.
        ctx->short_block = ctx->buf + static_cast<size_t>(ctx->write_count) * ctx->block_size;
        ctx->short_size = size;
    }
    ctx->alloc_idx++;
    ctx->write_count++;
    mutex_unlock(ctx->mutex);
    pcond_signal(ctx->data);
}

int mbuf_write(mbuf_ctx *ctx, const void *block, int size)
{
    chk_assert(block!=NULL, -1);
    chk_assert(size>0 && size<=ctx->block_size, -1);
    uint8_t *p = mbuf_alloc_ref(ctx);
    if (!p)
        return -1;
    memcpy(p, block, static_cast<size_t>(size));
    // Committing after the copy keeps the reader from seeing a half-written block.
    mbuf_alloc_unref(ctx, size);
    return 0;
}

int mbuf_is_full(mbuf_ctx *ctx)
{
    mutex_lock(ctx->mutex);
    // Counts unreleased blocks only; the end of the batch is tested in mbuf_alloc_ref.
    int full = ctx->alloc_idx + 1 > ctx->max_queue_size;
    mutex_unlock(ctx->mutex);
    return full;
}

int mbuf_write_wait(mbuf_ctx *ctx, const void *block, int size, int timeout_ms)
{
    // A wake-up is no proof of space, so the state is checked again; a full buffer can cost two
    // waits of timeout_ms.
    for (int i = 0; i < 2 && mbuf_is_full(ctx); i++)
        pcond_wait(ctx->space, timeout_ms);
    if (mbuf_is_full(ctx))
        return -1;
    return mbuf_write(ctx, block, size);
}

int mbuf_read_empty(mbuf_ctx *ctx)
{
    mutex_lock(ctx->mutex);
    int empty = ctx->read_count >= ctx->write_count;
    mutex_unlock(ctx->mutex);
    return empty;
}

int mbuf_read_empty_wait(mbuf_ctx *ctx, int timeout_ms)
{
    // The data event counts several commits as one signal: look before
    // sleeping, or every block after the first waits out the time-out.
    if (!mbuf_read_empty(ctx))
        return 0;
    pcond_wait(ctx->data, timeout_ms);
    return mbuf_read_empty(ctx);
}

// Does not advance: repeated calls give the same block until mbuf_read_unref. With no block, size
// is left unwritten.
uint8_t *mbuf_read_peek(mbuf_ctx *ctx, int *size)
{
    mutex_lock(ctx->mutex);
    uint8_t *p = nullptr;
    if (ctx->read_count < ctx->write_count) {
        p = ctx->buf + static_cast<size_t>(ctx->read_count) * ctx->block_size;
        if (size)
            *size = (p == ctx->short_block) ? ctx->short_size : ctx->block_size;
    }
    mutex_unlock(ctx->mutex);
    return p;
}

uint8_t *mbuf_read_ref(mbuf_ctx *ctx, int *size, int timeout_ms)
{
    if (mbuf_read_empty_wait(ctx, timeout_ms))
        return nullptr;
    return mbuf_read_peek(ctx, size);
}

void mbuf_read_unref(mbuf_ctx *ctx)
{
    mutex_lock(ctx->mutex);
    ctx->alloc_idx--;
    ctx->read_count++;
    mutex_unlock(ctx->mutex);
    pcond_signal(ctx->space);
}

int mbuf_read_wait(mbuf_ctx *h, void *buf, int len, int timeout_ms)
{
    mbuf_ctx *ctx = h;
    chk_assert(h!=NULL, -1);
    chk_assert(buf!=NULL, -1);
    // The size of the next block is not known yet, so buf must have room for a full one.
    chk_assert(len>=ctx->block_size, -1);
    void *out = buf;
    int size = 0;
    uint8_t *p = mbuf_read_ref(ctx, &size, timeout_ms);
    // 0 says that no block came in time; it does not mark the end of the batch.
    if (!p)
        return 0;
    memcpy(out, p, static_cast<size_t>(size));
    mbuf_read_unref(ctx);
    return size;
}
