// Engine context, job set-up, the worker's pass-and-retry loop, stop and close.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include <sys/stat.h>

#include "libdd/crypt.h"
#include "libdd/dd_ctx.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_env.h"
#include "libpal/os/os_console.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libpal/tframe/file_hash.h"

namespace {

uint64_t (*g_now)(void) = nullptr;
void (*g_sleep)(int) = nullptr;
bool g_inited = false;

constexpr long long kMaxStep = 2147483647;

// Whether a name reaches the process's standard output, so that a line
// printed there would land inside the copied data.
bool names_stdout(const char *name) {
  if (url_get_type(name) != URL_TYPE_FILE) return false;
  char path[8192];
  if (url_get_path(name, path, sizeof(path)) < 0) return false;
  if (strcmp(path, "/dev/stdout") == 0 || strcmp(path, "/dev/fd/1") == 0 || strcmp(path, "/proc/self/fd/1") == 0 ||
      strcmp(path, "-") == 0)
    return true;
  struct stat a, b;
  return stat(path, &a) == 0 && fstat(1, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         !S_ISCHR(a.st_mode);
}

void free_ctx_parts(dd_ctx *ctx) {
  os_free_align(ctx->in_buf);
  if (ctx->out_buf != ctx->in_buf) os_free_align(ctx->out_buf);
  ctx->in_buf = ctx->out_buf = nullptr;
  os_free(ctx->in_file);
  os_free(ctx->out_file);
  ctx->in_file = ctx->out_file = nullptr;
  dd_crypt_close(ctx);
}

// 0, or -1 when the close failed (an image writer completes its output
// there, so a failed close of the output is a failed job).
int close_dev(dd_ctx *ctx, bd_dev **dev, const char *name) {
  if (!*dev) return 0;
  int ret = 0;
  if (bd_close(*dev) < 0) {
    dd_cprintf(OS_COLOR_RED, "close file %s error\n", dd_safe_name(name).c_str());
    ret = -1;
  }
  *dev = nullptr;
  (void)ctx;
  return ret;
}

// The end of a pass: finish the output, flush what waits for reblocking.
int finish_pass(dd_ctx *ctx, int r) {
  // Write what waits in out_buf first, so BLOCK_FINISH follows the last
  // write (an image output would otherwise lose its index).
  if (ctx->out_fill > 0 && ctx->out_dev) {
    int fr = dd_flush_out(ctx);
    if (r == 0) r = fr;  // never replace an earlier error with success
  }
  if (r == 0) r = dd_hash_fetch(ctx);
  if (r == 0 && ctx->mode == DD_MODE_SYNC && ctx->out_dev) r = dd_sync_finish(ctx);
  // An input of unknown size (a pipe) is done when the steps end without
  // error: its image is finished like any other.
  if (r == 0 && ctx->mode == DD_MODE_COPY && ctx->out_dev && (ctx->expected < 0 || ctx->done.load() == ctx->expected)) {
    // A device with nothing to complete (a memory disk) answers "not
    // supported": that is no failure of the job.
    int fr = bd_ioctl(ctx->out_dev, BLOCK_FINISH, nullptr, 0);
    if (fr < 0 && fr != VERR_NOT_SUPPORTED) {
      dd_cprintf(OS_COLOR_RED, "finish [%s] error: %s\n", dd_safe_name(ctx->out_file).c_str(), bd_errstr(ctx->out_dev));
      // An output short of the size it was made for: no new pass fills it.
      r = dd_io_fail(ctx, DD_ERR_WRITE, bd_get_errno(ctx->out_dev) == VERR_END_OF_FILE ? DD_ERR : DD_ERR_WRITE);
    }
  }
  return r;
}

int run_steps(dd_ctx *ctx) {
  int r = 0;
  ctx->work_start_ms = dd_now_ms();
  for (;;) {
    // count_limits: set with the offsets before the first pass runs (a
    // clear always has it).
    if (ctx->count_limits && ctx->count != -1 && dd_steps_done(ctx) >= ctx->count) break;
    if (dd_stopping(ctx)) {
      r = DD_STOPPED;
      break;
    }
    int s = ctx->step(ctx);
    if (s == 0) break;  // the end of the input
    if (s < 0) {
      r = s;
      break;
    }
    ctx->failures = 0;
    if (!(ctx->flags & DD_FLAG_STATUS_NONE)) print_progress(ctx, ctx->count, -1, -1);
    if (ctx->cool_work_ms != 0) {
      int c = dd_cool_down(ctx);
      if (c < 0) {
        r = c;
        break;
      }
    }
  }
  return r;
}

bool want_retry(dd_ctx *ctx, int r) {
  if (dd_stopping(ctx)) return false;
  if (ctx->done.load() == 0 || r == 0 || r == DD_ERR || r == DD_DIFF_NOT_SAME || r == DD_DIFF_LEN ||
      r == DD_ERR_RANGE || r == DD_REFUSED || r == DD_STOPPED) {
    DD_LOG(LOG2_DBG, "dd_work_imp ret=%d break\n", r);
    return false;
  }
  if (ctx->flags & DD_FLAG_NOERROR) return false;
  if (ctx->retry_mode == DD_RETRY_TIME) {
    ctx->failures++;
    if (ctx->failures == 1) ctx->retry_deadline_ms = (int64_t)dd_now_ms() + ctx->retry_timeout_ms;
    if ((int64_t)dd_now_ms() > ctx->retry_deadline_ms) return false;
  } else {
    if (ctx->failures > ctx->retry_open) return false;
    ctx->failures++;
  }
  return true;
}

int dd_work_thread(void *arg) {
  auto *ctx = static_cast<dd_ctx *>(arg);
  DD_LOG(LOG2_VERB, "==>\n");
  ctx->running = 1;
  int r;
  for (;;) {
    // The kind of failure that ends this pass: a failure of an earlier,
    // retried pass is not what a fatal end of this one says.
    ctx->io_failed.store(0);
    r = dd_init_in_out3(ctx);
    if (r == 0) {
      DD_LOG(LOG2_DBG, "ctx->ibs:%u ctx->obs:%u\n", ctx->ibs, ctx->obs);
      DD_LOG(LOG2_DBG, "ctx->count: %lli\n", (long long)ctx->count);
      DD_LOG(LOG2_VERB, "start...\n");
      r = run_steps(ctx);
      r = finish_pass(ctx, r);
    }
    DD_LOG(LOG2_DBG, "ret=%d\n", r);
    close_dev(ctx, &ctx->in_dev, ctx->in_file);
    if (ctx->out_dev) DD_LOG(LOG2_DBG, "Closing file for writing, please wait...\n");
    if (close_dev(ctx, &ctx->out_dev, ctx->out_file) < 0 && r == 0)
      r = dd_io_fail(ctx, DD_ERR_WRITE, ctx->out_class == URL_TYPE_FILE ? DD_ERR : DD_ERR_WRITE);
    if (!want_retry(ctx, r)) break;
    for (int i = 0; i < ctx->retry_delay && !dd_stopping(ctx); i++) dd_sleep_ms(1000);
    if (dd_stopping(ctx)) {
      r = DD_STOPPED;
      break;
    }
  }
  if (ctx->mode == DD_MODE_COPY && r == 0) {
    if (ctx->want_in > 0 && ctx->in_off - ctx->in_off_start < ctx->want_in) {
      // Lost data must never look like success.
      bool full = ctx->out_size_type == BLOCK_SIZE_FIXED;
      dd_cprintf(OS_COLOR_RED, "error: %lld bytes of the input [%s] were not copied%s%s%s\n",
                 (long long)(ctx->want_in - (ctx->in_off - ctx->in_off_start)), dd_safe_name(ctx->in_file).c_str(),
                 full ? ": the output [" : "", full ? dd_safe_name(ctx->out_file).c_str() : "",
                 full ? "] has no room for them" : "");
      r = DD_ERR;
    }
  }
  // A failure that was fatal (no retry, a local file) still says whether a
  // read or a write failed.
  if (r == DD_ERR && ctx->io_failed.load() != 0) r = ctx->io_failed.load();
  if (!(ctx->flags & DD_FLAG_STATUS_NONE)) print_summary(ctx, r);
  // The comparison's verdict is the job's result, also without a report.
  if (r == 0 && (ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_DIFF_BIN)) r = dd_diff_verdict(ctx);
  if (ctx->mode == DD_MODE_COPY && r == 0 && ctx->expected >= 0 && ctx->expected != ctx->done.load()) r = DD_ERR;
  free_ctx_parts(ctx);
  ctx->running = 0;
  DD_LOG(LOG2_VERB, "ret=%d <==\n", r);
  return r;
}

// The steps of dd_work, in its order. Their log lines carry its name.
#define DD_WORK_LOG(level, ...) log2_printf(nullptr, (level), DD_TAG, __FILE__, __LINE__, "dd_work", __VA_ARGS__)
// A record for the bsv stream only, never on the console.
#define DD_WORK_RECORD(...) DD_WORK_LOG(LOG2_INFO | LOG2_BSV_ONLY, __VA_ARGS__)

// 1. The names ("/dev/stdin" and "/dev/stdout" when none), with the proxy
// options, and what they name.
bool take_names(dd_ctx *ctx, const dd_opt *opt) {
  ctx->in_file = os_strdup(opt->in_file ? opt->in_file : "/dev/stdin");
  ctx->out_file = os_strdup(opt->out_file ? opt->out_file : "/dev/stdout");
  if (!ctx->in_file || !ctx->out_file) return false;
  dd_url_add_proxy(ctx->in_file, opt, ctx->in_path);
  dd_url_add_proxy(ctx->out_file, opt, ctx->out_path);
  ctx->in_class = url_get_type(ctx->in_path);
  ctx->out_class = url_get_type(ctx->out_path);
  ctx->in_size_type = bd_get_drv_type(ctx->in_path);
  ctx->out_size_type = bd_get_drv_type(ctx->out_path);
  return true;
}

// 2. The options the job takes as they are.
void copy_options(dd_ctx *ctx, const dd_opt *opt) {
  ctx->mode = opt->mode;
  ctx->flags = opt->flags;
  ctx->start_ms = dd_now_ms();
  ctx->count = opt->count;
  ctx->ibs = ctx->ibs_given = (uint32_t)opt->ibs;
  ctx->obs = (uint32_t)opt->obs;
  ctx->hash_bs = opt->hash_bs > 0 ? (uint32_t)opt->hash_bs : 0;
  ctx->bs_count = opt->bs_count < 1 ? 1 : opt->bs_count;
  ctx->seek = opt->seek;
  ctx->skip = opt->skip;
  ctx->retry_mode = opt->retry_mode;
  ctx->disable_os_hibernate = opt->disable_os_hibernate;
  ctx->disable_pack_transport = opt->disable_pack_transport;
  ctx->cool_work_ms = opt->cool_work_ms;
  ctx->cool_rest_ms = opt->cool_rest_ms;
  ctx->hash_mode = opt->hash_mode;
  ctx->diff_unit = opt->diff_unit;
  ctx->diff_max = opt->diff_max;
  ctx->expected = -1;
  ctx->want_in = -1;
  if (ctx->flags & DD_FLAG_OFF_BLOCKS) ctx->flags &= ~(DD_FLAG_SKIP_BYTES | DD_FLAG_SEEK_BYTES);
}

// The bytes of a step of bs_count blocks (clear, hash, bcount), or -1,
// logged, past the largest step.
int64_t joined_step(const dd_ctx *ctx) {
  int64_t step = (int64_t)ctx->ibs * ctx->bs_count;
  if (step > kMaxStep) {
    DD_WORK_LOG(LOG2_ERR, "ibs=%lli error range: [1-%lli]\n", (long long)step, kMaxStep);
    return -1;
  }
  return step;
}

bool set_up_clear(dd_ctx *ctx, const dd_opt *opt) {
  int64_t step = joined_step(ctx);
  if (step < 0) return false;
  ctx->clear_state = dd_clear_state{opt->clear_chr, ctx->ibs, ctx->bs_count};
  ctx->ibs = ctx->obs = (uint32_t)step;
  ctx->has_output = 1;
  ctx->step = dd_clear_step;
  ctx->write_block = dd_write_clear;
  return true;
}

// The hash and bcount modes: the input only, through the block hasher.
bool set_up_hash(dd_ctx *ctx, const dd_opt *opt) {
  int64_t step = joined_step(ctx);
  if (step < 0) return false;
  ctx->hash_state.hash_bits =
      ctx->mode == DD_MODE_HASH ? (uint64_t)(uint32_t)opt->hash_mode : (uint64_t)(uint32_t)opt->bcount_param;
  ctx->hash_state.block_size = ctx->ibs;
  ctx->hash_state.use_pool = (ctx->flags & DD_FLAG_CAL_ONE_TASK) ? 0 : 1;
  ctx->hash_state.force_local = (ctx->flags & DD_FLAG_CAL_FORCE_LOCAL) ? 1 : 0;
  ctx->ibs = ctx->obs = (uint32_t)step;
  ctx->has_input = 1;
  ctx->step = dd_hash_step;
  ctx->write_block = dd_write_counted;
  return true;
}

// 3. The mode: which devices it uses, and the step run_steps repeats,
// chosen here once for the whole job.
bool set_up_mode(dd_ctx *ctx, const dd_opt *opt) {
  if (ctx->mode == DD_MODE_DIFF) {
    ctx->mode = DD_MODE_DIFF_HASH;
    ctx->mode_from_diff_operand = 1;
  }
  switch (ctx->mode) {
    case DD_MODE_COPY:
      ctx->has_input = ctx->has_output = 1;
      ctx->step = dd_copy_step;
      ctx->write_block = dd_write_copy;
      return true;
    case DD_MODE_CLEAR:
      return set_up_clear(ctx, opt);
    case DD_MODE_HASH:
    case DD_MODE_BCOUNT:
      return set_up_hash(ctx, opt);
    case DD_MODE_DIFF_HASH:
    case DD_MODE_DIFF_BIN:
    case DD_MODE_SYNC:
      if (dd_diff_setup(ctx, opt) != 0) return false;
      ctx->step = dd_diff_sync;
      return true;
    default:
      dd_cprintf(OS_COLOR_RED, "error: unkown mode %d\n", ctx->mode);
      return false;
  }
}

// The mode's own lines of the announcement.
void announce_mode(dd_ctx *ctx) {
  switch (ctx->mode) {
    case DD_MODE_CLEAR:
      if (ctx->clear_state.fill == 256)
        fprintf(stderr, "clear_chr=[RANDOM]\n");
      else
        fprintf(stderr, "clear_chr=[%02X]\n", ctx->clear_state.fill);
      fprintf(stderr, "clear_bs_count=[%d]\n", ctx->bs_count);
      break;
    case DD_MODE_HASH:
      fprintf(stderr, "hash_mode=[%s]\n", file_hash_mode_2_str((uint32_t)ctx->hash_state.hash_bits));
      fprintf(stderr, "hash_bs_count=[%d]\n", ctx->bs_count);
      break;
    case DD_MODE_BCOUNT:
      fprintf(stderr, "bcount_mode=u8\n");
      fprintf(stderr, "bcount_bs_count=[%d]\n", ctx->bs_count);
      break;
    case DD_MODE_DIFF_HASH:
    case DD_MODE_DIFF_BIN:
    case DD_MODE_SYNC:
      dd_diff_print_mode(ctx);
      break;
    default:
      break;
  }
}

// The job's record for the bsv stream, in the mode's form. The names are
// shown without their secrets and without the cipher options.
void record_job(const dd_ctx *ctx) {
  char hin[8192], hout[8192];
  url_safe_hide_fmt(ctx->in_path, hin);
  url_safe_hide_fmt(ctx->out_path, hout);
  url_set_query_str_mode(hin, "alg", "_", 3);
  url_set_query_str_mode(hin, "key", "_", 3);
  url_set_query_str_mode(hout, "alg", "_", 3);
  url_set_query_str_mode(hout, "key", "_", 3);
  switch (ctx->mode) {
    case DD_MODE_HASH:
      DD_WORK_RECORD("in=[%s] hash_mode=[%s] hash_bs_count=[%d]\n", hin,
                     file_hash_mode_2_str((uint32_t)ctx->hash_state.hash_bits), ctx->bs_count);
      break;
    case DD_MODE_BCOUNT:
      DD_WORK_RECORD("in=[%s] bcount_mode=[u8] bcount_bs_count=[%d]\n", hin, ctx->bs_count);
      break;
    case DD_MODE_CLEAR:
      DD_WORK_RECORD("out=[%s] bsize=[%d] clear_mode=%d clear_bs_count=[%d]\n", hout, ctx->ibs_given,
                     ctx->clear_state.fill, ctx->bs_count);
      break;
    case DD_MODE_SYNC:
      DD_WORK_RECORD("in=[%s] out=[%s] sync_mode\n", hin, hout);
      break;
    case DD_MODE_DIFF_HASH:
    case DD_MODE_DIFF_BIN:
      DD_WORK_RECORD("in=[%s] out=[%s] diff_mode=[%s] diff_max=%u\n", hin, hout,
                     ctx->mode == DD_MODE_DIFF_BIN ? "bin" : "hash", (unsigned)ctx->diff_max);
      break;
    default:
      DD_WORK_RECORD("in=[%s] out=[%s] bsize=[%d] is_contiue=[%d]\n", hin, hout, ctx->ibs_given,
                     (ctx->flags & DD_FLAG_RESUME) ? 1 : 0);
      break;
  }
}

// 4. What the job is, on standard error (standard output may carry the data).
void announce(dd_ctx *ctx) {
  if (ctx->has_input)
    fprintf(stderr, "in_file=[%s] dtype=[%s]\n", dd_safe_name(ctx->in_file).c_str(), bd_get_drv_name(ctx->in_path));
  if (ctx->has_output)
    fprintf(stderr, "out_file=[%s] dtype=[%s]\n", dd_safe_name(ctx->out_file).c_str(), bd_get_drv_name(ctx->out_path));
  announce_mode(ctx);
  record_job(ctx);
  fprintf(stderr, "block_size=[%d]\n", ctx->ibs_given);
  if (ctx->mode == DD_MODE_COPY) fprintf(stderr, "is_contiue=[%d]\n", (ctx->flags & DD_FLAG_RESUME) ? 1 : 0);
}

// 5. conv=bad_read: how damaged sectors are re-read and filled.
void set_bad_read(dd_ctx *ctx, const dd_opt *opt) {
  ctx->bad_skip_sectors = opt->bad_skip_sectors > 0 ? opt->bad_skip_sectors : 128;
  ctx->bad_retry_count = opt->bad_retry_count > 0 ? opt->bad_retry_count : 1;
  memset(ctx->bad_fill_str, 0, sizeof(ctx->bad_fill_str));
  str_safecopy2(ctx->bad_fill_str, sizeof(ctx->bad_fill_str), opt->bad_fill_str);
  DD_WORK_LOG(LOG2_VERB, "ctx->bad_skip_sectors=%d ctx->bad_fill_str=[%s]\n", ctx->bad_skip_sectors, ctx->bad_fill_str);
}

// 6. When a failed pass is tried again: a count of passes, or a time, whose
// delay never outlasts it.
void set_retry_policy(dd_ctx *ctx, const dd_opt *opt) {
  if (ctx->retry_mode == DD_RETRY_COUNT) {
    ctx->retry_open = opt->retry_open > 0 ? opt->retry_open : 1;
    ctx->retry_delay = opt->retry_delay_seconds > 0 ? opt->retry_delay_seconds : 1;
    return;
  }
  ctx->retry_mode = DD_RETRY_TIME;
  int minutes = opt->retry_timeout_minutes > 0 ? opt->retry_timeout_minutes : 1;
  ctx->retry_timeout_ms = (int64_t)minutes * 60000;
  int delay = opt->retry_delay_seconds > 0 ? opt->retry_delay_seconds : 5;
  ctx->retry_delay = delay > minutes * 60 ? minutes * 60 : delay;
}

// 7. A copy's buffers: one of ibs bytes, and one of obs bytes for
// reblocking when they differ.
bool alloc_buffers(dd_ctx *ctx) {
  ctx->in_buf = static_cast<uint8_t *>(os_malloc_align(ctx->ibs, 4096));
  ctx->in_buf_len = ctx->ibs;
  if (!ctx->in_buf) {
    dd_cprintf(OS_COLOR_RED, "malloc [%u] fail\n", ctx->ibs);
    return false;
  }
  ctx->out_buf = ctx->in_buf;
  if (ctx->obs == ctx->ibs) return true;
  ctx->flags |= DD_FLAG_REBLOCK;
  ctx->out_buf = static_cast<uint8_t *>(os_malloc_align(ctx->obs, 4096));
  if (!ctx->out_buf) {
    dd_cprintf(OS_COLOR_RED, "malloc [%u] fail\n", ctx->obs);
    return false;
  }
  return true;
}

// 8. The digests status=md5 and status=sha1 keep of a copy's output.
void start_sums(dd_ctx *ctx) {
  if (ctx->mode != DD_MODE_COPY) ctx->flags &= ~(DD_FLAG_STATUS_MD5 | DD_FLAG_STATUS_SHA1);
  if (ctx->flags & DD_FLAG_STATUS_MD5) pl_md5_init(&ctx->md5);
  if (ctx->flags & DD_FLAG_STATUS_SHA1) pl_sha1_init(&ctx->sha1);
}

// 9. The job's thread.
bool start_worker(dd_ctx *ctx) {
  ctx->worker = os_thread_init("dd_work", dd_work_thread, ctx, 0);
  if (!ctx->worker) {
    DD_WORK_LOG(LOG2_ERR, "os_thread_init error: %s\n", os_errno_last_str());
    return false;
  }
  return true;
}

#undef DD_WORK_RECORD
#undef DD_WORK_LOG

}  // namespace

uint64_t dd_now_ms(void) { return g_now ? g_now() : os_clock_ms(); }
void dd_sleep_ms(int ms) {
  if (g_sleep)
    g_sleep(ms);
  else
    os_sleep_ms(ms);
}
void dd_set_time_hooks(uint64_t (*now_ms)(void), void (*sleep_ms)(int ms)) {
  g_now = now_ms;
  g_sleep = sleep_ms;
}

bool dd_stopping(const dd_ctx *ctx) { return ctx->stop.load(std::memory_order_relaxed) != 0; }

std::string dd_safe_name(const char *name) {
  std::string shown(URL_TEXT_SIZE, '\0');
  url_safe_fmt(name ? name : "", shown.data());
  shown.resize(strlen(shown.c_str()));
  return shown;
}

void dd_cprintf(int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  os_color_vfprintf(stderr, code, fmt, ap);
  va_end(ap);
}

int dd_init(int flags) {
  (void)flags;
  if (g_inited) return 0;
  g_inited = true;
  bd_init();
  return 0;
}

int dd_init_once(void) { return dd_init(0); }

int dd_uninit(void) {
  if (g_inited) bd_uninit();
  g_inited = false;
  return 0;
}

dd_ctx *dd_ctx_new(void) {
  void *mem = os_zalloc(sizeof(dd_ctx));
  if (!mem) return nullptr;
  return new (mem) dd_ctx();
}

int dd_work(dd_ctx *ctx, const dd_opt *opt) {
  if (opt->ibs <= 0 || opt->obs <= 0) {
    DD_LOG(LOG2_ERR, "ibs=%lli error range: [1-%lli]\n", (long long)(opt->ibs <= 0 ? opt->ibs : opt->obs), kMaxStep);
    return 1;
  }
  dd_current_set(ctx);
  if (!take_names(ctx, opt)) return 1;
  copy_options(ctx, opt);
  if (!set_up_mode(ctx, opt)) return 1;
  ctx->data_on_stdout = ctx->mode == DD_MODE_COPY && names_stdout(ctx->out_path);
  // Before any device is opened (a copy's output would be truncated).
  if (dd_check_offsets(ctx) < 0) return 1;
  announce(ctx);
  if (ctx->flags & DD_FLAG_BAD_READ) set_bad_read(ctx, opt);
  set_retry_policy(ctx, opt);
  if (ctx->mode == DD_MODE_COPY && !alloc_buffers(ctx)) return 1;
  if (ctx->ibs > 536870911) dd_cprintf(OS_COLOR_RED, "warn: bs=%u is too large, timeout error may occur\n", ctx->ibs);
  start_sums(ctx);
  if (dd_crypt_init(ctx) < 0) return 1;
  return start_worker(ctx) ? 0 : 1;
}

int dd_wait_stop(dd_ctx *ctx) {
  int result = 0;
  int ret = os_thread_wait(ctx->worker, -1, &result);
  if (ret < 0) {
    DD_LOG(LOG2_DBG, "os_thread_wait ret=%d\n", ret);
    return 1;
  }
  DD_LOG(LOG2_DBG, "os_thread_wait retval=%d\n", result);
  return -result;
}

int dd_stop(dd_ctx *ctx) {
  if (!ctx) return 0;
  ctx->in_stop.stop.store(1);
  ctx->out_stop.stop.store(1);
  ctx->stop.store(1);
  return 0;
}

int dd_is_running(dd_ctx *ctx) { return ctx->running.load(); }
int dd_stop_requested(dd_ctx *ctx) { return dd_stopping(ctx) ? DD_STOPPED : 0; }

int dd_close(dd_ctx *ctx) {
  if (!ctx) return 0;
  DD_LOG(LOG2_VERB, "==>\n");
  dd_stop(ctx);
  if (ctx->worker) {
    DD_LOG(LOG2_VERB, "for_wait==>\n");
    for (int i = 0; i < 10 && ctx->running.load(); i++) os_sleep_ms(100);
    if (ctx->running.load()) {
      DD_LOG(LOG2_ERR, "wait thread exit timeout\n");
      os_thread_cancel(ctx->worker);
    }
    os_thread_free(ctx->worker);
    ctx->worker = nullptr;
  }
  dd_current_clear(ctx);
  close_dev(ctx, &ctx->in_dev, ctx->in_file);
  close_dev(ctx, &ctx->out_dev, ctx->out_file);
  free_ctx_parts(ctx);
  // Kept until here: the report and the sync count stay readable after the job.
  dd_diff_free(ctx);
  ctx->~dd_ctx();
  os_free(ctx);
  DD_LOG(LOG2_VERB, "<==\n");
  return 0;
}
