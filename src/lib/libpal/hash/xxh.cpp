#define XXH_STATIC_LINKING_ONLY
#include "libpal/hash/xxh.h"

#include <cstring>

#include "liblog/log2.h"
#include "libpal/string/str_hex.h"

// The library's dispatching entry points pick the widest vector unit at run
// time; its plain ones are built for the baseline instruction set.
#if defined(__x86_64__) || defined(__i386__)
#include <xxh_x86dispatch.h>
#define QX_XXH3_128 XXH3_128bits_dispatch
#define QX_XXH3_128_UPDATE XXH3_128bits_update_dispatch
#else
#define QX_XXH3_128 XXH3_128bits
#define QX_XXH3_128_UPDATE XXH3_128bits_update
#endif

static_assert(sizeof(XXH3_state_t) * 2 == PL_XXH3_128_CTX_HEX, "xxHash state layout changed");

pl_xxh3_128_ctx *pl_xxh3_128_new(void)
{
    XXH3_state_t *st = XXH3_createState();   // 64-byte aligned by the library
    if (!st)
        return nullptr;
    memset(st, 0, sizeof *st);
    XXH3_128bits_reset(st);
    return st;
}

void pl_xxh3_128_free(pl_xxh3_128_ctx *ctx)
{
    if (ctx)
        XXH3_freeState(ctx);
}

void pl_xxh3_128_update(pl_xxh3_128_ctx *ctx, const void *data, size_t len)
{
    QX_XXH3_128_UPDATE(ctx, data, len);
}

void pl_xxh3_128_final(pl_xxh3_128_ctx *ctx, uint8_t out[16])
{
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, XXH3_128bits_digest(ctx));
    memcpy(out, c.digest, 16);
}

int pl_xxh3_128_get_ctx(const pl_xxh3_128_ctx *ctx, char *buf, size_t size)
{
    // The state ends in a pointer to the library's secret; it means nothing
    // in another process, so it is not written out.
    XXH3_state_t img;
    memcpy(&img, ctx, sizeof img);
    img.extSecret = nullptr;
    if (!buf || str_bin_encode_hex(&img, sizeof img, buf, size) != PL_XXH3_128_CTX_HEX) {
        PAL_LOG(LOG2_ERR, "str_bin_encode_hex failed\n");
        if (buf && size)
            buf[0] = 0;
        return -1;
    }
    return 0;
}

int pl_xxh3_128_set_ctx(pl_xxh3_128_ctx *ctx, const char *text)
{
    XXH3_state_t img;
    if (!text || strlen(text) != PL_XXH3_128_CTX_HEX ||
        str_hex_decode_bin(text, false, &img, sizeof img) != static_cast<int>(sizeof img)) {
        PAL_LOG(LOG2_ERR, "str_hex_decode_bin failed\n");
        return -1;
    }
    if (img.bufferedSize > sizeof img.buffer || img.nbStripesSoFar >= img.nbStripesPerBlock)
        return -1;
    // Only the data fields are taken; the secret and its pointer come from a
    // fresh reset in this process.
    XXH3_state_t fresh;
    memset(&fresh, 0, sizeof fresh);
    XXH3_128bits_reset(&fresh);
    if (img.nbStripesPerBlock != fresh.nbStripesPerBlock)
        return -1;
    memcpy(fresh.acc, img.acc, sizeof fresh.acc);
    memcpy(fresh.buffer, img.buffer, sizeof fresh.buffer);
    fresh.bufferedSize = img.bufferedSize;
    fresh.nbStripesSoFar = img.nbStripesSoFar;
    fresh.totalLen = img.totalLen;
    memcpy(ctx, &fresh, sizeof fresh);
    return 0;
}

void pl_xxh3_128_buf(const void *data, size_t len, uint8_t out[16])
{
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, QX_XXH3_128(data, len));
    memcpy(out, c.digest, 16);
}
