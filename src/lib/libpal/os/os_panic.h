// Checks of programming errors, the process-wide signal handling and the
// start and end of the operating-system layer.
//
// Signals: the fatal ones (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) get a
// real handler that only writes a preformatted line with write(2) and ends
// with status 254 (or leaves a core file when a dump directory is set). The
// others of the table (SIGTERM, SIGQUIT, SIGINT, SIGUSR1) are blocked at
// start-up, before any thread exists, and taken by a small signal thread, so
// that the application's callback runs in a normal thread: it may print,
// allocate and log.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "liblog/log2.h"

// Logs the back-trace text (none on this platform) at level err.
void pl_dump_stack(void);
// Ends the process at once through the fatal-signal path (SIGSEGV); never
// returns, even when the handler was replaced or the signal ignored.
[[noreturn]] void pl_assert_abort(void);

// Hard assert: logs "expr[<expr>]: assert failed" and stops the process.
#define pl_assert(expr)                                                                   \
  do {                                                                                    \
    if (!(expr)) {                                                                        \
      log2_printf(NULL, LOG2_ERR, "pal", __FILE__, __LINE__, __func__,                    \
                  "expr[%s]: assert failed\n", #expr);                                    \
      pl_assert_abort();                                                                  \
    }                                                                                     \
  } while (0)

// Checked assert: logs "expr[<expr>]: chk_assert failed", dumps the stack and
// makes the calling function return ret.
#define chk_assert(expr, ret)                                                             \
  do {                                                                                    \
    if (!(expr)) {                                                                        \
      log2_printf(NULL, LOG2_ERR, "pal", __FILE__, __LINE__, __func__,                    \
                  "expr[%s]: chk_assert failed\n", #expr);                                \
      pl_dump_stack();                                                                    \
      return ret;                                                                         \
    }                                                                                     \
  } while (0)

// Runs the platform exit, then exit(status).
[[noreturn]] void pl_exit_process(int status);
// _exit(status): no clean-up at all.
[[noreturn]] void os_exit_now(int status);

// Start and end of the operating-system layer (from pl_init / pl_exit).
int pl_os_init(void);
int pl_os_exit(void);
// Open-descriptor, file-size and file-lock limits raised, then umask 022.
int os_raise_limits(void);
// Soft and hard limit of one resource to unlimited, else the soft limit to
// the hard one. 0 or -1.
int os_ulimit(int resource);

// The application's signal callback: gets the signal number, gives 0 when it
// handled the signal. Set before start-up (the application frame does).
typedef int (*os_sig_cb_fn)(int signo);
void os_panic_set_sig_cb(os_sig_cb_fn cb);
os_sig_cb_fn os_panic_get_sig_cb(void);
// Version text shown in the fatal-signal lines (a constant text).
void os_panic_set_app_ver(const char *ver);

// Installs the handling for the nine signals of the table and starts the
// signal thread. Again after pl_os_exit.
int os_panic_init(void);
// Run before a fatal exit; it runs inside a signal handler, so it must be
// async-signal-safe.
void os_panic_set_fatal_hook(void (*fn)(void));
// Root only: core files go to dir (absolute, no '|', '%' or white space) and
// all but the 10 newest "*.core" files there are deleted. 0 or -1.
int os_painc_set_dump_dir(const char *dir, const char *name);
int os_panic_init_core_dump(const char *dir);
// True for SIGINT, SIGQUIT and SIGTERM.
bool os_sig_is_exit(int signo);
// "SIGTERM", ...; "SIG?" for a signal outside the table.
const char *os_sig_name(int signo);
// What the signal thread does with a signal it took: the callback first,
// then the platform's own handling (253 for the exit signals once the process
// identity is ready, "unprocessed" otherwise). Exposed for tests.
void os_panic_dispatch(int signo);
// In a forked child before exec: the signal mask and SIGPIPE back to what a
// new program expects.
void os_panic_child_reset(void);

// Two hooks of the panic unit that do nothing.
int os_panic_check(void);
int os_panic_filter(int signo);
