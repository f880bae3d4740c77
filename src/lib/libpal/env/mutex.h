// The platform mutex: a heap block holding one default (non-recursive) POSIX
// mutex. Every call accepts NULL and then does nothing.
#pragma once

#include <pthread.h>

typedef pthread_mutex_t *pl_mutex_t;

// NULL when out of memory.
pl_mutex_t mutex_malloc(void);
void mutex_free(pl_mutex_t m);

// For a mutex held inside a caller's record; both give 0.
int mutex_init(pthread_mutex_t *m);
int mutex_destroy(pthread_mutex_t *m);

// True when the POSIX call succeeded (trylock: the lock was taken); NULL gives 0.
int mutex_lock(pl_mutex_t m);
int mutex_unlock(pl_mutex_t m);
int mutex_trylock(pl_mutex_t m);
