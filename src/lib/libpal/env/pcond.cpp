// One-shot event.
#include "libpal/env/pcond.h"

#include <errno.h>

#include "libpal/env/malloc.h"
#include "libpal/os/os_time.h"
#include "liblog/log2.h"

// The clock has to be set on the attributes before pthread_cond_init reads them; it cannot be
// changed on a finished condition variable.
int os_cond_init_mono(pthread_cond_t *cond) {
  pthread_condattr_t a;
  int rc = pthread_condattr_init(&a);
  if (rc != 0) return rc;
  rc = pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(cond, &a);
  pthread_condattr_destroy(&a);
  return rc;
}

pcond *pcond_new(void) {
  pcond *ev = (pcond *)os_zalloc(sizeof *ev);
  if (ev == NULL) return NULL;
  ev->mutex = mutex_malloc();
  if (ev->mutex == NULL) {
    os_free(ev);
    return NULL;
  }
  if (os_cond_init_mono(&ev->cond) != 0) {
    mutex_free(ev->mutex);
    os_free(ev);
    return NULL;
  }
  return ev;
}

// No thread may still be waiting on or signalling ev, since its mutex and memory go away here.
void pcond_free(pcond *ev) {
  if (ev == NULL) return;
  pthread_cond_destroy(&ev->cond);
  mutex_free(ev->mutex);
  os_free(ev);
}

void pcond_signal(pcond *ev) {
  if (ev == NULL) return;
  mutex_lock(ev->mutex);
  // Set under the mutex, so a waiter cannot check the flag, miss this signal and then go to sleep.
  __atomic_store_n(&ev->flag, 1u, __ATOMIC_RELEASE);
  pthread_cond_signal(&ev->cond);
  mutex_unlock(ev->mutex);
}

void pcond_reset(pcond *ev) {
  if (ev == NULL) return;
  mutex_lock(ev->mutex);
  __atomic_store_n(&ev->flag, 0u, __ATOMIC_RELEASE);
  mutex_unlock(ev->mutex);
}

int pcond_wait(pcond *ev, int timeout_ms) {
  if (ev == NULL) return -1;
  struct timespec dl;
  // The deadline is absolute and computed once, so spurious wake-ups do not lengthen the wait.
  // With -1, dl stays unset and is not read.
  if (timeout_ms != -1) os_time_deadline_mono_ms(&dl, timeout_ms);
  mutex_lock(ev->mutex);
  int ret;
  for (;;) {
    // Testing and clearing in one step lets one waiter consume a signal; another that wakes finds
    // 0 and waits on.
    if (__atomic_exchange_n(&ev->flag, 0u, __ATOMIC_ACQ_REL)) {
      ret = 0;
      break;
    }
    int rc = timeout_ms == -1 ? pthread_cond_wait(&ev->cond, ev->mutex)
                              : pthread_cond_timedwait(&ev->cond, ev->mutex, &dl);
    if (rc == 0) continue;  // woken (or spuriously): look at the flag again
    if (rc == ETIMEDOUT) {
      // A signal that raced with the deadline still counts.
      ret = __atomic_exchange_n(&ev->flag, 0u, __ATOMIC_ACQ_REL) ? 0 : -2;
      break;
    }
    PAL_LOG(LOG2_ERR, "pthread_cond_timedwait error ret=%d", rc);
    ret = -1;
    break;
  }
  mutex_unlock(ev->mutex);
  return ret;
}
