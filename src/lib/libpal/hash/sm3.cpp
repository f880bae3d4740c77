/*
 * Computes SM3 over a byte stream whose state can be saved as text midway and resumed.
 * pl_sm3_update hashes whole 64-byte blocks through sm3_blocks and keeps the remainder in the
 * context; pl_sm3_final sends padding and length down the same path. The low six bits of the byte
 * count double as the fill level of the buffer, so no separate position is kept.
 */
#include "libpal/hash/sm3.h"

#include <cstring>

#include "libpal/hash/ctx_text.h"

namespace {

inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_be32(const uint8_t *p)
{
    // The copy permits any alignment of p, and the swap yields the big-endian word on a
    // little-endian host.
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

// T_j rotated left by j, precomputed.
constexpr uint32_t tj_rot(int j)
{
    uint32_t t = j < 16 ? 0x79cc4519u : 0x7a879d8au;
    int n = j % 32;
    // A shift by 32 is undefined, so j = 0 and j = 32 take the unrotated branch.
    return n ? (t << n) | (t >> (32 - n)) : t;
}
template <int J> constexpr uint32_t tj_v = tj_rot(J);
#define tj(j) tj_v<(j)>

#define P0(x) ((x) ^ rol((x), 9) ^ rol((x), 17))
#define P1(x) ((x) ^ rol((x), 15) ^ rol((x), 23))
#define FF0(x, y, z) ((x) ^ (y) ^ (z))
#define FF1(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define GG0(x, y, z) ((x) ^ (y) ^ (z))
#define GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define WR(i) w[(i) & 15]
// W[i] for i >= 16, computed in place of W[i - 16] in a ring of 16 words.
#define EXPAND(i) (WR(i) = P1(WR(i) ^ WR((i) + 7) ^ rol(WR((i) + 13), 15)) ^ rol(WR((i) + 3), 7) ^ WR((i) + 10))
// Changes only B, D, F and H; the other register moves are done by renaming in RND4. The round
// needs W[j + 4], so expansion starts at j = 12, where W[16] takes the place of W[0], last used by
// round 0.
#define RND(A, B, C, D, E, F, G, H, j, FF, GG) do { \
        if ((j) + 4 >= 16) \
            EXPAND((j) + 4); \
        const uint32_t a12 = rol(A, 12); \
        const uint32_t ss1 = rol(a12 + E + tj(j), 7); \
        const uint32_t ss2 = ss1 ^ a12; \
        const uint32_t tt1 = FF(A, B, C) + D + ss2 + (WR(j) ^ WR((j) + 4)); \
        const uint32_t tt2 = GG(E, F, G) + H + ss1 + WR(j); \
        B = rol(B, 9); \
        F = rol(F, 19); \
        D = tt1; \
        H = P0(tt2); \
    } while (0)
// Each call shifts the roles by one register, so after four rounds every name is back in its own
// role.
#define RND4(j, FF, GG) \
    RND(a, b, c, d, e, f, g, h, (j) + 0, FF, GG); RND(d, a, b, c, h, e, f, g, (j) + 1, FF, GG); \
    RND(c, d, a, b, g, h, e, f, (j) + 2, FF, GG); RND(b, c, d, a, f, g, h, e, (j) + 3, FF, GG)

void sm3_blocks(uint32_t st[8], const uint8_t *p, size_t nblocks)
{
    while (nblocks--) {
        uint32_t w[16];
        for (int i = 0; i < 16; i++)
            w[i] = load_be32(p + 4 * i);
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
        RND4(0, FF0, GG0); RND4(4, FF0, GG0); RND4(8, FF0, GG0); RND4(12, FF0, GG0);
        RND4(16, FF1, GG1); RND4(20, FF1, GG1); RND4(24, FF1, GG1); RND4(28, FF1, GG1);
        RND4(32, FF1, GG1); RND4(36, FF1, GG1); RND4(40, FF1, GG1); RND4(44, FF1, GG1);
        RND4(48, FF1, GG1); RND4(52, FF1, GG1); RND4(56, FF1, GG1); RND4(60, FF1, GG1);
        st[0] ^= a; st[1] ^= b; st[2] ^= c; st[3] ^= d; st[4] ^= e; st[5] ^= f; st[6] ^= g; st[7] ^= h;
        p += 64;
    }
}

} // namespace

void pl_sm3_init(pl_sm3_ctx *ctx)
{
    static const uint32_t iv[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                                   0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
    ctx->count[0] = ctx->count[1] = 0;
    memcpy(ctx->state, iv, sizeof iv);
    // pl_sm3_get_ctx writes out the whole buffer, so its unused bytes must be defined too.
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void pl_sm3_update(pl_sm3_ctx *ctx, const void *data, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (!len)
        return;
    // Taken before the count moves on. With 60 bytes waiting and len = 100, 4 bytes complete the
    // block, 64 are hashed straight from data and 32 are kept.
    size_t have = ctx->count[0] & 63;
    uint64_t bytes = (static_cast<uint64_t>(ctx->count[1]) << 32 | ctx->count[0]) + len;
    ctx->count[0] = static_cast<uint32_t>(bytes);
    ctx->count[1] = static_cast<uint32_t>(bytes >> 32);

    if (have) {
        size_t take = 64 - have;
        if (len < take) {
            memcpy(ctx->buffer + have, p, len);
            return;
        }
        memcpy(ctx->buffer + have, p, take);
        sm3_blocks(ctx->state, ctx->buffer, 1);
        p += take;
        len -= take;
    }
    if (len >= 64) {
        sm3_blocks(ctx->state, p, len / 64);
        p += len & ~size_t(63);
        len &= 63;
    }
    if (len)
        memcpy(ctx->buffer, p, len);
}

void pl_sm3_final(pl_sm3_ctx *ctx, uint8_t out[32])
{
    // Must be read before the padding, which pl_sm3_update adds to the count.
    uint64_t bits = (static_cast<uint64_t>(ctx->count[1]) << 32 | ctx->count[0]) << 3;
    uint8_t lenbytes[8];
    for (int i = 0; i < 8; i++)
        lenbytes[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    static const uint8_t pad[64] = {0x80};
    size_t have = ctx->count[0] & 63;
    // Pads to 8 bytes short of a block end, running into a further block when the length no longer
    // fits: 10 waiting bytes take 46, 60 take 60, and 56 take all 64 of pad.
    pl_sm3_update(ctx, pad, have < 56 ? 56 - have : 120 - have);
    pl_sm3_update(ctx, lenbytes, 8);
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 4; j++)
            out[4 * i + j] = static_cast<uint8_t>(ctx->state[i] >> (24 - 8 * j));
}

int pl_sm3_get_ctx(const pl_sm3_ctx *ctx, char *buf, size_t size)
{
    pl_hash_text::writer w(buf, size);
    w.u32(ctx->count[0]);
    w.u32(ctx->count[1]);
    for (uint32_t s : ctx->state)
        w.u32(s);
    w.bytes(ctx->buffer, sizeof ctx->buffer);
    return w.finish();
}

int pl_sm3_set_ctx(pl_sm3_ctx *ctx, const char *text)
{
    // The read order must mirror pl_sm3_get_ctx: 2 counts, 8 state words and 64 buffer bytes make
    // 74.
    pl_hash_text::reader r(text, 74);
    if (!r.ok())
        return -1;
    pl_sm3_ctx t;
    t.count[0] = r.u32();
    t.count[1] = r.u32();
    for (uint32_t &s : t.state)
        s = r.u32();
    r.bytes(t.buffer, sizeof t.buffer);
    *ctx = t;
    return 0;
}

void pl_sm3_buf(const void *data, size_t len, uint8_t out[32])
{
    pl_sm3_ctx ctx;
    pl_sm3_init(&ctx);
    pl_sm3_update(&ctx, data, len);
    pl_sm3_final(&ctx, out);
}
