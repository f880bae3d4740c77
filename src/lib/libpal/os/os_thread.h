// Named threads with explicit stack sizes, waits with time-outs, and the
// handle that is released exactly once, by the owner or by the thread.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "libpal/basic/sort.h"

typedef int (*os_thread_fn)(void *arg);

// Handle state bits, one atomic word so that exactly one side sees both
// "detached" and "finished" and releases the handle.
enum {
  OS_THREAD_OWNER_DONE = 1,  // joined (or detached after a failed join)
  OS_THREAD_DETACHED = 2,    // os_thread_free handed the handle to the thread
  OS_THREAD_FINISHED = 4,    // set once by the thread after its function returned
};

typedef struct os_thread {
  pthread_t tid;
  std::atomic<uint32_t> state;
} os_thread;

#define OS_THREAD_DEFAULT_STACK 0x40000

// stack_size 0: QX_THREAD_STACK_SIZE (size text, suffixes allowed) or
// 256 KiB. attr_pair: two words kept for the caller, may be NULL. NULL on
// failure (logged). name and func must not be NULL.
os_thread *os_thread_init2(const char *name, os_thread_fn func, void *arg, size_t stack_size,
                           const uint32_t *attr_pair);
os_thread *os_thread_init(const char *name, os_thread_fn func, void *arg, size_t stack_size);
// 0 joined (result in *result when given), -2 time-out, -1 join failed.
// timeout_ms -1 waits without limit. A joined handle gives 0 with result 0.
int os_thread_wait(os_thread *t, int timeout_ms, int *result);
// Detaches unless joined and releases the handle now or when the thread ends.
void os_thread_free(os_thread *t);
// 0, or -1 when the cancel request failed. A last resort: the cancelled
// thread may hold locks. Prefer a cooperative stop with a time-out.
int os_thread_cancel(os_thread *t);
// Waits; on a negative result logs and cancels the thread; then frees the
// handle. Gives the result of the wait.
int os_thread_wait_kill_exit(os_thread *t, int timeout_ms, int *result);
[[noreturn]] void os_thread_exit(int value);

// A three-argument comparator with its context, called through a plain
// (pair, a, b) entry: cmp(a, b, ctx).
typedef struct pl_cmp_pair {
  pl_cmp3_fn cmp;
  void *ctx;
} pl_cmp_pair;
int pl_cmp_adapter(void *pair, const void *a, const void *b);
// Sort kind 0: leaves the array as it is.
void pl_sort_nop(void *base, size_t count, size_t width, pl_cmp3_fn cmp, void *ctx);
