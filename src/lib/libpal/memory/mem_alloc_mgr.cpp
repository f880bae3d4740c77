// Slab and pool managers.
#include "libpal/memory/mem_alloc_mgr.h"

#include <string.h>

#include "libpal/os/os_panic.h"

namespace {

// Gives the slab allocator the signature of the alloc pointer; the size is dropped because the
// list got its item size at creation.
void *slab_alloc(lbuf *b, size_t) { return lbuf_slab_malloc(b); }

// Shared by both kinds of manager, which differ only in item_size (0 for a pool) and the alloc
// function; the other three operations are the same list calls.
mem_alloc_mgr *mgr_init(void *external, void *ctx, int item_size, void *(*alloc)(lbuf *, size_t)) {
  if (external) pl_assert(0);
  mem_alloc_mgr *m = static_cast<mem_alloc_mgr *>(os_zalloc(sizeof(mem_alloc_mgr)));
  if (!m) return nullptr;
  lbuf_param p = {};
  p.user = ctx;
  p.item_size = item_size;
  m->list = lbuf_init(&p);
  // A manager without a list is never handed out, so the wrappers use m->list unchecked.
  if (!m->list) {
    os_free(m);
    return nullptr;
  }
  m->item_size = item_size;
  m->alloc = alloc;
  m->free = lbuf_free;
  m->clear = lbuf_clear;
  m->exit = lbuf_exit;
  return m;
}

void mgr_exit(mem_alloc_mgr *m) {
  if (!m) return;
  // The list goes first, because both its pointer and the exit function are read from the record
  // freed next.
  m->exit(m->list);
  os_free(m);
}

}  // namespace

extern "C" {

mem_alloc_mgr *mem_slab_mgr_init(void *external, void *ctx, int item_size) {
  return mgr_init(external, ctx, item_size, slab_alloc);
}

void *mem_slab_mgr_alloc(mem_alloc_mgr *m) { return m->alloc(m->list, 0); }

void *mem_slab_mgr_zalloc(mem_alloc_mgr *m) {
  void *p = m->alloc(m->list, 0);
  // The item's old content is unknown, so exactly item_size bytes are cleared here; a failed
  // allocation is passed on as NULL.
  if (p) memset(p, 0, (size_t)m->item_size);
  return p;
}

void mem_slab_mgr_free(mem_alloc_mgr *m, void *p) { m->free(m->list, p); }
void mem_slab_mgr_clear(mem_alloc_mgr *m) { m->clear(m->list); }
void mem_slab_mgr_exit(mem_alloc_mgr *m) { mgr_exit(m); }

mem_alloc_mgr *mem_pool_mgr_init(void *external, void *ctx) { return mgr_init(external, ctx, 0, lbuf_malloc); }

void *mem_pool_mgr_alloc(mem_alloc_mgr *m, size_t len) { return m->alloc(m->list, len); }

void mem_pool_mgr_free(mem_alloc_mgr *m, void *p) {
  if (m->free) m->free(m->list, p);
}

// The copy, NUL included, comes from the manager's list, so it must be returned with
// mem_pool_mgr_free and not with a plain free. A NULL string gives NULL without allocating.
char *mem_pool_mgr_strdup(mem_alloc_mgr *m, const char *s) {
  if (!s) return nullptr;
  size_t n = strlen(s) + 1;
  char *p = static_cast<char *>(m->alloc(m->list, n));
  if (p) memcpy(p, s, n);
  return p;
}

void mem_pool_mgr_clear(mem_alloc_mgr *m) { m->clear(m->list); }
void mem_pool_mgr_exit(mem_alloc_mgr *m) { mgr_exit(m); }

}  // extern "C"
