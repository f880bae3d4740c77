// Lockable table of reusable slots.
#include "libpal/memory/mem_slot.h"

#include <string.h>

#include <limits>

#include "libpal/env/malloc.h"

namespace {

// Holds the table's mutex, when it has one, for the life of the guard.
class slot_guard {
 public:
  // The handle is picked once and kept in m_, so the destructor unlocks the same mutex this
  // constructor locked. An unlocked table passes a null handle to both calls.
  explicit slot_guard(mem_slot *s) : m_(s->locked ? s->mutex : nullptr) { mutex_lock(m_); }
  ~slot_guard() { mutex_unlock(m_); }
  slot_guard(const slot_guard &) = delete;
  slot_guard &operator=(const slot_guard &) = delete;

 private:
  pl_mutex_t m_;
};

// Works only upwards: a capacity equal to or below the present one gives -1. Callers hold the
// slot_guard, since the array may move while it grows. s->slots and s->capacity change only after
// the allocation has succeeded.
int slot_grow(mem_slot *s, int capacity) {
  if (capacity <= s->capacity) return -1;
  void **slots = static_cast<void **>(os_realloc(s->slots, (size_t)capacity * sizeof(void *)));
  if (!slots) return -1;
  // A null entry marks a free slot, so the new tail must be cleared before anyone scans it.
  // Growing from 16 to 32 clears entries 16 to 31.
  memset(slots + s->capacity, 0, (size_t)(capacity - s->capacity) * sizeof(void *));
  s->slots = slots;
  s->capacity = capacity;
  return 0;
}

}  // namespace

extern "C" {

int mem_slot_init(mem_slot *s) {
  s->slots = static_cast<void **>(os_zalloc(16 * sizeof(void *)));
  if (!s->slots) return -1;
  s->count = 0;
  s->capacity = 16;
  s->mutex = nullptr;
  if (s->locked) {
    s->mutex = mutex_malloc();
    if (!s->mutex) {
      os_free(s->slots);
      s->slots = nullptr;
      s->capacity = 0;
      return -1;
    }
  }
  return 0;
}

// Takes no guard, because the mutex itself is released here; nobody else may be using the table.
// The stored pointers are not freed, so their owner must deal with them first.
void mem_slot_exit(mem_slot *s) {
  os_free(s->slots);
  s->slots = nullptr;
  mutex_free(s->mutex);
  s->mutex = nullptr;
  s->count = 0;
  s->capacity = 0;
}

// Reuses the lowest free slot and doubles the table when there is none. With 16 slots all taken,
// at becomes 16 and the capacity 32.
int mem_slot_add_idx(mem_slot *s, void *ptr, int *idx) {
  slot_guard g(s);
  int at = -1;
  for (int i = 0; i < s->capacity; i++)
    if (!s->slots[i]) {
      at = i;
      break;
    }
  if (at < 0) {
    at = s->capacity;
    // Doubling a capacity above half the int range would overflow, so the add fails before that.
    if (s->capacity > std::numeric_limits<int>::max() / 2) return -1;
    if (slot_grow(s, s->capacity ? s->capacity * 2 : 16) < 0) return -1;
  }
  s->slots[at] = ptr;
  // count only ever rises here, and removals leave it alone. Indexes handed out earlier therefore
  // stay in range and read as NULL once emptied.
  if (s->count < at + 1) s->count = at + 1;
  if (idx) *idx = at;
  return 0;
}

int mem_slot_add(mem_slot *s, void *ptr) { return mem_slot_add_idx(s, ptr, nullptr); }

// Reading and clearing happen under one lock, so two callers cannot both take the same pointer. An
// empty slot below count still gives 0, with NULL in *out.
int mem_slot_take(mem_slot *s, int index, void **out) {
  slot_guard g(s);
  if (index < 0 || index >= s->count) return -1;
  if (out) *out = s->slots[index];
  s->slots[index] = nullptr;
  return 0;
}

int mem_slot_del(mem_slot *s, int index) { return mem_slot_take(s, index, nullptr); }

// Clears only the first match; a pointer stored twice needs two calls.
int mem_slot_del_value(mem_slot *s, void *ptr) {
  slot_guard g(s);
  for (int i = 0; i < s->count; i++)
    if (s->slots[i] == ptr) {
      s->slots[i] = nullptr;
      return 0;
    }
  return -1;
}

// NULL stands both for an index out of range and for an empty slot.
void *mem_slot_get(mem_slot *s, int index) {
  slot_guard g(s);
  if (index < 0 || index >= s->count) return nullptr;
  return s->slots[index];
}

// Cannot extend the table: the index must lie below count. The pointer it replaces is not handed
// back.
int mem_slot_set(mem_slot *s, int index, void *ptr) {
  slot_guard g(s);
  if (index < 0 || index >= s->count) return -1;
  s->slots[index] = ptr;
  return 0;
}

int mem_slot_find(mem_slot *s, void *ptr) {
  slot_guard g(s);
  for (int i = 0; i < s->count; i++)
    if (s->slots[i] == ptr) return i;
  return -1;
}

int mem_slot_resize(mem_slot *s, int capacity) {
  slot_guard g(s);
  return slot_grow(s, capacity);
}

}  // extern "C"
