// Allocation list: every allocation is linked on the list, so the whole list
// can be freed at once. Also the base of the slab and pool managers.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "libpal/basic/list.h"
#include "libpal/env/malloc.h"
#include "libpal/env/mutex.h"

#ifdef __cplusplus
#include <atomic>
extern "C" {
#endif

typedef void (*lbuf_item_fn)(void *ptr, void *user);

typedef struct lbuf_param {
  const char *name;
  lbuf_item_fn ctor;  // optional, run on each new allocation
  lbuf_item_fn dtor;  // optional, run before each free
  void *user;
  int item_size;  // for the slab functions; 0 for none
} lbuf_param;

typedef struct lbuf {
  list_head head;
  char *name;
  void *user;
  int item_size;
  lbuf_item_fn ctor;
  lbuf_item_fn dtor;
  uint64_t count;
  pl_mutex_t mutex;
  // Kernel id of the thread holding the list through lbuf_lock, 0 for none.
  std::atomic<long> held;
} lbuf;

typedef struct lbuf_iter {
  list_head *cur;
  list_head *end;
} lbuf_iter;

lbuf *lbuf_init(const lbuf_param *param);
void *lbuf_malloc(lbuf *b, size_t size);
void *lbuf_malloc0(lbuf *b, size_t size);
void *lbuf_slab_malloc(lbuf *b);
void *lbuf_slab_malloc0(lbuf *b);
char *lbuf_strdup(lbuf *b, const char *s);
char *lbuf_strndup(lbuf *b, const char *s, size_t n);
char *lbuf_asprintf(lbuf *b, const char *fmt, ...) PL_PRINTF(2, 3);
int lbuf_vasprintf(lbuf *b, char **out, const char *fmt, va_list args);
void lbuf_free(lbuf *b, void *p);
// Never shrinks; size 0 frees and gives NULL; on failure the old block stays.
void *lbuf_realloc(lbuf *b, void *p, size_t size);
void lbuf_clear(lbuf *b);
void lbuf_exit(lbuf *b);
uint64_t lbuf_count(lbuf *b);
int lbuf_contains(lbuf *b, const void *p);
// While held, the holder may lbuf_free (without locking again) but not allocate.
void lbuf_lock(lbuf *b);
void lbuf_unlock(lbuf *b);
// Visits the allocations in the order made; not locked.
void lbuf_iter_init(lbuf *b, lbuf_iter *it);
void *lbuf_iter_next(lbuf_iter *it);

#ifdef __cplusplus
}
#endif
