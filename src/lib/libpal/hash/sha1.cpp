/*
 * Hashes a byte stream with SHA-1 in 64-byte blocks. A caller-owned context carries the chaining
 * state, the bit length and the unfinished block between calls, so init comes first, then updates,
 * then final, which pads by calling update itself. Whole blocks go to one dispatcher that picks
 * the SHA-instruction code or the portable code; both take and leave the state as five plain
 * words, so they are interchangeable at a block boundary. The context can also be saved as text
 * and read back to resume a hash midway.
 */
#include "libpal/hash/sha1.h"

#include <cstring>
#include <utility>

#include "libpal/hash/ctx_text.h"
#include "libpal/hash/hash_cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QX_SHA_X86 1
#endif

namespace {

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit value.
inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_be32(const uint8_t *p)
{
    // The input may sit at an odd address, hence memcpy; on a little-endian host the swap turns
    // bytes 01 02 03 04 into 0x01020304.
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

// Portable compression, fully unrolled over a 16-word rolling schedule.
#define W(i) w[(i) & 15]
// Indices wrap at 16, so +13, +8 and +2 reach back 3, 8 and 14 words, and W(i) still holds the
// word from 16 back. For i = 16 this mixes w[13], w[8], w[2] and w[0], then overwrites w[0]. It
// must therefore run once per round, in round order.
#define EXPAND(i) (W(i) = rol(W((i) + 13) ^ W((i) + 8) ^ W((i) + 2) ^ W(i), 1))
// A round updates z and rotates wv in place instead of shifting five variables along; the next
// call names them one position on. Each macro is two statements, so it needs braces under an if.
#define R0(v, wv, x, y, z, i) z += ((wv & (x ^ y)) ^ y) + W(i) + 0x5a827999 + rol(v, 5); wv = rol(wv, 30)
#define R1(v, wv, x, y, z, i) z += ((wv & (x ^ y)) ^ y) + EXPAND(i) + 0x5a827999 + rol(v, 5); wv = rol(wv, 30)
#define R2(v, wv, x, y, z, i) z += (wv ^ x ^ y) + EXPAND(i) + 0x6ed9eba1 + rol(v, 5); wv = rol(wv, 30)
#define R3(v, wv, x, y, z, i) z += (((wv | x) & y) | (wv & x)) + EXPAND(i) + 0x8f1bbcdc + rol(v, 5); wv = rol(wv, 30)
#define R4(v, wv, x, y, z, i) z += (wv ^ x ^ y) + EXPAND(i) + 0xca62c1d6 + rol(v, 5); wv = rol(wv, 30)

void sha1_blocks_portable(uint32_t st[5], const uint8_t *p, size_t nblocks)
{
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
    while (nblocks--) {
        uint32_t w[16];
        for (int i = 0; i < 16; i++)
            w[i] = load_be32(p + 4 * i);
        const uint32_t aa = a, bb = b, cc = c, dd = d, ee = e;
        R0(a, b, c, d, e, 0); R0(e, a, b, c, d, 1); R0(d, e, a, b, c, 2); R0(c, d, e, a, b, 3);
        R0(b, c, d, e, a, 4); R0(a, b, c, d, e, 5); R0(e, a, b, c, d, 6); R0(d, e, a, b, c, 7);
        R0(c, d, e, a, b, 8); R0(b, c, d, e, a, 9); R0(a, b, c, d, e, 10); R0(e, a, b, c, d, 11);
        R0(d, e, a, b, c, 12); R0(c, d, e, a, b, 13); R0(b, c, d, e, a, 14); R0(a, b, c, d, e, 15);
        R1(e, a, b, c, d, 16); R1(d, e, a, b, c, 17); R1(c, d, e, a, b, 18); R1(b, c, d, e, a, 19);
        R2(a, b, c, d, e, 20); R2(e, a, b, c, d, 21); R2(d, e, a, b, c, 22); R2(c, d, e, a, b, 23);
        R2(b, c, d, e, a, 24); R2(a, b, c, d, e, 25); R2(e, a, b, c, d, 26); R2(d, e, a, b, c, 27);
        R2(c, d, e, a, b, 28); R2(b, c, d, e, a, 29); R2(a, b, c, d, e, 30); R2(e, a, b, c, d, 31);
        R2(d, e, a, b, c, 32); R2(c, d, e, a, b, 33); R2(b, c, d, e, a, 34); R2(a, b, c, d, e, 35);
        R2(e, a, b, c, d, 36); R2(d, e, a, b, c, 37); R2(c, d, e, a, b, 38); R2(b, c, d, e, a, 39);
        R3(a, b, c, d, e, 40); R3(e, a, b, c, d, 41); R3(d, e, a, b, c, 42); R3(c, d, e, a, b, 43);
        R3(b, c, d, e, a, 44); R3(a, b, c, d, e, 45); R3(e, a, b, c, d, 46); R3(d, e, a, b, c, 47);
        R3(c, d, e, a, b, 48); R3(b, c, d, e, a, 49); R3(a, b, c, d, e, 50); R3(e, a, b, c, d, 51);
        R3(d, e, a, b, c, 52); R3(c, d, e, a, b, 53); R3(b, c, d, e, a, 54); R3(a, b, c, d, e, 55);
        R3(e, a, b, c, d, 56); R3(d, e, a, b, c, 57); R3(c, d, e, a, b, 58); R3(b, c, d, e, a, 59);
        R4(a, b, c, d, e, 60); R4(e, a, b, c, d, 61); R4(d, e, a, b, c, 62); R4(c, d, e, a, b, 63);
        R4(b, c, d, e, a, 64); R4(a, b, c, d, e, 65); R4(e, a, b, c, d, 66); R4(d, e, a, b, c, 67);
        R4(c, d, e, a, b, 68); R4(b, c, d, e, a, 69); R4(a, b, c, d, e, 70); R4(e, a, b, c, d, 71);
        R4(d, e, a, b, c, 72); R4(c, d, e, a, b, 73); R4(b, c, d, e, a, 74); R4(a, b, c, d, e, 75);
        R4(e, a, b, c, d, 76); R4(d, e, a, b, c, 77); R4(c, d, e, a, b, 78); R4(b, c, d, e, a, 79);
        // Eighty rounds are sixteen full turns of the five names, so a to e are back in their own
        // roles and match the values saved before the block.
        a += aa; b += bb; c += cc; d += dd; e += ee;
        p += 64;
    }
    st[0] = a; st[1] = b; st[2] = c; st[3] = d; st[4] = e;
}

#ifdef QX_SHA_X86
#define QX_SHA_TARGET __attribute__((target("sha,ssse3,sse4.1")))

// One group of four rounds; G is the group index 0..19. The message words of
// later groups are derived in place in m[] while earlier ones are consumed.
template <int G>
QX_SHA_TARGET inline void sha1_group(__m128i &abcd, __m128i &e0, __m128i &e1, __m128i m[4])
{
    // The two registers swap jobs each group: one feeds E into these rounds, the other keeps the
    // old abcd, whose top lane rotated by 30 becomes the next group's E.
    __m128i &ein = (G & 1) ? e1 : e0;
    __m128i &eout = (G & 1) ? e0 : e1;
    if constexpr (G == 0)
        ein = _mm_add_epi32(ein, m[0]);
    else
        ein = _mm_sha1nexte_epu32(ein, m[G & 3]);
    eout = abcd;
    // Words 16 to 19 build up in m[0]: msg1 in group 1, the xor in group 2 and msg2 here in group
    // 3, just before group 4 reads them. The bounds on G end each step once no group up to 19
    // needs its result.
    if constexpr (G >= 3 && G <= 18)
        m[(G - 3) & 3] = _mm_sha1msg2_epu32(m[(G - 3) & 3], m[G & 3]);
    // G / 5 selects the round function and constant: groups 0 to 4 give 0, and 15 to 19 give 3.
    abcd = _mm_sha1rnds4_epu32(abcd, ein, G / 5);
    if constexpr (G >= 1 && G <= 16)
        m[(G - 1) & 3] = _mm_sha1msg1_epu32(m[(G - 1) & 3], m[G & 3]);
    if constexpr (G >= 2 && G <= 17)
        m[(G - 2) & 3] = _mm_xor_si128(m[(G - 2) & 3], m[G & 3]);
}

// The comma fold runs the groups strictly left to right, which the chained state and the in-place
// schedule depend on.
template <int... G>
QX_SHA_TARGET inline void sha1_groups(__m128i &abcd, __m128i &e0, __m128i &e1, __m128i m[4],
                                      std::integer_sequence<int, G...>)
{
    (sha1_group<G>(abcd, e0, e1, m), ...);
}

QX_SHA_TARGET void sha1_blocks_shani(uint32_t st[5], const uint8_t *p, size_t nblocks)
{
    // Reverses all 16 bytes, which fixes the byte order of each word and also puts the first word
    // in the top lane, matching the reversed state below.
    const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i *>(st));
    // The lower lanes must be zero, because group 0 adds all four message words to this register.
    __m128i e0 = _mm_set_epi32(static_cast<int>(st[4]), 0, 0, 0);
    abcd = _mm_shuffle_epi32(abcd, 0x1b);
    while (nblocks--) {
        const __m128i abcd_save = abcd, e0_save = e0;
        __m128i e1;
        __m128i m[4];
        for (int i = 0; i < 4; i++)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), mask);
        sha1_groups(abcd, e0, e1, m, std::make_integer_sequence<int, 20>{});
        // Group 19 left its incoming abcd in e0; rotating the top lane gives the final E, and the
        // saved E is added in the same instruction. The lower lanes come from e0_save, so they
        // stay zero for the next block.
        e0 = _mm_sha1nexte_epu32(e0, e0_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
        p += 64;
    }
    abcd = _mm_shuffle_epi32(abcd, 0x1b);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(st), abcd);
    st[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}
#endif

inline void sha1_blocks(uint32_t st[5], const uint8_t *p, size_t nblocks)
{
#ifdef QX_SHA_X86
    if (pl_hash_sha_ext_enabled()) {
        sha1_blocks_shani(st, p, nblocks);
        return;
    }
#endif
    sha1_blocks_portable(st, p, nblocks);
}

} // namespace

void pl_sha1_init(pl_sha1_ctx *ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xc3d2e1f0;
    ctx->count[0] = ctx->count[1] = 0;
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

// Completes a partial block first, then hashes whole blocks straight from the input and keeps the
// tail. With 60 bytes waiting and 70 arriving, 4 fill the buffer, 64 are hashed in place and 2 are
// kept.
void pl_sha1_update(pl_sha1_ctx *ctx, const void *data, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (!len)
        return;
    // The buffer offset is not stored but derived from the length, so it must be read before the
    // count is advanced.
    size_t have = (ctx->count[0] >> 3) & 63;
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
        sha1_blocks(ctx->state, ctx->buffer, 1);
        p += take;
        len -= take;
    }
    if (len >= 64) {
        sha1_blocks(ctx->state, p, len / 64);
        p += len & ~size_t(63);
        len &= 63;
    }
    if (len)
        memcpy(ctx->buffer, p, len);
}

void pl_sha1_final(pl_sha1_ctx *ctx, uint8_t out[20])
{
    uint8_t lenbytes[8];
    // Captured before padding, since the update calls below also advance the count.
    uint64_t bits = static_cast<uint64_t>(ctx->count[1]) << 32 | ctx->count[0];
    for (int i = 0; i < 8; i++)
        lenbytes[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    static const uint8_t pad[64] = {0x80};
    size_t have = (ctx->count[0] >> 3) & 63;
    // Pads to 56 bytes modulo 64, leaving room for the length. With 55 bytes waiting, 0x80 alone
    // is enough; with 56, all 64 pad bytes are needed and the length lands in an extra block.
    pl_sha1_update(ctx, pad, have < 56 ? 56 - have : 120 - have);
    pl_sha1_update(ctx, lenbytes, 8);
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 4; j++)
            out[4 * i + j] = static_cast<uint8_t>(ctx->state[i] >> (24 - 8 * j));
    // All zeros is not the SHA-1 start state, so the context needs init or set_ctx before it can
    // hash again.
    memset(ctx, 0, sizeof *ctx);
}

int pl_sha1_get_ctx(const pl_sha1_ctx *ctx, char *buf, size_t size)
{
    pl_hash_text::writer w(buf, size);
    for (uint32_t s : ctx->state)
        w.u32(s);
    w.u32(ctx->count[0]);
    w.u32(ctx->count[1]);
    w.bytes(ctx->buffer, sizeof ctx->buffer);
    return w.finish();
}

int pl_sha1_set_ctx(pl_sha1_ctx *ctx, const char *text)
{
    // 71 fields are 5 state words, 2 count words and 64 buffer bytes, read in the order get_ctx
    // writes them.
    pl_hash_text::reader r(text, 71);
    if (!r.ok())
        return -1;
    pl_sha1_ctx t;
    for (uint32_t &s : t.state)
        s = r.u32();
    t.count[0] = r.u32();
    t.count[1] = r.u32();
    r.bytes(t.buffer, sizeof t.buffer);
    *ctx = t;
    return 0;
}

void pl_sha1_buf(const void *data, size_t len, uint8_t out[20])
{
    pl_sha1_ctx ctx;
    pl_sha1_init(&ctx);
    pl_sha1_update(&ctx, data, len);
    pl_sha1_final(&ctx, out);
}
