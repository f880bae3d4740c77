// Checks of programming errors and the stops they end in.
#pragma once

#include "liblog/log2.h"

// Logs the back-trace text (none on this platform) at level err.
void pl_dump_stack(void);
// Ends the process at once through the fatal-signal path (SIGSEGV).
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
