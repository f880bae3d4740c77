// The hash and byte-count modes: the block layer does the work (locally or
// on the server); the engine steps through the input and prints the results.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libdd/dd_ctx.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_console.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"

namespace {

struct alg {
  uint32_t bit;
  const char *label;
  int size;
};

// Fetch order of the digests.
const alg kFetch[] = {
    {FILE_HASH_MD5, "MD5", 16},       {FILE_HASH_SHA1, "SHA1", 20},      {FILE_HASH_SHA256, "SHA256", 32},
    {FILE_HASH_SHA512, "SHA512", 64}, {FILE_HASH_SM3, "SM3", 32},        {FILE_HASH_XXH3, "XXH3", 16},
    {FILE_HASH_PMD5, "PMD5", 16},     {FILE_HASH_PSHA1, "PSHA1", 20},    {FILE_HASH_PSHA256, "PSHA256", 32},
    {FILE_HASH_PSHA512, "PSHA512", 64}, {FILE_HASH_PSM3, "PSM3", 32},    {FILE_HASH_PXXH3, "PXXH3", 16},
};

// Print order of the report.
const uint32_t kPrint[] = {FILE_HASH_MD5,    FILE_HASH_PMD5,  FILE_HASH_XXH3,    FILE_HASH_PXXH3,
                           FILE_HASH_SHA1,   FILE_HASH_PSHA1, FILE_HASH_SHA256,  FILE_HASH_PSHA256,
                           FILE_HASH_SM3,    FILE_HASH_PSM3,  FILE_HASH_SHA512,  FILE_HASH_PSHA512};

int slot_of(uint32_t bit) {
  for (int i = 0; i < 12; i++)
    if (kFetch[i].bit == bit) return i;
  return -1;
}

int cal_err_class(dd_ctx *ctx) { return dd_cal_err_class(ctx, ctx->in_dev); }

}  // namespace

int dd_cal_err_class(dd_ctx *ctx, bd_dev *dev) {
  verr_t e = bd_get_errno(dev);
  if (e == VERR_FILE_NOT_FOUND || e == VERR_DEVICE_IO_NO_SUCH_DEVICE_OR_ADDRESS || e == VERR_DEVICE_IO_ERROR ||
      e == VERR_DEVICE_IO_CRC_ERROR)
    return dd_io_fail(ctx, DD_ERR_READ, DD_ERR);
  return e == VERR_END_OF_FILE ? DD_ERR_RANGE : dd_io_fail(ctx, DD_ERR_READ, DD_ERR_READ);
}

namespace {

// The report page of a SHA-256 digest: a setting, with the public site's
// scheme and host as the default.
const char *scan_site() {
  const char *s = getenv("QX_SCAN_SITE");
  return s && s[0] ? s : "https://www.virustotal.com";
}

}  // namespace

int dd_hash_prepare(dd_ctx *ctx) {
  if (ctx->mode == DD_MODE_HASH) {
    if (bd_hash_init(ctx->in_dev, &ctx->hash_state) < 0) {
      dd_cprintf(OS_COLOR_RED, "bd_hash_init [%s] error: %s\n", dd_safe_name(ctx->in_file).c_str(),
                 bd_errstr(ctx->in_dev));
      return DD_ERR;
    }
  } else if (ctx->mode == DD_MODE_BCOUNT) {
    if (bd_count_init(ctx->in_dev, &ctx->hash_state) < 0) {
      dd_cprintf(OS_COLOR_RED, "bd_count_init [%s] error: %s\n", dd_safe_name(ctx->in_file).c_str(),
                 bd_errstr(ctx->in_dev));
      return DD_ERR;
    }
  }
  return 0;
}

int64_t dd_cal_block(dd_ctx *ctx, uint32_t len) {
  // A later pass resumes from the state text of the last good step.
  static thread_local char text[8192];
  int r;
  // A local count of a stream may also end inside the step: the counters
  // tell how many bytes it saw.
  auto counted = [](const file_bcount *b) {
    uint64_t t = 0;
    for (uint64_t c : b->counts) t += c;
    return t;
  };
  const file_bcount *bc = ctx->mode == DD_MODE_BCOUNT ? ctx->in_dev->bcount : nullptr;
  uint64_t before = bc ? counted(bc) : 0;
  if (ctx->mode == DD_MODE_HASH)
    r = bd_hash_cal(ctx->in_dev, ctx->in_off, len, text, sizeof(text));
  else
    r = bd_count_cal(ctx->in_dev, ctx->in_off, len, text, sizeof(text));
  if (r < 0) {
    // A stream of unknown length (a pipe) ends where a step finds no data.
    if (ctx->in_size <= 0 && bd_get_errno(ctx->in_dev) == VERR_END_OF_FILE) return 0;
    int c = cal_err_class(ctx);
    dd_cprintf(OS_COLOR_RED, "%s [%s] offset=%lld error: %s\n",
               ctx->mode == DD_MODE_HASH ? "bd_hash_cal" : "bd_count_cal", dd_safe_name(ctx->in_file).c_str(),
               (long long)ctx->in_off, bd_errstr(ctx->in_dev));
    return c;
  }
  {
    std::lock_guard<std::mutex> g(ctx->stat_mu);
    memcpy(ctx->hash_state.state, text, sizeof(ctx->hash_state.state));
    ctx->hash_state.state[sizeof(ctx->hash_state.state) - 1] = 0;
  }
  // A local hash of a stream may end inside the step: count what it hashed.
  if (ctx->mode == DD_MODE_HASH && ctx->in_dev->hash && ctx->in_dev->hash->last_len < len)
    return (int64_t)ctx->in_dev->hash->last_len;
  if (bc && counted(bc) - before < len) return (int64_t)(counted(bc) - before);
  return len;
}

int dd_hash_fetch(dd_ctx *ctx) {
  if (ctx->mode != DD_MODE_HASH || !ctx->in_dev) return 0;
  ctx->digests_ok = 1;
  for (const alg &a : kFetch) {
    if (!(ctx->hash_state.hash_bits & a.bit)) continue;
    if (bd_hash_get(ctx->in_dev, a.bit, ctx->digests[slot_of(a.bit)], 64) < 0) {
      // A hash job whose digest cannot be had has failed: never print
      // nothing (or zeros) with a success status.
      dd_cprintf(OS_COLOR_RED, "bd_hash_get [%s] %s error: %s\n", dd_safe_name(ctx->in_file).c_str(), a.label,
                 bd_errstr(ctx->in_dev));
      // Classified like any hashing error: a lost connection is retried,
      // and the next pass resumes from the saved state and fetches again.
      ctx->digests_ok = 0;
      return cal_err_class(ctx);
    }
  }
  return 0;
}

void dd_hash_print(dd_ctx *ctx) {
  if (!ctx->digests_ok) return;
  static const char digits[] = "0123456789abcdef";
  for (uint32_t bit : kPrint) {
    if (!(ctx->hash_state.hash_bits & bit)) continue;
    const alg &a = kFetch[slot_of(bit)];
    char hex[129];
    const uint8_t *d = ctx->digests[slot_of(bit)];
    for (int i = 0; i < a.size; i++) {
      hex[2 * i] = digits[d[i] >> 4];
      hex[2 * i + 1] = digits[d[i] & 15];
    }
    hex[2 * a.size] = 0;
    char line[160];
    snprintf(line, sizeof(line), "%s: %s\n", a.label, hex);
    os_color_fputs(stdout, OS_COLOR_REVERSE, line);
  }
  if (ctx->hash_state.hash_bits & FILE_HASH_SHA256) {
    const uint8_t *d = ctx->digests[slot_of(FILE_HASH_SHA256)];
    char hex[65];
    for (int i = 0; i < 32; i++) {
      hex[2 * i] = digits[d[i] >> 4];
      hex[2 * i + 1] = digits[d[i] & 15];
    }
    hex[64] = 0;
    char line[512];
    snprintf(line, sizeof(line), "%s/gui/file/%s/detection\n", scan_site(), hex);
    os_color_fputs(stdout, OS_COLOR_REVERSE, line);
  }
  fflush(stdout);
}

void dd_bcount_print(dd_ctx *ctx) {
  std::string state;
  {
    // A summary on SIGUSR1 reads the state while the steps replace it.
    std::lock_guard<std::mutex> g(ctx->stat_mu);
    state.assign(ctx->hash_state.state, strnlen(ctx->hash_state.state, sizeof(ctx->hash_state.state)));
  }
  char *report = file_bcount_report(state.c_str());
  if (!report) return;
  fprintf(stderr, "%s\n", report);
  os_free(report);
}
