// Fill writes behind codes 26 and 19 and the per-device contexts freed at close.
#include "libblock/bd_priv.h"
#include "libpal/env/malloc.h"
#include "libpal/tframe/pwritex.h"

namespace {

// Writes a repeated byte or a random fill through one pwritex context kept in dev->pwritex.
// bd_fill_run reuses that context while the fill value stays the same and otherwise calls
// bd_fill_init, which allocates it on first use and points its callbacks at bd_pwrite and the
// device's error record. bd_ctx_free releases it.
constexpr uint32_t kDefaultPiece = 1u << 20;

// Offsets stay volume-relative: bd_pwrite adds the window start once and
// encrypts a copy of each piece, so the fill buffer stays plain.
int64_t fill_write(void *target, const void *buf, uint32_t len, uint64_t offset) {
  return bd_pwrite(static_cast<bd_dev *>(target), buf, len, (int64_t)offset);
}

void fill_error(void *target, errp_t *errp) { bd_get_last_error(static_cast<bd_dev *>(target), errp); }

}  // namespace

int bd_fill_init(bd_dev *dev, int fill, uint32_t chunk_len) {
  if (fill < 0 || fill > PWRITEX_RANDOM || chunk_len == 0) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "fill=%d chunk=%u invalid: the fill is a byte 0..255 or 256 (random)",
               fill, chunk_len);
    return VERR_INVALID_PARAMETER;
  }
  if (!dev->pwritex) {
    dev->pwritex = static_cast<pwritex *>(os_zalloc(sizeof(pwritex)));
    if (!dev->pwritex) {
      bd_set_err(dev, VERR_MEMORY_ALLOCATION_FAILED, "Memory allocation failed.");
      return VERR_MEMORY_ALLOCATION_FAILED;
    }
  }
  pwritex *ctx = dev->pwritex;
  ctx->write = fill_write;
  ctx->vperror = fill_error;
  ctx->errp = &dev->error;
  ctx->refill = dev->cipher != nullptr;
  if (pwritex_init(ctx, dev, fill, chunk_len) < 0) return dev->error.code < 0 ? dev->error.code : -1;
  return 0;
}

int bd_fill_run(bd_dev *dev, int fill, uint32_t length, int64_t offset) {
  if (offset < 0) {
    bd_set_err(dev, VERR_INVALID_PARAMETER, "offset=%lld invalid for a fill write", (long long)offset);
    return VERR_INVALID_PARAMETER;
  }
  // An empty request succeeds before the fill value is looked at or a context is made.
  if (length == 0) return 0;
  pwritex *ctx = dev->pwritex;
  if (!ctx || !ctx->buf || ctx->fill != fill) {
    // A change of fill keeps the piece length of the earlier init. Without one the piece is the
    // request capped at 1 MiB: 4096 bytes give 4096, 5 MiB give 1048576.
    uint32_t piece = ctx && ctx->len ? ctx->len : (length < kDefaultPiece ? length : kDefaultPiece);
    int ret = bd_fill_init(dev, fill, piece);
    if (ret < 0) return ret;
    // The init may have just allocated the context, so the pointer taken above can still be null.
    ctx = dev->pwritex;
  }
  int64_t n = pwritex_exec(ctx, length, (uint64_t)offset);
  if (n < 0) return dev->error.code < 0 ? dev->error.code : -1;
  // A clear that stopped short must not count as done.
  if ((uint64_t)n < length) {
    bd_set_err(dev, VERR_WRITE_ERROR, "fill write at offset=%lld wrote %lld of %u bytes", (long long)offset,
               (long long)n, length);
    return VERR_WRITE_ERROR;
  }
  return 0;
}

void bd_ctx_free(bd_dev *dev) {
  if (!dev->pwritex) return;
  // The context's own resources go before the struct that holds them; the null pointer lets a
  // second call return at once.
  pwritex_free(dev->pwritex);
  os_free(dev->pwritex);
  dev->pwritex = nullptr;
}
