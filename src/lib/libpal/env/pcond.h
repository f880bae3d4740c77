// One-shot event: a flag with a mutex and a condition variable. A signal
// that comes before anybody waits stays set for the next wait; several
// signals before one wait count as one. Waits count on the monotonic clock.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "libpal/env/mutex.h"

typedef struct pcond {
  pthread_cond_t cond;
  pl_mutex_t mutex;
  uint32_t flag;  // under mutex
} pcond;

pcond *pcond_new(void);
void pcond_free(pcond *ev);
void pcond_signal(pcond *ev);
void pcond_reset(pcond *ev);
// 0 signalled (the flag is consumed), -2 time-out, -1 the wait failed.
// timeout_ms -1 waits without a deadline.
int pcond_wait(pcond *ev, int timeout_ms);

// A condition variable whose timed waits take deadlines of
// os_time_deadline_mono_ms. 0 or an errno value.
int os_cond_init_mono(pthread_cond_t *cond);
