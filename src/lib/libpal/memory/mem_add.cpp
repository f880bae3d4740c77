/*
 * Folds fixed-length digests into 32-bit sums, one per byte position, so blocks finished in any
 * order give the same result. mem_add_buf does the folding under the mutex and also keeps the raw
 * digest as a row of the record table. The getters reduce the sums to a digest, or write the sums
 * or the rows as text. The sums text can be fed back through mem_add_malloc or set_sum to continue
 * an earlier run. The record count can be cleared without touching the sums, so one fold can span
 * several batches.
 */
#include "libpal/memory/mem_add.h"

#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/ctx_text.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"

mem_add *mem_add_malloc(int n, int r_count, const char *text)
{
    if (n <= 0 || r_count < 0)
        return nullptr;
    auto *ctx = static_cast<mem_add *>(os_zalloc(sizeof(mem_add)));
    if (!ctx)
        return nullptr;
    ctx->n = n;
    ctx->r_count = r_count;
    ctx->sums_size = 4 * n;
    ctx->sums = static_cast<uint32_t *>(os_zalloc(static_cast<size_t>(ctx->sums_size)));
    ctx->mutex = mutex_malloc();
    bool ok = ctx->sums && ctx->mutex;
    // With r_count 0 there is no record table, and the index assertion in mem_add_buf cannot hold,
    // so such a context only serves saved sums.
    if (ok && r_count > 0) {
        ctx->records = static_cast<uint8_t *>(os_calloc(static_cast<size_t>(r_count), static_cast<size_t>(n)));
        ctx->hex_size = 2 * n + 1;
        ctx->hex = static_cast<char *>(os_zalloc(static_cast<size_t>(ctx->hex_size)));
        ok = ctx->records && ctx->hex;
    }
    // The zeroed allocation leaves every field not obtained as NULL, so the normal free path also
    // handles a half-built context.
    if (!ok) {
        mem_add_free(ctx);
        return nullptr;
    }
    if (text && *text && set_sum(ctx, text) != 0)
        PAL_LOG(LOG2_ERR, "set_sum [%s] failed\n", text);
    return ctx;
}

void mem_add_free(mem_add *ctx)
{
    if (!ctx)
        return;
    mutex_free(ctx->mutex);
    os_free(ctx->records);
    os_free(ctx->hex);
    os_free(ctx->sums);
    os_free(ctx);
}

// Rows are addressed by r_idx but counted by now_r_count, so a batch must fill rows 0, 1, 2 and so
// on without gaps or repeats; otherwise mem_add_get_record prints the wrong rows.
void mem_add_buf(mem_add *ctx, const uint8_t *buf, int r_idx)
{
    pl_assert(buf != NULL);
    pl_assert(r_idx >= 0 && r_idx < ctx->r_count);
    mutex_lock(ctx->mutex);
    memcpy(ctx->records + static_cast<size_t>(r_idx) * ctx->n, buf, static_cast<size_t>(ctx->n));
    // Each position has its own 32-bit sum, so no carry reaches a neighbour: 0xff and 0x02 at one
    // position give 0x101. Unsigned addition wraps modulo 2^32 and stays independent of order.
    for (int i = 0; i < ctx->n; i++)
        ctx->sums[i] += buf[i];
    ctx->now_r_count++;
    ctx->total++;
    mutex_unlock(ctx->mutex);
}

int mem_add_get_sum(mem_add *ctx, uint8_t *out, int len)
{
    if (len < ctx->n)
        return -1;
    for (int i = 0; i < ctx->n; i++) {
        const uint32_t s = ctx->sums[i];
        // The sum is laid out low byte first by shifts, so the CRC is the same on hosts of either
        // byte order; 0x101 is hashed as 01 01 00 00.
        const uint8_t le[4] = {static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8),
                               static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 24)};
        out[i] = hash_crc8(le, 4, 0);
    }
    return 0;
}

uint64_t mem_add_count(mem_add *ctx)
{
    return ctx->total;
}

int mem_add_get_sum_str(mem_add *ctx, char *out, int size)
{
    if (!out || size <= 0)
        return -1;
    out[0] = 0;
    for (int i = 0; i < ctx->n; i++) {
        // A cut-off text would restore as a failed set_sum, i.e. from zero:
        // report it instead of saving it.
        if (strcat_printf(out, static_cast<size_t>(size), "%x,", ctx->sums[i]) < 0) {
            out[0] = 0;
            return -1;
        }
    }
    size_t len = strlen(out);
    // Drops the comma after the last field: "1a,ff," becomes "1a,ff".
    if (len)
        out[len - 1] = 0;
    return 0;
}

int set_sum(mem_add *ctx, const char *text)
{
    // The record count is cleared before the text is checked, so a rejected text still discards
    // the current batch's records.
    ctx->now_r_count = 0;
    pl_hash_text::reader r(text, static_cast<size_t>(ctx->n));
    if (!r.ok())
        return -1;
    for (int i = 0; i < ctx->n; i++)
        ctx->sums[i] = r.u32();
    return 0;
}

int mem_add_get_record(mem_add *ctx, char *out, int size)
{
    pl_assert(ctx->now_r_count <= ctx->r_count);
    if (!out || size <= 0)
        return -1;
    out[0] = 0;
    size_t len = 0;
    for (int r = 0; r < ctx->now_r_count; r++) {
        const uint8_t *d = ctx->records + static_cast<size_t>(r) * ctx->n;
        // Space is required for the digest, its bar and a NUL: with n = 16 the first record adds
        // 33 characters, so size must be at least 34.
        if (str_bin_encode_hex(d, ctx->n, ctx->hex, static_cast<size_t>(ctx->hex_size)) != 2 * ctx->n ||
            len + 2 * ctx->n + 1 >= static_cast<size_t>(size)) {
            PAL_LOG(LOG2_ERR, "record text needs more than %d bytes\n", size);
            out[0] = 0;
            return -1;
        }
        memcpy(out + len, ctx->hex, static_cast<size_t>(2 * ctx->n));
        len += static_cast<size_t>(2 * ctx->n);
        out[len++] = '|';
    }
    // Steps back over the last bar so that the NUL replaces it; with no records the text is empty.
    if (len)
        len--;
    out[len] = 0;
    return 0;
}

void mem_add_reset(mem_add *ctx)
{
    memset(ctx->sums, 0, static_cast<size_t>(ctx->sums_size));
    // total is left alone, so mem_add_count still includes digests added before the reset.
    ctx->now_r_count = 0;
}

void mem_add_reset_records(mem_add *ctx)
{
    ctx->now_r_count = 0;
}
