/*
 * Hashes a byte stream with SHA-512 in 128-byte blocks, with a 128-bit message length kept as two
 * 64-bit words. Update feeds whole blocks to a dispatcher and keeps the remainder in the context;
 * final adds padding and length through the same update path. The portable and the AVX2 code do
 * the same rounds, but the latter computes message words in vector registers ahead of the scalar
 * rounds that use them. Contexts belong to the caller and can be saved as text between updates.
 */
#include "libpal/hash/sha512.h"

#include <cstring>

#include "libpal/hash/ctx_text.h"
#include "libpal/hash/hash_cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QX_SHA512_X86 1
#endif

namespace {

alignas(16) const uint64_t K[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

// n must stay between 1 and 63, since a shift by 64 is undefined.
inline uint64_t ror(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline uint64_t load_be64(const uint8_t *p)
{
    // memcpy allows unaligned input; the swap yields the big-endian value on a little-endian host.
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// The upper-case pair mixes the working variables inside a round, while the lower-case pair, which
// ends in a plain shift, expands the message.
#define S0(x) (ror(x, 28) ^ ror(x, 34) ^ ror(x, 39))
#define S1(x) (ror(x, 14) ^ ror(x, 18) ^ ror(x, 41))
#define s0(x) (ror(x, 1) ^ ror(x, 8) ^ ((x) >> 7))
#define s1(x) (ror(x, 19) ^ ror(x, 61) ^ ((x) >> 6))
#define CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define WX(i) w[(i) & 15]
// The offsets reach back 2, 7 and 15 words in a 16-word ring whose slot i still holds the word
// from 16 back. Rounds must therefore go in order and evaluate this once each.
#define EXP(i) (WX(i) += s1(WX((i) + 14)) + WX((i) + 9) + s0(WX((i) + 1)))
// Maj(a, b, c) as ((a ^ b) & (b ^ c)) ^ b, with b ^ c kept from the round
// before (it is that round's a ^ b). The sum is ordered so that S1(e), the
// last operand to be ready, is added last.
#define RND(a, b, c, d, e, f, g, h, i, wv) \
    t1 = h + K[i] + (wv) + CH(e, f, g) + S1(e); \
    ab = (a) ^ (b); \
    d += t1; \
    h = t1 + S0(a) + ((ab & bc) ^ (b)); \
    bc = ab
// Eight rounds bring every name back to its starting role, so ten of these calls make the 80
// rounds without moving a variable.
#define RND8(i, WF) \
    RND(a, b, c, d, e, f, g, h, (i) + 0, WF((i) + 0)); RND(h, a, b, c, d, e, f, g, (i) + 1, WF((i) + 1)); \
    RND(g, h, a, b, c, d, e, f, (i) + 2, WF((i) + 2)); RND(f, g, h, a, b, c, d, e, (i) + 3, WF((i) + 3)); \
    RND(e, f, g, h, a, b, c, d, (i) + 4, WF((i) + 4)); RND(d, e, f, g, h, a, b, c, (i) + 5, WF((i) + 5)); \
    RND(c, d, e, f, g, h, a, b, (i) + 6, WF((i) + 6)); RND(b, c, d, e, f, g, h, a, (i) + 7, WF((i) + 7))

// Expects st, p and nblocks in the enclosing function and advances the last two. With nblocks 0
// the loop does not run and the state is unchanged.
#define SHA512_BLOCKS_BODY \
    uint64_t a, b, c, d, e, f, g, h, t1, ab, bc; \
    while (nblocks--) { \
        uint64_t w[16]; \
        for (int i = 0; i < 16; i++) \
            w[i] = load_be64(p + 8 * i); \
        a = st[0]; b = st[1]; c = st[2]; d = st[3]; e = st[4]; f = st[5]; g = st[6]; h = st[7]; \
        bc = b ^ c; \
        RND8(0, WX); RND8(8, WX); \
        RND8(16, EXP); RND8(24, EXP); RND8(32, EXP); RND8(40, EXP); RND8(48, EXP); \
        RND8(56, EXP); RND8(64, EXP); RND8(72, EXP); \
        st[0] += a; st[1] += b; st[2] += c; st[3] += d; st[4] += e; st[5] += f; st[6] += g; st[7] += h; \
        p += 128; \
    }

void sha512_blocks_portable(uint64_t st[8], const uint8_t *p, size_t nblocks)
{
    SHA512_BLOCKS_BODY
}

#ifdef QX_SHA512_X86
// Lets these functions use AVX2 and BMI2 without raising the requirement for the rest of the code;
// they may be entered only on a CPU with both.
#define QX_AVX2_TARGET __attribute__((target("avx2,bmi2")))

// Rotates both 64-bit lanes right by n, built from two shifts and an OR.
QX_AVX2_TARGET inline __m128i vror(__m128i x, int n)
{
    return _mm_or_si128(_mm_srli_epi64(x, n), _mm_slli_epi64(x, 64 - n));
}

// The message schedule runs two words at a time in vector registers, for
// the next 16 rounds while the scalar units do the current 16 (with BMI2's
// non-destructive rotates); the rounds read W + K from a small stack array.
// X[0..7] hold the last 16 words; pair j of the next group replaces X[j].
#define SCHED(j) do { \
        const __m128i w2 = X[((j) + 7) & 7]; \
        const __m128i w7 = _mm_alignr_epi8(X[((j) + 5) & 7], X[((j) + 4) & 7], 8); \
        const __m128i w15 = _mm_alignr_epi8(X[((j) + 1) & 7], X[j], 8); \
        const __m128i sig1 = _mm_xor_si128(_mm_xor_si128(vror(w2, 19), vror(w2, 61)), _mm_srli_epi64(w2, 6)); \
        const __m128i sig0 = _mm_xor_si128(_mm_xor_si128(vror(w15, 1), vror(w15, 8)), _mm_srli_epi64(w15, 7)); \
        X[j] = _mm_add_epi64(_mm_add_epi64(X[j], sig0), _mm_add_epi64(w7, sig1)); \
        _mm_store_si128(reinterpret_cast<__m128i *>(wkn + 2 * (j)), \
                        _mm_add_epi64(X[j], _mm_loadu_si128(reinterpret_cast<const __m128i *>(kk + 16 + 2 * (j))))); \
    } while (0)
// Same round as RND, except that wkv already contains message word plus constant, so only one
// addition is needed for both.
#define RNDW(a, b, c, d, e, f, g, h, wkv) \
    t1 = h + (wkv) + CH(e, f, g) + S1(e); \
    ab = (a) ^ (b); \
    d += t1; \
    h = t1 + S0(a) + ((ab & bc) ^ (b)); \
    bc = ab
// Does two rounds, then prepares the pair of words used 16 rounds later. For j = 0 in the first
// group, SCHED makes words 16 and 17 from X[7] (14, 15), X[4] and X[5] (9, 10) and X[0] and X[1]
// (1, 2). From j = 1 on, X[j - 1] must already hold the new pair, so j has to run from 0 to 7 in
// order.
#define R2S(j, A, B, C, D, E, F, G, H) \
    RNDW(A, B, C, D, E, F, G, H, wk[2 * (j)]); \
    RNDW(H, A, B, C, D, E, F, G, wk[2 * (j) + 1]); \
    if (sched) \
        SCHED(j)

QX_AVX2_TARGET void sha512_blocks_avx2(uint64_t st[8], const uint8_t *p, size_t nblocks)
{
    // Reverses the bytes within each 64-bit lane, leaving the earlier word in the low lane.
    const __m128i bswap = _mm_set_epi64x(0x08090a0b0c0d0e0fULL, 0x0001020304050607ULL);
    uint64_t a, b, c, d, e, f, g, h, t1, ab, bc;
    while (nblocks--) {
        __m128i X[8];
        // Two halves are used in turn: the rounds read one while the schedule fills the other. The
        // 16-byte alignment is required by the aligned stores.
        alignas(16) uint64_t wkbuf[2][16];
        for (int i = 0; i < 8; i++) {
            X[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), bswap);
            // The first 16 sums are made here because no earlier group exists to prepare them.
            _mm_store_si128(reinterpret_cast<__m128i *>(wkbuf[0] + 2 * i),
                            _mm_add_epi64(X[i], _mm_loadu_si128(reinterpret_cast<const __m128i *>(K + 2 * i))));
        }
        a = st[0]; b = st[1]; c = st[2]; d = st[3]; e = st[4]; f = st[5]; g = st[6]; h = st[7];
        bc = b ^ c;
        for (int grp = 0; grp < 5; grp++) {
            // Group 0 reads half 0 and fills half 1, group 1 does the reverse, and so on, so a sum
            // is not overwritten before its round has read it.
            const uint64_t *wk = wkbuf[grp & 1];
            uint64_t *wkn = wkbuf[(grp + 1) & 1];
            const uint64_t *kk = K + 16 * grp;
            // Group 4 runs rounds 64 to 79, the last ones. Scheduling there would be wasted and
            // would read constants from K + 80, past the end of the table.
            const bool sched = grp < 4;
            R2S(0, a, b, c, d, e, f, g, h);
            // Two rounds shift the roles by two names, so h and g move to the front; after four
            // calls the order repeats.
            R2S(1, g, h, a, b, c, d, e, f);
            R2S(2, e, f, g, h, a, b, c, d);
            R2S(3, c, d, e, f, g, h, a, b);
            R2S(4, a, b, c, d, e, f, g, h);
            R2S(5, g, h, a, b, c, d, e, f);
            R2S(6, e, f, g, h, a, b, c, d);
            R2S(7, c, d, e, f, g, h, a, b);
        }
        // Adds the block's result to the state it started from, which is reloaded at the top of
        // the next block.
        st[0] += a; st[1] += b; st[2] += c; st[3] += d; st[4] += e; st[5] += f; st[6] += g; st[7] += h;
        p += 128;
    }
}
#endif

inline void sha512_blocks(uint64_t st[8], const uint8_t *p, size_t nblocks)
{
#ifdef QX_SHA512_X86
    // Both versions use the same state layout and word order, so the choice affects speed but not
    // the digest.
    if (pl_hash_avx2_enabled()) {
        sha512_blocks_avx2(st, p, nblocks);
        return;
    }
#endif
    sha512_blocks_portable(st, p, nblocks);
}

} // namespace

void pl_sha512_init(pl_sha512_ctx *ctx)
{
    static const uint64_t iv[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                   0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                   0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
    memcpy(ctx->state, iv, sizeof iv);
    ctx->count[0] = ctx->count[1] = 0;
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

// Fills a waiting partial block, hashes full blocks in place, then stores the tail. With 100 bytes
// waiting and 200 arriving, 28 complete the buffer, 128 are hashed directly and 44 remain.
void pl_sha512_update(pl_sha512_ctx *ctx, const void *data, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (!len)
        return;
    // Must be read before the count changes. The low word is enough, because the offset depends
    // only on the length modulo 128 bytes.
    size_t have = (ctx->count[0] >> 3) & 127;
    uint64_t add = static_cast<uint64_t>(len) << 3;
    ctx->count[0] += add;
    // An unsigned sum smaller than what was added means the low word wrapped, so one is carried.
    if (ctx->count[0] < add)
        ctx->count[1]++;
    // Adds the three bits that the shift by 3 pushed out of add. A length of 2^61 bytes gives add
    // = 0 and puts 1 in the high word.
    ctx->count[1] += static_cast<uint64_t>(len) >> 61;

    if (have) {
        size_t take = 128 - have;
        if (len < take) {
            memcpy(ctx->buffer + have, p, len);
            return;
        }
        memcpy(ctx->buffer + have, p, take);
        sha512_blocks(ctx->state, ctx->buffer, 1);
        p += take;
        len -= take;
    }
    if (len >= 128) {
        sha512_blocks(ctx->state, p, len / 128);
        p += len & ~size_t(127);
        len &= 127;
    }
    if (len)
        memcpy(ctx->buffer, p, len);
}

void pl_sha512_final(pl_sha512_ctx *ctx, uint8_t out[64])
{
    uint8_t lenbytes[16];
    for (int i = 0; i < 8; i++) {
        // The high word goes first, making one 16-byte big-endian number. It is copied now because
        // padding advances the count.
        lenbytes[i] = static_cast<uint8_t>(ctx->count[1] >> (56 - 8 * i));
        lenbytes[8 + i] = static_cast<uint8_t>(ctx->count[0] >> (56 - 8 * i));
    }
    static const uint8_t pad[128] = {0x80};
    size_t have = (ctx->count[0] >> 3) & 127;
    // Leaves 16 bytes for the length at the end of a block. With 111 bytes waiting one pad byte
    // suffices; with 112 the full 128 are used and the length falls in the following block.
    pl_sha512_update(ctx, pad, have < 112 ? 112 - have : 240 - have);
    pl_sha512_update(ctx, lenbytes, 16);
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++)
            out[8 * i + j] = static_cast<uint8_t>(ctx->state[i] >> (56 - 8 * j));
}

// Writes state, both count words and the whole buffer, waiting bytes or not, so the number of
// fields is fixed.
int pl_sha512_get_ctx(const pl_sha512_ctx *ctx, char *buf, size_t size)
{
    pl_hash_text::writer w(buf, size);
    for (uint64_t s : ctx->state)
        w.u64(s);
    w.u64(ctx->count[0]);
    w.u64(ctx->count[1]);
    w.bytes(ctx->buffer, sizeof ctx->buffer);
    return w.finish();
}

int pl_sha512_set_ctx(pl_sha512_ctx *ctx, const char *text)
{
    // 138 fields are 8 state words, 2 count words and 128 buffer bytes.
    pl_hash_text::reader r(text, 138);
    if (!r.ok())
        return -1;
    // No separate buffered count is restored: update derives the offset from count[0] and masks it
    // to 0 to 127, so it stays inside the buffer.
    pl_sha512_ctx t;
    for (uint64_t &s : t.state)
        s = r.u64();
    t.count[0] = r.u64();
    t.count[1] = r.u64();
    r.bytes(t.buffer, sizeof t.buffer);
    *ctx = t;
    return 0;
}

void pl_sha512_buf(const void *data, size_t len, uint8_t out[64])
{
    pl_sha512_ctx ctx;
    pl_sha512_init(&ctx);
    pl_sha512_update(&ctx, data, len);
    pl_sha512_final(&ctx, out);
}
