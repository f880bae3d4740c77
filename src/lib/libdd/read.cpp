// The read path: one request for a block becomes bytes, zeros or a pattern,
// or a classified result; and the cool-down duty cycle.
#include <cstring>

#include "libdd/crypt.h"
#include "libdd/dd_ctx.h"
#include "liblog/log2.h"
#include "libpal/string/url.h"

namespace {

// Reads one block at a time for a copy and turns each outcome into a byte count, 0 at the end of
// data, or an error class. dd_read_block sizes the request and passes it to dd_preadz_imp, which
// reads, applies the cipher and, after an error, either fails through dd_io_fail or fills the
// block, as the flags in the shared dd_ctx say. dd_io_side carries the settings of the input or
// output, picked by device pointer, so both sides share the error rules. dd_cool_down stands apart
// and pauses the work once its work period is used up.
struct dd_io_side {
  bd_dev *dev;
  int32_t sector;
  int32_t url_class;
  const char *name;
};

dd_io_side side_of(dd_ctx *ctx, bd_dev *dev) {
  if (dev == ctx->out_dev) return {dev, ctx->out_sector, ctx->out_class, ctx->out_path};
  return {dev, ctx->in_sector, ctx->in_class, ctx->in_path};
}

int read_err_class(const dd_io_side &s) {
  verr_t e = bd_get_errno(s.dev);
  if (e == VERR_NOT_IMPLEMENTED || e == VERR_DEVICE_IO_NO_SUCH_DEVICE_OR_ADDRESS || e == VERR_FILE_NOT_FOUND ||
      s.url_class == URL_TYPE_FILE)
    return DD_ERR;
  return DD_ERR_READ;
}

// -1 fatal, 0 skip the block, -3 a read error.
int noerror_class(const dd_io_side &s) {
  verr_t e = bd_get_errno(s.dev);
  if (e == VERR_FILE_NOT_FOUND || e == VERR_DEVICE_IO_NO_SUCH_DEVICE_OR_ADDRESS) return DD_ERR;
  if (e == VERR_DEVICE_IO_ERROR || e == VERR_DEVICE_IO_CRC_ERROR) return 0;
  return DD_ERR_READ;
}

// Re-read a failed block in pieces; unreadable pieces get the pattern.
int64_t reread_in_pieces(dd_ctx *ctx, const dd_io_side &s, uint8_t *buf, uint32_t len, int64_t off) {
  // With no piece size set, the whole block is retried as one piece. With len 10000 and bad_piece
  // 4096 the pieces are 4096, 4096 and 1808.
  uint32_t piece = ctx->bad_piece > 0 ? ctx->bad_piece : len;
  int fatal = s.url_class == URL_TYPE_FILE ? DD_ERR : DD_ERR_READ;
  for (uint32_t at = 0; at < len;) {
    uint32_t n = len - at < piece ? len - at : piece;
    if (dd_stopping(ctx)) return fatal;
    // Cleared for each piece, because the test below takes 0 bytes with an error set as a failure
    // and 0 bytes without one as the end.
    s.dev->error.code = 0;
    s.dev->error.msg[0] = 0;
    int64_t got = bd_pread(s.dev, buf + at, n, off + at);
    if (got < 0 || (got == 0 && bd_get_errno(s.dev) != 0)) {
      verr_t e = bd_get_errno(s.dev);
      if (e != VERR_DEVICE_IO_ERROR && e != VERR_DEVICE_IO_CRC_ERROR) return fatal;
      // The 32-byte pattern starts afresh at each piece, and bad_bytes counts input pieces only.
      for (uint32_t i = 0; i < n; i++) buf[at + i] = (uint8_t)ctx->bad_fill_str[i % 32];
      if (s.dev == ctx->in_dev) ctx->bad_bytes += n;
    } else {
      dd_crypt_read(ctx, s.dev, off + at, buf + at, (size_t)got);
      if ((uint32_t)got < n) {
        // The device ended inside the block: what is beyond holds no data.
        memset(buf + at + got, 0, n - (uint32_t)got);
      }
    }
    at += n;
    if (!(ctx->flags & DD_FLAG_STATUS_NONE)) print_progress(ctx, ctx->count, off + at, -1);
  }
  return len;
}

}  // namespace

int64_t dd_preadz_imp(dd_ctx *ctx, bd_dev *dev, uint8_t *buf, uint32_t len, int64_t off, uint32_t *zlen) {
  dd_io_side s = side_of(ctx, dev);
  const char *op = zlen ? "bd_preadz" : "bd_pread";
  // A 0-byte read is judged by this read's error alone.
  dev->error.code = 0;
  dev->error.msg[0] = 0;
  // Zero detection and piecewise deciphering exclude each other: a non-null zlen always selects
  // bd_preadz.
  const bool ciphered = !zlen && dd_crypt_reads_in_pieces(ctx, dev);
  int64_t n = ciphered ? dd_crypt_read_each(ctx, dev, off, buf, len)
              : zlen   ? bd_preadz(dev, buf, len, zlen, off)
                       : bd_pread(dev, buf, len, off);
  if (n == 0) {
    if (bd_get_errno(dev) == 0) return 0;
    DD_LOG(LOG2_WARN, "%s rlen=%u ret=0 ioerr=%d error\n", dd_safe_name(s.name).c_str(), len, bd_get_errno(dev));
    n = -1;  // an error that came with no bytes is a read error, not the end
  }
  if (n > (int64_t)len) {
    DD_LOG(LOG2_ERR, "%s req_len=%d ret=%d ret>reqlen\n", dd_safe_name(s.name).c_str(), (int)len, (int)n);
    return DD_ERR;
  }
  if (n > 0) {
    // Fill bytes below never pass the cipher: they stay the pattern.
    if (!ciphered) dd_crypt_read(ctx, dev, off, buf, (size_t)n);
    return n;
  }
  // Tested before the error is printed, so a read that fails during a stop is not reported as a
  // device fault.
  if (dd_stopping(ctx)) return DD_STOPPED;
  dd_cprintf(OS_COLOR_RED, "read [%s] offset=%lli bs=%d errno=%d error: %s\n", dd_safe_name(s.name).c_str(),
             (long long)off, (int)len, bd_get_errno(dev), bd_errstr(dev));
  (void)op;
  if (!(ctx->flags & DD_FLAG_NOERROR)) return dd_io_fail(ctx, DD_ERR_READ, read_err_class(s));
  int c = noerror_class(s);
  if (c != 0) return dd_io_fail(ctx, DD_ERR_READ, c);
  if (!(ctx->flags & DD_FLAG_BAD_READ)) {
    memset(buf, 0, len);
  } else {
    int64_t r = reread_in_pieces(ctx, s, buf, len, off);
    // A stop during the re-read hands back its code directly; other failures go through
    // dd_io_fail.
    if (r < 0) return dd_stopping(ctx) ? r : dd_io_fail(ctx, DD_ERR_READ, (int)r);
  }
  if (zlen) *zlen = 0;  // the buffer now holds plain data
  // The full length is returned, so the caller sees a filled block just like one that was read
  // whole.
  return len;
}

int64_t dd_pread_imp(dd_ctx *ctx, bd_dev *dev, uint8_t *buf, uint32_t len, int64_t off) {
  return dd_preadz_imp(ctx, dev, buf, len, off, nullptr);
}

// The request is cut to what is left only when a count is set and the size is known. With ibs
// 4096, in_size 10000 and in_off 8192 it gives 1808; 0 means nothing is left.
uint32_t dd_read_len(const dd_ctx *ctx) {
  uint32_t len = ctx->ibs;
  if (ctx->count != -1 && ctx->in_size > 0) {
    int64_t left = ctx->in_size - ctx->in_off;
    if (left <= 0) return 0;
    if (left < (int64_t)len) len = (uint32_t)left;
  }
  return len;
}

int64_t dd_read_block(dd_ctx *ctx, uint32_t *zlen) {
  uint32_t len = dd_read_len(ctx);
  if (len == 0) return 0;
  *zlen = 0;
  return dd_preadz_imp(ctx, ctx->in_dev, ctx->in_buf, len, ctx->in_off, ctx->pack.mode == 1 ? zlen : nullptr);
}

int dd_cool_down(dd_ctx *ctx) {
  // Returns at once until the work period has run out, so it can be called between blocks.
  if ((int64_t)(dd_now_ms() - ctx->work_start_ms) < ctx->cool_work_ms) return 0;
  int rest_s = (int)(ctx->cool_rest_ms / 1000);
  uint64_t rest_start = dd_now_ms();
  int left = rest_s;
  for (;;) {
    bool over = false;
    // About 30 seconds of one-second sleeps pass between two connection probes, and a stop is
    // noticed within about one sleep.
    for (int i = 0; i < 30; i++) {
      if (dd_stopping(ctx)) return DD_ERR;
      if ((int64_t)(dd_now_ms() - rest_start) >= ctx->cool_rest_ms) {
        over = true;
        break;
      }
      dd_sleep_ms(1000);
      if (left > 0) left--;
      print_progress(ctx, ctx->count, -1, left);
    }
    if (over || (int64_t)(dd_now_ms() - rest_start) >= ctx->cool_rest_ms) {
      // The work period restarts after the rest, so resting time does not count as work.
      ctx->work_start_ms = dd_now_ms();
      return 0;
    }
    // Keep remote connections alive through a long rest.
    if (ctx->in_dev && ctx->in_class == URL_TYPE_QXP && bd_get_size(ctx->in_dev) < 0) return DD_ERR_READ;
    if (ctx->out_dev && ctx->out_class == URL_TYPE_QXP && bd_get_size(ctx->out_dev) < 0) return DD_ERR_READ;
  }
}

int dd_read_err_class(dd_ctx *ctx, bd_dev *dev) { return dd_io_fail(ctx, DD_ERR_READ, read_err_class(side_of(ctx, dev))); }
int dd_noerror_class(dd_ctx *ctx, bd_dev *dev) {
  // Class 0, a block to skip, is returned without going through dd_io_fail.
  int c = noerror_class(side_of(ctx, dev));
  return c != 0 ? dd_io_fail(ctx, DD_ERR_READ, c) : 0;
}
