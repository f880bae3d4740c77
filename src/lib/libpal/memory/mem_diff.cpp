// Difference record.
#include "libpal/memory/mem_diff.h"

#include <string.h>

#include "libpal/os/os_panic.h"

namespace {

// A stored record that reaches the maximum still counts as found: a report
// of "no difference" after recording one would be a wrong verdict.
void mark_found(mem_diff *ctx) {
  // Only a clean or already found status is changed, so an earlier error or stop code is not
  // overwritten.
  if (ctx->status == 0 || ctx->status == MDIFF_FOUND) ctx->status = MDIFF_FOUND;
}

int cmp_bytes(mem_diff *ctx, uint64_t offset, const unsigned char *a, const unsigned char *b, size_t len) {
  for (size_t i = 0; i < len; i++) {
    if (a[i] == b[i]) continue;
    // Counted before the record is stored, so count includes the current difference when it is
    // tested against the maximum below.
    ctx->count++;
    if (!ctx->full) {
      mem_diff_byte *r = static_cast<mem_diff_byte *>(lbuf_slab_malloc(ctx->records));
      if (!r) {
        ctx->status = MDIFF_ERR_ALLOC;
        return -1;
      }
      r->offset = offset + i;
      r->a = a[i];
      r->b = b[i];
      mark_found(ctx);
    }
    // Tested after storing, so the record that reaches the maximum is kept: with a maximum of 3
    // the third difference is stored and the fourth only counted. A maximum of 0 still stores one.
    if (ctx->count >= ctx->max_count) {
      ctx->full = 1;
      if (ctx->flag & MDIFF_STOP) {
        ctx->status = MDIFF_STOPPED;
        return MDIFF_STOPPED;
      }
    }
  }
  return 0;
}

// Returns 0 even when differences were recorded; the verdict is in the status. A negative result
// means an error or a stop.
int cmp_common(mem_diff *ctx, uint64_t offset, const void *a, size_t len_a, const void *b, size_t len_b, bool scan) {
  // Unequal lengths are refused before any byte is compared, so count and end stay as they were.
  if (len_a != len_b) {
    ctx->status = MDIFF_ERR_LENGTH;
    return MDIFF_ERR_LENGTH;
  }
  // In block mode scan has no effect: one memcmp decides, and the whole range becomes one record.
  if (ctx->flag & MDIFF_BS_MODE) {
    if (memcmp(a, b, len_a) != 0) return mem_diff_add_bs(ctx, offset, len_a);
  } else if (scan || memcmp(a, b, len_a) != 0) {
    int r = cmp_bytes(ctx, offset, static_cast<const unsigned char *>(a), static_cast<const unsigned char *>(b), len_a);
    // On a stop or a failed allocation end is not advanced, so it still marks the last range that
    // was walked to its finish.
    if (r < 0) return r;
  }
  ctx->end = offset + len_a;
  return 0;
}

}  // namespace

extern "C" {

mem_diff *mem_diff_new(int flag, int max_count) {
  mem_diff *ctx = static_cast<mem_diff *>(os_zalloc(sizeof(mem_diff)));
  if (!ctx) return nullptr;
  ctx->flag = flag;
  // The sign is extended on purpose: -1 becomes 2^64 - 1, which in practice means no limit.
  ctx->max_count = (uint64_t)(int64_t)max_count;
  lbuf_param p = {};
  p.name = "mem_diff";
  // The item type is fixed here by the flag, so whoever walks the list must choose mem_diff_byte
  // or mem_diff_block by the same flag.
  p.item_size = (flag & MDIFF_BS_MODE) ? (int)sizeof(mem_diff_block) : (int)sizeof(mem_diff_byte);
  ctx->records = lbuf_init(&p);
  if (!ctx->records) {
    os_free(ctx);
    return nullptr;
  }
  return ctx;
}

int mem_diff_add_bs(mem_diff *ctx, uint64_t offset, uint64_t len) {
  pl_assert(ctx->flag & MDIFF_BS_MODE);
  ctx->count++;
  // Set before the early returns, so end covers this block even when the list is full or the
  // allocation fails.
  ctx->end = offset + len;
  if (ctx->full) return 0;
  mem_diff_block *r = static_cast<mem_diff_block *>(lbuf_slab_malloc(ctx->records));
  if (!r) {
    ctx->status = MDIFF_ERR_ALLOC;
    return -1;
  }
  r->offset = offset;
  // The record is already in the list at this point, so a stop loses nothing; the stopped status
  // then takes the place of the found one.
  if (ctx->count >= ctx->max_count) {
    ctx->full = 1;
    if (ctx->flag & MDIFF_STOP) {
      ctx->status = MDIFF_STOPPED;
      return MDIFF_STOPPED;
    }
  }
  mark_found(ctx);
  return 0;
}

int mem_diff_cmp(mem_diff *ctx, uint64_t offset, const void *a, size_t len_a, const void *b, size_t len_b) {
  return cmp_common(ctx, offset, a, len_a, b, len_b, false);
}

int mem_diff_cmp_scan(mem_diff *ctx, uint64_t offset, const void *a, size_t len_a, const void *b, size_t len_b) {
  return cmp_common(ctx, offset, a, len_a, b, len_b, true);
}

void mem_diff_set_status(mem_diff *ctx, int status) { ctx->status = status; }
int mem_diff_status(const mem_diff *ctx) { return ctx->status; }
lbuf *mem_diff_list(mem_diff *ctx) { return ctx->records; }
// Counts stored records only, so it falls behind mem_diff_count once the maximum has been reached.
uint64_t mem_diff_list_count(const mem_diff *ctx) { return lbuf_count(ctx->records); }
uint64_t mem_diff_count(const mem_diff *ctx) { return ctx->count; }
uint64_t mem_diff_end(const mem_diff *ctx) { return ctx->end; }

void mem_diff_free(mem_diff *ctx) {
  if (!ctx) return;
  lbuf_exit(ctx->records);
  os_free(ctx);
}

}  // extern "C"
