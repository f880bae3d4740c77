// Stops for failed internal checks.
#include "libpal/os/os_panic.h"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

void pl_dump_stack(void) {
  log2_printf(NULL, LOG2_ERR, "pal", __FILE__, __LINE__, __func__, "[%s]\n", "release no stack info");
}

void pl_assert_abort(void) {
  fflush(stderr);
  raise(SIGSEGV);
  // A handler that returns (or an ignored signal) must not let the caller go on.
  _exit(254);
}
