/*
 * Computes MD5 over memory, strings and files. A context goes through init, any number of updates
 * and one final; updates hash full 64-byte blocks at once and keep the remainder in the context's
 * buffer, and the bit count also tells how full that buffer is. A running context can be saved as
 * text and loaded again to continue later. The string and file helpers are built on the same three
 * calls.
 */
#include "libpal/hash/md5.h"

#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/hash/ctx_text.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_hex.h"

namespace {

inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_le32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;   // x86-64 and every target we build for are little-endian
}

// Picks bits: where x is 1 the result is y, where x is 0 it is z, since z ^ (y ^ z) is y. F2 uses
// the same choice with z as the selector.
#define F1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define F2(x, y, z) F1(z, x, y)
#define F3(x, y, z) ((x) ^ (y) ^ (z))
#define F4(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to two statements and names its first argument more than once, so use it only as a full
// statement with plain variables. The rotation has to follow the complete sum, and b is added
// after it.
#define STEP(f, a, b, c, d, w, k, s) \
    (a) += f((b), (c), (d)) + (w) + (k); \
    (a) = rol((a), (s)) + (b)

// Runs the compression over nblocks consecutive 64-byte blocks; the input need not be aligned
// because the words are copied out. The state is written back once at the end.
void md5_blocks(uint32_t st[4], const uint8_t *p, size_t nblocks)
{
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    while (nblocks--) {
        uint32_t w[16];
        for (int i = 0; i < 16; i++)
            w[i] = load_le32(p + 4 * i);
        // The values from before the block are added back after the four rounds.
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        // The variables change roles from step to step instead of being moved, so after every four
        // steps each has been updated once and the names line up again. This round takes the words
        // in order.
        STEP(F1, a, b, c, d, w[0], 0xd76aa478, 7);
        STEP(F1, d, a, b, c, w[1], 0xe8c7b756, 12);
        STEP(F1, c, d, a, b, w[2], 0x242070db, 17);
        STEP(F1, b, c, d, a, w[3], 0xc1bdceee, 22);
        STEP(F1, a, b, c, d, w[4], 0xf57c0faf, 7);
        STEP(F1, d, a, b, c, w[5], 0x4787c62a, 12);
        STEP(F1, c, d, a, b, w[6], 0xa8304613, 17);
        STEP(F1, b, c, d, a, w[7], 0xfd469501, 22);
        STEP(F1, a, b, c, d, w[8], 0x698098d8, 7);
        STEP(F1, d, a, b, c, w[9], 0x8b44f7af, 12);
        STEP(F1, c, d, a, b, w[10], 0xffff5bb1, 17);
        STEP(F1, b, c, d, a, w[11], 0x895cd7be, 22);
        STEP(F1, a, b, c, d, w[12], 0x6b901122, 7);
        STEP(F1, d, a, b, c, w[13], 0xfd987193, 12);
        STEP(F1, c, d, a, b, w[14], 0xa679438e, 17);
        STEP(F1, b, c, d, a, w[15], 0x49b40821, 22);

        // Step i of this round, counted from 0, takes word (5 * i + 1) mod 16: 1, 6, 11, 0 and so
        // on.
        STEP(F2, a, b, c, d, w[1], 0xf61e2562, 5);
        STEP(F2, d, a, b, c, w[6], 0xc040b340, 9);
        STEP(F2, c, d, a, b, w[11], 0x265e5a51, 14);
        STEP(F2, b, c, d, a, w[0], 0xe9b6c7aa, 20);
        STEP(F2, a, b, c, d, w[5], 0xd62f105d, 5);
        STEP(F2, d, a, b, c, w[10], 0x02441453, 9);
        STEP(F2, c, d, a, b, w[15], 0xd8a1e681, 14);
        STEP(F2, b, c, d, a, w[4], 0xe7d3fbc8, 20);
        STEP(F2, a, b, c, d, w[9], 0x21e1cde6, 5);
        STEP(F2, d, a, b, c, w[14], 0xc33707d6, 9);
        STEP(F2, c, d, a, b, w[3], 0xf4d50d87, 14);
        STEP(F2, b, c, d, a, w[8], 0x455a14ed, 20);
        STEP(F2, a, b, c, d, w[13], 0xa9e3e905, 5);
        STEP(F2, d, a, b, c, w[2], 0xfcefa3f8, 9);
        STEP(F2, c, d, a, b, w[7], 0x676f02d9, 14);
        STEP(F2, b, c, d, a, w[12], 0x8d2a4c8a, 20);

        // Here the word is (3 * i + 5) mod 16: 5, 8, 11, 14, 1 and so on.
        STEP(F3, a, b, c, d, w[5], 0xfffa3942, 4);
        STEP(F3, d, a, b, c, w[8], 0x8771f681, 11);
        STEP(F3, c, d, a, b, w[11], 0x6d9d6122, 16);
        STEP(F3, b, c, d, a, w[14], 0xfde5380c, 23);
        STEP(F3, a, b, c, d, w[1], 0xa4beea44, 4);
        STEP(F3, d, a, b, c, w[4], 0x4bdecfa9, 11);
        STEP(F3, c, d, a, b, w[7], 0xf6bb4b60, 16);
        STEP(F3, b, c, d, a, w[10], 0xbebfbc70, 23);
        STEP(F3, a, b, c, d, w[13], 0x289b7ec6, 4);
        STEP(F3, d, a, b, c, w[0], 0xeaa127fa, 11);
        STEP(F3, c, d, a, b, w[3], 0xd4ef3085, 16);
        STEP(F3, b, c, d, a, w[6], 0x04881d05, 23);
        STEP(F3, a, b, c, d, w[9], 0xd9d4d039, 4);
        STEP(F3, d, a, b, c, w[12], 0xe6db99e5, 11);
        STEP(F3, c, d, a, b, w[15], 0x1fa27cf8, 16);
        STEP(F3, b, c, d, a, w[2], 0xc4ac5665, 23);

        // Here the word is 7 * i mod 16: 0, 7, 14, 5, 12 and so on.
        STEP(F4, a, b, c, d, w[0], 0xf4292244, 6);
        STEP(F4, d, a, b, c, w[7], 0x432aff97, 10);
        STEP(F4, c, d, a, b, w[14], 0xab9423a7, 15);
        STEP(F4, b, c, d, a, w[5], 0xfc93a039, 21);
        STEP(F4, a, b, c, d, w[12], 0x655b59c3, 6);
        STEP(F4, d, a, b, c, w[3], 0x8f0ccc92, 10);
        STEP(F4, c, d, a, b, w[10], 0xffeff47d, 15);
        STEP(F4, b, c, d, a, w[1], 0x85845dd1, 21);
        STEP(F4, a, b, c, d, w[8], 0x6fa87e4f, 6);
        STEP(F4, d, a, b, c, w[15], 0xfe2ce6e0, 10);
        STEP(F4, c, d, a, b, w[6], 0xa3014314, 15);
        STEP(F4, b, c, d, a, w[13], 0x4e0811a1, 21);
        STEP(F4, a, b, c, d, w[4], 0xf7537e82, 6);
        STEP(F4, d, a, b, c, w[11], 0xbd3af235, 10);
        STEP(F4, c, d, a, b, w[2], 0x2ad7d2bb, 15);
        STEP(F4, b, c, d, a, w[9], 0xeb86d391, 21);

        a += aa; b += bb; c += cc; d += dd;
        p += 64;
    }
    st[0] = a; st[1] = b; st[2] = c; st[3] = d;
}

} // namespace

void pl_md5_init(pl_md5_ctx *ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    // The count is in bits, low word first.
    ctx->count[0] = ctx->count[1] = 0;
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void pl_md5_update(pl_md5_ctx *ctx, const void *data, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (!len)
        return;
    // Bytes waiting in the buffer, taken from the count before it grows. A count of 800 bits is
    // 100 bytes, so 36 are waiting.
    size_t have = (ctx->count[0] >> 3) & 63;
    // Added as one 64-bit number so that a carry reaches the high word. It is stored before the
    // early return below, which would otherwise lose those bytes.
    uint64_t bits = (static_cast<uint64_t>(ctx->count[1]) << 32 | ctx->count[0]) + (static_cast<uint64_t>(len) << 3);
    ctx->count[0] = static_cast<uint32_t>(bits);
    ctx->count[1] = static_cast<uint32_t>(bits >> 32);

    if (have) {
        size_t take = 64 - have;
        if (len < take) {
            memcpy(ctx->buffer + have, p, len);
            return;
        }
        memcpy(ctx->buffer + have, p, take);
        md5_blocks(ctx->state, ctx->buffer, 1);
        p += take;
        len -= take;
    }
    if (len >= 64) {
        // Whole blocks are hashed straight from the caller's memory without passing through the
        // buffer.
        md5_blocks(ctx->state, p, len / 64);
        p += len & ~size_t(63);
        len &= 63;
    }
    // The buffer is empty at this point, either from the start or because its block was just
    // hashed, so the rest goes to its beginning.
    if (len)
        memcpy(ctx->buffer, p, len);
}

void pl_md5_final(pl_md5_ctx *ctx, uint8_t out[16])
{
    uint8_t lenbytes[8];
    // Taken before the padding, because the updates below advance the count and the digest must
    // hold the message length alone.
    uint32_t lo = ctx->count[0], hi = ctx->count[1];
    for (int i = 0; i < 4; i++) {
        lenbytes[i] = static_cast<uint8_t>(lo >> (8 * i));
        lenbytes[4 + i] = static_cast<uint8_t>(hi >> (8 * i));
    }
    static const uint8_t pad[64] = {0x80};
    size_t have = (lo >> 3) & 63;
    // Pads until 8 bytes are free in the last block. With 3 bytes waiting it adds 53 to reach 56;
    // with 60 waiting it adds 60 to reach 120, which spills into one more block. At least the 0x80
    // byte is always added.
    pl_md5_update(ctx, pad, have < 56 ? 56 - have : 120 - have);
    // These 8 bytes complete the block, so the state is final after this call and nothing is left
    // in the buffer.
    pl_md5_update(ctx, lenbytes, 8);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            out[4 * i + j] = static_cast<uint8_t>(ctx->state[i] >> (8 * j));
    // The context must go through pl_md5_init before it is used again.
    memset(ctx, 0, sizeof *ctx);
}

// Writes 70 fields: 4 state words, 2 count words and 64 buffer bytes. The longest text takes 6 * 9
// + 64 * 3 = 246 characters with commas, so 247 bytes are enough for any context.
int pl_md5_get_ctx(const pl_md5_ctx *ctx, char *buf, size_t size)
{
    pl_hash_text::writer w(buf, size);
    for (uint32_t s : ctx->state)
        w.u32(s);
    w.u32(ctx->count[0]);
    w.u32(ctx->count[1]);
    // The whole buffer is saved however full it is, which keeps the number of fields fixed for
    // pl_md5_set_ctx.
    w.bytes(ctx->buffer, sizeof ctx->buffer);
    return w.finish();
}

int pl_md5_set_ctx(pl_md5_ctx *ctx, const char *text)
{
    pl_hash_text::reader r(text, 70);
    if (!r.ok())
        return -1;
    // Fields are read in the order pl_md5_get_ctx wrote them.
    pl_md5_ctx t;
    for (uint32_t &s : t.state)
        s = r.u32();
    t.count[0] = r.u32();
    t.count[1] = r.u32();
    r.bytes(t.buffer, sizeof t.buffer);
    *ctx = t;
    return 0;
}

void pl_md5_buf(const void *data, size_t len, uint8_t out[16])
{
    pl_md5_ctx ctx;
    pl_md5_init(&ctx);
    pl_md5_update(&ctx, data, len);
    pl_md5_final(&ctx, out);
}

char *pl_md5_str(const char *text, char out[33])
{
    out[0] = 0;
    // A null or empty text gives an empty string, not the digest of zero bytes.
    if (!text || !*text)
        return out;
    uint8_t d[16];
    pl_md5_buf(text, strlen(text), d);
    str_bin_encode_hex(d, 16, out, 33);
    return out;
}

int pl_md5_file(const char *path, uint8_t out[16])
{
    os_file *f = os_file_open(path, OS_FILE_READ);
    if (!f)
        return -1;
    // A multiple of 64, so full reads are hashed in place and leave nothing in the context's
    // buffer.
    const size_t bs = 0x200000;
    void *buf = os_malloc_align(bs, 4096);
    // Stays -1 if the buffer cannot be had or a read fails; out is then left untouched.
    int ret = -1;
    if (buf) {
        pl_md5_ctx ctx;
        pl_md5_init(&ctx);
        // Only a read of 0 bytes ends the file: a short read of a pipe or a
        // special file is not its end.
        for (;;) {
            ssize_t n = os_file_read(f, buf, bs);
            if (n < 0)
                break;
            if (n == 0) {
                // An empty file arrives here on the first read and gets the digest of zero bytes.
                pl_md5_final(&ctx, out);
                ret = 0;
                break;
            }
            pl_md5_update(&ctx, buf, static_cast<size_t>(n));
        }
        os_free_align(buf);
    }
    os_file_close(f);
    return ret;
}

int pl_md5_file_hex(const char *path, char out[33])
{
    // Cleared first so that a failure leaves an empty string.
    out[0] = 0;
    uint8_t d[16];
    if (pl_md5_file(path, d) != 0)
        return -1;
    str_bin_encode_hex(d, 16, out, 33);
    return 0;
}
