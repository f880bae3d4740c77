// Batch buffer: one reader thread fills it block by block while one hashing
// (or counting) thread drains it. Filled once per batch from its start, not
// as a ring; a block shorter than block_size marks the end of the batch.
#pragma once

#include <stdint.h>

#include "libpal/env/mutex.h"

struct pcond;

struct mbuf_ctx {
    int all_size;
    int block_size;
    int alloc_idx;          // blocks written and not yet released by the reader
    int max_queue_size;     // all_size / block_size, rounded down
    uint8_t *buf;           // all_size bytes, page-aligned
    uint8_t *short_block;   // the one block of the batch shorter than block_size
    int short_size;
    int read_count;
    int write_count;
    pl_mutex_t mutex;
    pcond *data;
    pcond *space;
};

mbuf_ctx *mbuf_init(int all_size, int block_size);
int mbuf_exit(mbuf_ctx *h);
void mbuf_reset(mbuf_ctx *ctx);
// Writer side.
uint8_t *mbuf_alloc_ref(mbuf_ctx *ctx);
void mbuf_alloc_unref(mbuf_ctx *ctx, int size);
int mbuf_write(mbuf_ctx *ctx, const void *block, int size);
int mbuf_is_full(mbuf_ctx *ctx);
int mbuf_write_wait(mbuf_ctx *ctx, const void *block, int size, int timeout_ms);
// Reader side.
int mbuf_read_empty(mbuf_ctx *ctx);
int mbuf_read_empty_wait(mbuf_ctx *ctx, int timeout_ms);
uint8_t *mbuf_read_peek(mbuf_ctx *ctx, int *size);
uint8_t *mbuf_read_ref(mbuf_ctx *ctx, int *size, int timeout_ms);
void mbuf_read_unref(mbuf_ctx *ctx);
int mbuf_read_wait(mbuf_ctx *ctx, void *out, int len, int timeout_ms);
