#include "libpal/tframe/file_hash.h"

#include <string.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "libpal/os/os_thread.h"
#include "libpal/env/pcond.h"
#include "libpal/string/str_vector.h"
#include "liblog/log2.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_env.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh.h"
#include "libpal/memory/mbuf.h"
#include "libpal/memory/mbuf2.h"
#include "libpal/memory/mem_add.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/thread_pool.h"

namespace {

constexpr uint32_t kDefaultReadAhead = 0x200000;
constexpr uint32_t kDefaultTimeout = 120000;
constexpr int kStateLine = 4096;
constexpr uint32_t kDirectRead = 256 * 1024;
// Bytes read ahead of in-order digests: well inside the last-level cache.
constexpr uint32_t kReadWindow = 16 << 20;
// Parallel reads hold a block per pool thread (or a ring of blocks): larger
// blocks are read in order on one thread.
constexpr uint32_t kMtMaxBlock = 4 << 20;

// The walk order: whole-stream digests first, then the per-block ones.
struct alg_info {
    uint32_t bit;
    const char *name;
    int size;
};
const alg_info kAlgs[12] = {
    {FILE_HASH_MD5, "md5", 16},       {FILE_HASH_SHA1, "sha1", 20},     {FILE_HASH_SHA256, "sha256", 32},
    {FILE_HASH_SHA512, "sha512", 64}, {FILE_HASH_SM3, "sm3", 32},       {FILE_HASH_XXH3, "xxh3", 16},
    {FILE_HASH_PMD5, "pmd5", 16},     {FILE_HASH_PSHA1, "psha1", 20},   {FILE_HASH_PSHA256, "psha256", 32},
    {FILE_HASH_PSHA512, "psha512", 64}, {FILE_HASH_PSM3, "psm3", 32},   {FILE_HASH_PXXH3, "pxxh3", 16},
};
constexpr uint32_t kWholeBits = FILE_HASH_MD5 | FILE_HASH_SHA1 | FILE_HASH_SHA256 | FILE_HASH_SHA512 |
                                FILE_HASH_SM3 | FILE_HASH_XXH3;

mem_add *&acc_of(file_hash *ctx, uint32_t bit)
{
    switch (bit) {
    case FILE_HASH_PMD5: return ctx->p_md5;
    case FILE_HASH_PSHA1: return ctx->p_sha1;
    case FILE_HASH_PSHA256: return ctx->p_sha256;
    case FILE_HASH_PSHA512: return ctx->p_sha512;
    case FILE_HASH_PSM3: return ctx->p_sm3;
    default: return ctx->p_xxh3;
    }
}

int64_t frame_os_file_read(void *handle, void *buf, uint32_t len, uint64_t offset)
{
    return os_file_pread(static_cast<os_file *>(handle), buf, len, offset);
}

// Records why a read failed.
void read_failed(file_hash *ctx)
{
    if (ctx->read == frame_os_file_read || ctx->read_mt) {
        int eno = errno;
        ERRP_SET(ctx->errp, os_verr_get(eno), "read failed: %s", os_errno_last_str());
        return;
    }
    pl_assert(ctx->vperror!=NULL);
    ctx->vperror(ctx->handle, ctx->errp);
}

// Fills one block from the reader. Short reads of pipes and sockets are not
// the end of the data: only a read of 0 bytes is. Gives the bytes read (0 at
// the end of the data), or -1.
int64_t read_piece(file_hash *ctx, uint8_t *buf, uint32_t piece, uint64_t offset)
{
    uint32_t got = 0;
    while (got < piece) {
        int64_t n = file_reader_pread(ctx->reader, buf + got, piece - got, offset + got);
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

void one_shot(uint32_t bit, const uint8_t *data, size_t len, uint8_t *out)
{
    switch (bit) {
    case FILE_HASH_PMD5: pl_md5_buf(data, len, out); break;
    case FILE_HASH_PSHA1: pl_sha1_buf(data, len, out); break;
    case FILE_HASH_PSHA256: pl_sha256_buf(data, len, out); break;
    case FILE_HASH_PSHA512: pl_sha512_buf(data, len, out); break;
    case FILE_HASH_PSM3: pl_sm3_buf(data, len, out); break;
    default: pl_xxh3_128_buf(data, len, out); break;
    }
}

} // namespace

namespace {

// A buffer of huge pages where the system gives them: tens of thousands of
// page faults on fresh memory would cost as much as the reads.
struct huge_buf {
    void *map = nullptr;
    size_t map_len = 0;
    uint8_t *base = nullptr;
    size_t len = 0;

    bool make(size_t want)
    {
        // Below one huge page, plain pages: a huge one would be cleared whole.
        constexpr size_t kHuge = 2 << 20;
        const bool huge = want >= kHuge / 2;
        const size_t n = huge ? (want + 2 * kHuge - 1) & ~(kHuge - 1) : (want + 4095) & ~size_t(4095);
        void *m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return false;
        uintptr_t at = reinterpret_cast<uintptr_t>(m);
        if (huge) {
            at = (at + kHuge - 1) & ~(uintptr_t)(kHuge - 1);
            madvise(reinterpret_cast<void *>(at), n - (at - reinterpret_cast<uintptr_t>(m)), MADV_HUGEPAGE);
        }
        drop();
        map = m;
        map_len = n;
        base = reinterpret_cast<uint8_t *>(at);
        len = want;
        return true;
    }
    void drop()
    {
        if (map)
            munmap(map, map_len);
        map = nullptr;
        base = nullptr;
        map_len = len = 0;
    }
    ~huge_buf() { drop(); }
};

// A reader that digests its own block needs the block only until then: one
// buffer per pool thread, kept for the thread's life.
uint8_t *thread_block(size_t len)
{
    thread_local huge_buf buf;
    if (buf.len < len && !buf.make(len))
        return nullptr;
    return buf.base;
}

} // namespace

struct file_hash_set;

// One block read on the pool: where, how much, and what came back.
struct file_hash_slot {
    file_hash *ctx;
    file_hash_set *set;
    uint8_t *buf;
    uint64_t offset;
    uint32_t piece;
    int64_t got;        // bytes read, or -1
    int eno;            // errno of a failed read
    bool done;          // guarded by the mutex of file_hash_mt
    uint8_t dig[6][64]; // per-block digests, made beside the read when only "p" digests are asked
};

// The blocks of one call's range: the call being served, or the next one
// read ahead while the caller works on the last result.
struct file_hash_set {
    file_hash_slot *slots = nullptr;
    huge_buf ring;              // in-order digests: ring of window + 1 blocks
    uint64_t offset = 0, end = 0;
    uint32_t blocks = 0;        // of the range
    uint32_t queued = 0;        // blocks handed to the pool
    uint32_t done = 0;          // of them, finished (guarded by the mutex)
    bool active = false;
};

struct file_hash_mt {
    std::mutex m;
    std::condition_variable cv;
    file_hash_set set[2];
    int cur = 0;            // the set the next call should find its range in
    uint32_t count = 0;     // blocks of a call
    uint32_t window = 0;    // in-order digests: blocks read ahead at most
    bool broken = false;    // a wait timed out: tasks may still use the buffers
    std::atomic<bool> abandoned{false}; // the close gave up on them: queued reads are skipped
};

namespace {

void mt_read_task(void *arg)
{
    auto *s = static_cast<file_hash_slot *>(arg);
    file_hash *ctx = s->ctx;
    uint32_t got = 0;
    int64_t res = 0;
    // Left behind by the close: the device may be gone. A plain load, so
    // that every read does not take the frame's lock one more time.
    if (ctx->mt->abandoned.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lk(ctx->mt->m);
        s->got = -1;
        s->done = true;
        s->set->done++;
        return;
    }
    if (!s->buf && !(s->buf = thread_block(ctx->hash_bs))) {
        s->eno = ENOMEM;
        res = -1;
    }
    while (res == 0 && got < s->piece) {
        int64_t n = ctx->read(ctx->handle, s->buf + got, s->piece - got, s->offset + got);
        if (n < 0) {
            s->eno = errno ? errno : EIO;
            res = -1;
            break;
        }
        if (n == 0)
            break;
        got += static_cast<uint32_t>(n);
    }
    if (res == 0) {
        res = got;
        if (ctx->parallel && got > 0)
            for (int i = 6; i < 12; i++)
                if (acc_of(ctx, kAlgs[i].bit))
                    one_shot(kAlgs[i].bit, s->buf, got, s->dig[i - 6]);
    }
    // Notified under the lock: once the waiter sees the count, nothing of
    // this task touches the frame any more.
    std::lock_guard<std::mutex> lk(ctx->mt->m);
    s->got = res;
    s->done = true;
    s->set->done++;
    ctx->mt->cv.notify_all();
}

using mt_clock = std::chrono::steady_clock;

bool mt_timed_out(file_hash *ctx)
{
    ctx->mt->broken = true;
    ERRP_SET(ctx->errp, VERR_TIMEOUT, "hash reads did not finish within %u ms", ctx->timeout_ms);
    return false;
}

// Waits for one slot until the deadline; false (and the error) when it passed.
bool mt_wait_slot(file_hash *ctx, file_hash_slot *s, mt_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lk(ctx->mt->m);
    return ctx->mt->cv.wait_until(lk, deadline, [s] { return s->done; }) || mt_timed_out(ctx);
}

// Waits until no read of the set runs, then leaves it unused.
bool mt_drain(file_hash *ctx, file_hash_set *set, mt_clock::time_point deadline)
{
    {
        std::unique_lock<std::mutex> lk(ctx->mt->m);
        if (!ctx->mt->cv.wait_until(lk, deadline, [set] { return set->done == set->queued; }))
            return mt_timed_out(ctx);
    }
    set->active = false;
    return true;
}

// Starts a set on a range; its buffer is made on first use.
bool mt_start(file_hash *ctx, file_hash_set *set, uint64_t offset, uint64_t end)
{
    if (!ctx->parallel && !set->ring.base &&
        !set->ring.make(static_cast<size_t>(ctx->mt->window + 1) * ctx->hash_bs))
        return false;
    set->offset = offset;
    set->end = end;
    set->blocks = static_cast<uint32_t>(
        std::min<uint64_t>((end - offset + ctx->hash_bs - 1) / ctx->hash_bs, ctx->mt->count));
    set->queued = set->done = 0;
    set->active = true;
    return true;
}

// Hands the set's next block to the pool; false (and the error) when it cannot.
bool mt_queue(file_hash *ctx, file_hash_set *set)
{
    file_hash_slot &s = set->slots[set->queued];
    const uint64_t at = set->offset + static_cast<uint64_t>(set->queued) * ctx->hash_bs;
    s.ctx = ctx;
    s.set = set;
    // At most window blocks are in flight past the one being digested, so
    // a ring of window + 1 never hands out a buffer still in use.
    s.buf = ctx->parallel ? nullptr
                          : set->ring.base + static_cast<size_t>(set->queued % (ctx->mt->window + 1)) * ctx->hash_bs;
    s.offset = at;
    s.piece = static_cast<uint32_t>(std::min<uint64_t>(ctx->hash_bs, set->end - at));
    s.got = 0;
    s.eno = 0;
    s.done = false;
    if (thead_ctx_create(ctx->pool, mt_read_task, &s) != 0) {
        ERRP_SET(ctx->errp, VERR_OUT_OF_RESOURCES, "cannot queue hash read at offset %llu",
                 static_cast<unsigned long long>(at));
        return false;
    }
    set->queued++;
    return true;
}

} // namespace

// ---- read-ahead reader ----

file_reader *file_reader_new(const file_reader_param *param)
{
    auto *r = static_cast<file_reader *>(os_zalloc(sizeof(file_reader)));
    if (!r)
        return nullptr;
    r->ra_size = param->ra_size ? param->ra_size : kDefaultReadAhead;
    r->buf = static_cast<uint8_t *>(os_malloc_align(r->ra_size, 4096));
    if (!r->buf) {
        os_free(r);
        return nullptr;
    }
    r->end_limit = param->end_limit;
    r->handle = param->handle;
    r->read = param->read;
    return r;
}

int64_t file_reader_pread(file_reader *r, void *buf, uint32_t len, uint64_t offset)
{
    auto *out = static_cast<uint8_t *>(buf);
    // Large reads go straight into the caller's block: copying them through
    // the read-ahead buffer costs more than the call it would save.
    const bool continues = r->valid && r->start + r->consumed == offset;
    if (len >= r->ra_size || (len >= kDirectRead && !continues)) {
        r->valid = r->consumed = 0;
        return r->read(r->handle, buf, len, offset);
    }
    uint32_t done = 0;
    if (r->valid) {
        if (r->start + r->consumed == offset) {
            uint32_t n = std::min(r->valid - r->consumed, len);
            memcpy(out, r->buf + r->consumed, n);
            r->consumed += n;
            if (r->consumed >= r->valid)
                r->valid = r->consumed = 0;
            done = n;
            if (done == len)
                return len;
            offset += n;
        } else {
            r->valid = r->consumed = 0;
        }
    }
    uint64_t want = r->ra_size;
    if (r->end_limit)
        want = offset >= r->end_limit ? 0 : std::min<uint64_t>(want, r->end_limit - offset);
    if (want == 0)
        return done;
    int64_t n = r->read(r->handle, r->buf, static_cast<uint32_t>(want), offset);
    if (n < 0)
        return -1;
    const uint32_t remaining = len - done;
    const uint32_t copy = static_cast<uint32_t>(std::min<int64_t>(n, remaining));
    memcpy(out + done, r->buf, copy);
    r->start = offset;
    r->consumed = copy;
    r->valid = (n == remaining || copy == n) ? 0 : static_cast<uint32_t>(n);
    return done + copy;
}

void file_reader_reset(file_reader *r)
{
    r->valid = r->consumed = 0;
}

void file_reader_free(file_reader *r)
{
    if (!r)
        return;
    os_free_align(r->buf);
    os_free(r);
}

// ---- names ----

const char *file_hash_mode_2_str(uint32_t bits)
{
    static char text[512];
    text[0] = 0;
    for (const alg_info &a : kAlgs)
        if (bits & a.bit) {
            str_safecat(text, sizeof text, a.name);
            str_safecat(text, sizeof text, "|");
        }
    size_t n = strlen(text);
    if (n)
        text[n - 1] = 0;
    return text;
}

int file_hash_mode_2_int(const char *text)
{
    if (!text)
        return -1;
    uint32_t bits = 0;
    const char *p = text;
    for (;;) {
        const char *e = strchr(p, ',');
        size_t n = e ? static_cast<size_t>(e - p) : strlen(p);
        for (const alg_info &a : kAlgs)
            if (strlen(a.name) == n && !strncmp(a.name, p, n))
                bits |= a.bit;
        if (!e)
            break;
        p = e + 1;
    }
    return bits ? static_cast<int>(bits) : -1;
}

int file_hash_find_state(const char *text, uint32_t bits, char *out, int size)
{
    out[0] = 0;
    if (!text)
        return 0;
    for (const char *line = text; *line;) {
        const char *end = strchr(line, '\n');
        size_t len = end ? static_cast<size_t>(end - line) : strlen(line);
        for (const alg_info &a : kAlgs) {
            if (!(bits & a.bit))
                continue;
            size_t pn = strlen(a.name);
            if (len > pn && !strncmp(line, a.name, pn) && line[pn] == ' ') {
                size_t rest = len - pn - 1;
                if (rest >= static_cast<size_t>(size))
                    return 0;   // a line too long for the buffer is not a state of ours
                memcpy(out, line + pn + 1, rest);
                out[rest] = 0;
                return 0;
            }
        }
        if (!end)
            break;
        line = end + 1;
    }
    return 0;
}

// ---- hashing ----

static void file_hash_block(file_hash *ctx, const uint8_t *data, uint32_t len, int index)
{
    if (ctx->md5) pl_md5_update(ctx->md5, data, len);
    if (ctx->sha1) pl_sha1_update(ctx->sha1, data, len);
    if (ctx->sha256) pl_sha256_update(ctx->sha256, data, len);
    if (ctx->sha512) pl_sha512_update(ctx->sha512, data, len);
    if (ctx->sm3) pl_sm3_update(ctx->sm3, data, len);
    if (ctx->xxh3) pl_xxh3_128_update(ctx->xxh3, data, len);
    for (int i = 6; i < 12; i++) {
        mem_add *acc = acc_of(ctx, kAlgs[i].bit);
        if (!acc)
            continue;
        uint8_t d[64];
        one_shot(kAlgs[i].bit, data, len, d);
        mem_add_buf(acc, d, index);
    }
}

static void file_hash_task(void *arg)
{
    auto *b = static_cast<mbuf2_block *>(arg);
    auto *ctx = reinterpret_cast<file_hash *>(b->user[2]);
    file_hash_block(ctx, b->buf, static_cast<uint32_t>(b->user[0]), static_cast<int>(b->user[1]));
}

static int file_hash_thread(void *arg)
{
    auto *ctx = static_cast<file_hash *>(arg);
    mbuf_ctx *mb = ctx->batch;
    while (!ctx->stop.load(std::memory_order_acquire)) {
        int size = 0;
        uint8_t *p = mbuf_read_ref(mb, &size, 1);
        if (!p)
            continue;
        // Blocks of a call are numbered from the start of the batch buffer.
        int index = static_cast<int>((p - mb->buf) / mb->block_size);
        file_hash_block(ctx, p, static_cast<uint32_t>(size), index);
        mbuf_read_unref(mb);
    }
    return 0;
}

// Restores one whole-stream context from its saved line; -1 when the line
// does not restore.
static int restore_whole(file_hash *ctx, uint32_t bit, const char *line)
{
    switch (bit) {
    case FILE_HASH_MD5: return pl_md5_set_ctx(ctx->md5, line);
    case FILE_HASH_SHA1: return pl_sha1_set_ctx(ctx->sha1, line);
    case FILE_HASH_SHA256: return pl_sha256_set_ctx(ctx->sha256, line);
    case FILE_HASH_SHA512: return pl_sha512_set_ctx(ctx->sha512, line);
    case FILE_HASH_SM3: return pl_sm3_set_ctx(ctx->sm3, line);
    default: return pl_xxh3_128_set_ctx(ctx->xxh3, line);
    }
}

static int file_hash_init_env(file_hash *ctx)
{
    if (ctx->batch_bytes == 0)
        return 0;
    ctx->bs_count = (ctx->batch_bytes + ctx->hash_bs - 1) / ctx->hash_bs;
    char line[kStateLine];
    bool any_whole = false;
    for (int i = 0; i < 6; i++) {
        const uint32_t bit = kAlgs[i].bit;
        if (!(ctx->mode & bit))
            continue;
        any_whole = true;
        file_hash_find_state(ctx->state, bit, line, sizeof line);
        bool ok = true;
        switch (bit) {
        case FILE_HASH_MD5: ok = (ctx->md5 = static_cast<pl_md5_ctx *>(os_zalloc(sizeof(pl_md5_ctx)))); if (ok) pl_md5_init(ctx->md5); break;
        case FILE_HASH_SHA1: ok = (ctx->sha1 = static_cast<pl_sha1_ctx *>(os_zalloc(sizeof(pl_sha1_ctx)))); if (ok) pl_sha1_init(ctx->sha1); break;
        case FILE_HASH_SHA256: ok = (ctx->sha256 = static_cast<pl_sha256_ctx *>(os_zalloc(sizeof(pl_sha256_ctx)))); if (ok) pl_sha256_init(ctx->sha256); break;
        case FILE_HASH_SHA512: ok = (ctx->sha512 = static_cast<pl_sha512_ctx *>(os_zalloc(sizeof(pl_sha512_ctx)))); if (ok) pl_sha512_init(ctx->sha512); break;
        case FILE_HASH_SM3: ok = (ctx->sm3 = static_cast<pl_sm3_ctx *>(os_zalloc(sizeof(pl_sm3_ctx)))); if (ok) pl_sm3_init(ctx->sm3); break;
        default: ok = (ctx->xxh3 = pl_xxh3_128_new()); break;
        }
        if (!ok) {
            ERRP_SET(ctx->errp, VERR_MEMORY_ALLOCATION_FAILED, nullptr);
            return -1;
        }
        // A saved state that does not restore, or lacks this digest, would
        // give a digest of only part of the data: refuse it.
        if (ctx->state && ctx->state[0] && (!line[0] || restore_whole(ctx, bit, line) != 0)) {
            PAL_LOG(LOG2_ERR, "pl_%s_set_ctx [%s] failed\n", kAlgs[i].name, line);
            ERRP_SET(ctx->errp, VERR_PARSE_ERROR, "saved %s state does not restore; hash from the start",
                     kAlgs[i].name);
            return -1;
        }
    }
    if (any_whole)
        ctx->parallel = 0;
    for (int i = 6; i < 12; i++) {
        const uint32_t bit = kAlgs[i].bit;
        if (!(ctx->mode & bit))
            continue;
        file_hash_find_state(ctx->state, bit, line, sizeof line);
        mem_add *acc = mem_add_malloc(kAlgs[i].size, static_cast<int>(ctx->bs_count), nullptr);
        if (!acc) {
            ERRP_SET(ctx->errp, VERR_MEMORY_ALLOCATION_FAILED, nullptr);
            return -1;
        }
        acc_of(ctx, bit) = acc;
        if (ctx->state && ctx->state[0] && (!line[0] || set_sum(acc, line) != 0)) {
            PAL_LOG(LOG2_ERR, "set_sum [%s] failed\n", line);
            ERRP_SET(ctx->errp, VERR_PARSE_ERROR, "saved %s state does not restore; hash from the start",
                     kAlgs[i].name);
            return -1;
        }
    }
    // Reads of a sized plain file run ahead on the pool, several at once:
    // one thread reading tops out well below what the digests can take.
    const bool mt = ctx->read_mt && ctx->reader->end_limit > 0 && ctx->hash_bs <= kMtMaxBlock;
    if (ctx->parallel || mt) {
        if (!ctx->pool) {
            thread_pool_param tp = {};
            tp.threads = 0;
            tp.name = ctx->parallel ? "phash_thread_pool" : "hash_read_pool";
            tp.thread_words = ctx->thread_words_ref;
            ctx->pool = thread_pool_init(&tp);
            if (!ctx->pool) {
                PAL_LOG(LOG2_ERR, "thread_pool_init failed\n");
                ERRP_SET(ctx->errp, VERR_MEMORY_ALLOCATION_FAILED, "thread_pool_init failed");
                return -1;
            }
        }
        if (mt) {
            ctx->mt = new (std::nothrow) file_hash_mt;
            bool ok = ctx->mt != nullptr;
            for (int i = 0; ok && i < 2; i++)
                ok = (ctx->mt->set[i].slots = new (std::nothrow) file_hash_slot[ctx->bs_count]) != nullptr;
            if (!ok) {
                ERRP_SET(ctx->errp, VERR_MEMORY_ALLOCATION_FAILED, nullptr);
                return -1;
            }
            ctx->mt->count = ctx->bs_count;
            ctx->mt->window = std::max<uint32_t>(2, std::min<uint32_t>(ctx->bs_count, kReadWindow / ctx->hash_bs));
            return 0;
        }
        ctx->arena = mbuf2_init(static_cast<int>(ctx->batch_bytes), static_cast<int>(ctx->hash_bs));
        if (!ctx->arena) {
            PAL_LOG(LOG2_ERR, "mbuf_init(len=%d) failed\n", static_cast<int>(ctx->batch_bytes));
            ERRP_SET(ctx->errp, VERR_MEMORY_ALLOCATION_FAILED, nullptr);
            return -1;
        }
        return 0;
    }
    ctx->batch = mbuf_init(static_cast<int>(ctx->batch_bytes), static_cast<int>(ctx->hash_bs));
    if (ctx->batch) {
        ctx->thread = os_thread_init2("hash_cal", file_hash_thread, ctx, 0, ctx->thread_words_ref);
        if (!ctx->thread) {
            ERRP_SET(ctx->errp, VERR_OUT_OF_RESOURCES, "os_thread_init error: hash_cal");
            return -1;
        }
        return 0;
    }
    PAL_LOG(LOG2_ERR, "mbuf_init(len=%d) failed\n", static_cast<int>(ctx->batch_bytes));
    ctx->plain = static_cast<uint8_t *>(os_malloc_align(ctx->hash_bs, 4096));
    if (!ctx->plain) {
        ERRP_SET(ctx->errp, VERR_MEMORY_ALLOCATION_FAILED, nullptr);
        return -1;
    }
    return 0;
}

file_hash *file_hash_open(const file_hash_param *param, errp_t *errp)
{
    pl_assert(param!=NULL);
    pl_assert(errp!=NULL);
    if (param->mode >= 0x1000) {
        PAL_LOG(LOG2_ERR, "flag=0x%x\n", param->mode);
        ERRP_SET(errp, VERR_NOT_SUPPORTED, nullptr);
        return nullptr;
    }
    if (param->mode == 0 || param->end_limit < 0 || param->hash_bs == 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, nullptr);
        return nullptr;
    }
    if (static_cast<uint64_t>(param->bs_count) * param->hash_bs > 0x7fffffffu) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "hash batch of %u blocks of %u bytes is too large",
                 param->bs_count, param->hash_bs);
        return nullptr;
    }
    auto *ctx = static_cast<file_hash *>(os_zalloc(sizeof(file_hash)));
    if (!ctx) {
        ERRP_SET(errp, VERR_MEMORY_ALLOCATION_FAILED, nullptr);
        return nullptr;
    }
    new (&ctx->stop) std::atomic<uint8_t>(0);
    ctx->mode = param->mode;
    ctx->handle = param->handle;
    ctx->read = param->read ? param->read : frame_os_file_read;
    ctx->vperror = param->vperror;
    ctx->errp = errp;
    ctx->hash_bs = param->hash_bs;
    ctx->bs_count = param->bs_count;
    ctx->batch_bytes = param->bs_count * param->hash_bs;
    ctx->timeout_ms = param->timeout_ms ? param->timeout_ms : kDefaultTimeout;
    ctx->parallel = param->parallel;
    ctx->read_mt = param->read_mt;
    if (param->thread_words) {
        ctx->thread_words[0] = param->thread_words[0];
        ctx->thread_words[1] = param->thread_words[1];
        ctx->thread_words_ref = ctx->thread_words;
    }
    if (param->pool) {
        ctx->pool = param->pool;
        ctx->pool_not_owned = 1;
    }
    ctx->text = str_buf_new();
    if (param->state)
        ctx->state = os_strdup(param->state);
    file_reader_param rp = {param->ra_size, static_cast<uint64_t>(param->end_limit), ctx->handle, ctx->read};
    ctx->reader = file_reader_new(&rp);
    if (!ctx->text || (param->state && !ctx->state) || !ctx->reader) {
        ERRP_SET(errp, VERR_MEMORY_ALLOCATION_FAILED, nullptr);
        file_hash_close(ctx);
        return nullptr;
    }
    if (file_hash_init_env(ctx) != 0) {
        file_hash_close(ctx);
        return nullptr;
    }
    return ctx;
}

static int file_hash_cal_loop(file_hash *ctx, uint64_t offset, uint32_t length)
{
    const uint64_t end = offset + length, first = offset;
    if (ctx->batch)
        mbuf_reset(ctx->batch);
    int ret = 0;
    int index = 0;
    while (offset < end) {
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(ctx->hash_bs, end - offset));
        uint8_t *buf = ctx->batch ? mbuf_alloc_ref(ctx->batch) : ctx->plain;
        if (!buf) {
            ERRP_SET(ctx->errp, VERR_GENERAL_FAILURE, "hash batch buffer full");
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
            file_hash_block(ctx, buf, static_cast<uint32_t>(n), index);
        index++;
        offset += static_cast<uint64_t>(n);
        if (n < ctx->hash_bs)
            break;
    }
    ctx->last_len = offset - first;
    if (!ctx->batch)
        return ret;
    // The thread releases each block after hashing it: once nothing is
    // unread, the contexts are quiet.
    const uint64_t start = os_clock_ms();
    while (!mbuf_read_empty(ctx->batch)) {
        if (ctx->stop.load(std::memory_order_acquire))
            return -1;
        if (os_clock_ms() - start >= ctx->timeout_ms) {
            ERRP_SET(ctx->errp, VERR_TIMEOUT, "hash_cal did not finish within %u ms", ctx->timeout_ms);
            return -1;
        }
        pcond_wait(ctx->batch->space, 1);
    }
    return ret;
}

static int file_hash_cal_thread_pool(file_hash *ctx, uint64_t offset, uint32_t length)
{
    if (thread_pool_pending(ctx->pool) != 0) {
        PAL_LOG(LOG2_ERR, "thread_pool must empty");
        ERRP_SET(ctx->errp, VERR_GENERAL_FAILURE, "thread_pool must empty");
        return -1;
    }
    mbuf2_reset(ctx->arena);
    const uint64_t end = offset + length, first = offset;
    int ret = 0;
    for (int k = 0; offset < end; k++) {
        mbuf2_block *b = mbuf2_get_block(ctx->arena);
        if (!b) {
            PAL_LOG(LOG2_ERR, "mbuf2_get_block failed\n");
            ERRP_SET(ctx->errp, VERR_GENERAL_FAILURE, "mbuf2_get_block failed");
            ret = -1;
            break;
        }
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(ctx->hash_bs, end - offset));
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
        b->user[0] = static_cast<uintptr_t>(n);
        b->user[1] = static_cast<uintptr_t>(k);
        b->user[2] = reinterpret_cast<uintptr_t>(ctx);
        // A block that is not hashed would silently change the p digest.
        if (thead_ctx_create(ctx->pool, file_hash_task, b) != 0) {
            ERRP_SET(ctx->errp, VERR_OUT_OF_RESOURCES, "cannot queue hash task of block %d", k);
            ret = -1;
            break;
        }
        offset += static_cast<uint64_t>(n);
        if (n < ctx->hash_bs)
            break;
    }
    ctx->last_len = offset - first;
    // Tasks already queued use the arena: wait for them even after a failure.
    const uint64_t start = os_clock_ms();
    while (thread_pool_wait_idle(ctx->pool, 1) != 0) {
        if (os_clock_ms() - start >= ctx->timeout_ms) {
            ERRP_SET(ctx->errp, VERR_TIMEOUT, "hash tasks did not finish within %u ms", ctx->timeout_ms);
            return -1;
        }
    }
    return ret;
}

// The blocks of a call are read on the pool, several at once. With only "p"
// digests the readers digest their own block and the whole range is queued;
// in-order digests take the blocks as they arrive, with a window of blocks in
// flight so that each is still in the cache when its turn comes. Either way
// the blocks are taken in order up to the first short one, as a sequential
// read would. While the caller works on a result, the next call's range (the
// same length further on) is already being read; a call for another range
// waits for those reads and drops them.
static int file_hash_cal_mt(file_hash *ctx, uint64_t offset, uint32_t length)
{
    file_hash_mt *mt = ctx->mt;
    if (mt->broken) {
        ERRP_SET(ctx->errp, VERR_TIMEOUT, "hash reads of an earlier call did not finish");
        return -1;
    }
    const auto deadline = mt_clock::now() + std::chrono::milliseconds(ctx->timeout_ms);
    const uint64_t limit = ctx->reader->end_limit;
    const uint64_t first = offset;
    const uint64_t end = std::min<uint64_t>(offset + length, std::max<uint64_t>(limit, offset));
    file_hash_set *x = &mt->set[mt->cur], *y = &mt->set[mt->cur ^ 1];
    if (x->active && (x->offset != offset || x->end != end) && !mt_drain(ctx, x, deadline))
        return -1;
    if (!x->active && end > offset && !mt_start(ctx, x, offset, end)) {
        ERRP_SET(ctx->errp, VERR_MEMORY_ALLOCATION_FAILED, nullptr);
        return -1;
    }
    // The next call's range, when this one is whole and the data goes on.
    const bool next = end == offset + length && end < limit;
    const uint64_t next_end = std::min<uint64_t>(end + length, limit);
    int ret = 0;
    if (x->active) {
        const uint32_t want = ctx->parallel ? x->blocks : std::min(x->blocks, mt->window);
        while (ret == 0 && x->queued < want)
            if (!mt_queue(ctx, x))
                ret = -1;
    }
    if (ret == 0 && next && ctx->parallel && mt_start(ctx, y, end, next_end))
        while (ret == 0 && y->queued < y->blocks)
            if (!mt_queue(ctx, y))
                ret = -1;
    // "p" digests: all of this range's blocks at once.
    if (ret == 0 && ctx->parallel && x->active) {
        std::unique_lock<std::mutex> lk(mt->m);
        if (!mt->cv.wait_until(lk, deadline, [x] { return x->done == x->queued; })) {
            lk.unlock();
            mt_timed_out(ctx);
            return -1;
        }
    }
    // Takes the blocks in order; the first failure or short block ends it.
    bool whole = true;
    for (uint32_t taken = 0; ret == 0 && x->active && taken < x->queued; taken++) {
        file_hash_slot &s = x->slots[taken];
        if (!ctx->parallel && !mt_wait_slot(ctx, &s, deadline))
            return -1;
        if (s.got < 0) {
            ERRP_SET(ctx->errp, os_verr_get(s.eno), "read at offset %llu failed: %s",
                     static_cast<unsigned long long>(s.offset), strerror(s.eno));
            ret = -1;
            break;
        }
        if (s.got == 0) {
            whole = false;
            break;
        }
        const auto n = static_cast<uint32_t>(s.got);
        // Keeps the window full: this range's blocks first, then the next's.
        if (!ctx->parallel && n == s.piece) {
            bool queued = true;
            if (x->queued < x->blocks)
                queued = mt_queue(ctx, x);
            else if (next && (y->active || mt_start(ctx, y, end, next_end)) &&
                     y->queued < y->blocks)
                queued = mt_queue(ctx, y);
            if (!queued) {
                ret = -1;
                break;
            }
        }
        if (ctx->parallel) {
            for (int i = 6; i < 12; i++)
                if (mem_add *acc = acc_of(ctx, kAlgs[i].bit))
                    mem_add_buf(acc, s.dig[i - 6], static_cast<int>(taken));
        } else {
            file_hash_block(ctx, s.buf, n, static_cast<int>(taken));
        }
        offset += n;
        if (n < s.piece) {
            whole = false;
            break;
        }
    }
    if (ret == 0 && offset == first && length > 0) {
        // A call that starts at the end of the data is an error; after some
        // blocks the end only ends the call.
        ERRP_SET(ctx->errp, VERR_END_OF_FILE, nullptr);
        ret = -1;
    }
    ctx->last_len = offset - first;
    // This range's reads use its buffer: wait for them, after a failure too.
    if (x->active && !mt_drain(ctx, x, deadline))
        return -1;
    // A failure or an early end leaves nothing worth reading ahead.
    if ((ret != 0 || !whole) && y->active && !mt_drain(ctx, y, deadline))
        return -1;
    if (y->active)
        mt->cur ^= 1;
    return ret;
}

int file_hash_cal(file_hash *ctx, uint64_t offset, uint32_t length)
{
    if (ctx->batch_bytes == 0) {
        uint64_t bytes = (static_cast<uint64_t>(length) + ctx->hash_bs - 1) / ctx->hash_bs * ctx->hash_bs;
        if (bytes == 0 || bytes > 0x7fffffffu) {
            ERRP_SET(ctx->errp, VERR_INVALID_PARAMETER, "hash range of %u bytes", length);
            return -1;
        }
        ctx->batch_bytes = static_cast<uint32_t>(bytes);
        if (file_hash_init_env(ctx) != 0)
            return -1;
    } else if (length > ctx->batch_bytes) {
        PAL_LOG(LOG2_ERR, "len=%u > max_len=%u\n", length, ctx->batch_bytes);
        return -1;
    }
    for (int i = 6; i < 12; i++)
        if (mem_add *acc = acc_of(ctx, kAlgs[i].bit))
            mem_add_reset_records(acc);
    ctx->last_len = 0;
    if (ctx->mt)
        return file_hash_cal_mt(ctx, offset, length);
    if (ctx->parallel)
        return file_hash_cal_thread_pool(ctx, offset, length);
    return file_hash_cal_loop(ctx, offset, length);
}

int file_hash_get(file_hash *ctx, uint32_t bits, uint8_t *buf, int size)
{
    // A context resumed from a saved state may be asked for its digests
    // before any range (a job that lost its link after the last one): they
    // come from the restored state, so size the batch here.
    if (ctx->batch_bytes == 0 && ctx->state && ctx->state[0]) {
        ctx->batch_bytes = ctx->hash_bs;
        if (file_hash_init_env(ctx) != 0)
            return -1;
    }
    for (const alg_info &a : kAlgs) {
        if (!(ctx->mode & a.bit) || !(bits & a.bit))
            continue;
        if (a.bit & kWholeBits) {
            if (size < a.size)
                return -1;
            switch (a.bit) {
            case FILE_HASH_MD5: if (!ctx->md5) return -1; pl_md5_final(ctx->md5, buf); break;
            case FILE_HASH_SHA1: if (!ctx->sha1) return -1; pl_sha1_final(ctx->sha1, buf); break;
            case FILE_HASH_SHA256: if (!ctx->sha256) return -1; pl_sha256_final(ctx->sha256, buf); break;
            case FILE_HASH_SHA512: if (!ctx->sha512) return -1; pl_sha512_final(ctx->sha512, buf); break;
            case FILE_HASH_SM3: if (!ctx->sm3) return -1; pl_sm3_final(ctx->sm3, buf); break;
            default: if (!ctx->xxh3) return -1; pl_xxh3_128_final(ctx->xxh3, buf); break;
            }
            return 0;
        }
        mem_add *acc = acc_of(ctx, a.bit);
        return acc ? mem_add_get_sum(acc, buf, size) : -1;
    }
    return -1;
}

int file_hash_get_ctx(file_hash *ctx, char *buf, int size)
{
    str_buf_clear(ctx->text);
    char line[kStateLine];
    for (const alg_info &a : kAlgs) {
        if (!(ctx->mode & a.bit))
            continue;
        int ret = -1;
        switch (a.bit) {
        case FILE_HASH_MD5: ret = ctx->md5 ? pl_md5_get_ctx(ctx->md5, line, sizeof line) : -1; break;
        case FILE_HASH_SHA1: ret = ctx->sha1 ? pl_sha1_get_ctx(ctx->sha1, line, sizeof line) : -1; break;
        case FILE_HASH_SHA256: ret = ctx->sha256 ? pl_sha256_get_ctx(ctx->sha256, line, sizeof line) : -1; break;
        case FILE_HASH_SHA512: ret = ctx->sha512 ? pl_sha512_get_ctx(ctx->sha512, line, sizeof line) : -1; break;
        case FILE_HASH_SM3: ret = ctx->sm3 ? pl_sm3_get_ctx(ctx->sm3, line, sizeof line) : -1; break;
        case FILE_HASH_XXH3: ret = ctx->xxh3 ? pl_xxh3_128_get_ctx(ctx->xxh3, line, sizeof line) : -1; break;
        default: {
            mem_add *acc = acc_of(ctx, a.bit);
            ret = acc ? mem_add_get_sum_str(acc, line, sizeof line) : -1;
        }
        }
        if (ret != 0)
            continue;   // not sized yet: nothing to save for it
        str_buf_printf(ctx->text, "%s %s\n", a.name, line);
    }
    const char *t = str_buf_data(ctx->text);
    if (str_safecopy(buf, static_cast<size_t>(size), t ? t : "") != 0)
        return -1;
    size_t n = strlen(buf);
    if (n)
        buf[n - 1] = 0;
    return 0;
}

int file_hash_get_record(file_hash *ctx, char *buf, int size)
{
    str_buf_clear(ctx->text);
    int ret = 0;
    for (int i = 6; i < 12; i++) {
        mem_add *acc = acc_of(ctx, kAlgs[i].bit);
        if (!acc)
            continue;
        if (buf) {
            if (mem_add_get_record(acc, buf, size) != 0)
                ret = -1;
            else
                str_buf_printf(ctx->text, "%s %s\n", kAlgs[i].name, buf);
        }
        mem_add_reset_records(acc);
    }
    if (!buf)
        return 0;
    const char *t = str_buf_data(ctx->text);
    if (ret != 0 || str_safecopy(buf, static_cast<size_t>(size), t ? t : "") != 0) {
        if (size > 0)
            buf[0] = 0;
        return -1;
    }
    size_t n = strlen(buf);
    if (n)
        buf[n - 1] = 0;
    return 0;
}

int file_hash_split_record(char *line, str_vector *vec)
{
    char *blank = strchr(line, ' ');
    if (!blank)
        return -1;
    for (char *p = blank + 1; *p; p++)
        if (*p == '\n')
            *p = 0;
    if (str_split_inplace(blank + 1, "|", vec) < 0)
        return -1;
    return 0;
}

int file_hash_set_ctx(file_hash *ctx, const char *text)
{
    char line[kStateLine];
    for (const alg_info &a : kAlgs) {
        if (!(ctx->mode & a.bit))
            continue;
        file_hash_find_state(text, a.bit, line, sizeof line);
        int ret;
        if (a.bit & kWholeBits) {
            bool have = (a.bit == FILE_HASH_MD5 && ctx->md5) || (a.bit == FILE_HASH_SHA1 && ctx->sha1) ||
                        (a.bit == FILE_HASH_SHA256 && ctx->sha256) || (a.bit == FILE_HASH_SHA512 && ctx->sha512) ||
                        (a.bit == FILE_HASH_SM3 && ctx->sm3) || (a.bit == FILE_HASH_XXH3 && ctx->xxh3);
            ret = have ? restore_whole(ctx, a.bit, line) : -1;
        } else {
            mem_add *acc = acc_of(ctx, a.bit);
            if (!acc)
                return -1;
            mem_add_reset(acc);
            ret = set_sum(acc, line);
        }
        if (ret != 0)
            return ret;
    }
    return 0;
}

int file_hash_set_end(file_hash *ctx, uint64_t end)
{
    if (!ctx || !ctx->reader)
        return -1;
    if (end > 0 && (ctx->reader->end_limit == 0 || end < ctx->reader->end_limit))
        ctx->reader->end_limit = end;
    return 0;
}

int file_hash_close(file_hash *ctx)
{
    if (!ctx)
        return 0;
    // Threads first: nothing may still hash into the state freed below.
    if (ctx->thread) {
        ctx->stop.store(1, std::memory_order_release);
        int ret = os_thread_wait(ctx->thread, -1, nullptr);
        if (ret < 0)
            PAL_LOG(LOG2_DBG, "os_thread_wait_kill_exit [hash_cal] ret=%d\n", ret);
        os_thread_free(ctx->thread);
        ctx->thread = nullptr;
    }
    if (ctx->mt && ctx->mt->broken) {
        // Reads of a call that timed out may still hang on failing media:
        // wait for them a bounded time, then leave the frame and its reads
        // behind instead of hanging the close.
        file_hash_mt *mt = ctx->mt;
        const auto deadline = mt_clock::now() + std::chrono::milliseconds(ctx->timeout_ms);
        std::unique_lock<std::mutex> lk(mt->m);
        if (!mt->cv.wait_until(lk, deadline, [mt] {
                return mt->set[0].done == mt->set[0].queued && mt->set[1].done == mt->set[1].queued;
            })) {
            mt->abandoned = true;
            lk.unlock();
            PAL_LOG(LOG2_ERR, "hash reads did not finish within %u ms; they are left behind\n", ctx->timeout_ms);
            return 1;
        }
    }
    if (ctx->pool && !ctx->pool_not_owned)
        thread_ctx_exit(ctx->pool);
    else if (ctx->pool)
        thread_pool_wait_idle(ctx->pool, -1);
    ctx->pool = nullptr;
    if (ctx->mt) {
        for (file_hash_set &set : ctx->mt->set) {
            delete[] set.slots;
        }
        delete ctx->mt;
    }
    mbuf2_exit(ctx->arena);
    if (ctx->batch)
        mbuf_exit(ctx->batch);
    os_free_align(ctx->plain);
    os_free(ctx->md5);
    os_free(ctx->sha1);
    os_free(ctx->sha256);
    os_free(ctx->sha512);
    os_free(ctx->sm3);
    pl_xxh3_128_free(ctx->xxh3);
    for (int i = 6; i < 12; i++)
        mem_add_free(acc_of(ctx, kAlgs[i].bit));
    if (ctx->text)
        str_buf_free(ctx->text);
    file_reader_free(ctx->reader);
    os_free(ctx->state);
    ctx->stop.~atomic();
    os_free(ctx);
    return 0;
}
