/*
 * Hashes a byte stream with SHA-256 in 64-byte blocks. The context holds the running state, the
 * bit length and the waiting bytes with their own counter, and update keeps that counter in step
 * with the length. Final pads through update, so its blocks take the same path as ordinary data. A
 * dispatcher chooses between SHA instructions and portable rounds, which share the constant table
 * and the plain eight-word state layout. A context saved as text is accepted back only when its
 * two counters agree.
 */
#include "libpal/hash/sha256.h"

#include <cstring>
#include <utility>

#include "libpal/hash/ctx_text.h"
#include "libpal/hash/hash_cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QX_SHA_X86 1
#endif

namespace {

// The alignment matters: the SHA-instruction code reads four constants at a time with an aligned
// load.
alignas(64) const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_be32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

#define S0(x) (ror(x, 2) ^ ror(x, 13) ^ ror(x, 22))
#define S1(x) (ror(x, 6) ^ ror(x, 11) ^ ror(x, 25))
#define s0(x) (ror(x, 7) ^ ror(x, 18) ^ ((x) >> 3))
#define s1(x) (ror(x, 17) ^ ror(x, 19) ^ ((x) >> 10))
// Picks bits of y where x is 1 and bits of z where x is 0, without needing a NOT.
#define CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define WX(i) w[(i) & 15]
// Modulo 16, +14, +9 and +1 reach back 2, 7 and 15 words, and the slot itself holds the word from
// 16 back. For i = 16 it adds to w[0] from w[14], w[9] and w[1]. Since it modifies w, RND must
// expand its wv argument exactly once.
#define EXP(i) (WX(i) += s1(WX((i) + 14)) + WX((i) + 9) + s0(WX((i) + 1)))
// Maj(a, b, c) as ((a ^ b) & (b ^ c)) ^ b, with b ^ c kept from the round
// before; S1(e), the last operand to be ready, is added last.
#define RND(a, b, c, d, e, f, g, h, i, wv) \
    t1 = h + K[i] + (wv) + CH(e, f, g) + S1(e); \
    ab = (a) ^ (b); \
    d += t1; \
    h = t1 + S0(a) + ((ab & bc) ^ (b)); \
    bc = ab
// Renaming the arguments replaces moving eight variables; after eight rounds each name is back in
// its starting role, so calls can be chained.
#define RND8(i, WF) \
    RND(a, b, c, d, e, f, g, h, (i) + 0, WF((i) + 0)); RND(h, a, b, c, d, e, f, g, (i) + 1, WF((i) + 1)); \
    RND(g, h, a, b, c, d, e, f, (i) + 2, WF((i) + 2)); RND(f, g, h, a, b, c, d, e, (i) + 3, WF((i) + 3)); \
    RND(e, f, g, h, a, b, c, d, (i) + 4, WF((i) + 4)); RND(d, e, f, g, h, a, b, c, (i) + 5, WF((i) + 5)); \
    RND(c, d, e, f, g, h, a, b, (i) + 6, WF((i) + 6)); RND(b, c, d, e, f, g, h, a, (i) + 7, WF((i) + 7))

void sha256_blocks_portable(uint32_t st[8], const uint8_t *p, size_t nblocks)
{
    uint32_t a, b, c, d, e, f, g, h, t1, ab, bc;
    while (nblocks--) {
        uint32_t w[16];
        for (int i = 0; i < 16; i++)
            w[i] = load_be32(p + 4 * i);
        a = st[0]; b = st[1]; c = st[2]; d = st[3]; e = st[4]; f = st[5]; g = st[6]; h = st[7];
        // Seeds the value that each round hands to the next: the following round's b and c are
        // this round's a and b, so ab becomes its bc.
        bc = b ^ c;
        RND8(0, WX); RND8(8, WX);
        RND8(16, EXP); RND8(24, EXP); RND8(32, EXP); RND8(40, EXP); RND8(48, EXP); RND8(56, EXP);
        st[0] += a; st[1] += b; st[2] += c; st[3] += d; st[4] += e; st[5] += f; st[6] += g; st[7] += h;
        p += 64;
    }
}

#ifdef QX_SHA_X86
#define QX_SHA_TARGET __attribute__((target("sha,ssse3,sse4.1")))

// Four rounds of group G (0..15); later message groups are derived in m[].
template <int G>
QX_SHA_TARGET inline void sha256_group(__m128i &s0v, __m128i &s1v, __m128i m[4])
{
    // K + 4 * G stays on a 16-byte boundary, as the aligned load requires.
    __m128i msg = _mm_add_epi32(m[G & 3], _mm_load_si128(reinterpret_cast<const __m128i *>(K + 4 * G)));
    // Two rounds turn the old ABEF into the new CDGH, so only the other register is computed. The
    // roles swap here and swap back in the second call, which takes the upper two words of msg.
    s1v = _mm_sha256rnds2_epu32(s1v, s0v, msg);
    if constexpr (G >= 3 && G <= 14) {
        // Supplies the words from 7 back. In group 3, m[2] holds words 8 to 11 and m[3] words 12
        // to 15, so the result is 9 to 12, as words 16 to 19 need. This must read m[(G - 1) & 3]
        // before msg1 overwrites it below.
        __m128i t = _mm_alignr_epi8(m[G & 3], m[(G - 1) & 3], 4);
        m[(G + 1) & 3] = _mm_add_epi32(m[(G + 1) & 3], t);
        m[(G + 1) & 3] = _mm_sha256msg2_epu32(m[(G + 1) & 3], m[G & 3]);
    }
    msg = _mm_shuffle_epi32(msg, 0x0e);
    s0v = _mm_sha256rnds2_epu32(s0v, s1v, msg);
    // Starts the words of group G + 3, which are completed two groups later; past group 12 there
    // is nothing left to start.
    if constexpr (G >= 1 && G <= 12)
        m[(G - 1) & 3] = _mm_sha256msg1_epu32(m[(G - 1) & 3], m[G & 3]);
}

template <int... G>
QX_SHA_TARGET inline void sha256_groups(__m128i &s0v, __m128i &s1v, __m128i m[4], std::integer_sequence<int, G...>)
{
    (sha256_group<G>(s0v, s1v, m), ...);
}

QX_SHA_TARGET void sha256_blocks_shani(uint32_t st[8], const uint8_t *p, size_t nblocks)
{
    // Swaps the bytes inside each 32-bit lane but keeps the word order, so the first word stays in
    // the lowest lane beside K[0].
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(st));
    __m128i s1v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(st + 4));
    t = _mm_shuffle_epi32(t, 0xb1);            // CDAB
    s1v = _mm_shuffle_epi32(s1v, 0x1b);        // EFGH
    __m128i s0v = _mm_alignr_epi8(t, s1v, 8);  // ABEF
    s1v = _mm_blend_epi16(s1v, t, 0xf0);       // CDGH
    while (nblocks--) {
        const __m128i abef = s0v, cdgh = s1v;
        __m128i m[4];
        for (int i = 0; i < 4; i++)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), mask);
        sha256_groups(s0v, s1v, m, std::make_integer_sequence<int, 16>{});
        s0v = _mm_add_epi32(s0v, abef);
        s1v = _mm_add_epi32(s1v, cdgh);
        p += 64;
    }
    // Undoes the regrouping done on entry, so that lane 0 of the two stores lands in st[0] and
    // st[4] again.
    t = _mm_shuffle_epi32(s0v, 0x1b);          // FEBA
    s1v = _mm_shuffle_epi32(s1v, 0xb1);        // DCHG
    s0v = _mm_blend_epi16(t, s1v, 0xf0);       // DCBA
    s1v = _mm_alignr_epi8(s1v, t, 8);          // ABEF
    _mm_storeu_si128(reinterpret_cast<__m128i *>(st), s0v);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(st + 4), s1v);
}
#endif

inline void sha256_blocks(uint32_t st[8], const uint8_t *p, size_t nblocks)
{
#ifdef QX_SHA_X86
    // The instruction version may run only where the CPU has these extensions, so the test comes
    // before every call into it.
    if (pl_hash_sha_ext_enabled()) {
        sha256_blocks_shani(st, p, nblocks);
        return;
    }
#endif
    sha256_blocks_portable(st, p, nblocks);
}

} // namespace

void pl_sha256_init(pl_sha256_ctx *ctx)
{
    static const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    ctx->count = 0;
    memcpy(ctx->state, iv, sizeof iv);
    ctx->buffered = 0;
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

// An empty update returns before data is touched. Otherwise a waiting partial block is completed
// first, whole blocks are hashed directly from the input, and the tail is buffered.
void pl_sha256_update(pl_sha256_ctx *ctx, const void *data, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (!len)
        return;
    ctx->count += static_cast<uint64_t>(len) << 3;
    size_t have = ctx->buffered & 63;
    if (have) {
        size_t take = 64 - have;
        if (len < take) {
            memcpy(ctx->buffer + have, p, len);
            // The block is still incomplete, so nothing is compressed; the early return also skips
            // the final assignment, which would record only the tail.
            ctx->buffered = static_cast<uint32_t>(have + len);
            return;
        }
        memcpy(ctx->buffer + have, p, take);
        sha256_blocks(ctx->state, ctx->buffer, 1);
        p += take;
        len -= take;
    }
    if (len >= 64) {
        sha256_blocks(ctx->state, p, len / 64);
        p += len & ~size_t(63);
        len &= 63;
    }
    if (len)
        memcpy(ctx->buffer, p, len);
    // Reached with the tail length, which is 0 when the input ended on a block boundary.
    ctx->buffered = static_cast<uint32_t>(len);
}

void pl_sha256_final(pl_sha256_ctx *ctx, uint8_t out[32])
{
    uint8_t lenbytes[8];
    // Taken before the padding calls add to count. A 3-byte message has 24 bits, so its last
    // length byte is 0x18 and the others are 0.
    for (int i = 0; i < 8; i++)
        lenbytes[i] = static_cast<uint8_t>(ctx->count >> (56 - 8 * i));
    static const uint8_t pad[64] = {0x80};
    size_t have = ctx->buffered & 63;
    // Three waiting bytes get 53 bytes of padding, reaching 56, and the length then completes the
    // block. From 56 bytes up the padding runs into a second block; the longest case, 64 bytes, is
    // exactly the size of pad.
    pl_sha256_update(ctx, pad, have < 56 ? 56 - have : 120 - have);
    pl_sha256_update(ctx, lenbytes, 8);
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 4; j++)
            out[4 * i + j] = static_cast<uint8_t>(ctx->state[i] >> (24 - 8 * j));
}

int pl_sha256_get_ctx(const pl_sha256_ctx *ctx, char *buf, size_t size)
{
    pl_hash_text::writer w(buf, size);
    w.u64(ctx->count);
    for (uint32_t s : ctx->state)
        w.u32(s);
    w.u32(ctx->buffered);
    w.bytes(ctx->buffer, sizeof ctx->buffer);
    return w.finish();
}

int pl_sha256_set_ctx(pl_sha256_ctx *ctx, const char *text)
{
    // 74 fields are the count, 8 state words, the buffered count and 64 buffer bytes, in the order
    // get_ctx writes them.
    pl_hash_text::reader r(text, 74);
    if (!r.ok())
        return -1;
    // Filled separately so that a rejected text leaves the caller's context as it was. A count of
    // 520 bits, for example, is 65 bytes and is accepted only with one byte buffered.
    pl_sha256_ctx t;
    t.count = r.u64();
    for (uint32_t &s : t.state)
        s = r.u32();
    t.buffered = r.u32();
    r.bytes(t.buffer, sizeof t.buffer);
    // The buffered count indexes the buffer: a count that disagrees with the
    // length would hash from outside the buffer or lose bytes.
    if (t.buffered >= 64 || t.buffered != ((t.count >> 3) & 63))
        return -1;
    *ctx = t;
    return 0;
}

void pl_sha256_buf(const void *data, size_t len, uint8_t out[32])
{
    pl_sha256_ctx ctx;
    pl_sha256_init(&ctx);
    pl_sha256_update(&ctx, data, len);
    pl_sha256_final(&ctx, out);
}
