#include "libpal/env/mutex.h"

#include <cstddef>

#include "libpal/env/malloc.h"

// The block must satisfy the mutex's own alignment, which on 64-bit is wider
// than the 4 bytes a 32-bit build got away with.
static constexpr size_t kMutexAlign =
    alignof(std::max_align_t) > alignof(pthread_mutex_t) ? alignof(std::max_align_t) : alignof(pthread_mutex_t);

pl_mutex_t mutex_malloc(void) {
  auto *m = static_cast<pthread_mutex_t *>(os_malloc_align(sizeof(pthread_mutex_t), kMutexAlign));
  if (!m) return nullptr;
  if (pthread_mutex_init(m, nullptr) != 0) {
    os_free_align(m);
    return nullptr;
  }
  return m;
}

void mutex_free(pl_mutex_t m) {
  if (!m) return;
  pthread_mutex_destroy(m);
  os_free_align(m);
}

int mutex_init(pthread_mutex_t *m) {
  if (m) pthread_mutex_init(m, nullptr);
  return 0;
}

int mutex_destroy(pthread_mutex_t *m) {
  if (m) pthread_mutex_destroy(m);
  return 0;
}

int mutex_lock(pl_mutex_t m) { return m ? pthread_mutex_lock(m) == 0 : 0; }
int mutex_unlock(pl_mutex_t m) { return m ? pthread_mutex_unlock(m) == 0 : 0; }
int mutex_trylock(pl_mutex_t m) { return m ? pthread_mutex_trylock(m) == 0 : 0; }
