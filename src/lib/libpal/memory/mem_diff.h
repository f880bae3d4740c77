// Records where two equally long buffers differ, byte by byte (with both
// values) or block by block, up to a maximum number of records while still
// counting every difference. Backs the diff mode's report.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "libpal/memory/lbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MDIFF_STOP 0x1     // stop at the maximum
#define MDIFF_BS_MODE 0x4  // one record per differing block

// Status codes.
#define MDIFF_ERR_ALLOC (-1)
#define MDIFF_ERR_LENGTH (-2)  // the two lengths differ
#define MDIFF_FOUND (-3)       // at least one difference was recorded
#define MDIFF_STOPPED (-4)     // the maximum was reached with MDIFF_STOP

typedef struct mem_diff_byte {
  uint64_t offset;
  uint8_t a;  // byte of the first buffer
  uint8_t b;  // byte of the second buffer
} mem_diff_byte;

typedef struct mem_diff_block {
  uint64_t offset;
} mem_diff_block;

typedef struct mem_diff {
  int flag;
  uint64_t max_count;
  int full;        // maximum reached; from then on differences are only counted
  uint64_t count;  // every difference found, stored or not
  int status;
  uint64_t end;  // just past the last range compared
  lbuf *records;  // mem_diff_byte or mem_diff_block items, in the order found
} mem_diff;

mem_diff *mem_diff_new(int flag, int max_count);
int mem_diff_add_bs(mem_diff *ctx, uint64_t offset, uint64_t len);
// Compare a and b, the data at `offset` on two devices. _cmp first compares
// the whole buffers; _scan always walks the bytes.
int mem_diff_cmp(mem_diff *ctx, uint64_t offset, const void *a, size_t len_a, const void *b, size_t len_b);
int mem_diff_cmp_scan(mem_diff *ctx, uint64_t offset, const void *a, size_t len_a, const void *b, size_t len_b);
void mem_diff_set_status(mem_diff *ctx, int status);
int mem_diff_status(const mem_diff *ctx);
lbuf *mem_diff_list(mem_diff *ctx);
uint64_t mem_diff_list_count(const mem_diff *ctx);
uint64_t mem_diff_count(const mem_diff *ctx);
uint64_t mem_diff_end(const mem_diff *ctx);
void mem_diff_free(mem_diff *ctx);

#ifdef __cplusplus
}
#endif
