/*
 * Counts how often each of the 256 byte values occurs in ranges read from a file or through a
 * caller's read function. A context is opened once, fed range by range and closed; its counts add
 * up over the calls and can be saved as text and loaded again on opening. Blocks are counted by
 * pool tasks, by one worker thread fed through a batch buffer, or in the calling thread when that
 * buffer cannot be made. The first range sizes the shared buffers, and each call waits for its
 * queued blocks before the next one reuses them. Saved texts can also be turned into a table or
 * percentages.
 */
#include "libpal/tframe/file_bcount.h"

#include <errno.h>
#include <string.h>

#include <new>

#include "liblog/log2.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pcond.h"
#include "libpal/env/pl_env.h"
#include "libpal/hash/ctx_text.h"
#include "libpal/memory/mbuf.h"
#include "libpal/memory/mbuf2.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/thread_pool.h"

namespace {

// Block size of 2 MiB when the caller gives none. file_bcount_file steps by the same value, so one
// step there is one block.
constexpr uint32_t kDefaultBs = 0x200000;
// Limit for thread_pool_wait_idle at the end of a pooled call; exceeding it fails the call with
// VERR_TIMEOUT.
constexpr int kPoolTimeout = 120000;

// Default reader, for a handle that is an os_file. Its address also tells read_failed that errno
// describes the failure.
int64_t frame_os_file_read(void *handle, void *buf, uint32_t len, uint64_t offset)
{
    return os_file_pread(static_cast<os_file *>(handle), buf, len, offset);
}

void read_failed(file_bcount *ctx)
{
    if (ctx->read == frame_os_file_read) {
        const int eno = errno;
        ERRP_SET(ctx->errp, os_verr_get(eno), "read failed: %s", os_errno_last_str());
        return;
    }
    // A caller's own read function needs its own vperror. Opening does not check this, so a
    // missing one shows up only at the first failed read.
    pl_assert(ctx->vperror!=NULL);
    ctx->vperror(ctx->handle, ctx->errp);
}

// Fills one block; short reads of pipes and sockets are not the end of the
// data, a read of 0 bytes is. Gives the bytes read (0 at the end of the
// data), or -1.
int64_t read_piece(file_bcount *ctx, uint8_t *buf, uint32_t piece, uint64_t offset)
{
    uint32_t got = 0;
    while (got < piece) {
        // After a short read the rest is requested: for a piece of 4096 with 1000 bytes delivered,
        // the next call asks for 3096 at offset + 1000. The reader must not return more than it
        // was asked for, or got would pass the end of the block.
        int64_t n = ctx->read(ctx->handle, buf + got, piece - got, offset + got);
        if (n < 0) {
            read_failed(ctx);
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<uint32_t>(n);
    }
    return got;
}

void file_bcount_task(void *arg)
{
    auto *b = static_cast<mbuf2_block *>(arg);
    auto *ctx = reinterpret_cast<file_bcount *>(b->user[2]);
    // Each task counts into its own table and takes the mutex just for the 256 additions, so tasks
    // do not hold each other up while scanning their blocks.
    uint64_t local[256] = {};
    file_bcount_count(local, b->buf, static_cast<uint32_t>(b->user[0]));
    mutex_lock(ctx->mutex);
    for (int i = 0; i < 256; i++)
        ctx->counts[i] += local[i];
    mutex_unlock(ctx->mutex);
}

// The single consumer of the batch buffer. It adds to ctx->counts without a lock, as the mutex is
// created for pool mode alone; in this mode the calling thread counts nothing itself.
int file_bcount_thread(void *arg)
{
    auto *ctx = static_cast<file_bcount *>(arg);
    while (!ctx->stop.load(std::memory_order_acquire)) {
        int size = 0;
        uint8_t *p = mbuf_read_ref(ctx->batch, &size, 1);
        // Nothing to read yet; going round again checks the stop flag, which is how
        // file_bcount_close ends the thread.
        if (!p)
            continue;
        file_bcount_count(ctx->counts, p, static_cast<uint32_t>(size));
        // Released only after counting, so that the reading side cannot refill the block while it
        // is being scanned.
        mbuf_read_unref(ctx->batch);
    }
    return 0;
}

// Parses a state text of exactly 256 "%llx" fields.
bool parse_counts(const char *text, uint64_t counts[256])
{
    pl_hash_text::reader r(text, 256);
    if (!text || !*text || !r.ok())
        return false;
    // Reached only for a well-formed text, so a refused one leaves the caller's table untouched.
    for (int i = 0; i < 256; i++)
        counts[i] = r.u64();
    return true;
}

} // namespace

void file_bcount_count(uint64_t table[256], const uint8_t *data, uint32_t len)
{
    // Four sub-tables, so that runs of one byte value do not serialise on a
    // single counter; 32 bits each are enough for one block.
    uint32_t t[4][256];
    memset(t, 0, sizeof t);
    uint32_t i = 0;
    // Each round spreads 32 bytes evenly, 8 to a sub-table. With len 70, two rounds cover bytes 0
    // to 63 and the loop below counts the last 6.
    for (; i + 32 <= len; i += 32) {
        for (int k = 0; k < 32; k += 4) {
            t[0][data[i + k]]++;
            t[1][data[i + k + 1]]++;
            t[2][data[i + k + 2]]++;
            t[3][data[i + k + 3]]++;
        }
    }
    for (; i < len; i++)
        t[0][data[i]]++;
    for (int v = 0; v < 256; v++)
        table[v] += static_cast<uint64_t>(t[0][v]) + t[1][v] + t[2][v] + t[3][v];
}

file_bcount *file_bcount_open(const file_bcount_param *param, errp_t *errp)
{
    pl_assert(param!=NULL);
    // Zeroed memory lets file_bcount_close take a half-built context, which the failure paths
    // below depend on.
    auto *ctx = static_cast<file_bcount *>(os_zalloc(sizeof(file_bcount)));
    if (!ctx) {
        ERRP_SET(errp, VERR_MEMORY_ALLOCATION_FAILED, nullptr);
        return nullptr;
    }
    // The memory comes from os_zalloc, so no constructor has run; the atomic is built in place
    // here and destroyed by hand in file_bcount_close.
    new (&ctx->stop) std::atomic<uint8_t>(0);
    ctx->handle = param->handle;
    ctx->read = param->read ? param->read : frame_os_file_read;
    ctx->vperror = param->vperror;
    // The pointer is kept, and later file_bcount_cal calls report through it, so the caller's
    // record must outlive the context.
    ctx->errp = errp;
    ctx->bs = param->bs ? param->bs : kDefaultBs;
    ctx->use_pool = param->use_pool;
    if (ctx->use_pool) {
        thread_pool_param tp = {};
        tp.name = "bcount_thread_pool";
        tp.thread_words = param->thread_words;
        ctx->pool = thread_pool_init(&tp);
        if (!ctx->pool) {
            PAL_LOG(LOG2_ERR, "thread_pool_init failed\n");
            ERRP_SET(errp, VERR_MEMORY_ALLOCATION_FAILED, "thread_pool_init failed");
            file_bcount_close(ctx);
            return nullptr;
        }
        ctx->mutex = mutex_malloc();
        if (!ctx->mutex) {
            ERRP_SET(errp, VERR_MEMORY_ALLOCATION_FAILED, nullptr);
            file_bcount_close(ctx);
            return nullptr;
        }
    }
    uint64_t saved[256];
    // Counting resumes from the saved state when it parses and otherwise starts at zero; neither
    // case is reported as an error.
    if (param->state && parse_counts(param->state, saved))
        memcpy(ctx->counts, saved, sizeof saved);
    return ctx;
}

static int file_bcount_cal_thread_pool(file_bcount *ctx, uint64_t offset, uint32_t length)
{
    if (!ctx->arena) {
        // Rounds the range up to whole blocks: length 5000 with bs 4096 gives 8192. The sum is
        // taken in 64 bits because a large length plus bs could overflow 32, and the result must
        // fit the int that mbuf2_init takes.
        const uint64_t bytes = (static_cast<uint64_t>(length) + ctx->bs - 1) / ctx->bs * ctx->bs;
        if (bytes <= 2 || bytes > 0x7fffffffu ||
            !(ctx->arena = mbuf2_init(static_cast<int>(bytes), static_cast<int>(ctx->bs)))) {
            ERRP_SET(ctx->errp, VERR_MEMORY_ALLOCATION_FAILED, "byte count buffer of %u bytes", length);
            return -1;
        }
    }
    // The blocks can be reused because the previous call waited for the pool to go idle.
    mbuf2_reset(ctx->arena);
    const uint64_t end = offset + length, first = offset;
    int ret = 0;
    while (offset < end) {
        // The index is checked first, so a range needing more blocks than the arena holds becomes
        // an error.
        mbuf2_block *b = ctx->arena->alloc_idx < ctx->arena->max_idx ? mbuf2_get_block(ctx->arena) : nullptr;
        if (!b) {
            PAL_LOG(LOG2_ERR, "alloc_wait_wctx failed\n");
            ERRP_SET(ctx->errp, VERR_BUFFER_OVERFLOW, "byte count range of %u bytes is longer than the first",
                     length);
            ret = -1;
            break;
        }
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(ctx->bs, end - offset));
        int64_t n = read_piece(ctx, b->buf, piece, offset);
        if (n < 0) {
            ret = -1;
            break;
        }
        if (n == 0) {
            // The end of the data. Where a call starts there, it is an error;
            // after some blocks it ends the call, which hashed what there was.
            if (offset == first) {
                ERRP_SET(ctx->errp, VERR_END_OF_FILE, nullptr);
                ret = -1;
            }
            break;
        }
        // file_bcount_task reads the length from user[0] and the context from user[2], so both
        // must be set before the block is queued.
        b->user[0] = static_cast<uintptr_t>(n);
        b->user[2] = reinterpret_cast<uintptr_t>(ctx);
        // A block that is not counted would silently change the histogram.
        if (thead_ctx_create(ctx->pool, file_bcount_task, b) != 0) {
            ERRP_SET(ctx->errp, VERR_OUT_OF_RESOURCES, "cannot queue byte count task");
            ret = -1;
            break;
        }
        offset += static_cast<uint64_t>(n);
        // A block below full size is the last one: read_piece stops short only at the end of the
        // data, and a shorter piece is requested only at the end of the range.
        if (n < ctx->bs)
            break;
    }
    // Tasks already queued use the arena: wait for them even after a failure.
    if (thread_pool_wait_idle(ctx->pool, kPoolTimeout) != 0) {
        PAL_LOG(LOG2_ERR, "thread_pool_wait_idle timeout !!!");
        ERRP_SET(ctx->errp, VERR_TIMEOUT, nullptr);
        return -1;
    }
    // After a failure, blocks queued earlier are still in ctx->counts, so repeating the range on
    // the same context would count them twice.
    return ret;
}

static int file_bcount_cal_loop(file_bcount *ctx, uint64_t offset, uint32_t length)
{
    if (!ctx->batch && !ctx->plain) {
        const uint64_t bytes = (static_cast<uint64_t>(length) + ctx->bs - 1) / ctx->bs * ctx->bs;
        if (bytes > 2 && bytes <= 0x7fffffffu)
            ctx->batch = mbuf_init(static_cast<int>(bytes), static_cast<int>(ctx->bs));
        if (ctx->batch) {
            ctx->batch_bytes = static_cast<uint32_t>(bytes);
            ctx->thread = os_thread_init("bcount_cal", file_bcount_thread, ctx, 0);
            // The batch is dropped again, so a later call starts over instead of filling a buffer
            // that no thread empties.
            if (!ctx->thread) {
                mbuf_exit(ctx->batch);
                ctx->batch = nullptr;
                ERRP_SET(ctx->errp, VERR_OUT_OF_RESOURCES, "os_thread_init error: bcount_cal");
                return -1;
            }
        } else {
            PAL_LOG(LOG2_ERR, "mbuf_init(bs=%d) failed\n", static_cast<int>(bytes));
            // Without a batch buffer, one aligned block is reused for each read and counted in the
            // calling thread. This path has no limit on the range length.
            ctx->plain = static_cast<uint8_t *>(os_zalloc_align(ctx->bs, 4096));
            if (!ctx->plain) {
                ERRP_SET(ctx->errp, VERR_MEMORY_ALLOCATION_FAILED, nullptr);
                return -1;
            }
        }
    } else if (ctx->batch) {
        // The limit is the rounded size: a first range of 5000 with bs 4096 allows later ranges of
        // up to 8192.
        if (length > ctx->batch_bytes) {
            ERRP_SET(ctx->errp, VERR_BUFFER_OVERFLOW, "byte count range of %u bytes is longer than the first (%u)",
                     length, ctx->batch_bytes);
            return -1;
        }
        mbuf_reset(ctx->batch);
    }
    const uint64_t end = offset + length, first = offset;
    int ret = 0;
    while (offset < end) {
        // The final piece takes what is left: a range of 10000 with bs 4096 is read as 4096, 4096
        // and 1808.
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(ctx->bs, end - offset));
        uint8_t *buf = ctx->batch ? mbuf_alloc_ref(ctx->batch) : ctx->plain;
        if (!buf) {
            ERRP_SET(ctx->errp, VERR_GENERAL_FAILURE, "byte count batch buffer full");
            ret = -1;
            break;
        }
        int64_t n = read_piece(ctx, buf, piece, offset);
        if (n < 0) {
            ret = -1;
            break;
        }
        if (n == 0) {
            // The end of the data. Where a call starts there, it is an error;
            // after some blocks it ends the call, which hashed what there was.
            if (offset == first) {
                ERRP_SET(ctx->errp, VERR_END_OF_FILE, nullptr);
                ret = -1;
            }
            break;
        }
        if (ctx->batch)
            mbuf_alloc_unref(ctx->batch, static_cast<int>(n));
        else
            file_bcount_count(ctx->counts, buf, static_cast<uint32_t>(n));
        offset += static_cast<uint64_t>(n);
        if (n < ctx->bs)
            break;
    }
    if (ctx->batch) {
        // Waits for the worker to empty the buffer, after a failed read too, because the next call
        // resets it.
        while (!mbuf_read_empty(ctx->batch)) {
            if (ctx->stop.load(std::memory_order_acquire))
                return -1;
            pcond_wait(ctx->batch->space, 1);
        }
    }
    return ret;
}

int file_bcount_cal(file_bcount *ctx, uint64_t offset, uint32_t length)
{
    // An empty range succeeds without reading, and so never sizes the buffers, which the first
    // real range has to do.
    if (length == 0)
        return 0;
    return ctx->use_pool ? file_bcount_cal_thread_pool(ctx, offset, length)
                         : file_bcount_cal_loop(ctx, offset, length);
}

// Writes the comma-separated hex text that parse_counts reads back. A count takes at most 16
// digits and a comma, so 256 * 17 + 1 = 4353 bytes hold any state. Call it between file_bcount_cal
// calls, as the counts are read without a lock.
int file_bcount_get_ctx(file_bcount *ctx, char *buf, int size)
{
    if (!buf || size <= 0)
        return -1;
    buf[0] = 0;
    for (int i = 0; i < 256; i++) {
        if (strcat_printf(buf, static_cast<size_t>(size), "%llx,", static_cast<unsigned long long>(ctx->counts[i])) < 0) {
            // A cut-off state is never handed out: the buffer is emptied when a field does not
            // fit.
            buf[0] = 0;
            return -1;
        }
    }
    // Removes the comma after the last field. The text cannot be empty here, since 256 fields have
    // been written.
    buf[strlen(buf) - 1] = 0;
    return 0;
}

char *file_bcount_table(const uint64_t counts[256], uint64_t total)
{
    str_buf *b = str_buf_new();
    if (!b)
        return nullptr;
    bool ok = str_buf_printf(b, "Hex\tDec\tChr\tNo\t%%\n") >= 0;
    for (int v = 0; ok && v < 256; v++) {
        const double pct = total ? static_cast<double>(counts[v]) / static_cast<double>(total) * 100.0 : 0.0;
        // Value 65 with count 25 of 200 gives the columns 41, 65, A, 25 and 12.50%. Bytes outside
        // printable ASCII show as a dot, so a tab or newline value cannot break the rows.
        ok = str_buf_printf(b, "%02X\t%d\t%c\t%llu\t%0.2f%%\n", v, v, (v >= 32 && v <= 126) ? v : '.',
                            static_cast<unsigned long long>(counts[v]), pct) >= 0;
    }
    if (!ok) {
        str_buf_free(b);
        return nullptr;
    }
    return str_buf_detach(b);   // frees the record, hands over the text
}

// The total is the sum of the parsed counts, so the percentages relate to the bytes counted. Null
// means a malformed text or a table that could not be built.
char *file_bcount_report(const char *text)
{
    uint64_t counts[256];
    if (!parse_counts(text, counts))
        return nullptr;
    uint64_t total = 0;
    for (uint64_t c : counts)
        total += c;
    return file_bcount_table(counts, total);
}

// Percentages of the counts, then the smallest, the largest and the largest
// among values 1..255.
static void fill_pct(const file_bcount_stat_t *st, double pct[FILE_BCOUNT_PCT])
{
    double lo = 0, hi = 0, hi1 = 0;
    for (int v = 0; v < 256; v++) {
        pct[v] = st->total ? static_cast<double>(st->counts[v]) / static_cast<double>(st->total) * 100.0 : 0.0;
        if (v == 0 || pct[v] < lo)
            lo = pct[v];
        if (v == 0 || pct[v] > hi)
            hi = pct[v];
        // Starts at value 1, so a file full of zero bytes does not hide the next peak: with 90
        // zeros and 10 bytes of 65 in 100, hi is 90 and hi1 is 10.
        if (v >= 1 && (v == 1 || pct[v] > hi1))
            hi1 = pct[v];
    }
    // The three extra results follow the 256 percentages, so pct needs at least 259 entries.
    pct[256] = lo;
    pct[257] = hi;
    pct[258] = hi1;
}

int file_bcount_stat(const char *text, file_bcount_stat_t *st, double pct[FILE_BCOUNT_PCT])
{
    if (!parse_counts(text, st->counts))
        return -1;
    st->total = 0;
    for (uint64_t c : st->counts)
        st->total += c;
    fill_pct(st, pct);
    return 0;
}

int file_bcount_file(const char *path, uint32_t chunk, file_bcount_stat_t *st, double pct[FILE_BCOUNT_PCT])
{
    os_file *f = os_file_open(path, OS_FILE_READ);
    if (!f)
        return -1;
    const int64_t size = os_file_size(f);
    errp_t e = {};
    file_bcount_param p = {};
    p.handle = f;
    p.bs = chunk;
    // Pool mode stays off, so the counting goes through file_bcount_cal_loop. Errors land in the
    // local record, and the caller learns only of the -1.
    file_bcount *ctx = size >= 0 ? file_bcount_open(&p, &e) : nullptr;
    if (!ctx) {
        os_file_close(f);
        return -1;
    }
    const uint32_t step = chunk ? chunk : kDefaultBs;
    int ret = 0;
    // Each step is one block: 5 MiB with chunk 0 is read as 2, 2 and 1 MiB. No step is longer than
    // the first, so the buffer sized by the first call fits them all. An empty file skips the loop
    // and gives zero counts and percentages.
    for (uint64_t off = 0; off < static_cast<uint64_t>(size); off += step) {
        // A failed piece would make the statistics of part of the file.
        if (file_bcount_cal(ctx, off, static_cast<uint32_t>(std::min<uint64_t>(step, size - off))) != 0) {
            ret = -1;
            break;
        }
    }
    // Copied before file_bcount_close frees the context. The outputs are filled even after a
    // failed piece, so they count only when the result is 0.
    memcpy(st->counts, ctx->counts, sizeof st->counts);
    st->total = static_cast<uint64_t>(size);
    fill_pct(st, pct);
    file_bcount_close(ctx);
    os_file_close(f);
    return ret;
}

int file_bcount_close(file_bcount *ctx)
{
    if (!ctx)
        return 0;
    // Stop and join the workers before anything they use is freed.
    if (ctx->thread) {
        ctx->stop.store(1, std::memory_order_release);
        // Waits without a time limit, because the worker may still be scanning a block of the
        // batch buffer that is freed below.
        os_thread_wait(ctx->thread, -1, nullptr);
        os_thread_free(ctx->thread);
    }
    if (ctx->pool)
        thread_ctx_exit(ctx->pool);
    mbuf2_exit(ctx->arena);
    if (ctx->batch)
        mbuf_exit(ctx->batch);
    os_free_align(ctx->plain);
    mutex_free(ctx->mutex);
    // Matches the in-place construction in file_bcount_open, as os_free runs no destructor.
    ctx->stop.~atomic();
    os_free(ctx);
    return 0;
}
