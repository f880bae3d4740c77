// What the user sees: the throttled progress line, the summary at the end,
// and the tool's reaction to signals.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "libdd/dd_ctx.h"
#include "libpal/os/os_console.h"
#include "libpal/string/str_fmt.h"
#include "libpal/string/str_safe.h"

namespace {

std::atomic<dd_ctx *> g_current{nullptr};
// Held by whoever prints a summary, and by dd_current_clear: once a job is
// cleared no signal can reach its context, and two summaries never mix.
std::mutex g_summary_mu;
int g_last_len = 0;

void hex(const uint8_t *d, size_t n, char *out) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = digits[d[i] >> 4];
    out[2 * i + 1] = digits[d[i] & 15];
  }
  out[2 * n] = 0;
}

const char *mode_word(int mode) {
  switch (mode) {
    case DD_MODE_COPY:
    case DD_MODE_SYNC: return "copied";
    case DD_MODE_CLEAR: return "clear";
    case DD_MODE_HASH: return "hash";
    case DD_MODE_BCOUNT: return "bcount";
    case DD_MODE_DIFF_HASH: return "diff_hash";
    case DD_MODE_DIFF_BIN: return "diff_bin";
    default: return "copied";
  }
}

}  // namespace

void dd_current_set(dd_ctx *ctx) {
  std::lock_guard<std::mutex> g(g_summary_mu);
  g_current.store(ctx);
}
void dd_current_clear(dd_ctx *ctx) {
  std::lock_guard<std::mutex> g(g_summary_mu);
  dd_ctx *expect = ctx;
  g_current.compare_exchange_strong(expect, nullptr);
}


void print_progress(dd_ctx *ctx, int64_t count, int64_t bad_off, int sleep_s) {
  if (ctx->flags & DD_FLAG_STATUS_NOXFER) return;
  // A carriage-return line only redraws on a terminal; in a file or a pipe
  // it would pile up. The summary (and SIGUSR1) tells the rest.
  if (!os_isatty(stderr)) return;
  uint64_t now = dd_now_ms();
  int64_t done = ctx->done.load();
  if (!ctx->progress_started) {
    ctx->progress_started = 1;
    ctx->last_progress_ms = now;
    ctx->progress_bytes = done;
    return;
  }
  if (now - ctx->last_progress_ms < 1000) return;
  double secs = (double)(now - ctx->last_progress_ms) / 1000.0;
  if (secs < 0.001) secs = 0.001;
  double rate = (double)(done - ctx->progress_bytes) / secs;
  ctx->progress_bytes = done;
  ctx->last_progress_ms = now;
  char size[64], speed[64], left[128];
  str_fmt_size((uint64_t)done, 0, size, sizeof(size));
  str_fmt_speed(rate, speed, sizeof(speed));
  // Built with truncation: a long line is cut, never emptied.
  char line[128];
  if (sleep_s >= 0) {
    str_sprintf_s2(line, sizeof(line), "%s%lli bytes (%s), SLEEP %dS", "\r", (long long)done, size, sleep_s);
  } else if (bad_off >= 0) {
    str_sprintf_s2(line, sizeof(line), "%s%lli bytes (%s), bad_sector_offset=%lli", "\r", (long long)done, size,
                   (long long)bad_off);
  } else if (count != -1 && count > 0) {
    int64_t in_blocks = dd_steps_done(ctx);
    double left_s = rate > 0 ? (double)(count - in_blocks) * (double)ctx->ibs / rate : 0;
    if (!(left_s >= 0)) left_s = 0;
    if (left_s > STR_FMT_SECONDS_MAX) left_s = STR_FMT_SECONDS_MAX;  // a crawling rate: no overflow in the text
    str_fmt_duration(left_s, left, sizeof(left));
    int pct;
    if ((ctx->flags & DD_FLAG_RESUME) && ctx->all_count > 0)
      pct = (int)(100 * (in_blocks + ctx->off_count) / ctx->all_count);
    else
      pct = (int)(100 * in_blocks / count);
    str_sprintf_s2(line, sizeof(line), "%s%lli bytes (%s), %s, %s, %d%%", "\r", (long long)done, size, speed, left,
                   pct);
    dd_diff_progress_suffix(ctx, line, sizeof(line));
  } else {
    str_sprintf_s2(line, sizeof(line), "%s%lli bytes (%s), %s", "\r", (long long)done, size, speed);
  }
  int len = (int)strlen(line);
  int pad = g_last_len > len ? g_last_len - len : 0;
  fprintf(stderr, "%s%*s", line, pad, "");
  fflush(stderr);
  g_last_len = len;
  ctx->progress_open = 1;
}

namespace {

// live: asked for by SIGUSR1 while the worker runs; the digests of the hash
// mode are not known yet then.
void summary_locked(dd_ctx *ctx, int result, bool live) {
  int64_t done = ctx->done.load();
  if (result != 0 && result != DD_DIFF_NOT_SAME && result != DD_ERR_RANGE && done == 0) return;
  if (ctx->progress_open.exchange(0)) fputc('\n', stderr);
  char text[256];
  // With the copied data on standard output the digests must not join it.
  FILE *report = ctx->data_on_stdout ? stderr : stdout;
  // Copies: SIGUSR1 may print while the job goes on.
  pl_md5_ctx md5;
  pl_sha1_ctx sha1;
  {
    std::lock_guard<std::mutex> g(ctx->stat_mu);
    md5 = ctx->md5;
    sha1 = ctx->sha1;
  }
  if (ctx->flags & DD_FLAG_STATUS_MD5) {
    pl_md5_ctx c = md5;
    uint8_t d[16];
    char h[33];
    pl_md5_final(&c, d);
    hex(d, 16, h);
    snprintf(text, sizeof(text), "MD5: %s\n", h);
    os_color_fputs(report, OS_COLOR_REVERSE, text);
    fflush(report);
  }
  if (ctx->flags & DD_FLAG_STATUS_SHA1) {
    pl_sha1_ctx c = sha1;
    uint8_t d[20];
    char h[41];
    pl_sha1_final(&c, d);
    hex(d, 20, h);
    snprintf(text, sizeof(text), "SHA1: %s\n", h);
    os_color_fputs(report, OS_COLOR_REVERSE, text);
    fflush(report);
  }
  if (ctx->mode == DD_MODE_COPY)
    fprintf(stderr, "%lli+%lli records in\n%lli+%lli records out\n", (long long)ctx->in_full.load(),
            (long long)ctx->in_part.load(), (long long)ctx->out_full.load(), (long long)ctx->out_part.load());
  double elapsed = (double)(dd_now_ms() - ctx->start_ms) / 1000.0;
  if (elapsed <= 0) elapsed = 0.001;
  char el[128], rate[64], size[64], bad[128] = "";
  str_fmt_duration(elapsed, el, sizeof(el));
  str_fmt_speed((double)done / elapsed, rate, sizeof(rate));
  str_fmt_size((uint64_t)done, 0, size, sizeof(size));
  if (ctx->flags & DD_FLAG_BAD_READ) {
    char bs[64];
    str_fmt_size((uint64_t)ctx->bad_bytes.load(), 0, bs, sizeof(bs));
    snprintf(bad, sizeof(bad), "bad_bytes: %lli (%s), ", (long long)ctx->bad_bytes.load(), bs);
  }
  if (ctx->mode == DD_MODE_HASH && result == 0 && !live) dd_hash_print(ctx);
  if (ctx->mode == DD_MODE_BCOUNT) dd_bcount_print(ctx);
  if (ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_DIFF_BIN) dd_diff_report(ctx, result);
  if (ctx->mode == DD_MODE_SYNC) {
    char sb[64];
    int64_t synced = dd_sync_bytes(ctx);
    str_fmt_size((uint64_t)synced, 0, sb, sizeof(sb));
    fprintf(stderr, "Check %llu (%s) Sync %llu (%s) Bytes, %s[%s], %s\n", (unsigned long long)done, size,
            (unsigned long long)synced, sb, bad, el, rate);
    fflush(stderr);
    return;
  }
  if (ctx->mode == DD_MODE_COPY && result == 0 && ctx->expected >= 0 && ctx->expected != done) {
    snprintf(text, sizeof(text), "need_bytes=%llu error: Unread completed\n",
             (unsigned long long)(ctx->expected > done ? ctx->expected - done : done - ctx->expected));
    os_color_fputs(stderr, OS_COLOR_RED, text);
  }
  char closing[512];
  snprintf(closing, sizeof(closing), "%llu bytes (%s) %s, %s[%s], %s\n", (unsigned long long)done, size,
           mode_word(ctx->mode), bad, el, rate);
  os_color_fputs(stderr, ((ctx->flags & DD_FLAG_BAD_READ) && ctx->bad_bytes.load() != 0) ? OS_COLOR_RED : OS_COLOR_NONE,
                 closing);
  fflush(stderr);
}

}  // namespace

void print_summary(dd_ctx *ctx, int result) {
  std::lock_guard<std::mutex> g(g_summary_mu);
  summary_locked(ctx, result, false);
}

int app_signal_cb(int sig) {
  switch (sig) {
    case SIGUSR1: {
      // Under the lock the context cannot be cleared and freed meanwhile.
      std::lock_guard<std::mutex> g(g_summary_mu);
      dd_ctx *ctx = g_current.load();
      if (ctx && ctx->running.load()) summary_locked(ctx, 0, true);
      return 0;
    }
    case SIGINT:
    case SIGQUIT:
    case SIGTERM: {
      std::lock_guard<std::mutex> g(g_summary_mu);
      dd_ctx *ctx = g_current.load();
      // Before a job exists (or after it) the platform's handling applies.
      if (!ctx) return -1;
      dd_stop(ctx);
      return 0;
    }
    default:
      return -1;
  }
}
