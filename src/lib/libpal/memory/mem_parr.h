// Caller-held packed pointer list, optionally locked.
#pragma once

#include "libpal/env/mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MEM_PARR_UNIQUE 0x40  // add skips a pointer already present

// The first three fields have the layout of arr_ptr_t. Set flags and locked
// before mem_parr_init.
typedef struct mem_parr {
  void **items;
  int count;
  int capacity;
  int flags;
  int locked;
  pl_mutex_t mutex;
} mem_parr;

int mem_parr_init_n(mem_parr *p, int capacity);  // 0 means 16
int mem_parr_init(mem_parr *p);
void mem_parr_exit(mem_parr *p);
int mem_parr_reset(mem_parr *p);
int mem_parr_add_idx(mem_parr *p, void *ptr, int *idx);
int mem_parr_add(mem_parr *p, void *ptr);
int mem_parr_take(mem_parr *p, int index, void **out);
int mem_parr_del(mem_parr *p, int index);
int mem_parr_remove(mem_parr *p, void *ptr);
int mem_parr_erase_head(mem_parr *p, int n);
void *mem_parr_get(mem_parr *p, int index);
int mem_parr_set(mem_parr *p, int index, void *ptr);
int mem_parr_find(mem_parr *p, void *ptr);
void mem_parr_clear(mem_parr *p);
int mem_parr_resize(mem_parr *p, int capacity);

#ifdef __cplusplus
}
#endif
