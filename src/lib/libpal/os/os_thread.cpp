// Threads.
#include "libpal/os/os_thread.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include <new>

#include "libpal/env/malloc.h"
#include "libpal/env/pl_env.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

namespace {

// Starts threads with a name and a chosen stack size, and lets an owner wait for, cancel or let go
// of them through a heap handle. A start record carries the name, function and argument into the
// new thread, where the trampoline frees it, while both sides share the handle. Unless the thread
// was joined first, the owner's free and the thread's end each set a bit in the state word, and
// whichever comes second releases the memory. The owner may wait repeatedly but frees once, and
// must not touch the handle after that.
struct start_rec {
  char name[256];
  uint32_t attr[2];
  os_thread_fn func;
  void *arg;
  os_thread *handle;
};

// Runs when the thread function returns and also when the thread is
// cancelled or calls os_thread_exit, so a cancelled thread still drops its
// name and settles its handle.
void thread_end(void *p) {
  os_thread *h = (os_thread *)p;
  os_thread_name_del();
  // The old value tells who came first. If the owner has let go, state goes 2 to 6 and the handle
  // is freed here; otherwise it goes 0 to 4, and h must not be touched again because the owner may
  // free it at once.
  uint32_t old = h->state.fetch_or(OS_THREAD_FINISHED, std::memory_order_acq_rel);
  if (old & OS_THREAD_DETACHED) os_free(h);
}

void *trampoline(void *p) {
  start_rec *rec = (start_rec *)p;
  os_thread_fn func = rec->func;
  void *arg = rec->arg;
  os_thread *h = rec->handle;
  os_thread_name_set(rec->name);  // a thread without a registered name runs all the same
  os_free(rec);
  int ret = 0;
  // The push and pop macros must stand in the same block. Popping with 1 runs thread_end on a
  // normal return too, so each way out passes through it.
  pthread_cleanup_push(thread_end, h);
  ret = func(arg);
  pthread_cleanup_pop(1);
  return (void *)(intptr_t)ret;
}

size_t default_stack(void) {
  const char *env = os_getenv("QX_THREAD_STACK_SIZE");
  uint64_t v = env ? str_atosize(env) : 0;
  if (v) {
    PAL_LOG(LOG2_VERB, "QX_ENV_STACK_SIZE=%d", (int)v);
    return (size_t)v;
  }
  return OS_THREAD_DEFAULT_STACK;
}

}  // namespace

os_thread *os_thread_init2(const char *name, os_thread_fn func, void *arg, size_t stack_size,
                           const uint32_t *attr_pair) {
  pl_assert(name!=NULL);  // spelled as the check messages read
  pl_assert(func!=NULL);
  start_rec *rec = (start_rec *)os_malloc(sizeof *rec);
  if (rec == NULL) return NULL;
  str_safecopy2(rec->name, sizeof rec->name, name);
  rec->attr[0] = attr_pair ? attr_pair[0] : 0;
  rec->attr[1] = attr_pair ? attr_pair[1] : 0;
  rec->func = func;
  rec->arg = arg;
  os_thread *h = (os_thread *)os_zalloc(sizeof *h);
  if (h == NULL) {
    os_free(rec);
    return NULL;
  }
  new (&h->state) std::atomic<uint32_t>(0);
  rec->handle = h;
  if (stack_size == 0) stack_size = default_stack();
  // pthread_attr_setstacksize refuses a size below this minimum, so a small request is raised
  // instead of failing the start.
  if (stack_size < (size_t)PTHREAD_STACK_MIN) stack_size = (size_t)PTHREAD_STACK_MIN;

  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, stack_size);
    // From a successful create on, rec belongs to the new thread, which may already have freed it.
    // The state word has to be ready before this call for the same reason.
    if (rc == 0) rc = pthread_create(&h->tid, &attr, trampoline, rec);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    errno = rc;
    PAL_LOG(LOG2_ERR | LOG2_ERRNO, "pthread_create name:%s error: ", name);
    os_free(h);
    os_free(rec);
    return NULL;
  }
  return h;
}

os_thread *os_thread_init(const char *name, os_thread_fn func, void *arg, size_t stack_size) {
  return os_thread_init2(name, func, arg, stack_size, NULL);
}

int os_thread_wait(os_thread *t, int timeout_ms, int *result) {
  if (t == NULL) return -1;
  if (t->state.load(std::memory_order_acquire) & OS_THREAD_OWNER_DONE) {
    if (result) *result = 0;
    return 0;
  }
  // Polling instead of blocking in the join lets the wait time out; the
  // elapsed time is taken from the monotonic clock.
  uint64_t start = os_clock_ms();
  while (!(t->state.load(std::memory_order_acquire) & OS_THREAD_FINISHED)) {
    // The finished bit is tested before the clock, so a time-out of 0 still joins a thread that
    // has ended. Negative values other than -1 count as 0.
    if (timeout_ms != -1 && os_clock_ms() - start >= (uint64_t)(timeout_ms < 0 ? 0 : timeout_ms)) return -2;
    os_sleep_ms(1);
  }
  void *ret = NULL;
  int rc = pthread_join(t->tid, &ret);
  if (rc != 0) {
    PAL_LOG(LOG2_WARN, "pthread_join ret=%d failed", rc);
    pthread_detach(t->tid);
    t->state.fetch_or(OS_THREAD_OWNER_DONE, std::memory_order_acq_rel);
    return -1;
  }
  t->state.fetch_or(OS_THREAD_OWNER_DONE, std::memory_order_acq_rel);
  if (result) *result = ret == PTHREAD_CANCELED ? -1 : (int)(intptr_t)ret;
  return 0;
}

void os_thread_free(os_thread *t) {
  if (t == NULL) return;
  if (t->state.load(std::memory_order_acquire) & OS_THREAD_OWNER_DONE) {
    os_free(t);
    return;
  }
  // Detaching comes before the bit is set: once the thread sees the bit it may free the handle,
  // and t->tid would be gone.
  pthread_detach(t->tid);
  uint32_t old = t->state.fetch_or(OS_THREAD_DETACHED, std::memory_order_acq_rel);
  if (old & OS_THREAD_FINISHED) os_free(t);
}

int os_thread_cancel(os_thread *t) {
  // This is a request that returns before the thread has ended, so it may not be used after a
  // successful join, when the thread id is no longer valid.
  if (t == NULL) return -1;
  return pthread_cancel(t->tid) == 0 ? 0 : -1;
}

int os_thread_wait_kill_exit(os_thread *t, int timeout_ms, int *result) {
  int rc = os_thread_wait(t, timeout_ms, result);
  if (rc < 0 && t != NULL) {
    PAL_LOG(LOG2_WARN, "thread did not stop within %d ms (ret=%d): cancelling it", timeout_ms, rc);
    os_thread_cancel(t);
  }
  os_thread_free(t);
  return rc;
}

// The value takes the same way as a normal return value, so os_thread_wait reports it, and the
// exit runs thread_end as a cleanup handler.
void os_thread_exit(int value) { pthread_exit((void *)(intptr_t)value); }

int pl_cmp_adapter(void *pair, const void *a, const void *b) {
  const pl_cmp_pair *p = (const pl_cmp_pair *)pair;
  return p->cmp(a, b, p->ctx);
}

void pl_sort_nop(void *, size_t, size_t, pl_cmp3_fn, void *) {}
