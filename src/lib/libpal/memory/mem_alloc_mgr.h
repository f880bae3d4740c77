// Slab (fixed item size) and pool (any size) managers over an allocation list.
#pragma once

#include "libpal/memory/lbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mem_alloc_mgr {
  void *external;  // always NULL
  lbuf *list;
  int item_size;
  void *(*alloc)(lbuf *b, size_t size);  // size ignored by the slab form
  void (*free)(lbuf *b, void *p);
  void (*clear)(lbuf *b);
  void (*exit)(lbuf *b);
} mem_alloc_mgr;

// `external` must be NULL; ctx is the list's user pointer.
mem_alloc_mgr *mem_slab_mgr_init(void *external, void *ctx, int item_size);
void *mem_slab_mgr_alloc(mem_alloc_mgr *m);
void *mem_slab_mgr_zalloc(mem_alloc_mgr *m);
void mem_slab_mgr_free(mem_alloc_mgr *m, void *p);
void mem_slab_mgr_clear(mem_alloc_mgr *m);
void mem_slab_mgr_exit(mem_alloc_mgr *m);

mem_alloc_mgr *mem_pool_mgr_init(void *external, void *ctx);
void *mem_pool_mgr_alloc(mem_alloc_mgr *m, size_t len);
void mem_pool_mgr_free(mem_alloc_mgr *m, void *p);
char *mem_pool_mgr_strdup(mem_alloc_mgr *m, const char *s);
void mem_pool_mgr_clear(mem_alloc_mgr *m);
void mem_pool_mgr_exit(mem_alloc_mgr *m);

#ifdef __cplusplus
}
#endif
