// Lockable pointer list.
#include "libpal/memory/mem_parr.h"

#include <string.h>

#include "libpal/basic/arr_impl.h"
#include "libpal/env/malloc.h"

namespace {

// Holds the list's mutex, when it has one, for the life of the guard.
class parr_guard {
 public:
  // The choice is kept in m_, so the destructor releases the same mutex on every return path. An
  // unlocked list passes NULL to both calls.
  explicit parr_guard(mem_parr *p) : m_(p->locked ? p->mutex : nullptr) { mutex_lock(m_); }
  ~parr_guard() { mutex_unlock(m_); }
  // A copied guard would unlock the same mutex a second time.
  parr_guard(const parr_guard &) = delete;
  parr_guard &operator=(const parr_guard &) = delete;

 private:
  pl_mutex_t m_;
};

}  // namespace

extern "C" {

int mem_parr_init_n(mem_parr *p, int capacity) {
  if (capacity <= 0) capacity = 16;
  // One slot more than the capacity is allocated and zeroed; mem_parr_resize keeps the same extra
  // slot.
  p->items = static_cast<void **>(os_zalloc(((size_t)capacity + 1) * sizeof(void *)));
  if (!p->items) return -1;
  p->count = 0;
  p->capacity = capacity;
  p->mutex = nullptr;
  if (p->locked) {
    p->mutex = mutex_malloc();
    if (!p->mutex) {
      os_free(p->items);
      p->items = nullptr;
      p->capacity = 0;
      return -1;
    }
  }
  return 0;
}

int mem_parr_init(mem_parr *p) { return mem_parr_init_n(p, 16); }

// Takes no guard, because it frees the mutex itself; no other thread may still be using the list.
// flags and locked are kept, so the list can be initialised again in the same mode.
void mem_parr_exit(mem_parr *p) {
  os_free(p->items);
  p->items = nullptr;
  mutex_free(p->mutex);
  p->mutex = nullptr;
  p->count = 0;
  p->capacity = 0;
}

int mem_parr_reset(mem_parr *p) {
  mem_parr_exit(p);
  // The new list has the default capacity of 16, whatever size it had before.
  return mem_parr_init(p);
}

int mem_parr_add_idx(mem_parr *p, void *ptr, int *idx) {
  parr_guard g(p);
  // A duplicate counts as success but leaves *idx unwritten, so a caller who needs the position
  // must preset it. Search and insert share one guard, so two threads cannot both add the same
  // pointer.
  if ((p->flags & MEM_PARR_UNIQUE) && pl_arr::arr_find<mem_parr, void *>(p, ptr) >= 0) return 0;
  int at = p->count;
  if (pl_arr::arr_insert<mem_parr, void *>(p, at, ptr) < 0) return -1;
  if (idx) *idx = at;
  return 0;
}

int mem_parr_add(mem_parr *p, void *ptr) { return mem_parr_add_idx(p, ptr, nullptr); }

int mem_parr_take(mem_parr *p, int index, void **out) {
  parr_guard g(p);
  if (index < 0 || index >= p->count) return -1;
  // Read before the erase, which removes this entry from the list.
  if (out) *out = p->items[index];
  return pl_arr::arr_erase<mem_parr, void *>(p, index, 1);
}

int mem_parr_del(mem_parr *p, int index) { return mem_parr_take(p, index, nullptr); }

int mem_parr_remove(mem_parr *p, void *ptr) {
  parr_guard g(p);
  return pl_arr::arr_remove<mem_parr, void *>(p, ptr);
}

int mem_parr_erase_head(mem_parr *p, int n) {
  parr_guard g(p);
  if (n <= 0) return 0;
  return pl_arr::arr_erase<mem_parr, void *>(p, 0, n);
}

void *mem_parr_get(mem_parr *p, int index) {
  parr_guard g(p);
  // NULL is also what a stored NULL gives, so the result alone does not prove that the index was
  // out of range.
  if (index < 0 || index >= p->count) return nullptr;
  return p->items[index];
}

int mem_parr_set(mem_parr *p, int index, void *ptr) {
  parr_guard g(p);
  if (index < 0 || index >= p->count) return -1;
  p->items[index] = ptr;
  return 0;
}

int mem_parr_find(mem_parr *p, void *ptr) {
  parr_guard g(p);
  return pl_arr::arr_find<mem_parr, void *>(p, ptr);
}

void mem_parr_clear(mem_parr *p) {
  parr_guard g(p);
  pl_arr::arr_clear<mem_parr, void *>(p);
}

int mem_parr_resize(mem_parr *p, int capacity) {
  parr_guard g(p);
  // Only growth is accepted; asking for the present capacity is also refused with -1.
  if (capacity <= p->capacity) return -1;
  void **items = static_cast<void **>(os_realloc(p->items, ((size_t)capacity + 1) * sizeof(void *)));
  if (!items) return -1;
  // Clears just the new slots. Going from 16 to 32, the old array held slots 0 to 16 with its
  // extra one, so clearing starts at 17 and covers 16 slots, up to the new extra slot 32.
  memset(items + p->capacity + 1, 0, (size_t)(capacity - p->capacity) * sizeof(void *));
  p->items = items;
  p->capacity = capacity;
  return 0;
}

}  // extern "C"
