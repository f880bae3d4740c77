// Order-independent fold of per-block digests (the "p" hash modes): each
// digest byte is added into a 32-bit sum of its position; the combined digest
// is the CRC-8 of every sum. Keeps the block digests of the current batch.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "libpal/env/mutex.h"

struct mem_add {
    int n;                  // digest size in bytes
    int r_count;            // capacity of block records (blocks per batch)
    uint32_t *sums;         // n sums
    uint8_t *records;       // r_count x n bytes (only when r_count > 0)
    char *hex;              // one digest as text, 2n + 1 bytes (only when r_count > 0)
    int hex_size;
    int sums_size;          // bytes of sums (4n)
    int now_r_count;        // digests added since the records were last reset
    uint64_t total;         // digests ever added
    pl_mutex_t mutex;       // guards sums, records and the counters
};

// text: saved sums to continue from, or NULL/empty. NULL when out of memory.
mem_add *mem_add_malloc(int n, int r_count, const char *text);
void mem_add_free(mem_add *ctx);
// Stores the digest as record r_idx and adds it into the sums; thread-safe.
void mem_add_buf(mem_add *ctx, const uint8_t *buf, int r_idx);
// Combined digest of n bytes; -1 when len < n.
int mem_add_get_sum(mem_add *ctx, uint8_t *out, int len);
uint64_t mem_add_count(mem_add *ctx);
// Sums as "%x" fields joined by commas; 0, or -1 (out empty) when out is too small.
int mem_add_get_sum_str(mem_add *ctx, char *out, int size);
// Restores the sums from such a text; -1 (sums unchanged) unless it has n fields.
int set_sum(mem_add *ctx, const char *text);
// Block digests 0 .. now_r_count-1 as hex joined by "|"; 0, or -1 (out empty)
// when out is too small.
int mem_add_get_record(mem_add *ctx, char *out, int size);
void mem_add_reset(mem_add *ctx);
void mem_add_reset_records(mem_add *ctx);
