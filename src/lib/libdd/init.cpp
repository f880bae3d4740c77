// Each pass opens (later: reopens) its devices; the first pass also learns
// sizes, sets offsets and counts, and negotiates compressed transport.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libdd/dd_ctx.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_fmt.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

namespace {

uint32_t in_oflag(const dd_ctx *ctx) {
  uint32_t f = 0x81;
  if (ctx->flags & DD_FLAG_IDIRECT) f |= OS_FILE_DIRECT;
  if (ctx->flags & DD_FLAG_IIMAGE) f |= BD_OPEN_PARSE_IMAGE;
  if (ctx->flags & DD_FLAG_IVSS) f |= OS_FILE_VSS;
  return f;
}

uint32_t out_oflag(dd_ctx *ctx) {
  uint32_t f;
  switch (ctx->mode) {
    case DD_MODE_DIFF_HASH:
    case DD_MODE_DIFF_BIN:
      f = OS_FILE_READ;
      ctx->flags |= DD_FLAG_NOTRUNC;
      break;
    case DD_MODE_CLEAR:
    case DD_MODE_SYNC:
      f = OS_FILE_RDWR;
      ctx->flags |= DD_FLAG_NOTRUNC;
      break;
    default:
      if (ctx->flags & DD_FLAG_RESUME) ctx->flags |= DD_FLAG_NOTRUNC;
      // The append bit tells image formats to continue an existing image;
      // the file layer never hands it to the OS for positional writes.
      f = OS_FILE_RDWR | OS_FILE_CREATE | ((ctx->flags & DD_FLAG_NOTRUNC) ? OS_FILE_APPEND : OS_FILE_TRUNC);
      // With seek a plain file keeps what lies before the seek point: the
      // truncate-on-seek step cuts it there instead of the open emptying it.
      if ((f & OS_FILE_TRUNC) && ctx->seek != 0) {
        bd_drv *d = bd_drv_select(ctx->out_path, f | ((ctx->flags & DD_FLAG_OIMAGE) ? BD_OPEN_PARSE_IMAGE : 0));
        if (d && d->type == BD_TYPE_FILE) f &= ~(uint32_t)OS_FILE_TRUNC;
      }
      break;
  }
  if (ctx->flags & DD_FLAG_ODIRECT) f |= OS_FILE_DIRECT;
  if (ctx->flags & DD_FLAG_OIMAGE) f |= BD_OPEN_PARSE_IMAGE;
  return f;
}

// The bytes the copy will really put into the output, for writers that size
// their image at creation (a stream-optimised VMDK): the input's size cut by
// skip and count, behind seek. A resumed copy continues the image the whole
// input sized.
int64_t out_fsize(const dd_ctx *ctx) {
  if ((ctx->flags & DD_FLAG_RESUME) || ctx->skip < 0 || ctx->seek < 0) return ctx->in_size;
  int64_t ibs = ctx->ibs, obs = ctx->obs;
  int64_t skip = ctx->skip, seek = ctx->seek;
  // Products past the largest offset are refused later, with their message.
  if ((!(ctx->flags & DD_FLAG_SKIP_BYTES) && __builtin_mul_overflow(ctx->skip, ibs, &skip)) ||
      (!(ctx->flags & DD_FLAG_SEEK_BYTES) && __builtin_mul_overflow(ctx->seek, obs, &seek)))
    return ctx->in_size;
  int64_t left = -1;
  if (ctx->in_size > 0 && ctx->in_size_type != BLOCK_SIZE_UNLIMITED)
    left = skip < ctx->in_size ? ctx->in_size - skip : 0;
  if ((ctx->flags & DD_FLAG_COUNT) && ctx->count >= 0 && ibs > 0) {
    int64_t want = ctx->count > INT64_MAX / ibs ? INT64_MAX : ctx->count * ibs;
    if (left < 0 || want < left) left = want;
  }
  if (left < 0) return ctx->in_size;
  // conv=sync pads the last block to a whole one.
  if ((ctx->flags & DD_FLAG_SYNC) && ibs > 0 && left % ibs) left += ibs - left % ibs;
  return left > INT64_MAX - seek ? INT64_MAX : seek + left;
}

int open_in(dd_ctx *ctx) {
  if (!ctx->has_input) {
    ctx->in_size_type = BLOCK_SIZE_UNLIMITED;
    return 0;
  }
  errp_t e{};
  ctx->in_dev = bd_open2s_user(ctx->in_path, ctx->in_file, in_oflag(ctx), &ctx->in_stop, &e);
  if (!ctx->in_dev) {
    dd_cprintf(OS_COLOR_RED, "open [%s] error: %s\n", dd_safe_name(ctx->in_file).c_str(), errp_str(&e));
    return dd_open_errno(nullptr, e.code);
  }
  return dd_hash_prepare(ctx);
}

int open_out(dd_ctx *ctx, bool first) {
  if (!ctx->has_output) return 0;
  if (first) {
    ctx->out_oflag = out_oflag(ctx);
    if (ctx->mode == DD_MODE_COPY) {
      // The user's own options win over the engine's.
      url_set_query_i64_mode(ctx->out_path, "fsize", out_fsize(ctx), STR_KV_SET_NOT_EXIST);
      url_set_query_int_mode(ctx->out_path, "sector_size", ctx->in_sector ? ctx->in_sector : 512,
                             STR_KV_SET_NOT_EXIST);
      url_set_query_str_mode(ctx->out_path, "acquiry_soft_ver", "qxdd 1.7.7.0", STR_KV_SET_NOT_EXIST);
    }
  } else {
    // A reopen never truncates: it continues the output written so far.
    ctx->out_oflag &= ~(uint32_t)OS_FILE_TRUNC;
  }
  errp_t e{};
  ctx->out_dev = bd_open2s_user(ctx->out_path, ctx->out_file, ctx->out_oflag, &ctx->out_stop, &e);
  if (!ctx->out_dev && first && ctx->mode == DD_MODE_COPY) {
    e = errp_t{};
    ctx->out_dev = bd_open2s_user(ctx->out_path, ctx->out_file, ctx->out_oflag, &ctx->out_stop, &e);
  }
  if (!ctx->out_dev) {
    dd_cprintf(OS_COLOR_RED, "open [%s] error: %s\n", dd_safe_name(ctx->out_file).c_str(), errp_str(&e));
    return first ? DD_ERR : DD_ERR_REOPEN;
  }
  if (bd_ioctl(ctx->out_dev, GET_DEV_INFO, &ctx->out_info, sizeof(ctx->out_info)) < 0) {
    dd_cprintf(OS_COLOR_RED, "bd_info [%s] error: %s\n", dd_safe_name(ctx->out_file).c_str(), bd_errstr(ctx->out_dev));
    return DD_ERR;
  }
  ctx->out_size_type = ctx->out_info.size_type;
  ctx->out_size = ctx->out_info.size;
  ctx->out_sector = ctx->out_info.sector_size;
  if (ctx->mode == DD_MODE_CLEAR) {
    if (bd_pwritex_init(ctx->out_dev, ctx->clear_state.fill, ctx->ibs) < 0) {
      dd_cprintf(OS_COLOR_RED, "bd_pwritex_init [%s] error: %s\n", dd_safe_name(ctx->out_file).c_str(),
                 bd_errstr(ctx->out_dev));
      return DD_ERR;
    }
  }
  if (first && (ctx->flags & DD_FLAG_RESUME)) {
    ctx->skip = ctx->seek = -1;
    ctx->flags |= DD_FLAG_SKIP_BYTES | DD_FLAG_SEEK_BYTES;
  }
  if (first && ctx->seek == -1) ctx->seek = ctx->out_size;
  return 0;
}

int pack_mode(dd_ctx *ctx, bool first) {
  if (ctx->mode != DD_MODE_COPY) return 0;
  if (ctx->disable_pack_transport) {
    bd_clear_pack_mode(ctx->in_dev, ctx->out_dev);
    return 0;
  }
  dd_pack_req req{0, ctx->in_sector, (int32_t)ctx->ibs_given};
  if (bd_set_best_pack_mode(ctx->in_dev, ctx->out_dev, &req) < 0) {
    dd_cprintf(OS_COLOR_RED, "bd_set_best_pack_mode failed\n");
    ctx->pack.mode = -1;
    return DD_ERR;
  }
  if (!first) {
    // The buffers were sized by the first pass: a different agreement now
    // would overrun them or mix record forms.
    if (req.mode != ctx->pack.mode || (req.mode == 1 && req.block_len != ctx->pack.block_len)) {
      dd_cprintf(OS_COLOR_RED, "error: compressed transport changed between passes (mode %d->%d, block %d->%d)\n",
                 ctx->pack.mode, req.mode, ctx->pack.block_len, req.block_len);
      return DD_ERR;
    }
    return 0;
  }
  ctx->pack = req;
  if (req.mode == 1) {
    DD_LOG(LOG2_DBG, "pack mode start...\n");
    if (ctx->flags & (DD_FLAG_STATUS_MD5 | DD_FLAG_STATUS_SHA1)) {
      // A digest of compressed records is not the digest of the data.
      DD_LOG(LOG2_DBG, "Pack Mode not support calculating md5\n");
      dd_cprintf(OS_COLOR_RED, "warn: compressed transport: status=md5/sha1 digests are not computed\n");
      ctx->flags &= ~(DD_FLAG_STATUS_MD5 | DD_FLAG_STATUS_SHA1);
    }
    if (req.block_len <= 0 || (int64_t)req.block_len * 2 > 2147483647) {
      dd_cprintf(OS_COLOR_RED, "error: compressed transport block length %d out of range\n", req.block_len);
      return DD_ERR;
    }
    uint32_t len = (uint32_t)req.block_len;
    uint8_t *buf = static_cast<uint8_t *>(os_malloc_align((size_t)len * 2, 4096));
    if (!buf) {
      dd_cprintf(OS_COLOR_RED, "malloc [%u] fail\n", len * 2);
      return DD_ERR;
    }
    os_free_align(ctx->in_buf);
    if (ctx->out_buf != ctx->in_buf) os_free_align(ctx->out_buf);
    ctx->in_buf = ctx->out_buf = buf;
    ctx->in_buf_len = (size_t)len * 2;
    ctx->flags &= ~DD_FLAG_REBLOCK;
    ctx->ibs = ctx->obs = len;
  }
  return 0;
}

void print_dev(const char *which, bd_info *info, int64_t off) {
  char sz[64];
  str_fmt_size((uint64_t)info->size, 0, sz, sizeof(sz));
  fprintf(stderr, "%s type=[%s] size: %lli (%s) offset: %lli sector_size: %d [%s]\n", which, info->bd_type,
          (long long)info->size, sz, (long long)off, info->sector_size, info->info);
}

}  // namespace

int dd_open_errno(bd_dev *dev, verr_t code) {
  (void)dev;
  DD_LOG(LOG2_VERB, "ioerr=%d\n", code);
  if (code == VERR_FILE_NOT_FOUND || code == VERR_PATH_NOT_FOUND) return DD_ERR;
  // A name the block layer refuses (bad options, an unknown scheme) is a
  // usage error: no reopen makes it better.
  if (code == VERR_INVALID_PARAMETER || code == VERR_NOT_SUPPORTED) return DD_ERR;
  return DD_ERR_REOPEN;
}

void dd_url_add_proxy(const char *name, const dd_opt *opt, char *text) {
  str_safecopy2(text, 8192, name);
  if (url_get_type(text) == URL_TYPE_FILE) return;
  if (opt->proxy && opt->proxy[0]) {
    url_set_query_str(text, "proxy", opt->proxy);
  } else if (opt->proxy_url && opt->proxy_url[0]) {
    // The operand may be typed as the URL or as its Base64: the option
    // always carries the Base64 of the URL (a text that is neither goes on
    // as typed and is refused where the proxy is read).
    char plain[URL_NAME_SIZE];
    const char *v = url_proxy_url_text(opt->proxy_url, plain, sizeof(plain)) == 0 ? plain : opt->proxy_url;
    url_set_query_base64url(text, "proxy_url", v);
    explicit_bzero(plain, sizeof(plain));
  }
}

int dd_init_in_out3(dd_ctx *ctx) {
  int r = open_in(ctx);
  if (r < 0) return r;
  if (!ctx->opened) {
    if (ctx->has_input) {
      if (bd_ioctl(ctx->in_dev, GET_DEV_INFO, &ctx->in_info, sizeof(ctx->in_info)) < 0) {
        dd_cprintf(OS_COLOR_RED, "bd_info [%s] error: %s\n", dd_safe_name(ctx->in_file).c_str(),
                   bd_errstr(ctx->in_dev));
        return DD_ERR;
      }
      ctx->in_size_type = ctx->in_info.size_type;
      ctx->in_size = ctx->in_info.size;
      ctx->in_sector = ctx->in_info.sector_size;
      DD_LOG(LOG2_DBG, "itype: %d [%s] sector_size=%d info=[%s]\n", ctx->in_info.type, ctx->in_info.bd_type,
             ctx->in_sector, ctx->in_info.info);
      DD_LOG(LOG2_DBG, "%s [%lld] vol_offset=%lld %lld [%s]\n", dd_safe_name(ctx->in_file).c_str(),
             (long long)ctx->in_size, (long long)ctx->in_info.vol_start, (long long)ctx->in_size, ctx->in_info.bd_type);
      if (ctx->flags & DD_FLAG_BAD_READ) {
        int32_t ss = ctx->in_sector > 0 ? ctx->in_sector : 512;
        if (ctx->ibs % (uint32_t)ss != 0) {
          dd_cprintf(OS_COLOR_RED, "ibs=%d ibs must be sector_size (%d) aligned\n", ctx->ibs, ss);
          return DD_ERR;
        }
        int64_t piece = (int64_t)ctx->bad_skip_sectors * ss;
        ctx->bad_piece = (uint32_t)(piece > ctx->ibs ? ctx->ibs : piece);
      }
    }
    r = open_out(ctx, true);
    if (r < 0) return r;
    r = dd_set_offsets(ctx);
    if (r < 0) return r;
    r = pack_mode(ctx, true);
    if (r < 0) return r;
  } else {
    DD_LOG(LOG2_DBG, "i_offset=%lli\n", (long long)ctx->in_off);
    if (ctx->has_output) {
      r = open_out(ctx, false);
      if (r < 0) return r;
      DD_LOG(LOG2_DBG, "o_offset=%lli\n", (long long)ctx->out_off);
      r = pack_mode(ctx, false);
      if (r < 0) return r;
    }
  }
  if (ctx->has_output) {
    int64_t s = bd_get_size(ctx->out_dev);
    if (s < 0) {
      dd_cprintf(OS_COLOR_RED, "size [%s] error: %s\n", dd_safe_name(ctx->out_file).c_str(), bd_errstr(ctx->out_dev));
      return DD_ERR;
    }
    ctx->out_size = s;
  }
  if (dd_diff_mode(ctx)) {
    r = dd_diff_prepare(ctx, !ctx->opened);
    if (r < 0) return r;
  }
  // Hashing reads ahead of the steps: never past the bytes the job covers
  // (the diff and sync modes hash both devices, which advance together).
  if ((ctx->mode == DD_MODE_HASH || ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_SYNC) &&
      ctx->expected >= 0) {
    int64_t in_end = ctx->in_off_start + ctx->expected;
    bd_hash_set_end(ctx->in_dev, in_end);
    if (ctx->mode != DD_MODE_HASH && in_end > ctx->in_off) bd_hash_set_end(ctx->out_dev, ctx->out_off + (in_end - ctx->in_off));
  }
  if (ctx->opened) return 0;
  if (ctx->has_input) print_dev("in", &ctx->in_info, ctx->in_off);
  if (ctx->has_output) print_dev("out", &ctx->out_info, ctx->out_off);
  if (ctx->retry_open == 0) ctx->retry_open = 1;
  ctx->opened = 1;
  return 0;
}
