/*
 * Writes a byte range from one 4096-aligned buffer, through the caller's write function or,
 * without one, to an os_file. pwritex_init allocates the buffer and pwritex_exec cuts the range
 * into pieces of at most that size, while pwritex_once issues a single write and can allocate or
 * enlarge the buffer itself. The shared field filled records which byte the whole buffer holds, so
 * a constant fill is reused from piece to piece; random data, or a set refill flag, is prepared
 * again before each write.
 */
#include "libpal/tframe/pwritex.h"

#include <errno.h>
#include <string.h>

#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/random.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_panic.h"

namespace {

errp_t *err_of(pwritex *ctx) { return ctx->errp ? ctx->errp : &ctx->own_err; }

bool fill_valid(int fill) { return fill >= 0 && fill <= PWRITEX_RANDOM; }

void fill_buf(pwritex *ctx, uint32_t n) {
    if (ctx->fill == PWRITEX_RANDOM) {
        memory_random(ctx->buf, n);
        // Random bytes match no constant fill, so -1 makes a later switch to a byte value fill the
        // buffer again.
        ctx->filled = -1;
    } else {
        // The whole buffer, so a later, longer piece finds it filled too.
        memset(ctx->buf, ctx->fill, ctx->len);
        ctx->filled = ctx->fill;
    }
}

int64_t write_piece(pwritex *ctx, uint32_t n, uint64_t offset) {
    if (ctx->write) {
        int64_t w = ctx->write(ctx->target, ctx->buf, n, offset);
        if (w < 0) {
            // A caller that sets write must set vperror too, since it is the only source of the
            // error text on this path.
            pl_assert(ctx->vperror!=NULL);
            ctx->vperror(ctx->target, err_of(ctx));
            return -1;
        }
        return w;
    }
    ssize_t w = os_file_pwrit(static_cast<os_file *>(ctx->target), ctx->buf, n, offset);
    if (w < 0) {
        // Saved first, because the calls that follow may change errno.
        int eno = errno;
        ERRP_SET(err_of(ctx), os_verr_get(eno), "pwrite at offset=%llu failed: %s", (unsigned long long)offset,
                 os_errno_last_str());
        return -1;
    }
    return w;
}

}  // namespace

// buf is read before anything sets it, so a context must be zeroed before its first init.
int pwritex_init(pwritex *ctx, void *target, int fill, uint32_t length) {
    os_free_align(ctx->buf);
    ctx->buf = nullptr;
    ctx->len = 0;
    ctx->filled = -1;
    // A fill outside 0..256 would leave the buffer unfilled, and whatever
    // the heap held would reach the disk.
    if (!fill_valid(fill) || length == 0) {
        ERRP_SET(err_of(ctx), VERR_INVALID_PARAMETER, "fill=%d len=%u invalid: fill must be 0..256, len above 0",
                 fill, length);
        return -1;
    }
    ctx->buf = static_cast<uint8_t *>(os_malloc_align(length, 4096));
    if (!ctx->buf) {
        ERRP_SET(err_of(ctx), VERR_MEMORY_ALLOCATION_FAILED, "Memory allocation failed.");
        return -1;
    }
    ctx->target = target;
    ctx->fill = fill;
    ctx->len = length;
    // Random data waits for pwritex_exec, which draws it for each piece.
    if (fill != PWRITEX_RANDOM) fill_buf(ctx, length);
    return 0;
}

int64_t pwritex_exec(pwritex *ctx, uint32_t length, uint64_t offset) {
    if (!ctx->buf || ctx->len == 0 || !fill_valid(ctx->fill)) {
        ERRP_SET(err_of(ctx), VERR_INVALID_PARAMETER, "fill writer not prepared");
        return -1;
    }
    uint64_t end = offset + length;
    int64_t total = 0;
    while (offset < end) {
        // With len 4096 and length 10000 the pieces are 4096, 4096 and 1808.
        uint32_t piece = end - offset < ctx->len ? (uint32_t)(end - offset) : ctx->len;
        if (ctx->fill == PWRITEX_RANDOM || ctx->refill || ctx->filled != ctx->fill) fill_buf(ctx, piece);
        int64_t w = write_piece(ctx, piece, offset);
        // The bytes already written by earlier pieces are not reported on failure.
        if (w < 0) return -1;
        if (ctx->refill) ctx->filled = -1;
        total += w;
        offset += (uint64_t)w;
        if ((uint64_t)w < piece) break;
    }
    return total;
}

void pwritex_free(pwritex *ctx) {
    os_free_align(ctx->buf);
    ctx->buf = nullptr;
    ctx->len = 0;
    ctx->filled = -1;
}

int64_t pwritex_once(pwritex *ctx, void *target, int fill, uint32_t length, uint64_t offset) {
    if (!fill_valid(fill) || length == 0) {
        ERRP_SET(err_of(ctx), VERR_INVALID_PARAMETER, "fill=%d len=%u invalid: fill must be 0..256, len above 0",
                 fill, length);
        return -1;
    }
    // The buffer only grows: a shorter length reuses it and writes its first bytes.
    if (!ctx->buf || ctx->len < length) {
        os_free_align(ctx->buf);
        ctx->buf = static_cast<uint8_t *>(os_zalloc_align(length, 4096));
        ctx->len = ctx->buf ? length : 0;
        // Zeroed memory already holds fill 0, so that fill goes out without another memset.
        ctx->filled = 0;
        if (!ctx->buf) {
            ERRP_SET(err_of(ctx), VERR_MEMORY_ALLOCATION_FAILED, "Memory allocation failed.");
            return -1;
        }
    }
    ctx->target = target;
    ctx->fill = fill;
    if (fill == PWRITEX_RANDOM || ctx->refill || ctx->filled != fill) fill_buf(ctx, length);
    int64_t w = write_piece(ctx, length, offset);
    if (ctx->refill) ctx->filled = -1;
    return w;
}
