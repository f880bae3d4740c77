// What the dd controls mean here: offsets, step counts and the expected
// total; one step of the copy and clear modes; the write unit.
#include <cstring>

#include "libdd/crypt.h"
#include "libdd/dd_ctx.h"
#include "liblog/log2.h"
#include "libpal/string/url.h"

namespace {

int64_t ceil_div(int64_t a, int64_t b) { return b > 0 ? (a + b - 1) / b : 0; }

int write_err_class(dd_ctx *ctx) {
  verr_t e = bd_get_errno(ctx->out_dev);
  if (e == VERR_DISK_IS_FULL || e == VERR_DEVICE_IO_NO_SUCH_DEVICE_OR_ADDRESS || e == VERR_FILE_NOT_FOUND ||
      e == VERR_NOT_IMPLEMENTED || e == VERR_MEMORY_ALLOCATION_FAILED || ctx->out_class == URL_TYPE_FILE)
    return dd_io_fail(ctx, DD_ERR_WRITE, DD_ERR);
  return dd_io_fail(ctx, DD_ERR_WRITE, DD_ERR_WRITE);
}

// Every offset is a count times a unit: a product past the largest offset
// would wrap and read or write somewhere the user never named.
int offset_products(dd_ctx *ctx, int64_t *skip_off, int64_t *seek_off, int64_t *count_bytes) {
  int64_t bs = ctx->ibs;
  int64_t seek_unit = (ctx->flags & DD_FLAG_SEEK_BYTES) ? 1 : ctx->obs;
  int64_t skip_unit = (ctx->flags & DD_FLAG_SKIP_BYTES) ? 1 : bs;
  struct {
    const char *what, *name;
    int64_t n, unit;
    int64_t *out;
  } products[] = {
      {"skip", ctx->in_file, ctx->has_input && ctx->skip > 0 ? ctx->skip : 0, skip_unit, skip_off},
      {"seek", ctx->out_file, ctx->has_output && ctx->seek > 0 ? ctx->seek : 0, seek_unit, seek_off},
      {"count", ctx->in_file, (ctx->flags & DD_FLAG_COUNT) && ctx->count > 0 ? ctx->count : 0, bs, count_bytes},
  };
  for (auto &p : products) {
    int64_t end;
    if (__builtin_mul_overflow(p.n, p.unit, p.out) || __builtin_add_overflow(*p.out, bs, &end)) {
      dd_cprintf(OS_COLOR_RED,
                 "[%s] cannot %s: %s=%lld blocks of %lld bytes is past the largest offset %lld: Value too large\n",
                 dd_safe_name(p.name).c_str(), p.what, p.what, (long long)p.n, (long long)p.unit, (long long)INT64_MAX);
      return -1;
    }
  }
  return 0;
}

}  // namespace

int dd_check_offsets(dd_ctx *ctx) {
  int64_t a, b, c;
  return offset_products(ctx, &a, &b, &c) < 0 ? DD_ERR : 0;
}

int dd_set_offsets(dd_ctx *ctx) {
  int64_t bs = ctx->ibs;
  // 1. Resume: continue at the end of the existing output.
  if (ctx->skip == -1) {
    ctx->skip = ctx->out_size;
    if (ctx->in_size > 0 && ctx->in_size == ctx->skip) {
      dd_cprintf(OS_COLOR_RED, "file [%s] skip=%lld size=%lld error: no data to copy\n",
                 dd_safe_name(ctx->out_file).c_str(), (long long)ctx->skip, (long long)ctx->in_size);
      return DD_ERR_RANGE;
    }
    if (ctx->skip > ctx->in_size && ctx->in_size_type != BLOCK_SIZE_UNLIMITED) {
      dd_cprintf(OS_COLOR_RED, "file [%s] skip=%lli size=%lli error: offset is larger than file size\n",
                 dd_safe_name(ctx->out_file).c_str(), (long long)ctx->skip, (long long)ctx->in_size);
      return DD_ERR_RANGE;
    }
  }
  int64_t seek_unit = (ctx->flags & DD_FLAG_SEEK_BYTES) ? 1 : ctx->obs;
  int64_t skip_unit = (ctx->flags & DD_FLAG_SKIP_BYTES) ? 1 : bs;
  if (ctx->skip < 0 || ctx->seek < 0) {
    dd_cprintf(OS_COLOR_RED, "error: negative skip=%lld or seek=%lld\n", (long long)ctx->skip, (long long)ctx->seek);
    return DD_ERR_RANGE;
  }
  int64_t skip_off = 0, seek_off = 0, count_bytes = 0;
  if (offset_products(ctx, &skip_off, &seek_off, &count_bytes) < 0) return DD_ERR;
  if (dd_crypt_check_offsets(ctx) < 0) return DD_ERR;
  // 2. Truncate on seek.
  if (ctx->has_output && ctx->seek != 0 && !(ctx->flags & DD_FLAG_NOTRUNC) &&
      ctx->out_size_type == BLOCK_SIZE_EXTENSIBLE) {
    if (bd_truncate(ctx->out_dev, seek_off) < 0) {
      dd_cprintf(OS_COLOR_RED, "truncate [%s] error: %s\n", dd_safe_name(ctx->out_file).c_str(),
                 bd_errstr(ctx->out_dev));
      return DD_ERR;
    }
  }
  // 3, 4. Offsets.
  if (ctx->has_input && ctx->skip != 0) {
    ctx->in_off = skip_off;
    DD_LOG(LOG2_VERB, "ctx->skip: %lli offset=%lli blocksz=%d\n", (long long)ctx->skip, (long long)ctx->in_off,
           (int)skip_unit);
  }
  if (ctx->has_output && ctx->seek != 0) {
    ctx->out_off = seek_off;
    DD_LOG(LOG2_VERB, "ctx->seek: %lli offset=%lli blocksz=%d\n", (long long)ctx->seek, (long long)ctx->out_off,
           (int)seek_unit);
  }
  ctx->in_off_start = ctx->in_off;
  // 5. Remaining bytes and steps.
  bool out_fixed = ctx->has_output && ctx->out_size_type == BLOCK_SIZE_FIXED;
  int64_t remaining = -1, steps = -1;
  int64_t in_left = -1;
  if (ctx->has_input && ctx->in_size > 0) in_left = ctx->in_size - ctx->in_off;
  if (in_left >= 0) {
    remaining = in_left;
    if (out_fixed) remaining = ctx->out_size - ctx->out_off;
    steps = ceil_div(remaining, bs);
  } else if (out_fixed || ctx->mode == DD_MODE_CLEAR) {
    remaining = ctx->out_size - ctx->out_off;
    steps = ceil_div(remaining, bs);
  }
  if (remaining < -1) remaining = 0;
  if (steps < -1) steps = 0;
  // 6. Count and expected total.
  // A count derived from the input's size does not end the steps: short
  // reads (a remote link, a pipe) would stop the copy before the input ends.
  ctx->count_limits = (ctx->flags & DD_FLAG_COUNT) || out_fixed || ctx->mode == DD_MODE_CLEAR;
  if (!(ctx->flags & DD_FLAG_COUNT)) {
    ctx->count = steps;
    ctx->expected = remaining;
  } else if (steps == -1) {
    ctx->expected = ctx->count * bs;
  } else {
    if (ctx->count > steps) ctx->count = steps;
    int64_t want = ctx->count * bs;
    ctx->expected = remaining < want ? remaining : want;
  }
  // What the job must take from the input: every byte it names, within count.
  if (ctx->mode == DD_MODE_COPY && in_left >= 0) {
    ctx->want_in = in_left;
    if (ctx->flags & DD_FLAG_COUNT) {
      int64_t want = ctx->count >= 0 ? ctx->count * bs : in_left;
      if ((ctx->flags & DD_FLAG_COUNT) && steps == -1) want = ctx->count * bs;
      if (want < ctx->want_in) ctx->want_in = want;
    }
    // A source smaller than a fixed output: the expected total follows the
    // input, so the "need_bytes" check reports what was not read.
  }
  // With conv=sync every block, the last one too, is written whole.
  if ((ctx->flags & DD_FLAG_SYNC) && ctx->expected > 0 && ctx->mode == DD_MODE_COPY)
    ctx->expected = ceil_div(ctx->expected, bs) * bs;
  // 7. Resume counters for the progress percentage.
  if ((ctx->flags & DD_FLAG_RESUME) && ctx->in_size > 0) {
    ctx->off_count = ceil_div(ctx->out_size, bs);
    if (ctx->count != -1) ctx->all_count = ctx->off_count + ctx->count;
    DD_LOG(LOG2_DBG, "all_count=%lli off_count=%lli\n", (long long)ctx->all_count, (long long)ctx->off_count);
  }
  return 0;
}

namespace {

// What every write does once the device took the block (or, in hash and
// bcount, the block layer): the flush of oflag=fsync, the status digests of
// a copy (sums), the records and the bytes.
inline int wrote_block(dd_ctx *ctx, const uint8_t *buf, uint32_t len, bool sums) {
  int64_t n = len;
  if ((ctx->flags & DD_FLAG_FSYNC) && ctx->out_dev) {
    int sr = bd_sync(ctx->out_dev);
    if (sr < 0 && sr != VERR_NOT_SUPPORTED) {  // nothing to flush on a memory disk
      dd_cprintf(OS_COLOR_RED, "sync [%s] error: %s\n", dd_safe_name(ctx->out_file).c_str(), bd_errstr(ctx->out_dev));
      return write_err_class(ctx);
    }
  }
  if (sums && n > 0 && (ctx->flags & (DD_FLAG_STATUS_MD5 | DD_FLAG_STATUS_SHA1))) {
    std::lock_guard<std::mutex> g(ctx->stat_mu);
    if (ctx->flags & DD_FLAG_STATUS_MD5) pl_md5_update(&ctx->md5, buf, (size_t)n);
    if (ctx->flags & DD_FLAG_STATUS_SHA1) pl_sha1_update(&ctx->sha1, buf, (size_t)n);
  }
  ctx->out_off += n;
  if (n == (int64_t)ctx->obs)
    ctx->out_full++;
  else if (n != 0)
    ctx->out_part++;
  ctx->done += n;
  return 0;
}

// The input bytes of a step are consumed: the offset and the records.
inline void took_block(dd_ctx *ctx, uint32_t got) {
  ctx->in_off += got;
  if (got == ctx->ibs)
    ctx->in_full++;
  else
    ctx->in_part++;
}

}  // namespace

int dd_write_clear(dd_ctx *ctx, const uint8_t *buf, uint32_t len, uint32_t zlen) {
  (void)buf;
  (void)zlen;
  if (bd_pwritex(ctx->out_dev, ctx->clear_state.fill, len, ctx->out_off) < 0) {
    dd_cprintf(OS_COLOR_RED, "pwritex [%s] offset=%lli mode=%x eno=%d error: %s\n", dd_safe_name(ctx->out_file).c_str(),
               (long long)ctx->out_off, ctx->clear_state.fill, bd_get_errno(ctx->out_dev), bd_errstr(ctx->out_dev));
    return write_err_class(ctx);
  }
  return wrote_block(ctx, nullptr, len, false);
}

int dd_write_copy(dd_ctx *ctx, const uint8_t *buf, uint32_t len, uint32_t zlen) {
  int64_t w = bd_pwritez(ctx->out_dev, buf, len, zlen, ctx->out_off);
  if (w < 0) {
    dd_cprintf(OS_COLOR_RED, "writing '%s' offset=%lli len=%d eno=%d error: %s\n", dd_safe_name(ctx->out_file).c_str(),
               (long long)ctx->out_off, (int)len, bd_get_errno(ctx->out_dev), bd_errstr(ctx->out_dev));
    return write_err_class(ctx);
  }
  if (w != (int64_t)len) {
    dd_cprintf(OS_COLOR_RED, "writing '%s' offset=%lli len=%d rlen=%d len!=rlen error\n",
               dd_safe_name(ctx->out_file).c_str(), (long long)ctx->out_off, (int)len, (int)w);
    return dd_io_fail(ctx, DD_ERR_WRITE, DD_ERR_WRITE);
  }
  return wrote_block(ctx, buf, len, true);
}

int dd_write_counted(dd_ctx *ctx, const uint8_t *buf, uint32_t len, uint32_t zlen) {
  (void)buf;
  (void)zlen;
  return wrote_block(ctx, nullptr, len, false);
}

int dd_flush_out(dd_ctx *ctx) {
  if (ctx->out_fill == 0) return 0;
  int r = dd_write_block(ctx, ctx->out_buf, ctx->out_fill, 0);
  if (r == 0) ctx->out_fill = 0;
  return r;
}

int dd_copy_step(dd_ctx *ctx) {
  uint32_t zlen = 0;
  int64_t n = dd_read_block(ctx, &zlen);
  if (n <= 0) return (int)n;
  uint32_t got = (uint32_t)n;
  uint32_t len = got;
  if ((ctx->flags & DD_FLAG_SYNC) && got < ctx->ibs && zlen == 0) {
    memset(ctx->in_buf + got, 0, ctx->ibs - got);
    len = ctx->ibs;
  }
  if (!(ctx->flags & DD_FLAG_REBLOCK)) {
    int r = dd_write_block(ctx, ctx->in_buf, len, zlen);
    if (r < 0) return r;
  } else {
    // A full buffer left by a failed write of an earlier pass goes first.
    if (ctx->out_fill == ctx->obs) {
      int r = dd_write_block(ctx, ctx->out_buf, ctx->obs, 0);
      if (r < 0) return r;
      ctx->out_fill = 0;
    }
    for (uint32_t at = 0; at < len;) {
      uint32_t take = ctx->obs - ctx->out_fill;
      if (take > len - at) take = len - at;
      memcpy(ctx->out_buf + ctx->out_fill, ctx->in_buf + at, take);
      ctx->out_fill += take;
      at += take;
      if (ctx->out_fill == ctx->obs) {
        int r = dd_write_block(ctx, ctx->out_buf, ctx->obs, 0);
        if (r < 0) {
          // The unwritten record stays in out_buf and the input bytes in it
          // count as consumed, so a retry neither loses nor repeats them.
          uint32_t used = at < got ? at : got;
          ctx->in_off += used;
          ctx->in_part++;
          return r;
        }
        ctx->out_fill = 0;
      }
    }
  }
  took_block(ctx, got);
  return 1;
}

int dd_hash_step(dd_ctx *ctx) {
  uint32_t len = dd_read_len(ctx);
  if (len == 0) return 0;
  int64_t n = dd_cal_block(ctx, len);
  if (n <= 0) return (int)n;
  // The block layer hashed or counted it; only the accounting is left.
  int r = dd_write_block(ctx, nullptr, (uint32_t)n, 0);
  if (r < 0) return r;
  took_block(ctx, (uint32_t)n);
  return 1;
}

int dd_clear_step(dd_ctx *ctx) {
  uint32_t len = ctx->ibs;
  if (ctx->out_size > 0) {
    int64_t left = ctx->out_size - ctx->out_off;
    if (left <= 0) return 0;
    if (left < (int64_t)len) len = (uint32_t)left;
  }
  int r = dd_write_block(ctx, nullptr, len, 0);
  return r < 0 ? r : 1;
}

int dd_write_err_class(dd_ctx *ctx) { return write_err_class(ctx); }

int dd_io_fail(dd_ctx *ctx, int kind, int result) {
  int none = 0;
  ctx->io_failed.compare_exchange_strong(none, kind);
  return result;
}
