// Caller-held table of reusable pointer slots, optionally locked; an empty
// slot holds NULL. The file-object layer keeps its descriptors in one.
#pragma once

#include "libpal/env/mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

// Set locked before mem_slot_init. count is the highest used index + 1.
typedef struct mem_slot {
  void **slots;
  int count;
  int capacity;
  int locked;
  pl_mutex_t mutex;
} mem_slot;

int mem_slot_init(mem_slot *s);
void mem_slot_exit(mem_slot *s);
int mem_slot_add_idx(mem_slot *s, void *ptr, int *idx);
int mem_slot_add(mem_slot *s, void *ptr);
int mem_slot_take(mem_slot *s, int index, void **out);
int mem_slot_del(mem_slot *s, int index);
int mem_slot_del_value(mem_slot *s, void *ptr);
void *mem_slot_get(mem_slot *s, int index);
int mem_slot_set(mem_slot *s, int index, void *ptr);
int mem_slot_find(mem_slot *s, void *ptr);
int mem_slot_resize(mem_slot *s, int capacity);

#ifdef __cplusplus
}
#endif
