// The copy engine: one job described by a dd_opt, run on the worker thread
// "dd_work"; the front end starts it, waits for it and closes it.
#pragma once

#include <cstdint>

#include "libdd/dd_opt.h"

// Results of a job; the tool's exit status is the negation.
enum dd_result : int {
  DD_OK = 0,
  DD_ERR = -1,          // fatal, never retried
  DD_ERR_REOPEN = -2,   // a device cannot be opened or reopened
  DD_ERR_READ = -3,
  DD_ERR_WRITE = -4,
  DD_DIFF_NOT_SAME = -5,
  DD_DIFF_LEN = -6,
  DD_ERR_RANGE = -7,    // offset or size error
  DD_STOPPED = -8,
  DD_REFUSED = -9,      // refused by a confirm hook
};

struct dd_ctx;

int dd_init(int flags);
int dd_init_once(void);
int dd_uninit(void);
dd_ctx *dd_ctx_new(void);
// 0 when the worker runs; 1 on any failure (the context stays for dd_close).
int dd_work(dd_ctx *ctx, const dd_opt *opt);
// Waits for the worker; the negated result, 0 to 9.
int dd_wait_stop(dd_ctx *ctx);
// Requests a stop; only stores, so a signal handler may call it.
int dd_stop(dd_ctx *ctx);
int dd_is_running(dd_ctx *ctx);
int dd_stop_requested(dd_ctx *ctx);
int dd_close(dd_ctx *ctx);

// Progress and summary.
void print_progress(dd_ctx *ctx, int64_t count, int64_t bad_off, int sleep_s);
void print_summary(dd_ctx *ctx, int result);
// The tool's signal callback: 0 when handled, -1 to leave it to the platform.
int app_signal_cb(int sig);

// Tests: the clock and sleep of the retry pauses and the duty cycle.
void dd_set_time_hooks(uint64_t (*now_ms)(void), void (*sleep_ms)(int ms));
